// The worker event loop: descriptors dispatched to their handlers, timers in due order and never
// early, re-arming and cancelling, Stop from another thread, and retired objects that stay alive
// until the events of their batch are dispatched.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mvevloop.h"

namespace {

// A timer that notes its name and the loop time it fired at, and may stop the loop.
class NoteTimer : public MvLoopTimer {
public:
    NoteTimer(MvEventLoop& loop, std::vector<std::string>& log, std::string name, bool stops = false)
        : m_loop(loop), m_log(log), m_name(std::move(name)), m_stops(stops) {}
    void OnTimer() override {
        m_log.push_back(m_name);
        firedAt = MvEventLoop::ClockMs();
        if (m_stops) m_loop.Stop();
    }
    uint64_t firedAt = 0;

private:
    MvEventLoop& m_loop;
    std::vector<std::string>& m_log;
    std::string m_name;
    bool m_stops;
};

TEST(EventLoop, TimersFireInDueOrderNeverEarlyAndCanBeMovedOrCancelled) {
    MvEventLoop loop;
    ASSERT_TRUE(loop.Valid());
    std::vector<std::string> log;
    NoteTimer late(loop, log, "late", true), early(loop, log, "early"), moved(loop, log, "moved"),
        cancelled(loop, log, "cancelled");
    const uint64_t start = MvEventLoop::ClockMs();
    loop.Arm(late, 60);
    loop.Arm(moved, 5);
    loop.Arm(early, 20);
    loop.Arm(cancelled, 10);
    loop.Arm(moved, 40);  // re-arming replaces the first arming
    loop.Cancel(cancelled);
    EXPECT_FALSE(cancelled.Armed());
    EXPECT_TRUE(moved.Armed());
    loop.Run();
    EXPECT_EQ(log, (std::vector<std::string>{"early", "moved", "late"}));
    EXPECT_GE(early.firedAt, start + 20);
    EXPECT_GE(moved.firedAt, start + 40);
    EXPECT_GE(late.firedAt, start + 60);
    EXPECT_FALSE(late.Armed());
}

// Counts the reads of an eventfd it watches; can retire an object and note whether a second
// handler still found it alive.
class CountingHandler : public MvLoopHandler {
public:
    explicit CountingHandler(int fd) : m_fd(fd) {}
    void OnEvents(uint32_t events) override {
        uint64_t n = 0;
        if ((events & EPOLLIN) && read(m_fd, &n, sizeof(n)) == sizeof(n)) count += n;
        if (onEvent) onEvent();
    }
    uint64_t count = 0;
    std::function<void()> onEvent;

private:
    int m_fd;
};

struct Tracked : MvLoopRetired {
    explicit Tracked(bool& alive) : m_alive(alive) { m_alive = true; }
    ~Tracked() override { m_alive = false; }
    bool& m_alive;
};

TEST(EventLoop, WatchedDescriptorsReachTheirHandlersAndRetiredObjectsOutliveTheirBatch) {
    MvEventLoop loop;
    const int a = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int b = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    CountingHandler ha(a), hb(b);
    ASSERT_TRUE(loop.Watch(a, EPOLLIN, &ha));
    ASSERT_TRUE(loop.Watch(b, EPOLLIN, &hb));
    bool alive = false;
    auto tracked = std::make_unique<Tracked>(alive);
    bool seenAliveAfterRetire = false;
    int handled = 0;
    // Whichever of the two comes first retires the object; the other, in the same batch, must
    // still find it alive.
    auto step = [&] {
        if (++handled == 1) {
            loop.Retire(std::move(tracked));
        } else {
            seenAliveAfterRetire = alive;
            loop.Stop();
        }
    };
    ha.onEvent = step;
    hb.onEvent = step;
    const uint64_t one = 1, two = 2;
    ASSERT_EQ(write(a, &one, sizeof(one)), 8);
    ASSERT_EQ(write(b, &two, sizeof(two)), 8);
    std::atomic<bool> done{false};
    std::thread guard([&] {
        // Bounds the test if the events never came.
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.Stop();
    });
    loop.Run();
    done = true;
    EXPECT_EQ(handled, 2);
    EXPECT_TRUE(seenAliveAfterRetire);
    EXPECT_FALSE(alive);  // deleted once the batch was dispatched
    EXPECT_EQ(ha.count, 1u);
    EXPECT_EQ(hb.count, 2u);
    // An unwatched descriptor reaches nobody.
    loop.Unwatch(a);
    ASSERT_EQ(write(a, &one, sizeof(one)), 8);
    guard.join();
    close(a);
    close(b);
}

TEST(EventLoop, StopFromAnotherThreadEndsABlockedRun) {
    MvEventLoop loop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.Stop();
    });
    loop.Run();  // no descriptor, no timer: only Stop ends the wait
    EXPECT_TRUE(loop.Stopping());
    stopper.join();
}

}  // namespace
