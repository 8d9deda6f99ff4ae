// An event loop for one worker thread: descriptors watched through epoll, each with a handler,
// and timers on the monotonic clock (the wait ends at the nearest one), so that connections run
// as state machines without a thread or a sleep of their own. Everything but Stop is called on
// the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class MvEventLoop;

// Receives the epoll events of one watched descriptor.
class MvLoopHandler {
public:
    virtual ~MvLoopHandler() = default;
    virtual void OnEvents(uint32_t events) = 0;
};

// A one-shot timer owned by its user; armed on one loop at a time. Its destructor cancels it.
class MvLoopTimer {
public:
    MvLoopTimer() = default;
    virtual ~MvLoopTimer();
    MvLoopTimer(const MvLoopTimer&) = delete;
    MvLoopTimer& operator=(const MvLoopTimer&) = delete;
    virtual void OnTimer() = 0;
    bool Armed() const { return m_loop != nullptr; }

private:
    friend class MvEventLoop;
    MvEventLoop* m_loop = nullptr;
    std::multimap<uint64_t, MvLoopTimer*>::iterator m_at;
};

// Something the loop deletes once the events of the current wait are dispatched, so that an
// event still pending for it in that batch finds it alive (and marked finished by its owner).
class MvLoopRetired {
public:
    virtual ~MvLoopRetired() = default;
};

class MvEventLoop {
public:
    MvEventLoop();
    ~MvEventLoop();
    MvEventLoop(const MvEventLoop&) = delete;
    MvEventLoop& operator=(const MvEventLoop&) = delete;

    // Whether the epoll and wake descriptors could be made.
    bool Valid() const { return m_epoll >= 0 && m_wake >= 0; }

    // epoll_ctl add / modify / delete; false (errno kept) when the kernel refused.
    bool Watch(int fd, uint32_t events, MvLoopHandler* handler);
    bool Change(int fd, uint32_t events, MvLoopHandler* handler);
    void Unwatch(int fd);

    // Arms `timer` to fire `afterMs` from the loop's present time (replacing an earlier arming).
    void Arm(MvLoopTimer& timer, uint64_t afterMs);
    void Cancel(MvLoopTimer& timer);
    // Milliseconds of the monotonic clock, read when the last wait ended.
    uint64_t NowMs() const { return m_now; }
    static uint64_t ClockMs();

    // Deleted after the current batch of events (or with the loop).
    void Retire(std::unique_ptr<MvLoopRetired> gone);

    // Waits and dispatches until Stop.
    void Run();
    // From any thread: Run returns after its current batch.
    void Stop();
    bool Stopping() const;

private:
    class Waker;
    int m_epoll = -1;
    int m_wake = -1;
    uint64_t m_now = 0;
    std::atomic<bool> m_stop{false};
    std::multimap<uint64_t, MvLoopTimer*> m_timers;
    std::vector<std::unique_ptr<MvLoopRetired>> m_retired;
    std::unique_ptr<MvLoopHandler> m_waker;
};
