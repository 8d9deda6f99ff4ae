// The contents list that players read (GET /contents.json on the HLS port): a snapshot of every
// recorded content with its sub-streams, bandwidths and recorded spans, taken from the storage
// manager, and the JSON text built from it by a pure function (so it is tested on fixtures).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class HSCStorageManager;

// Times are UTC milliseconds since the epoch; -1 means none (nothing recorded yet).
struct HSCContentsSub {
    uint32_t index = 0;        // sub-stream
    uint64_t bandwidth = 0;    // bits per second, as the master playlist gives it
    uint64_t firstGop = 0;     // 0 when nothing is recorded
    uint64_t lastGop = 0;
    int64_t firstMs = -1;
    int64_t lastMs = -1;
};
struct HSCContentsEntry {
    uint32_t content = 0;
    std::vector<HSCContentsSub> subs;  // by index
};
struct HSCContentsSnapshot {
    int64_t serverTimeMs = 0;
    int32_t utcOffsetSeconds = 0;
    std::vector<HSCContentsEntry> contents;  // by content number
};

// Every content record of the manager (pools left out), grouped by content number, with the
// server's clock and local-time offset now.
void HSCSnapshotContents(HSCStorageManager& manager, HSCContentsSnapshot& out);

// The JSON text: only contents `allow` accepts; `query` (the request's token query, may be
// empty) is appended to each url. Kinds: "channel", "vod", "pvr" by content number.
std::string MvContentsJson(const HSCContentsSnapshot& snapshot,
                           const std::function<bool(uint32_t content)>& allow,
                           const std::string& query);
// A UTC time in milliseconds as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string MvUtcMillisText(int64_t ms);
