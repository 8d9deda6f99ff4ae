// HLS reader threads spoken to through their queue pair (the TS sender of the connections is
// tested in test_hls_loop.cpp).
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

}  // namespace
