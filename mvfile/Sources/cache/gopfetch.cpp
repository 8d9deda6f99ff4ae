// The GOP-fetch path of the delivery services (see gopfetch.h). A synchronous storage read is
// the asynchronous one started and finished at once, so both share every step.
#include "gopfetch.h"

#include <cstdio>
#include <new>

#include "gopcache.h"
#include "mvlogger.h"
#include "storagemgr.h"
#include "storagemgr_loadlog.h"

namespace {

// Relaxed order is enough because each counter is only added to and read as a figure by the
// statistics monitor; no other data is published through it.
void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Whether a GOP a read gave is GOP `n` of the content `cid`. The block's checks already refuse a
// record that names another GOP or content; this is the fetch path's own guarantee to every
// service that it never hands out another GOP than the one asked for.
bool IsGop(const HSCGop& gop, tagMvCID cid, uint64_t n) {
    // Both the GOP number and the content must match. For example, a record with gopId 7 of
    // another content fails for n = 7, and so does GOP 8 of the same content.
    return gop.gopId == n && MvCIDSameContentAndSub(gop.cid, cid);
}

// The text is cut to fit the 200-byte buffer by snprintf. HSCLogLoadFailure is the per-content
// bounded failure log, so a block full of foreign records cannot flood the log.
void LogForeign(tagMvCID cid, uint64_t n, const HSCGop& gop) {
    char text[200];
    snprintf(text, sizeof(text),
             "[CHUNK] " MV_CID_FMT " GOP(%llu) read gave GOP(%llu) of " MV_CID_FMT ": refused",
             MV_CID_ARGS(cid), static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(gop.gopId), MV_CID_ARGS(gop.cid));
    HSCLogLoadFailure(cid, MV_LOG_E, text);
}

}  // namespace

// The null cache makes OfferToCache and FromCache use the process-wide ITG entry points.
HSCGopFetch HSCGopFetch::Process() { return HSCGopFetch(HSCGetChunkManager(), nullptr); }

// Returns whether the cache took the GOP; TakeBulk counts a false as a duplicate. Only a given
// cache gets the footprint set here before the add.
bool HSCGopFetch::OfferToCache(tagMvCID cid, HSCGop* gop, HSCFetchCacheAdd add) const {
    const bool touch = add == HSCFetchCacheAdd::kAddTouch;
    if (m_cache == nullptr) return ITGAddGopAdv(cid, gop, touch);
    HSCSetLoadedFootprint(gop);
    return m_cache->AddReceivedGop(cid, gop, touch);
}

// Stops at the first miss or after `run` GOPs and returns how many were appended. For example,
// with first 10 and run 3, and a cache holding 10 and 11 but not 12, it appends two GOPs and
// returns 2.
size_t HSCGopFetch::FromCache(tagMvCID cid, uint64_t first, uint32_t run,
                              std::vector<HSCGopRef>& out) const {
    size_t taken = 0;
    for (uint64_t n = first; taken < run; ++n, ++taken) {
        HSCGopRef gop = m_cache == nullptr ? ITGGetGopAdv(cid, n) : m_cache->RetrieveGopAdv(cid, n);
        if (!gop) break;
        out.push_back(std::move(gop));
    }
    return taken;
}

// Only kNotYet, kMissing and kFailed on a known record count a Miss; kRefused, kUnknown, kCache,
// kStorage and kPending never do. The result is returned unchanged so that callers can wrap their
// return in this call.
HSCFetchResult HSCGopFetch::Counted(HSCCIDInfo* record, HSCFetchResult result) const {
    if (record != nullptr &&
        (result == HSCFetchResult::kNotYet || result == HSCFetchResult::kMissing ||
         result == HSCFetchResult::kFailed))
        Count(record->m_miss);
    return result;
}

