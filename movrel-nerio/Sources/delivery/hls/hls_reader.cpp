// The request lookups of the HLS server: GOP numbers, byte sizes and stored timings.
#include "hls_reader.h"

#include <algorithm>

#include "cfg.h"
#include "gopcache.h"
#include "gopfetch.h"
#include "mvlogger.h"
#include "storagemgr.h"
#include "storagemgr_block.h"
#include "storagemgr_cid.h"

// Each translation first adds one to the record's m_infoWorks tally (relaxed, so it orders
// nothing), then TranslateGOPX looks up the GOP on the calling thread.
uint64_t ITGConvTime(tagMvCID cid, MvTime time) {
    // The translation reads the content's block chain in memory: no thread is needed for it.
    HSCStorageManager* manager = HSCGetChunkManager();
    // Unlike RecordOf, this lookup does not check IsTerminating, so it still translates while the
    // manager is shutting down.
    HSCCIDInfo* record = manager != nullptr ? manager->GetCIDInfoNOS(cid) : nullptr;
    if (record == nullptr) return 0;
    record->m_infoWorks.fetch_add(1, std::memory_order_relaxed);
    return manager->TranslateGOPX(record, time, true);
}

bool ITGHLSLiveRange(tagMvCID cid, uint64_t& start, uint64_t& end) {
    HSCStorageManager* manager = HSCGetChunkManager();
    if (manager == nullptr || manager->IsTerminating()) return false;
    HSCCIDInfo* record = manager->GetCIDInfoNOS(cid);
    if (record == nullptr) return false;
    const uint64_t newest = record->m_lastGOP.load(std::memory_order_acquire);
    if (newest == 0) return false;
    if (MvIsVOD(MvCIDContent(cid))) {
        start = 1;
        end = newest;
        return true;
    }
    const ITGMainConf* conf = ITGGetMainConf();
    // Clamping G to at least 1 keeps the divisions below from dividing by zero; a negative N
    // becomes 0, which makes start equal end.
    const uint64_t g = conf->HLSSEGMENTGOPS < 1 ? 1 : static_cast<uint64_t>(conf->HLSSEGMENTGOPS);
    const uint64_t n = conf->HLSSEGMENTCOUNT < 0 ? 0 : static_cast<uint64_t>(conf->HLSSEGMENTCOUNT);
    // A young content: the window is clipped at GOP 0 rather than wrapping.
    end = newest / g >= 1 ? g * (newest / g - 1) : 0;
    // Example: with G=3, N=4 and newest=20, 20/3=6 gives end=3x5=15 and start=15-12=3. With
    // newest=4, end=3x0=0 and start=0.
    start = end > g * n ? end - g * n : 0;
    return true;
}

bool ITGCalcSize(tagMvCID cid, uint64_t startGop, uint64_t endGop, uint64_t& length) {
    HSCStorageManager* manager = HSCGetChunkManager();
    // Zeroed first so the caller reads 0 when there is no manager.
    length = 0;
    return manager != nullptr && manager->CalcSize(cid, startGop, endGop, length);
}

namespace {

// Returns null once termination has begun, so the lookups below stop touching records.
HSCCIDInfo* RecordOf(tagMvCID cid) {
    HSCStorageManager* manager = HSCGetChunkManager();
    if (manager == nullptr || manager->IsTerminating()) return nullptr;
    return manager->GetCIDInfoNOS(cid);
}

}  // namespace

