// The readiness registry and the service counters: ready only when scanned, every expected
// listener up and nothing failed; reasons name what is missing, failures first.
#include <gtest/gtest.h>

#include "mvreadiness.h"
#include "mvservicecounters.h"

TEST(Readiness, ReadyOnlyOnceScannedWithEveryListenerUpAndNothingFailed) {
    MvReadiness r;
    EXPECT_EQ(r.Check().reasons, "storage scan in progress\n");
    EXPECT_FALSE(r.Check().ready);
    r.ExpectListener("hls", 8080);
    r.ExpectListener("stb", 9000);
    r.ExpectListener("stb", 9001);
    r.ExpectListener("ws", 0);  // not configured: ignored
    r.ExpectListener("hls", 8080);  // once only
    r.ListenerUp(9000);
    r.ListenerUp(1234);  // nobody expects it
    EXPECT_EQ(r.Check().reasons,
              "storage scan in progress\n"
              "listener hls (port 8080) not up\n"
              "listener stb (port 9001) not up\n");
    r.MarkScanned();
    EXPECT_TRUE(r.Scanned());
    r.ListenerUp(8080);
    EXPECT_FALSE(r.Check().ready);
    r.ListenerUp(9001);
    EXPECT_TRUE(r.Check().ready);
    EXPECT_EQ(r.Check().reasons, "");

    // A failure is lasting, and a part keeps its first reason.
    r.Fail("storage(2)", "could not be opened");
    r.Fail("storage(2)", "I/O error (errno 5)");
    r.Fail("storage(1)", "I/O error (errno 5)");
    EXPECT_FALSE(r.Check().ready);
    EXPECT_EQ(r.Check().reasons,
              "storage(2) failed: could not be opened\n"
              "storage(1) failed: I/O error (errno 5)\n");
    r.ListenerUp(8080);
    EXPECT_FALSE(r.Check().ready);
}

TEST(ServiceCounters, LabelNames) {
    EXPECT_STREQ(MvServiceName(MvService::HLS), "hls");
    EXPECT_STREQ(MvServiceName(MvService::STB), "stb");
    EXPECT_STREQ(MvServiceName(MvService::WS), "ws");
}