// The order matters. A null record gives kUnknown because there is nothing to count against. GOP 0
// is never valid. A number past m_lastGOP gives kNotYet: with a last GOP of 100, a request for 101
// returns kNotYet before the cache is looked at.
HSCFetchResult HSCGopFetch::Prepare(HSCCIDInfo* record, const HSCFetchRequest& req,
                                    std::vector<HSCGopRef>& out, bool lookInCache) const {
    if (record == nullptr) return HSCFetchResult::kUnknown;
    if (req.gopNumber == 0) return HSCFetchResult::kMissing;
    if (req.gopNumber > record->m_lastGOP.load(std::memory_order_acquire))
        return HSCFetchResult::kNotYet;
    // A cacheRun of 0 skips the cache. Any hit, even a run shorter than asked, ends the fetch as
    // kCache with the hits counted as CacheLoad.
    if (lookInCache && req.cacheRun > 0) {
        const size_t hits = FromCache(record->GetCID(), req.gopNumber, req.cacheRun, out);
        if (hits > 0) {
            Count(record->m_cacheLoad, hits);
            return HSCFetchResult::kCache;
        }
    }
    if (req.storage == HSCFetchStorage::kNone) return HSCFetchResult::kMissing;
    // Nothing has been appended; kPending only tells the caller to go to storage.
    return HSCFetchResult::kPending;
}

HSCFetchResult HSCGopFetch::Fetch(HSCCIDInfo* record, const HSCFetchRequest& req,
                                  std::vector<HSCGopRef>& out) const {
    const HSCFetchResult r = Prepare(record, req, out, true);
    // Only Prepare's result honours countMiss; the results of StartAsync below are counted by
    // StartAsync itself.
    if (r != HSCFetchResult::kPending) return req.countMiss ? Counted(record, r) : r;
    HSCAsyncFetch read;
    // This must be set before StartAsync, which reads m_sync to choose its messages.
    read.m_sync = true;
    const HSCFetchResult started = StartAsync(record, req, read);
    if (started != HSCFetchResult::kPending) return started;
    return read.Finish(out);
}

HSCGopRef HSCGopFetch::FetchOne(HSCCIDInfo* record, const HSCFetchRequest& req,
                                HSCFetchResult* result) const {
    std::vector<HSCGopRef> gops;
    const HSCFetchResult r = Fetch(record, req, gops);
    if (result != nullptr) *result = r;
    // The GOPs after the first are dropped with `gops`.
    return gops.empty() ? HSCGopRef() : std::move(gops.front());
}

