// Fast channel change loading (see ott_fcc.h). Every read goes through the GOP-fetch path, which
// counts the record's counters, offers loaded GOPs to the cache and writes the bulk-read lines.
#include "ott_fcc.h"

#include "cfg.h"
#include "mvlogger.h"
#include "storagemgr.h"

namespace {

// The most GOPs one cache run asks the fetch path for.
constexpr uint32_t kCacheRun = 16;

// Maps a yes/no cache decision onto the fetch path's cache policy.
HSCFetchCacheAdd CacheAdd(bool add) { return add ? HSCFetchCacheAdd::kAdd : HSCFetchCacheAdd::kNone; }

}  // namespace

void MvGopsFree(MvGopList& list) { list.clear(); }

// Snapshot per call: CACHEDISTANCE and READCACHE are loaded relaxed, HLSSEGMENTGOPS is read
// directly, and memoryOk points at the process's free-memory test.
MvFCCEnv MvFCCEnv::Process() {
    const ITGMainConf* conf = ITGGetMainConf();
    MvFCCEnv env;
    env.fetch = HSCGopFetch::Process();
    env.cacheDistance = conf->CACHEDISTANCE.load(std::memory_order_relaxed);
    env.segmentGops = conf->HLSSEGMENTGOPS;
    env.readCache = conf->READCACHE.load(std::memory_order_relaxed);
    env.memoryOk = MvMemBlockOK;
    return env;
}

bool MvGetFCCData(MvFCCClient& client, HSCCIDInfo* record, uint64_t gop, MvGopList& list,
                  int& unit, bool verbose) {
    // Each synchronous call takes a fresh configuration snapshot.
    return MvGetFCCData(MvFCCEnv::Process(), client, record, gop, list, unit, verbose);
}

bool MvGetFCCData(const MvFCCEnv& env, MvFCCClient& client, HSCCIDInfo* record, uint64_t gop,
                  MvGopList& list, int& unit, bool verbose) {
    MvFCCLoad load;
    MvFCCLoad::Step step = load.Start(env, client, record, gop, list, unit, verbose);
    while (step == MvFCCLoad::Step::kPending) step = load.Complete(list, unit);
    return step == MvFCCLoad::Step::kLoaded;
}

