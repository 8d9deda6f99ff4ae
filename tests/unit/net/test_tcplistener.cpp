// TCP listener: set-up failures with the service's log names, the hand-off of each accepted
// connection as an owned socket with its peer address, and Stop ending the accept loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mvtcplistener.h"

namespace {

MvTCPListenerSetup Named() {
    MvTCPListenerSetup setup;
    setup.name = "TestListener";
    setup.listenPrefix = "TestListener ";
    return setup;
}

TEST(TCPListener, HandsOffEachConnectionOwnedAndStops) {
    MvTCPListener listener(Named());
    ASSERT_TRUE(listener.Open(inet_addr("127.0.0.1"), 0));
    ASSERT_NE(listener.Port(), 0);

    std::mutex lock;
    std::vector<std::unique_ptr<MvTCPSock>> taken;
    std::vector<std::string> peers;
    std::thread loop([&] {
        listener.Run([&](std::unique_ptr<MvTCPSock> sock, const MvNetAddr& peer) {
            sock->GenSend("hi", 2);
            std::lock_guard<std::mutex> g(lock);
            peers.push_back(peer.GetAddrFull());
            taken.push_back(std::move(sock));
        });
    });

    std::vector<std::unique_ptr<MvTCPSock>> clients;
    for (int i = 0; i < 3; ++i) {
        auto c = std::make_unique<MvTCPSock>(MvNetAddr("127.0.0.1", listener.Port()));
        ASSERT_TRUE(c->Open());
        mvtest::BoundBlockingCalls(c->GetSock());
        char hi[2];
        ASSERT_TRUE(c->GenRecv(hi, 2));  // the hand-off has run for this one
        clients.push_back(std::move(c));
    }
    listener.Stop();
    loop.join();

    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(taken.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(taken[i]->IsOpen());
        // The peer given is the client's own end.
        EXPECT_EQ(peers[i], MvNetAddr(clients[i]->GetSock(), false).GetAddrFull());
        EXPECT_EQ(taken[i]->GetPeer().GetAddrFull(), peers[i]);
    }
    // Dropping an owned socket closes the connection.
    taken[0].reset();
    EXPECT_TRUE(mvtest::WaitForHangup(*clients[0]));
}

TEST(TCPListener, StopBeforeRunAndRunWithoutOpenReturn) {
    MvTCPListener stopped(Named());
    ASSERT_TRUE(stopped.Open(inet_addr("127.0.0.1"), 0));
    stopped.Stop();
    int calls = 0;
    stopped.Run([&](std::unique_ptr<MvTCPSock>, const MvNetAddr&) { ++calls; });
    EXPECT_EQ(calls, 0);

    MvTCPListener never(Named());
    never.Run([&](std::unique_ptr<MvTCPSock>, const MvNetAddr&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(never.Port(), 0);
}

TEST(TCPListener, SetupFailuresAreLoggedWithTheServiceName) {
    MvTCPListener first(Named());
    ASSERT_TRUE(first.Open(inet_addr("127.0.0.1"), 0));
    struct Case {
        const char* what;
        uint32_t ip;
        uint16_t port;
        const char* line;
    };
    const Case cases[] = {
        {"port taken", inet_addr("127.0.0.1"), first.Port(), "[I] TestListener Bind: 98"},
        {"address not local", inet_addr("192.0.2.1"), 0, "[I] TestListener Bind: 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvTCPListener l(Named());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(l.Open(c.ip, c.port));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_FALSE(l.IsOpen());
    }
}

}  // namespace