HSCFetchResult HSCGopFetch::StartAsync(HSCCIDInfo* record, const HSCFetchRequest& req,
                                       HSCAsyncFetch& async) const {
    // This waits out and releases any earlier read held by a reused object before its fields are
    // overwritten.
    async.Discard();
    std::vector<HSCGopRef> none;
    const HSCFetchResult r = Prepare(record, req, none, false);
    if (r != HSCFetchResult::kPending) return Counted(record, r);
    // A missing or terminating manager fails the read without queuing anything.
    if (m_manager == nullptr || m_manager->IsTerminating())
        return Counted(record, HSCFetchResult::kFailed);

    bool isFirst = false;
    HSCSingleChunk* block = record->GetChunkForGopID(req.gopNumber, isFirst);
    if (block == nullptr) return Counted(record, HSCFetchResult::kMissing);
    const tagMvCID cid = record->GetCID();
    const bool bulk = req.storage == HSCFetchStorage::kBulk;
    const bool sync = async.m_sync;
    if (bulk) {
        // The (content, block) reservation must be held before the bulk request is queued. A
        // refusal returns kRefused and counts no Miss.
        if (!MvGRReserve(cid, block->GetBlockID())) {
            if (sync || req.verbose)
                MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - HDD/BULK blocked for reading", req.client,
                       static_cast<unsigned long long>(req.gopNumber));
            return HSCFetchResult::kRefused;
        }
        // Setting m_reserved makes every later path through Discard give the reservation back,
        // including the bad_alloc path below.
        async.m_reserved = true;
        if (req.verbose) {
            if (sync)
                MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - trying from HDD/BULK", req.client,
                       static_cast<unsigned long long>(req.gopNumber));
            else
                MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - trying from HDD/BULK, block is (%llu)",
                       req.client, static_cast<unsigned long long>(req.gopNumber),
                       static_cast<unsigned long long>(block->GetBlockID()));
        }
    }
    // Finish runs later without the caller's arguments, so the fetcher, request, record and block
    // are kept in `async`.
    async.m_fetch = *this;
    async.m_record = record;
    async.m_req = req;
    async.m_block = block;
    try {
        async.m_holder = std::make_unique<HSCPriorityHolder>(bulk ? HSC_REQ_READBULK : HSC_REQ_READ);
        HSCPriorityHolder& h = *async.m_holder;
        h.gopNumber = req.gopNumber;
        if (bulk) {
            // The I/O thread writes through this pointer into `async` itself, which is why an
            // HSCAsyncFetch cannot move while the read is in flight.
            h.payload = &async.m_list;
        } else {
            async.m_gop = HSCGopRef::Adopt(new HSCGop());
            h.payload = async.m_gop.get();
            h.readDirect = req.readDirect ? 1 : 0;
        }
    } catch (const std::bad_alloc&) {
        // m_holder may still be null here, so Collect does not wait. The reservation taken above
        // is released.
        async.Discard();
        return Counted(record, HSCFetchResult::kFailed);
    }
    // A refused request is completed at once (result 0): Finish then reports the failure.
    block->AddHolder(async.m_holder.get());
    return HSCFetchResult::kPending;
}

// Every loaded GOP counts DiskLoadFull and may be cached, but only those numbered from `first` go
// to `out`. For example, a block load of GOPs 8 to 12 with first 10 gives Total 5 and Actual 3,
// and GOPs 8 and 9 are dropped by the clear below.
size_t HSCGopFetch::TakeBulk(HSCCIDInfo& record, uint64_t blockId, std::vector<HSCGopRef>& loaded,
                             uint64_t first, HSCFetchCacheAdd add, const char* logPrefix,
                             std::vector<HSCGopRef>& out) const {
    const tagMvCID cid = record.GetCID();
    size_t duplicates = 0;
    size_t actual = 0;
    for (HSCGopRef& gop : loaded) {
        Count(record.m_diskLoadFull);
        // The list's reference is the only one: the cache takes its own when it accepts the GOP.
        if (add != HSCFetchCacheAdd::kNone && !OfferToCache(cid, gop.get(), add)) ++duplicates;
        if (gop->gopId >= first) {
            out.push_back(std::move(gop));
            ++actual;
        }
    }
    // The size is taken before the clear. Moved-from handles still count in it.
    const size_t total = loaded.size();
    loaded.clear();
    MVLOGI("%s Loaded data from block (%llu), CID(%u)(%u)(%u), Total(%zu), Duplicates(%zu), "
           "Actual(%zu)...",
           logPrefix, static_cast<unsigned long long>(blockId), MV_CID_ARGS(cid), total,
           duplicates, actual);
    return actual;
}

// ---- the asynchronous read ----

HSCAsyncFetch::HSCAsyncFetch() = default;

HSCAsyncFetch::~HSCAsyncFetch() { Discard(); }

int HSCAsyncFetch::GetFD() const { return m_holder != nullptr ? m_holder->GetFD() : -1; }

// Returns false when nothing is in flight. The holder is deleted only after Wait, once the I/O
// thread has finished with it; a nonzero result means the read succeeded.
bool HSCAsyncFetch::Collect() {
    if (m_holder == nullptr) return false;
    // Once queued, the request belongs to its I/O thread until it is completed.
    m_holder->Wait();
    const bool ok = m_holder->result != 0;
    m_holder.reset();
    return ok;
}