MvFCCLoad::Step MvFCCLoad::Start(const MvFCCEnv& env, MvFCCClient& client, HSCCIDInfo* record,
                                 uint64_t gop, MvGopList& list, int& unit, bool verbose) {
    // Any read left from an earlier Start is dropped before the members it uses are overwritten.
    m_read.Discard();
    m_env = &env;
    m_client = &client;
    m_record = record;
    m_gop = gop;
    m_verbose = verbose;
    m_bulk = false;
    // A null record yields kNothing and leaves `unit` untouched.
    if (record == nullptr) return Step::kNothing;
    const char* name = client.name.c_str();
    const unsigned long long number = gop;
    const uint64_t last = record->m_lastGOP.load(std::memory_order_acquire);
    // A GOP beyond the newest recorded one is answered as not yet available, with no read.
    if (gop > last) {
        if (verbose)
            MVLOGI("[FCC SERVER] STB(%s) GOP (%llu) is not available yet, current GOP is (%llu)",
                   name, number, static_cast<unsigned long long>(last));
        unit = MV_FCC_UNIT_NOTYET;
        return Step::kNothing;
    }

    HSCFetchRequest req;
    req.gopNumber = gop;
    req.client = name;
    req.verbose = verbose;

    // Cache run: near enough to the live edge (distance in seconds, by whole HLS segments).
    if (client.loadMode == 1) {
        // A non-positive HLSSEGMENTGOPS counts as 1 GOP per segment, which keeps the division
        // below defined.
        const uint64_t g = env.segmentGops > 0 ? static_cast<uint64_t>(env.segmentGops) : 1;
        // A non-positive segment duration counts as 0, which makes every request near.
        const uint64_t segment = static_cast<uint64_t>(
            record->m_segmentDuration.load(std::memory_order_relaxed) > 0
                ? record->m_segmentDuration.load(std::memory_order_relaxed)
                : 0);
        // Distance in whole segments times the segment duration. Example: last 130, gop 104, 13
        // GOPs per segment, 6-second segments gives 6 * 2 = 12, below a CACHEDISTANCE of 20, so it
        // is near. Being 12 GOPs behind counts as 0 segments. A CACHEDISTANCE of 0 or less is
        // always near.
        const bool near = env.cacheDistance <= 0 ||
                          segment * ((last - gop) / g) < static_cast<uint64_t>(env.cacheDistance);
        if (near) {
            if (verbose)
                MVLOGI("[FCC SERVER] STB(%s) loading from cache starting from GOP(%llu)", name,
                       number);
            const size_t before = list.size();
            HSCFetchRequest run = req;
            run.cacheRun = kCacheRun;
            run.storage = HSCFetchStorage::kNone;
            run.countMiss = false;  // storage below may still serve it
            // With storage set to none, the run reads only the cache.
            env.fetch.Fetch(record, run, list);
            const size_t taken = list.size() - before;
            if (taken > 0) unit = MV_FCC_UNIT_CACHE;
            if (verbose)
                MVLOGI("[FCC SERVER] STB(%s) loading from cache - loaded (%u) GOPs", name,
                       static_cast<unsigned>(taken));
            // An empty run falls through to storage with `unit` unchanged.
            if (taken > 0) return Step::kLoaded;
        }
    }

    // Checked only after the cache run, so a box barred from storage can still be served from the
    // cache.
    if (client.noStorage) {
        unit = MV_FCC_UNIT_NOSTORAGE;
        return Step::kNothing;
    }
    bool isFirst = false;
    // The block is looked up before any read; a GOP no block holds ends with kNothing and no unit.
    HSCSingleChunk* block = record->GetChunkForGopID(gop, isFirst);
    if (block == nullptr) {
        if (verbose)
            MVLOGI("[FCC SERVER] " MV_CID_FMT " requested GOP(%llu) is missing for STB(%s)",
                   MV_CID_ARGS(record->GetCID()), number, name);
        return Step::kNothing;
    }
    if (verbose)
        MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - trying from HDD, block is (%llu)", name, number,
               static_cast<unsigned long long>(block->GetBlockID()));

    const bool memoryOk = env.memoryOk == nullptr || env.memoryOk();
    // A load mode other than 1, or too little memory, skips the bulk read.
    if (client.loadMode != 1 || !memoryOk) return StartSingle();
    HSCFetchRequest bulk = req;
    bulk.cacheRun = 0;
    bulk.storage = HSCFetchStorage::kBulk;
    bulk.cacheAdd = CacheAdd(env.readCache);
    // Marks the read as bulk so Complete knows a failure falls back to a single read.
    m_bulk = true;
    m_read.SetWaitedMessages(true);
    const HSCFetchResult r = env.fetch.StartAsync(record, bulk, m_read);
    if (r == HSCFetchResult::kPending) return Step::kPending;
    // Another session reads the block: it will be in the cache shortly; poll again.
    if (r != HSCFetchResult::kFailed) return Step::kNothing;
    // Out of memory now: no read at all. Any other failure: the GOP may still be read on its own.
    if (env.memoryOk != nullptr && !env.memoryOk()) return Step::kNothing;
    return StartSingle();
}

// Works only from the members Start stored, so Complete can call it after a failed bulk read.
// noCache is honoured only here: bulk reads ignore it.
MvFCCLoad::Step MvFCCLoad::StartSingle() {
    m_bulk = false;
    const char* name = m_client->name.c_str();
    if (m_verbose)
        MVLOGI("[FCC SERVER] STB(%s) GOP(%llu) - trying from HDD/GEN", name,
               static_cast<unsigned long long>(m_gop));
    HSCFetchRequest single;
    single.gopNumber = m_gop;
    single.client = name;
    single.verbose = m_verbose;
    single.cacheRun = 0;
    single.storage = HSCFetchStorage::kSingle;
    single.cacheAdd = CacheAdd(m_env->readCache && !m_client->noCache);
    m_read.SetWaitedMessages(true);
    if (m_env->fetch.StartAsync(m_record, single, m_read) == HSCFetchResult::kPending)
        return Step::kPending;
    if (m_verbose)
        MVLOGI("[FCC SERVER] Requested " MV_CID_FMT " GOP(%llu) is missing for STB(%s)",
               MV_CID_ARGS(m_record->GetCID()), static_cast<unsigned long long>(m_gop), name);
    return Step::kNothing;
}

