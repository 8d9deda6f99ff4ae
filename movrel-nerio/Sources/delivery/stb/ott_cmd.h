// Resolving a set-top-box command against the recordings, shared by the box sessions and the
// WebSocket service: the content and start GOP of a play (HSCGopConv), the nearest recorded
// data for a not-ready answer (HSCGetNearest), the sub-stream count, and the lag and the advance
// of the position from GOP to GOP.
#pragma once

#include <cstdint>

#include "mvottwire.h"
#include "mvtime.h"

class HSCStorageManager;

// What the conversion reads from the configuration (SHIFTLL, SHIFTHL, VERBOSE) and the clock.
struct MvOTTConvSettings {
    int32_t shiftLL = 5;   // GOPs behind the newest for a low-latency live play
    int32_t shiftHL = 15;  // GOPs behind the newest for a live play
    bool verbose = false;
    MvTime now = 0;        // 0: the current time
    static MvOTTConvSettings FromConfig();
};

// Resolves the command's content and `value` in place: fixes the sub-stream, steps down the
// sub-streams while the record's bitrate / 1024 exceeds a non-zero `rateLimit` (kbit/s), turns a
// time (flags bit 0) into a GOP number (clearing only bit 0 of flags when one is found) and the
// live edge (-2) into the newest GOP minus SHIFTLL or SHIFTHL (GOP 1 for VOD and PVR). False when
// the content is unknown, or a live channel has no recording (its last write more than 10
// seconds old, or no GOP): `flags` then becomes 1 and `value` 0.
bool HSCGopConv(MvOTTCMD& cmd, uint64_t rateLimit);
bool HSCGopConv(HSCStorageManager& manager, const MvOTTConvSettings& settings, MvOTTCMD& cmd,
                uint64_t rateLimit);

// The nearest recorded data to the command's `value` (a time with flags bit 0, else a GOP
// number, searched in the command's direction with its step): `first` the GOP number, `second`
// its time. Both are preset to 0 and stay 0 when nothing is found or the content is unknown.
// Counts a translation (InfoWorks) in the record. True when something was found.
bool HSCGetNearest(const MvOTTCMD& cmd, uint64_t& first, uint64_t& second);
bool HSCGetNearest(HSCStorageManager& manager, const MvOTTCMD& cmd, uint64_t& first,
                   uint64_t& second);

// Sub-streams of the content (entries of its bitrate list); 1 when the list cannot be had or is
// empty.
uint32_t MvGetSubCount(tagMvCID content);
uint32_t MvGetSubCount(HSCStorageManager& manager, tagMvCID content);

// How many steps the GOP being sent is ahead of the box's reported position, in the command's
// direction: (gop - position) / step forward, (position - gop) / step backward, computed signed
// and 0 when the box is ahead of the server.
uint32_t MvOTTLag(const MvOTTCMD& cmd, uint64_t gop, uint64_t position);
// The GOP number after `value` for the command: by 1 when `step` is below 2 (0 plays as 1), else
// by step / 2; forward when `direction` is not 0 (as the lag counts), backward otherwise, never
// below 0.
uint64_t MvOTTNextValue(const MvOTTCMD& cmd, uint64_t value);
