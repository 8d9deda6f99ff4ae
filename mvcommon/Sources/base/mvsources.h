// The reception state of every configured live source, for the metrics endpoint: each channel
// sub-stream the live input runs has one entry, from the moment it is configured until it is
// removed, whether or not a datagram ever came. The segmenter thread of the channel writes its
// entry's figures; readers take a consistent copy of all entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mvsync.h"

// never: nothing received since the channel started; receiving: datagrams arrive; silent: none
// came within the receive time-out after some had.
enum class MvSourceState : int { Never = 0, Receiving = 1, Silent = 2 };
constexpr int kMvSourceStateCount = 3;
// "never", "receiving", "silent": the label value of a state.
const char* MvSourceStateName(MvSourceState state);

// One source. The description is fixed at creation; the figures are written by one thread (the
// channel's segmenter) and read by any.
struct MvSourceStatus {
    MvSourceStatus(uint64_t cid, std::string address, uint16_t port, bool multicast, int64_t startedMs)
        : cid(cid), address(std::move(address)), port(port), multicast(multicast), startedMs(startedMs) {}

    const uint64_t cid;          // content identifier of the channel sub-stream
    const std::string address;   // the SOURCE address as configured
    const uint16_t port;
    const bool multicast;        // a group that is joined (else unicast UDP)
    const int64_t startedMs;     // wall clock (ms since the epoch) when the channel was started

    std::atomic<int> state{static_cast<int>(MvSourceState::Never)};
    std::atomic<int64_t> lastDatagramMs{0};  // wall-clock receive time of the newest datagram
    std::atomic<uint64_t> datagrams{0};      // datagrams received (refused ones included)
    std::atomic<uint64_t> refused{0};        // datagrams refused for their size
    std::atomic<uint64_t> invalidPackets{0};  // 188-byte blocks not TS, or not parsable
    std::atomic<uint64_t> rejoins{0};        // group memberships dropped and joined again
};

// A copy of one entry's figures, taken at one moment.
struct MvSourceRow {
    uint64_t cid = 0;
    std::string address;
    uint16_t port = 0;
    bool multicast = false;
    MvSourceState state = MvSourceState::Never;
    int64_t startedMs = 0;
    int64_t lastDatagramMs = 0;
    uint64_t datagrams = 0, refused = 0, invalidPackets = 0, rejoins = 0;

    // Milliseconds without a datagram at `nowMs`: since the newest datagram when silent, since
    // the start when nothing ever came, 0 while receiving.
    int64_t SilenceMs(int64_t nowMs) const;
};

// The entries. An entry lives as long as someone holds it (the live input's channel record);
// the table keeps only a weak reference, so a removed channel disappears by itself.
class MvSourceTable {
public:
    std::shared_ptr<MvSourceStatus> Add(uint64_t cid, std::string address, uint16_t port,
                                        bool multicast, int64_t startedMs);
    // Every live entry, ordered by content identifier (then by creation).
    std::vector<MvSourceRow> Snapshot() const;

private:
    mutable MvMutexSync m_sync;
    mutable std::vector<std::weak_ptr<MvSourceStatus>> m_entries;  // m_sync
};

// The process-wide table.
MvSourceTable& MvProcessSources();
