// The readiness registry and the service counters: ready only when scanned, every expected
// listener up, nothing failed and no check reporting a passing fault; reasons name what is
// missing, failures first. The write health of a medium: degraded from a refused write until
// writes have succeeded for the recovery time, its error lines at most one a second.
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

// A check is asked at every look: a passing fault makes the registry not ready while it lasts.
TEST(Readiness, ChecksReportPassingFaultsWhileTheyLast) {
    MvReadiness r;
    r.MarkScanned();
    std::string fault;
    r.AddCheck("disk", [&] { return fault; });
    r.AddCheck("disk", [] { return std::string("never asked\n"); });  // same name: ignored
    EXPECT_TRUE(r.Check().ready);
    fault = "storage(1) degraded: writes failing (errno 28)\n";
    EXPECT_FALSE(r.Check().ready);
    EXPECT_EQ(r.Check().reasons, fault);
    r.Fail("storage(2)", "could not be opened");
    EXPECT_EQ(r.Check().reasons, "storage(2) failed: could not be opened\n" + fault);
    fault.clear();
    EXPECT_EQ(r.Check().reasons, "storage(2) failed: could not be opened\n");
}

// Events at given milliseconds and what the health says after each: degraded from a failure
// until writes have succeeded for 10 s without one; a failure meanwhile starts that time again.
TEST(WriteHealth, DegradedFromAFailureUntilWritesSucceedForTheRecoveryTime) {
    struct Step {
        const char* what;  // "fail", "ok" or "look"
        int64_t at;
        bool degraded;
    };
    const Step steps[] = {
        {"ok", 100, false},      // successes before any failure change nothing
        {"fail", 1000, true},
        {"look", 60000, true},   // no write since: still degraded
        {"ok", 61000, true},     // the clean time starts here
        {"ok", 65000, true},
        {"fail", 70000, true},   // a full disk taking a small write, then refusing the next
        {"ok", 71000, true},
        {"look", 80999, true},
        {"look", 81000, false},  // 10 s of successes since the last failure
        {"ok", 90000, false},
    };
    MvWriteHealth h;
    EXPECT_FALSE(h.Degraded(0));
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.at));
        if (std::string(s.what) == "fail") h.Failed(28, s.at);
        if (std::string(s.what) == "ok") h.Succeeded(s.at);
        EXPECT_EQ(h.Degraded(s.at), s.degraded);
    }
    EXPECT_EQ(h.Failures(), 2u);
    EXPECT_EQ(h.LastErrno(), 28);
    EXPECT_EQ(h.EpisodeStartMs(), 1000);  // the second failure fell into the same episode
    h.Failed(30, 200000);
    EXPECT_EQ(h.EpisodeStartMs(), 200000);
    h.Reset();
    EXPECT_FALSE(h.Degraded(200001));
    EXPECT_EQ(h.Failures(), 0u);
}

// The answer to each failure is the number of failures its log line stands for: the first at
// once, then at most one line a second carrying those since the line before.
TEST(WriteHealth, ErrorLinesAtMostOneASecondWithTheCount) {
    MvWriteHealth h;
    const std::pair<int64_t, uint64_t> failures[] = {
        {0, 1}, {10, 0}, {500, 0}, {999, 0}, {1000, 4}, {1001, 0}, {5000, 2}, {4000, 1},
    };
    for (const auto& [at, lines] : failures) EXPECT_EQ(h.Failed(5, at), lines) << at;
}

TEST(ServiceCounters, LabelNames) {
    EXPECT_STREQ(MvServiceName(MvService::HLS), "hls");
    EXPECT_STREQ(MvServiceName(MvService::STB), "stb");
    EXPECT_STREQ(MvServiceName(MvService::WS), "ws");
}
