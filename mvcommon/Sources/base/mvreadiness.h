// Readiness of the server, for the /health answer and a service manager's start-up notice: the
// listeners the configuration asks for report that they listen, the start-up scan of the media
// reports that it is done, a part that fails for good (a medium that cannot be opened or that
// fails a read) reports why, and a part that is degraded for a while (a medium refusing writes)
// answers through a check asked at each look. Ready means scanned, every expected listener up,
// nothing failed and no check reporting a fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The write health of one part (a storage medium): degraded from a failed write until writes
// have succeeded for kRecoveryMs without a failure in between. One success is not trusted on its
// own: a full file system still takes writes into pages it has already allocated (a block's
// description) while it refuses new data, and such a success is followed by a failure again
// within the writers' retry second. Times are milliseconds of a monotonic clock, given by the
// caller. Lock-free; any thread.
class MvWriteHealth {
public:
    static constexpr int64_t kRecoveryMs = 10000;

    // A failed write with errno `err`. Returns how many failures the caller's log line stands
    // for: 1 for the first of an episode or after a quiet second, then at most one non-zero
    // answer a second carrying the failures since the last line; 0: stay silent.
    uint64_t Failed(int err, int64_t nowMs);
    // A write that reached the medium.
    void Succeeded(int64_t nowMs);
    bool Degraded(int64_t nowMs) const;
    // Lifetime count of failed writes, the errno of the last one, and when the current (or
    // last) degraded episode began (0: never degraded).
    uint64_t Failures() const { return m_failures.load(std::memory_order_relaxed); }
    int LastErrno() const { return m_errno.load(std::memory_order_relaxed); }
    int64_t EpisodeStartMs() const { return m_episodeStart.load(std::memory_order_relaxed); }
    // Back to the state of a part that never failed (tests).
    void Reset();

private:
    std::atomic<int64_t> m_lastFailure{0};   // 0: never failed
    std::atomic<int64_t> m_cleanSince{0};    // first success after the last failure; 0: none
    std::atomic<int64_t> m_episodeStart{0};
    std::atomic<int64_t> m_lastLine{-1};     // when the last log line was granted
    std::atomic<uint64_t> m_unlogged{0};     // failures not yet in a line
    std::atomic<uint64_t> m_failures{0};
    std::atomic<int> m_errno{0};
};

// Milliseconds of CLOCK_MONOTONIC.
int64_t MvMonotonicMs();

class MvReadiness {
public:
    MvReadiness() = default;
    MvReadiness(const MvReadiness&) = delete;
    MvReadiness& operator=(const MvReadiness&) = delete;

    // A listener the configuration asks for: `name` is its service ("hls") in the reason text.
    // Port 0 is ignored (a listener that is not configured).
    void ExpectListener(const std::string& name, uint16_t port);
    // Something listens on `port` now: every expected listener of that port is up.
    void ListenerUp(uint16_t port);
    // The start-up scan of the media is over.
    void MarkScanned();
    bool Scanned() const;
    // A lasting fault of a part (`what`, say "storage(1)"); the part's first reason is kept.
    void Fail(const std::string& what, const std::string& reason);
    // A check asked at every Check(): it returns the reasons of a passing fault (one a line,
    // each ending in a line feed), empty while all is well. Registered once per `name` (a
    // later registration under the same name is ignored). Called without the registry's lock.
    void AddCheck(const std::string& name, std::function<std::string()> check);

    struct Status {
        bool ready = false;
        // Why not ready, one reason a line (each ending in a line feed); empty when ready.
        std::string reasons;
    };
    Status Check() const;

private:
    struct Listener {
        std::string name;
        uint16_t port;
        bool up;
    };
    mutable std::mutex m_mutex;
    bool m_scanned = false;
    std::vector<Listener> m_listeners;
    std::vector<std::pair<std::string, std::string>> m_failures;  // part, reason
    std::vector<std::pair<std::string, std::function<std::string()>>> m_checks;  // name, check
};

// The process-wide registry (created on first use).
MvReadiness& MvProcessReadiness();
