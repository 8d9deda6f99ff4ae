// GOP n of a content for the delivery services (HLS reader, set-top-box loader, WebSocket
// service): from the GOP cache, else from storage by a single-GOP read or by a bulk read of its
// block under the bulk reservation, synchronously or with a completion descriptor for an event
// loop. Loaded GOPs go to the cache as asked; the content record's delivery counters are counted
// here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mvcommondata.h"
#include "mvgopref.h"

class HSCCIDInfo;
class HSCPriorityHolder;
class HSCSingleChunk;
class HSCStorageManager;
class MvGopCache;

// Where a GOP that the cache does not hold is read from.
enum class HSCFetchStorage : uint8_t {
    kNone,    // cache only
    kSingle,  // one GOP by a read request (code 2) through the manager's LoadGOP
    kBulk,    // the GOPs from n to the end of its block by a bulk request (code 5), under the
              // bulk reservation of (content, block)
};

// Whether GOPs loaded from storage are offered to the GOP cache.
enum class HSCFetchCacheAdd : uint8_t {
    kNone,
    kAdd,       // without touch (a GOP already cached keeps its age)
    kAddTouch,  // with touch (a GOP already cached becomes the newest)
};

struct HSCFetchRequest {
    uint64_t gopNumber = 0;
    // GOPs n, n+1, ... taken from the cache up to the first miss, at most this many; 0 skips
    // the cache.
    uint32_t cacheRun = 1;
    HSCFetchStorage storage = HSCFetchStorage::kNone;  // on a cache miss
    HSCFetchCacheAdd cacheAdd = HSCFetchCacheAdd::kNone;
    bool readDirect = true;  // of a single read request (HSCPriorityHolder::readDirect)
    // Bulk reads: the client named in their messages ("STB(%s)") and whether the VERBOSE-level
    // ones are written. The refusal of the reservation is always written (synchronous reads).
    const char* client = "";
    bool verbose = false;
    // False: a fetch that finds nothing counts no Miss (a cache run that storage may still
    // answer).
    bool countMiss = true;
};

enum class HSCFetchResult : uint8_t {
    kCache,    // GOPs from the cache
    kStorage,  // GOPs loaded from storage
    kPending,  // asynchronous: the read is queued; wait for the descriptor, then Finish
    kUnknown,  // no content record
    kNotYet,   // beyond the content's last GOP number
    kMissing,  // GOP 0, in none of the content's blocks, or not cached when storage is not asked
    kFailed,   // the read failed, loaded nothing or not GOP n, or its request could not be made
    kRefused,  // the bulk reservation is held by another reader
};

// Counters of the content record (each atomic, printed and cleared by the statistics monitor):
//   CacheLoad        + 1 per GOP taken from the cache
//   DiskLoadPartial  + 1 per GOP loaded by a single read
//   DiskLoadFull     + 1 per GOP loaded by a bulk read (also by HSCStorageManager::LoadBulk)
//   Miss             + 1 per fetch of a known content that gives nothing (kNotYet, kMissing,
//                    kFailed)
class HSCAsyncFetch;

class HSCGopFetch {
public:
    // `manager` serves the storage reads; `cache` is the GOP cache to use, null for the
    // process-wide one (its ITG entry points). Neither is owned.
    explicit HSCGopFetch(HSCStorageManager* manager, MvGopCache* cache = nullptr)
        : m_manager(manager), m_cache(cache) {}
    // On the process-wide storage manager and GOP cache.
    static HSCGopFetch Process();

    // GOP `req.gopNumber` of the content of `record` (and, from the cache or a bulk read, the
    // GOPs after it), appended to `out` as an unbroken run n, n+1, ..., each entry holding one
    // reference. A GOP that storage could not load (read error, short read, damaged extra data,
    // a record that names another GOP or content) is never handed out: when GOP n is such a
    // GOP the result is kFailed with nothing appended; a later one ends the run. Each failed
    // load logs one line, bounded per content (storagemgr_loadlog.h).
    HSCFetchResult Fetch(HSCCIDInfo* record, const HSCFetchRequest& req,
                         std::vector<HSCGopRef>& out) const;
    // One GOP: the first GOP Fetch gives (the others are dropped), or an empty handle.
    HSCGopRef FetchOne(HSCCIDInfo* record, const HSCFetchRequest& req,
                       HSCFetchResult* result = nullptr) const;