MvFCCLoad::Step MvFCCLoad::Complete(MvGopList& list, int& unit) {
    // With nothing in flight, there is nothing to take.
    if (!m_read.InFlight()) return Step::kNothing;
    // The kind of read decides the fallback below.
    const bool bulk = m_bulk;
    const HSCFetchResult r = m_read.Finish(list);
    // Only a storage result counts as loaded; any other result of a single read is reported
    // missing.
    if (r == HSCFetchResult::kStorage) {
        unit = MV_FCC_UNIT_STORAGE;
        return Step::kLoaded;
    }
    if (bulk) {
        // Memory is checked again before the fallback read; the single read may itself return
        // kPending for another Complete.
        if (m_env->memoryOk != nullptr && !m_env->memoryOk()) return Step::kNothing;
        return StartSingle();
    }
    if (m_verbose)
        MVLOGI("[FCC SERVER] Requested " MV_CID_FMT " GOP(%llu) is missing for STB(%s)",
               MV_CID_ARGS(m_record->GetCID()), static_cast<unsigned long long>(m_gop),
               m_client->name.c_str());
    return Step::kNothing;
}

// ---- the asynchronous pair ----

MvAsyncReaderContext::MvAsyncReaderContext() : env(MvFCCEnv::Process()) {}

MvAsyncReaderContext::~MvAsyncReaderContext() = default;

// Logs every call, even when the state does not change.
void MvAsyncReaderContext::SetStatus(MvReaderState status) {
    MVLOGI("[FCC SERVER] readerStatus(%d)->(%d)", MvReaderStateNumber(m_status),
           MvReaderStateNumber(status));
    m_status = status;
}

void MvAsyncReaderContext::Discard() {
    m_read.Discard();
    // The idle check avoids a log line when already idle.
    if (m_status != MvReaderState::kIdle) SetStatus(MvReaderState::kIdle);
}

MvReaderState MvGetFCCDataAsync(MvAsyncReaderContext& context, MvGopList& /*list*/,
                                uint64_t gopNumber, bool verbose) {
    // A read still in flight is dropped first, so one context has at most one read.
    context.m_read.Discard();
    HSCCIDInfo* record = context.record;
    HSCFetchRequest req;
    req.gopNumber = gopNumber;
    req.cacheRun = 0;
    // Always a bulk read of the block, without a cache run or a single-GOP fallback.
    req.storage = HSCFetchStorage::kBulk;
    req.cacheAdd = CacheAdd(context.env.readCache);
    req.client = context.client.name.c_str();
    req.verbose = verbose;
    const HSCFetchResult r = context.env.fetch.StartAsync(record, req, context.m_read);
    switch (r) {
        case HSCFetchResult::kPending:
            context.SetStatus(MvReaderState::kReading);
            break;
        // A refusal and a failure both end as kFailed.
        case HSCFetchResult::kRefused:
        case HSCFetchResult::kFailed:
            context.SetStatus(MvReaderState::kFailed);
            break;
        // Every other start result is reported as missing.
        default:
            if (verbose && record != nullptr)
                MVLOGI("[FCC SERVER] Requested " MV_CID_FMT " GOP(%llu) is missing for STB(%s)",
                       MV_CID_ARGS(record->GetCID()), static_cast<unsigned long long>(gopNumber),
                       req.client);
            context.SetStatus(MvReaderState::kMissing);
            break;
    }
    return context.m_status;
}

MvReaderState MvFinishFCCDataAsync(MvAsyncReaderContext& context, MvGopList& list,
                                   uint64_t /*gopNumber*/, bool /*verbose*/) {
    // The read keeps the number and verbosity it was started with.
    const HSCFetchResult r = context.m_read.Finish(list);
    // Only a storage result returns to idle; anything else, including no read in flight, is
    // kFailed.
    context.SetStatus(r == HSCFetchResult::kStorage ? MvReaderState::kIdle
                                                    : MvReaderState::kFailed);
    return context.m_status;
}
