// Process-wide counters of the delivery and ingest services that the metrics endpoint publishes:
// the sessions open now per delivery service and the VOD pushes accepted and refused. The code
// of any layer updates them; a session counts itself through a scoped MvSessionCount member.
#pragma once

#include <atomic>
#include <cstdint>

enum class MvService : int { HLS = 0, STB = 1, WS = 2 };
constexpr int kMvServiceCount = 3;

// "hls", "stb", "ws": the label value of the service.
const char* MvServiceName(MvService service);

struct MvServiceCounters {
    std::atomic<int64_t> sessions[kMvServiceCount] = {};
    std::atomic<uint64_t> vodPushesAccepted{0};  // titles stored after their end message
    std::atomic<uint64_t> vodPushesRefused{0};   // titles refused or not stored
};

// The process-wide counters.
MvServiceCounters& MvProcessServiceCounters();

// Counts one open session of a service for its lifetime.
class MvSessionCount {
public:
    explicit MvSessionCount(MvService service,
                            MvServiceCounters& counters = MvProcessServiceCounters())
        : m_slot(counters.sessions[static_cast<int>(service)]) {
        m_slot.fetch_add(1, std::memory_order_relaxed);
    }
    ~MvSessionCount() { m_slot.fetch_sub(1, std::memory_order_relaxed); }
    MvSessionCount(const MvSessionCount&) = delete;
    MvSessionCount& operator=(const MvSessionCount&) = delete;

private:
    std::atomic<int64_t>& m_slot;
};
