// The reception state of the configured live sources.
#include "mvsources.h"

#include <algorithm>

// Each state returns from the switch, so "unknown" is reached only by an int outside the three
// states.
const char* MvSourceStateName(MvSourceState state) {
    switch (state) {
        case MvSourceState::Never:
            return "never";
        case MvSourceState::Receiving:
            return "receiving";
        case MvSourceState::Silent:
            return "silent";
    }
    return "unknown";
}

// Example: Silent with lastDatagramMs 5000 at nowMs 8000 gives 3000; Never measures from startedMs
// instead.
int64_t MvSourceRow::SilenceMs(int64_t nowMs) const {
    int64_t since = 0;
    if (state == MvSourceState::Silent)
        since = lastDatagramMs;
    else if (state == MvSourceState::Never)
        since = startedMs;
    else
        return 0;
    // These are wall-clock times and may step back; a `since` later than `nowMs` gives 0, never a
    // negative silence.
    return nowMs > since ? nowMs - since : 0;
}

// The entry is allocated before the lock is taken. The table keeps only a weak reference, so the
// returned pointer must be held, or the entry expires at once.
std::shared_ptr<MvSourceStatus> MvSourceTable::Add(uint64_t cid, std::string address, uint16_t port,
                                                   bool multicast, int64_t startedMs) {
    auto entry = std::make_shared<MvSourceStatus>(cid, std::move(address), port, multicast, startedMs);
    MvSyncGuard guard(m_sync);
    // Entries of removed channels are forgotten here and in Snapshot, so the list stays as long
    // as the number of channels.
    std::erase_if(m_entries, [](const std::weak_ptr<MvSourceStatus>& e) { return e.expired(); });
    m_entries.push_back(entry);
    return entry;
}

std::vector<MvSourceRow> MvSourceTable::Snapshot() const {
    std::vector<std::shared_ptr<MvSourceStatus>> live;
    {
        MvSyncGuard guard(m_sync);
        // `m_entries` is mutable so this const method can prune expired references under the lock.
        std::erase_if(m_entries, [](const std::weak_ptr<MvSourceStatus>& e) { return e.expired(); });
        live.reserve(m_entries.size());
        for (const auto& e : m_entries)
            if (auto s = e.lock()) live.push_back(std::move(s));
    }
    std::vector<MvSourceRow> rows;
    rows.reserve(live.size());
    // The figures are read after the lock is released; the shared_ptrs in `live` keep each entry
    // alive while it is copied.
    for (const auto& s : live) {
        MvSourceRow row;
        row.cid = s->cid;
        row.address = s->address;
        row.port = s->port;
        row.multicast = s->multicast;
        row.state = static_cast<MvSourceState>(s->state.load(std::memory_order_relaxed));
        row.startedMs = s->startedMs;
        row.lastDatagramMs = s->lastDatagramMs.load(std::memory_order_relaxed);
        row.datagrams = s->datagrams.load(std::memory_order_relaxed);
        row.refused = s->refused.load(std::memory_order_relaxed);
        row.invalidPackets = s->invalidPackets.load(std::memory_order_relaxed);
        row.rejoins = s->rejoins.load(std::memory_order_relaxed);
        rows.push_back(std::move(row));
    }
    // `m_entries` keeps Add order (push_back, and erase_if preserves order), so a stable sort
    // orders equal cids by creation: cid 7 added as A then B stays A, B.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const MvSourceRow& a, const MvSourceRow& b) { return a.cid < b.cid; });
    return rows;
}

MvSourceTable& MvProcessSources() {
    static MvSourceTable table;
    return table;
}