    // The storage read of Fetch queued without waiting (the cache is not looked at; a request
    // with storage kNone is kMissing). kPending: `async` holds the read; watch its descriptor
    // and call its Finish. Any other result: nothing is in flight and the counters are counted.
    HSCFetchResult StartAsync(HSCCIDInfo* record, const HSCFetchRequest& req,
                              HSCAsyncFetch& async) const;

    // Takes the GOPs a bulk read of block `blockId` loaded (`loaded` is emptied): each counts one
    // DiskLoadFull and, when `add` asks, is offered to the cache, a refusal counting as a
    // duplicate; those numbered from `first` on are appended to `out`, the others dropped. Logs
    // "<prefix> Loaded data from block (%llu), CID(%u)(%u)(%u), Total(%zu), Duplicates(%zu),
    // Actual(%zu)..." and returns how many went to `out`.
    size_t TakeBulk(HSCCIDInfo& record, uint64_t blockId, std::vector<HSCGopRef>& loaded,
                    uint64_t first, HSCFetchCacheAdd add, const char* logPrefix,
                    std::vector<HSCGopRef>& out) const;

private:
    friend class HSCAsyncFetch;
    size_t FromCache(tagMvCID cid, uint64_t first, uint32_t run,
                     std::vector<HSCGopRef>& out) const;
    bool OfferToCache(tagMvCID cid, HSCGop* gop, HSCFetchCacheAdd add) const;
    // Checks the record and the number, then the cache run; kPending means "go to storage".
    HSCFetchResult Prepare(HSCCIDInfo* record, const HSCFetchRequest& req,
                           std::vector<HSCGopRef>& out, bool lookInCache) const;
    HSCFetchResult Counted(HSCCIDInfo* record, HSCFetchResult result) const;

    HSCStorageManager* m_manager;
    MvGopCache* m_cache;
};

// One asynchronous storage read of HSCGopFetch::StartAsync. Owned by its caller (a connection
// context) for as long as the read is in flight; it cannot move, since the I/O thread fills it.
// Dropping it (or Discard) while the read is in flight waits for the read's completion, which
// the I/O threads always deliver (a stopping thread set completes its requests with failure),
// then gives back the GOPs and the reservation: neither the request nor its GOPs can leak.
class HSCAsyncFetch {
public:
    HSCAsyncFetch();
    ~HSCAsyncFetch();
    HSCAsyncFetch(const HSCAsyncFetch&) = delete;
    HSCAsyncFetch& operator=(const HSCAsyncFetch&) = delete;

    // True from a kPending StartAsync until Finish or Discard.
    bool InFlight() const { return m_holder != nullptr; }
    // The completion descriptor (the request's eventfd): readable once the read is done. -1
    // when nothing is in flight.
    int GetFD() const;

    // Completes the read (consuming the descriptor's count; it waits when the read is not done
    // yet): counts, offers the GOPs to the cache as the request asked, appends them to `out`,
    // gives back the reservation. kStorage, kFailed, or kMissing when nothing was in flight.
    HSCFetchResult Finish(std::vector<HSCGopRef>& out);
    // Drops the read: waits for it when needed, then gives back its GOPs and the reservation
    // without counting or cache adds.
    void Discard();
    // The next read writes the messages of a read its caller waits for (Fetch's), although it
    // completes on an event loop: the box loader keeps its lines as they were.
    void SetWaitedMessages(bool on) { m_sync = on; }

private:
    friend class HSCGopFetch;
    // Waits for completion and returns the request's result; the request is gone afterwards.
    bool Collect();
    void ReleaseReservation();

    HSCGopFetch m_fetch{nullptr};
    HSCCIDInfo* m_record = nullptr;
    HSCFetchRequest m_req;
    HSCSingleChunk* m_block = nullptr;
    bool m_reserved = false;
    std::unique_ptr<HSCPriorityHolder> m_holder;
    std::vector<HSCGopRef> m_list;  // filled by a bulk read
    HSCGopRef m_gop;                // filled by a single read
    bool m_sync = false;            // started by Fetch, which waits for it (its messages)
};
