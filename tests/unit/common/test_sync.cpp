// MvBar: the pause flag a controller sets and a worker acknowledges, and the bounded wait of the
// controller for that acknowledgement.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mvsync.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A controller bars a worker that polls the flag (without the lock, as in its loop) and waits
// for its acknowledgement; the bar stays until it is released.
TEST(MvBar, WorkerAcknowledgesABarItSees) {
    MvBar bar;
    EXPECT_FALSE(bar.IsBarred());
    EXPECT_FALSE(bar.IsBarredNL());
    bool sawBar = false;
    std::thread worker([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!bar.IsBarredNL() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawBar = bar.IsBarred();
        bar.AckBar();
    });
    bar.Bar();
    const auto t0 = Clock::now();
    EXPECT_TRUE(bar.WaitBarAck());
    EXPECT_LT(SecondsSince(t0), 1.9) << "the acknowledgement ends the wait";
    worker.join();
    EXPECT_TRUE(sawBar);
    EXPECT_TRUE(bar.IsBarred()) << "an acknowledgement does not lift the bar";
    EXPECT_TRUE(bar.WaitBarAck());
    bar.ReleaseBar();
    EXPECT_FALSE(bar.IsBarred());
    EXPECT_FALSE(bar.IsBarredNL());
}

// An acknowledgement answers one bar: a new bar or a release forgets it, and a controller whose
// worker never answers gives up after about two seconds.
TEST(MvBar, AnAcknowledgementAnswersOneBarOnly) {
    struct Case {
        const char* name;
        void (*after)(MvBar&);
    };
    const Case cases[] = {
        {"a new bar", [](MvBar& b) { b.Bar(); }},
        {"a release", [](MvBar& b) { b.ReleaseBar(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MvBar bar;
        bar.Bar();
        bar.AckBar();
        c.after(bar);
        const auto t0 = Clock::now();
        EXPECT_FALSE(bar.WaitBarAck());
        const double waited = SecondsSince(t0);
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 10.0);
    }
}

}  // namespace
