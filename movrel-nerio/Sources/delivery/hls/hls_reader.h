// The lookups that turn an HLS request into GOP numbers, byte sizes and stored timings. They
// read the content records in memory on the calling thread (an HLS worker loop); the GOPs
// themselves come through the GOP-fetch path.
#pragma once

#include <cstdint>

#include "hls_playlist.h"
#include "mvcommondata.h"

// The GOP number storage gives for `time` in the content, looked up on the calling thread (the
// block chain is in memory); 0 when the content is unknown or the time has no GOP.
uint64_t ITGConvTime(tagMvCID cid, MvTime time);
// The live window (VOD: 1 to the newest GOP). Live: end = G x (L / G - 1) and start = end -
// G x N (G = HLSSEGMENTGOPS, N = HLSSEGMENTCOUNT, L the newest GOP), each clipped at 0 for a
// content younger than that. False after PrepareTerminate, for an unknown content, or when its
// newest GOP number is 0.
bool ITGHLSLiveRange(tagMvCID cid, uint64_t& start, uint64_t& end);
// Bytes of the TS data of startGop..endGop (376 + 188 per packet slot for each GOP); false when
// a GOP of the range is not recorded, the range is reversed or the content unknown.
bool ITGCalcSize(tagMvCID cid, uint64_t startGop, uint64_t endGop, uint64_t& length);
// What storage holds for a playlist of GOPs first..last: the content's recorded runs, its newest
// recorded GOP, and the stored timings of the recorded GOPs from eight before `first` (the
// typical duration looks back) to the one after `last`; the fallback GOP duration becomes the
// content's mean over its blocks when they tell one. A GOP's discontinuity flag comes from its
// stored timing or, while it is cached, from the cached GOP. Empty for an unknown content.
void MvHLSLoadTimeline(tagMvCID cid, uint64_t first, uint64_t last, MvHLSTimeline& out);
// RESOLUTION and CODECS of a sub-stream from its newest recorded GOP (the GOP cache, else one
// read of the medium); empty when nothing is recorded.
MvHLSVariantInfo MvHLSLoadVariantInfo(tagMvCID cid);
// Whether the content has recorded a GOP at or after `time`.
bool ITGTimeRecorded(tagMvCID cid, MvTime time);
// The newest recorded GOP at or before `time` (nearest recorded data backward); 0 when none.
uint64_t ITGGopBefore(tagMvCID cid, MvTime time);