void MvHLSLoadTimeline(tagMvCID cid, uint64_t first, uint64_t last, MvHLSTimeline& out) {
    out.gops.clear();
    out.runs.clear();
    // fallbackGop is not reset here: the caller's value stays unless the blocks give a mean.
    out.newest = 0;
    HSCCIDInfo* record = RecordOf(cid);
    if (record == nullptr) return;
    std::vector<HSCBlockSpan> spans;
    record->GetSpans(spans);
    // The content's mean GOP duration over its blocks, for GOPs that nothing else times.
    uint64_t spanCs = 0, steps = 0;
    for (const HSCBlockSpan& s : spans) {
        if (s.endGOP > out.newest) out.newest = s.endGOP;
        // Spans with no GOP step or no time advance are left out of the mean, so they cannot skew
        // it or divide by zero.
        if (s.endGOP > s.startGOP && s.endTime > s.startTime) {
            spanCs += MvTimeDiffCentiSecs(s.endTime, s.startTime);
            steps += s.endGOP - s.startGOP;
        }
        // A span that starts at or right after the last run's end extends that run. Example: run
        // (1,10) and span (11,20) give (1,20), while span (13,20) opens a new run.
        if (!out.runs.empty() && s.startGOP <= out.runs.back().second + 1) {
            if (s.endGOP > out.runs.back().second) out.runs.back().second = s.endGOP;
        } else {
            out.runs.emplace_back(s.startGOP, s.endGOP);
        }
    }
    if (steps > 0 && spanCs > 0)
        out.fallbackGop = static_cast<double>(spanCs) / 100.0 / static_cast<double>(steps);
    const uint64_t from = first > 8 ? first - 8 : 0;
    // The +1 is skipped at UINT64_MAX so it cannot wrap to 0.
    uint64_t to = last < UINT64_MAX ? last + 1 : last;
    if (to > out.newest) to = out.newest;
    // When first lies beyond the newest recorded GOP, from exceeds to and no timings are loaded.
    if (from <= to) record->GetTimings(spans, from, to, out.gops);
    // The flag of a break also comes from the GOPs still in the cache (the stored timing of a
    // GOP carries it once its block records it).
    if (!out.gops.empty()) {
        std::vector<uint64_t> flagged;
        MvGopCache::ITGFlaggedGops(record->GetCID(), out.gops.front().gop, out.gops.back().gop,
                                   kHSCGopFlagDiscontinuity, flagged);
        auto at = out.gops.begin();
        // Each search starts at the previous hit, which needs the flagged numbers in ascending
        // order and out.gops sorted by gop.
        for (uint64_t n : flagged) {
            at = std::lower_bound(at, out.gops.end(), n,
                                  [](const HSCGopTiming& t, uint64_t v) { return t.gop < v; });
            if (at != out.gops.end() && at->gop == n) at->discontinuity = true;
        }
    }
}

MvHLSVariantInfo MvHLSLoadVariantInfo(tagMvCID cid) {
    HSCCIDInfo* record = RecordOf(cid);
    if (record == nullptr) return MvHLSVariantInfo();
    std::vector<HSCBlockSpan> spans;
    record->GetSpans(spans);
    // The newest GOP is taken from the block spans, not from m_lastGOP as in ITGHLSLiveRange.
    uint64_t newest = 0;
    for (const HSCBlockSpan& s : spans)
        if (s.endGOP > newest) newest = s.endGOP;
    if (newest == 0) return MvHLSVariantInfo();
    HSCFetchRequest req;
    req.gopNumber = newest;
    req.storage = HSCFetchStorage::kSingle;
    req.cacheAdd = HSCFetchCacheAdd::kAdd;
    // The fetch reads single storage and asks for the GOP to be added to the cache; a failed fetch
    // gives empty info.
    const HSCGopRef gop = HSCGopFetch::Process().FetchOne(record, req);
    return gop ? MvHLSVariantOf(*gop) : MvHLSVariantInfo();
}

bool ITGTimeRecorded(tagMvCID cid, MvTime time) {
    HSCCIDInfo* record = RecordOf(cid);
    if (record == nullptr) return false;
    std::vector<HSCBlockSpan> spans;
    record->GetSpans(spans);
    for (const HSCBlockSpan& s : spans)
        if (s.endTime >= time) return true;
    return false;
}

uint64_t ITGGopBefore(tagMvCID cid, MvTime time) {
    HSCStorageManager* manager = HSCGetChunkManager();
    HSCCIDInfo* record = RecordOf(cid);
    uint64_t gop = 0;
    MvTime when = 0;
    // A non-null record implies the manager was non-null, since RecordOf obtained it the same way;
    // the matched time is discarded.
    if (record == nullptr || !manager->NearestByTime(record, time, false, gop, when)) return 0;
    return gop;
}
