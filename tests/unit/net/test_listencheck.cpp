// The kernel's view of this process's listening ports: the /proc/net/tcp line parser on real
// line shapes, and the scan that finds a socket of ours only while it listens.
#include <gtest/gtest.h>

#include <unistd.h>

#include "loopback.h"
#include "mvlistencheck.h"

TEST(ListenCheck, ParsesProcNetTcpLines) {
    struct Case {
        const char* line;
        bool ok;
        uint16_t port;
        unsigned state;
        uint64_t inode;
    };
    const Case cases[] = {
        // IPv4 listener on 127.0.0.1:8080
        {"   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 48213 1 "
         "ffff8f0e 100 0 0 10 0\n", true, 8080, 0x0A, 48213},
        // IPv6 established connection from port 65535
        {"   0: 00000000000000000000000001000000:FFFF 00000000000000000000000001000000:A2C4 01 "
         "00000000:00000000 00:00000000 00000000  1000        0 7 1 0 20 4 30 10 -1\n", true, 65535, 0x01, 7},
        // the heading
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"   3: 0100007F:1F90 00000000:0000 0A", false, 0, 0, 0},  // cut short
        {"   3: 0100007F:10000 00000000:0000 0A 0:0 00:0 0 0 0 5", false, 0, 0, 0},  // port too large
        {"   3: 0100007F:1F90 00000000:0000 0G 0:0 00:0 0 0 0 5", false, 0, 0, 0},   // state not hex
        {"   3: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 0 0 5x", false, 0, 0, 0},  // inode not a number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint16_t port = 0;
        unsigned state = 0;
        uint64_t inode = 0;
        ASSERT_EQ(MvParseProcNetTcpLine(c.line, port, state, inode), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(inode, c.inode);
    }
}

TEST(ListenCheck, FindsOwnSocketsOnlyWhileTheyListen) {
    mvtest::Listener bound(false);  // bound, not listening
    ASSERT_NE(bound.port, 0);
    EXPECT_EQ(MvOwnListeningPorts().count(bound.port), 0u);

    uint16_t port = 0;
    {
        mvtest::Listener listening;
        port = listening.port;
        ASSERT_NE(port, 0);
        EXPECT_EQ(MvOwnListeningPorts().count(port), 1u);
    }
    EXPECT_EQ(MvOwnListeningPorts().count(port), 0u);

    // Both ends of a connection are ours; neither is a listening port once the listener is gone.
    mvtest::SockPair pair = mvtest::SockPair::Make();
    ASSERT_TRUE(pair.Ok());
    sockaddr_in client{}, server{};
    socklen_t len = sizeof(client);
    ASSERT_EQ(getsockname(pair.client->GetSock(), reinterpret_cast<sockaddr*>(&client), &len), 0);
    len = sizeof(server);
    ASSERT_EQ(getsockname(pair.server->GetSock(), reinterpret_cast<sockaddr*>(&server), &len), 0);
    const std::set<uint16_t> ports = MvOwnListeningPorts();
    EXPECT_EQ(ports.count(ntohs(client.sin_port)), 0u);
    EXPECT_EQ(ports.count(ntohs(server.sin_port)), 0u);
}