void HSCAsyncFetch::ReleaseReservation() {
    // The flag is cleared so that the Discard which follows Finish does not release the same
    // reservation twice.
    if (m_reserved && m_record != nullptr && m_block != nullptr)
        MvGRRelease(m_record->GetCID(), m_block->GetBlockID());
    m_reserved = false;
}

void HSCAsyncFetch::Discard() {
    // Collect must come first so that the I/O thread has stopped writing into m_list or m_gop
    // before they are cleared. Calling Discard again does nothing more.
    Collect();
    m_list.clear();
    m_gop.reset();
    ReleaseReservation();
    m_block = nullptr;
    m_record = nullptr;
}

HSCFetchResult HSCAsyncFetch::Finish(std::vector<HSCGopRef>& out) {
    // This case is not counted: nothing was started.
    if (m_holder == nullptr) return HSCFetchResult::kMissing;
    const bool ok = Collect();
    // The record is copied here because Discard, called before Counted at the end, clears
    // m_record.
    HSCCIDInfo* record = m_record;
    const HSCFetchRequest& req = m_req;
    // Any path that does not set kStorage, including a failed read, stays kFailed.
    HSCFetchResult result = HSCFetchResult::kFailed;
    if (req.storage == HSCFetchStorage::kBulk) {
        if (ok) {
            const uint64_t blockId = m_block->GetBlockID();
            const size_t before = out.size();
            // TakeBulk appends after `before`, so entries the caller already had in `out` are
            // kept.
            size_t loaded = m_fetch.TakeBulk(*record, blockId, m_list, req.gopNumber,
                                             req.cacheAdd, "[FCC SERVER]", out);
            // Only the unbroken run from the GOP asked for is handed out: a GOP the block could
            // not load leaves a gap, and what lies past it is not the next GOP of the play (it
            // stays in the cache when the request cached it).
            size_t run = 0;
            // For example, with a request for 10 and loaded GOPs 10, 11 and 13, the run is 2 and
            // 13 is cut off.
            while (run < loaded &&
                   IsGop(*out[before + run], record->GetCID(), req.gopNumber + run))
                ++run;
            // The foreign line is logged only when the number matches but the content differs, so
            // an ordinary gap is not reported as foreign.
            if (run < loaded && out[before + run]->gopId == req.gopNumber + run)
                LogForeign(record->GetCID(), req.gopNumber + run, *out[before + run]);
            out.resize(before + run);
            loaded = run;
            if (req.verbose) {
                if (m_sync)
                    MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - HDD/BULK success, loaded(%u) GOPs",
                           req.client, static_cast<unsigned long long>(req.gopNumber),
                           static_cast<unsigned>(loaded));
                else
                    MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - HDD/BULK success, loaded (%u) GOPs",
                           req.client, static_cast<unsigned long long>(req.gopNumber),
                           static_cast<unsigned>(loaded));
            }
            // When GOP n itself was not loaded, the run is 0 and the result stays kFailed.
            if (loaded > 0) result = HSCFetchResult::kStorage;
        }
    } else if (ok && m_gop && !IsGop(*m_gop, record->GetCID(), req.gopNumber)) {
        // The wrong GOP is logged and dropped by Discard, and the result stays kFailed.
        LogForeign(record->GetCID(), req.gopNumber, *m_gop);
    } else if (ok && m_gop) {
        // A single read counts DiskLoadPartial, unlike TakeBulk's DiskLoadFull.
        Count(record->m_diskLoadPartial);
        if (req.cacheAdd != HSCFetchCacheAdd::kNone)
            m_fetch.OfferToCache(record->GetCID(), m_gop.get(), req.cacheAdd);
        out.push_back(std::move(m_gop));
        result = HSCFetchResult::kStorage;
    }
    // Discard gives back the bulk reservation and clears the pointers; the holder is already gone
    // after Collect.
    Discard();
    return m_fetch.Counted(record, result);
}
