// Process-wide counters of the delivery and ingest services that the metrics endpoint publishes:
// the sessions open now per delivery service and the VOD pushes by outcome. Each
// service keeps its session count in its slot here, so the count it limits itself by is the
// one published.
#pragma once

#include <atomic>
#include <cstdint>

enum class MvService : int { HLS = 0, STB = 1, WS = 2 };
constexpr int kMvServiceCount = 3;

// "hls", "stb", "ws": the label value of the service.
const char* MvServiceName(MvService service);

struct MvServiceCounters {
    std::atomic<int64_t> sessions[kMvServiceCount] = {};
    std::atomic<uint64_t> vodPushesStored{0};   // titles stored whole after their end message
    std::atomic<uint64_t> vodPushesRefused{0};  // refused before their data (no free block, ...)
    std::atomic<uint64_t> vodPushesFailed{0};   // cut short, or received whole but not stored
};

// The process-wide counters.
MvServiceCounters& MvProcessServiceCounters();
