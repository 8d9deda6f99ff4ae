// The epoll event loop of a worker thread: watched descriptors, timers and retired objects.
#include "mvevloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// The wake descriptor: Stop writes to it so that a blocked wait returns.
class MvEventLoop::Waker : public MvLoopHandler {
public:
    explicit Waker(int fd) : m_fd(fd) {}
    void OnEvents(uint32_t) override {
        uint64_t n = 0;
        // Reads until the nonblocking eventfd fails, so that the counter is drained and the
        // level-triggered EPOLLIN stops reporting.
        while (read(m_fd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) {
        }
    }

private:
    int m_fd;
};

MvLoopTimer::~MvLoopTimer() {
    // Removes the timer's entry from the loop's multimap, which would otherwise keep a pointer to
    // a destroyed timer.
    if (m_loop != nullptr) m_loop->Cancel(*this);
}

MvEventLoop::MvEventLoop() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_now = ClockMs();
    // When either descriptor failed there is no waker, and Valid reports false.
    if (m_epoll >= 0 && m_wake >= 0) {
        m_waker = std::make_unique<Waker>(m_wake);
        Watch(m_wake, EPOLLIN, m_waker.get());
    }
}

MvEventLoop::~MvEventLoop() {
    m_retired.clear();
    while (!m_timers.empty()) Cancel(*m_timers.begin()->second);
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
}

uint64_t MvEventLoop::ClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool MvEventLoop::Watch(int fd, uint32_t events, MvLoopHandler* handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool MvEventLoop::Change(int fd, uint32_t events, MvLoopHandler* handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void MvEventLoop::Unwatch(int fd) {
    epoll_event ev{};
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
}

void MvEventLoop::Arm(MvLoopTimer& timer, uint64_t afterMs) {
    // Drops any earlier arming first, possibly on another loop, so that m_at always refers to the
    // multimap of the loop in m_loop.
    if (timer.m_loop != nullptr) timer.m_loop->Cancel(timer);
    // Due time counts from m_now, the end of the last wait: with m_now 5000 and afterMs 200 the
    // key is 5200.
    timer.m_at = m_timers.emplace(m_now + afterMs, &timer);
    timer.m_loop = this;
}

void MvEventLoop::Cancel(MvLoopTimer& timer) {
    // A timer armed elsewhere or not at all has an m_at that does not belong to this multimap, so
    // it must not be erased here.
    if (timer.m_loop != this) return;
    m_timers.erase(timer.m_at);
    timer.m_loop = nullptr;
}

void MvEventLoop::Retire(std::unique_ptr<MvLoopRetired> gone) { m_retired.push_back(std::move(gone)); }

void MvEventLoop::Stop() {
    m_stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // A write that fails with EAGAIN means the counter is full and a wake is already pending.
    if (m_wake >= 0 && write(m_wake, &one, sizeof(one)) < 0) {
        // The counter is full: a wake is pending already.
    }
}

bool MvEventLoop::Stopping() const { return m_stop.load(std::memory_order_acquire); }

void MvEventLoop::Run() {
    constexpr int kBatch = 256;
    epoll_event events[kBatch];
    while (!Stopping()) {
        int waitMs = -1;
        m_now = ClockMs();
        if (!m_timers.empty()) {
            const uint64_t due = m_timers.begin()->first;
            // Capped at 60000 ms so the value fits the int of epoll_wait; with due 5200 and now
            // 5150 the wait is 50 ms.
            waitMs = due <= m_now ? 0 : static_cast<int>(due - m_now > 60000 ? 60000 : due - m_now);
        }
        const int n = epoll_wait(m_epoll, events, kBatch, waitMs);
        // EINTR just starts another round; any other failure ends Run.
        if (n < 0 && errno != EINTR) break;
        m_now = ClockMs();
        for (int i = 0; i < n; ++i) static_cast<MvLoopHandler*>(events[i].data.ptr)->OnEvents(events[i].events);
        // Timers due now; one armed by a handler for "now" waits for the next round.
        const uint64_t now = m_now;
        while (!m_timers.empty() && m_timers.begin()->first <= now) {
            MvLoopTimer* t = m_timers.begin()->second;
            // Unarmed before its callback, so OnTimer may arm the same timer again.
            Cancel(*t);
            t->OnTimer();
        }
        // Retired objects die only after every event and timer of this round has been dispatched.
        m_retired.clear();
    }
    // Also deletes what was retired in a round that ended through the break.
    m_retired.clear();
}
