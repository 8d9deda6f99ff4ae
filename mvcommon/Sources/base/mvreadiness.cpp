// Readiness registry: listeners, the start-up scan, lasting faults and checks of passing ones;
// the write health of a medium.
#include "mvreadiness.h"

#include <time.h>

int64_t MvMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t MvWriteHealth::Failed(int err, int64_t nowMs) {
    m_failures.fetch_add(1, std::memory_order_relaxed);
    m_errno.store(err, std::memory_order_relaxed);
    if (!Degraded(nowMs)) m_episodeStart.store(nowMs, std::memory_order_relaxed);
    m_lastFailure.store(nowMs, std::memory_order_relaxed);
    m_cleanSince.store(0, std::memory_order_relaxed);
    // One line a second at most (MvLogRate's rule, kept lock-free here: the failures of one
    // medium come from several I/O threads). A clock that went back ends the interval.
    m_unlogged.fetch_add(1, std::memory_order_relaxed);
    int64_t last = m_lastLine.load(std::memory_order_relaxed);
    for (;;) {
        if (last >= 0 && nowMs >= last && nowMs - last < 1000) return 0;
        if (m_lastLine.compare_exchange_weak(last, nowMs, std::memory_order_relaxed)) break;
    }
    return m_unlogged.exchange(0, std::memory_order_relaxed);
}

void MvWriteHealth::Succeeded(int64_t nowMs) {
    if (m_lastFailure.load(std::memory_order_relaxed) == 0) return;
    int64_t none = 0;
    m_cleanSince.compare_exchange_strong(none, nowMs, std::memory_order_relaxed);
}

bool MvWriteHealth::Degraded(int64_t nowMs) const {
    if (m_lastFailure.load(std::memory_order_relaxed) == 0) return false;
    const int64_t clean = m_cleanSince.load(std::memory_order_relaxed);
    return clean == 0 || nowMs - clean < kRecoveryMs;
}

void MvWriteHealth::Reset() {
    m_lastFailure = 0;
    m_cleanSince = 0;
    m_episodeStart = 0;
    m_lastLine = -1;
    m_unlogged = 0;
    m_failures = 0;
    m_errno = 0;
}

void MvReadiness::ExpectListener(const std::string& name, uint16_t port) {
    if (port == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Listener& l : m_listeners)
        if (l.name == name && l.port == port) return;
    m_listeners.push_back(Listener{name, port, false});
}

void MvReadiness::ListenerUp(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Listener& l : m_listeners)
        if (l.port == port) l.up = true;
}

void MvReadiness::MarkScanned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanned = true;
}

bool MvReadiness::Scanned() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanned;
}

void MvReadiness::Fail(const std::string& what, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& f : m_failures)
        if (f.first == what) return;
    m_failures.emplace_back(what, reason);
}

void MvReadiness::AddCheck(const std::string& name, std::function<std::string()> check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& c : m_checks)
        if (c.first == name) return;
    m_checks.emplace_back(name, std::move(check));
}

MvReadiness::Status MvReadiness::Check() const {
    Status s;
    std::vector<std::function<std::string()>> checks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& c : m_checks) checks.push_back(c.second);
    }
    // A check may take locks of its own part: it runs outside the registry's lock.
    std::string passing;
    for (const auto& check : checks) passing += check();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failure is named first: it is what an operator must act on.
    for (const auto& f : m_failures) s.reasons += f.first + " failed: " + f.second + "\n";
    s.reasons += passing;
    if (!m_scanned) s.reasons += "storage scan in progress\n";
    for (const Listener& l : m_listeners)
        if (!l.up) s.reasons += "listener " + l.name + " (port " + std::to_string(l.port) + ") not up\n";
    s.ready = s.reasons.empty();
    return s;
}

MvReadiness& MvProcessReadiness() {
    static MvReadiness readiness;
    return readiness;
}
