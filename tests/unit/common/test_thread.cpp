// Thread starter: the attributes a started thread really has (stack size, detached or joinable,
// CPU set), a refused priority that is logged while the body still runs, and a start
// that fails without running anything.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mvthread.h"

namespace {

// What the body saw of its own thread.
struct Seen {
    std::atomic<bool> ran{false};
    size_t stack = 0;
    int detach = -1;
    cpu_set_t cpus;
    int policy = -1;
};

void* Observe(void* arg) {
    Seen* seen = static_cast<Seen*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen->stack);
        pthread_attr_getdetachstate(&attr, &seen->detach);
        pthread_attr_destroy(&attr);
    }
    CPU_ZERO(&seen->cpus);
    sched_getaffinity(0, sizeof(seen->cpus), &seen->cpus);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->ran = true;
    return nullptr;
}

// Waits (bounded) for a detached body to have run.
bool WaitRan(const Seen& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen.ran && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return seen.ran;
}

TEST(ThreadStart, StackSizeAndDetachStateAreThoseAsked) {
    struct Case {
        size_t stack;
        bool detached;
    };
    for (const Case c : {Case{MV_THREAD_STACK, true}, Case{MV_THREAD_STACK, false},
                         Case{1u << 20, false}, Case{8u << 20, true}}) {
        SCOPED_TRACE(std::to_string(c.stack) + (c.detached ? " detached" : " joinable"));
        Seen seen;
        MvThreadAttrs attrs;
        attrs.stackSize = c.stack;
        attrs.detached = c.detached;
        pthread_t tid{};
        ASSERT_EQ(MvThreadStart(Observe, &seen, attrs, &tid), 0);
        if (c.detached) {
            ASSERT_TRUE(WaitRan(seen));
            EXPECT_EQ(seen.detach, PTHREAD_CREATE_DETACHED);
        } else {
            ASSERT_EQ(pthread_join(tid, nullptr), 0);
            EXPECT_EQ(seen.detach, PTHREAD_CREATE_JOINABLE);
        }
        EXPECT_EQ(seen.stack, c.stack);
    }
}

TEST(ThreadStart, BoundThreadRunsOnItsSetOnlyAndTheStarterKeepsItsOwn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (!CPU_ISSET(0, &allowed)) GTEST_SKIP() << "CPU 0 is not available to this process";
    Seen seen;
    MvMask128 cpu0{1, 0};
    MvThreadAttrs attrs = MvThreadBound(cpu0);
    attrs.detached = false;
    pthread_t tid{};
    ASSERT_EQ(MvThreadStart(Observe, &seen, attrs, &tid), 0);
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(0, &seen.cpus));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed));

    // Without a set the thread inherits the starter's.
    Seen inherited;
    MvThreadAttrs plain;
    plain.detached = false;
    ASSERT_EQ(MvThreadStart(Observe, &inherited, plain, &tid), 0);
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_TRUE(CPU_EQUAL(&inherited.cpus, &allowed));
}

// The bound detached start: detached, the stack asked (the usual one when none is), only the
// CPUs given, and the starter's scheduling.
TEST(ThreadStart, BoundDetachedStartHasItsStackAndSet) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (!CPU_ISSET(0, &allowed)) GTEST_SKIP() << "CPU 0 is not available to this process";
    const MvMask128 cpu0{1, 0};
    struct Case {
        const char* what;
        size_t asked;  // 0: the default
        size_t stack;
    };
    const Case cases[] = {{"usual stack", 0, MV_THREAD_STACK}, {"1 MiB", 1u << 20, 1u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        const int rc = c.asked == 0 ? MvThreadStartBound(Observe, &seen, cpu0)
                                    : MvThreadStartBound(Observe, &seen, cpu0, c.asked);
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(WaitRan(seen));
        EXPECT_EQ(seen.detach, PTHREAD_CREATE_DETACHED);
        EXPECT_EQ(seen.stack, c.stack);
        EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
        EXPECT_TRUE(CPU_ISSET(0, &seen.cpus));
        EXPECT_EQ(seen.policy, SCHED_OTHER);
    }
    // A stack the system refuses starts nothing and returns the error.
    Seen refused;
    EXPECT_EQ(MvThreadStartBound(Observe, &refused, cpu0, 1), EINVAL);
    usleep(20000);
    EXPECT_FALSE(refused.ran);
}

// A priority the system refuses (here one out of the FIFO range, refused to everybody) is
// logged with the thread's name and the error, and the body runs all the same at normal
// scheduling.
TEST(ThreadStart, RefusedPriorityIsLoggedAndTheBodyRuns) {
    Seen seen;
    MvMask128 all{~0ull, ~0ull};
    MvThreadAttrs attrs = MvThreadRealtime(all, sched_get_priority_max(SCHED_FIFO) + 1, "Probe");
    attrs.detached = false;
    pthread_t tid{};
    testing::internal::CaptureStdout();
    const int rc = MvThreadStart(Observe, &seen, attrs, &tid);
    if (rc == 0) pthread_join(tid, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_NE(log.find("[E] [Probe] Catastrophic, priority setting error (22)"), std::string::npos)
        << log;
}

// A start that fails returns the error and runs nothing, with or without a placement.
TEST(ThreadStart, FailedStartReturnsTheErrorAndRunsNothing) {
    for (const bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "placed" : "plain");
        Seen seen;
        MvThreadAttrs attrs = placed ? MvThreadBound(MvMask128{~0ull, ~0ull}) : MvThreadAttrs{};
        attrs.stackSize = 1;  // below PTHREAD_STACK_MIN
        pthread_t tid{};
        EXPECT_EQ(MvThreadStart(Observe, &seen, attrs, &tid), EINVAL);
        usleep(20000);
        EXPECT_FALSE(seen.ran);
    }
}

}  // namespace
