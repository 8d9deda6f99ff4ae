// TCP listener: the listening socket set-up (the options it applies, the step and errno of
// each failure, nothing left open), set-up failures with the service's log names, the hand-off
// of each accepted connection as an owned socket with its peer address, and Stop ending the
// accept loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mvtcplistener.h"

namespace {

int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

// The port a socket is bound to, 0 when it cannot be read.
uint16_t BoundPort(int fd) {
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
    return ntohs(bound.sin_port);
}

// The lowest free descriptor number: the one the next socket gets.
int NextDescriptor() {
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// The options asked for are those the socket has, and it listens on the address given.
TEST(ListenSocket, AppliesTheOptionsAsked) {
    struct Case {
        const char* what;
        MvListenOptions options;
        bool nonBlocking;
        bool reusePort;
        int receiveBuffer;  // as getsockopt reports it (twice the size set), or 0: not checked
    };
    MvListenOptions plain;
    MvListenOptions nonBlocking;
    nonBlocking.nonBlocking = true;
    MvListenOptions shared;
    shared.reusePort = true;
    MvListenOptions buffered;
    buffered.receiveBuffer = 8192;
    const Case cases[] = {
        {"plain", plain, false, false, 0},
        {"non-blocking", nonBlocking, true, false, 0},
        {"shared port", shared, false, true, 0},
        {"receive buffer", buffered, false, false, 2 * 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MvListenResult r = MvOpenListenSocket(inet_addr("127.0.0.1"), 0, c.options);
        ASSERT_GE(r.fd, 0);
        EXPECT_EQ(r.failed, MvListenStep::None);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(IntOption(r.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        EXPECT_NE(IntOption(r.fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(IntOption(r.fd, SOL_SOCKET, SO_REUSEPORT) != 0, c.reusePort);
        EXPECT_EQ((fcntl(r.fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
        EXPECT_NE(fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
        if (c.receiveBuffer != 0) {
            EXPECT_EQ(IntOption(r.fd, SOL_SOCKET, SO_RCVBUF), c.receiveBuffer);
        }
        const MvNetAddr local(r.fd, false);
        EXPECT_STREQ(local.GetAddrIP(), "127.0.0.1");
        const uint16_t port = BoundPort(r.fd);
        ASSERT_NE(port, 0);
        // A connection reaches it.
        MvTCPSock client(MvNetAddr("127.0.0.1", port));
        EXPECT_TRUE(client.Open());
        close(r.fd);
    }
}

// A failed set-up names its step and errno, and leaves no descriptor open. Two sockets that both
// ask for a shared port listen on one port.
TEST(ListenSocket, FailingStepAndErrno) {
    const MvListenResult first = MvOpenListenSocket(inet_addr("127.0.0.1"), 0, MvListenOptions{});
    ASSERT_GE(first.fd, 0);
    const uint16_t taken = BoundPort(first.fd);
    ASSERT_NE(taken, 0);
    struct Case {
        const char* what;
        uint32_t ip;
        uint16_t port;
        MvListenStep failed;
        int error;
    };
    const Case cases[] = {
        {"port taken", inet_addr("127.0.0.1"), taken, MvListenStep::Bind, EADDRINUSE},
        {"address not local", inet_addr("192.0.2.1"), 0, MvListenStep::Bind, EADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int next = NextDescriptor();
        const MvListenResult r = MvOpenListenSocket(c.ip, c.port, MvListenOptions{});
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(NextDescriptor(), next);
    }
    close(first.fd);

    MvListenOptions shared;
    shared.reusePort = true;
    const MvListenResult a = MvOpenListenSocket(inet_addr("127.0.0.1"), 0, shared);
    ASSERT_GE(a.fd, 0);
    const MvListenResult b = MvOpenListenSocket(inet_addr("127.0.0.1"), BoundPort(a.fd), shared);
    EXPECT_GE(b.fd, 0);
    EXPECT_EQ(b.failed, MvListenStep::None);
    close(a.fd);
    if (b.fd >= 0) close(b.fd);
}

// With no descriptor left, the socket step fails with EMFILE; the listener logs it with its
// name. The limit is restored before anything is checked.
TEST(ListenSocket, NoDescriptorLeftFailsTheSocketStep) {
    // A first line from the listener, while descriptors are left: the sanitizer's checks of the
    // logger's objects need a descriptor the first time they see them.
    {
        MvTCPListenerSetup warm;
        warm.name = "Warm";
        testing::internal::CaptureStdout();
        MvTCPListener(warm).Open(inet_addr("192.0.2.1"), 0);
        testing::internal::GetCapturedStdout();
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next = NextDescriptor();
    ASSERT_GT(next, 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    MvTCPListenerSetup setup;
    setup.name = "TestListener";
    MvTCPListener listener(setup);
    testing::internal::CaptureStdout();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const MvListenResult r = MvOpenListenSocket(inet_addr("127.0.0.1"), 0, MvListenOptions{});
    const bool opened = listener.Open(inet_addr("127.0.0.1"), 0);
    const int restored = setrlimit(RLIMIT_NOFILE, &saved);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(restored, 0);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.failed, MvListenStep::Socket);
    EXPECT_EQ(r.error, EMFILE);
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("[I] TestListener socket : 24"), std::string::npos) << log;
}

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
