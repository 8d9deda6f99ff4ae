// HLS reader threads spoken to through their queue pair, and a session's TS sender when no
// reader thread can be started, over a local socket pair.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "hls_reader.h"
#include "hls_server.h"
#include "mvtest_log.h"

namespace {

int ThreadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Waits (bounded) until the process has at most `n` threads.
bool ThreadsDownTo(int n) {
    for (int i = 0; i < 200; ++i) {
        if (ThreadCount() <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool NoThread(ITCTC*) { return false; }

TEST(HlsReader, UnknownContentAndNoThreadLeft) {
    const int before = ThreadCount();
    {
        HSCReaderClient reader;
        ASSERT_TRUE(reader.Running());
        HSCReaderRequest req;
        req.content = 987654;
        req.command = HSC_RDR_LOAD_GOP;
        req.value = 5;
        uint64_t code = 99;
        HSCGop* gop = nullptr;
        ASSERT_TRUE(reader.Ask(req, code, gop));
        EXPECT_EQ(code, HSC_RDR_UNKNOWN);
        EXPECT_EQ(gop, nullptr);
        req.command = HSC_RDR_TRANSLATE;
        req.value = MvTimeCreate(2024, 1, 1, 0, 0, 0, 0);
        ASSERT_TRUE(reader.Ask(req, code, gop));
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(ITGConvTime(987654, MvTimeCreate(2024, 1, 1, 0, 0, 0, 0)), 0u);
    EXPECT_TRUE(ThreadsDownTo(before));
}

TEST(HlsReader, ThreadThatCannotStartAnswersAtOnce) {
    HSCReaderClient reader(NoThread);
    EXPECT_FALSE(reader.Running());
    HSCReaderRequest req;
    req.command = HSC_RDR_LOAD_GOP;
    uint64_t code = 7;
    HSCGop* gop = nullptr;
    EXPECT_FALSE(reader.Ask(req, code, gop));
    EXPECT_EQ(code, 0u);
}

// A connected pair of TCP sockets on loopback: [0] the server's end, [1] the client's.
bool TcpPair(int fds[2]) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    fds[0] = accept(l, nullptr, nullptr);
    close(l);
    return fds[0] >= 0;
}

TEST(HlsSession, TsRequestFailsWhenNoReaderStarts) {
    int fds[2];
    ASSERT_TRUE(TcpPair(fds));
    std::string log;
    {
        ITGHLSSession session(std::make_unique<MvTCPSock>(fds[0]));
        session.startReader = NoThread;
        session.cid = 101;
        session.startGop = 10;
        session.endGop = 12;
        session.length = 3000;
        session.streaming = true;
        log = mvtest::CaptureLog([&] { session.SenderHandler(); });
        EXPECT_FALSE(session.streaming);
    }  // the session closes its end
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[1], buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[1]);
    EXPECT_EQ(got, MV_HLS_406);
    EXPECT_FALSE(mvtest::Has(log, "Continuous GOP error"));
}

}  // namespace
