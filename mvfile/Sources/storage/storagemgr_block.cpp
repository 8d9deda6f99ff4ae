// One storage block: its info record and GOP index, their load, check and save, GOP records
// appended behind each other in its 32 MiB data region (directly on the medium or into a data
// copy flushed at the end), and the lookups of its index. The loads of GOPs back into GOP
// objects are in storagemgr_block_load.cpp.
#include "storagemgr_block.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cfg.h"
#include "mvfileio.h"
#include "mvlogger.h"
#include "mvreadiness.h"
#include "mvstoragecheck.h"
#include "storagemgr_holder.h"

namespace {

std::atomic<uint64_t> g_mappedBlocks{0};

constexpr int kUnmapSiteFreeSpace = 1;
constexpr int kUnmapSiteDestructor = 3;

bool Verbose() { return ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed); }
bool BulkWrite() { return ITGGetMainConf()->BULKWRITE.load(std::memory_order_relaxed); }

template <typename T>
T LoadAcquire(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
void StoreRelease(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Copies given back are kept for the next block (up to this many): a fresh 32 MiB copy costs
// its first-touch page faults, a kept one nothing. A kept copy still holds its old bytes; the
// appends and the flush zero every byte of the written range that no record covers, so what
// reaches the medium is the same as from a fresh copy.
constexpr size_t kSpareBlockCopies = 2;
std::mutex g_spareLock;
uint8_t* g_spare[kSpareBlockCopies] = {};
size_t g_spareCount = 0;

uint8_t* MapBlockCopy() {
    {
        std::lock_guard<std::mutex> g(g_spareLock);
        if (g_spareCount > 0) {
            g_mappedBlocks.fetch_add(1, std::memory_order_relaxed);
            return g_spare[--g_spareCount];
        }
    }
    void* p = mmap(nullptr, kHSCBlockDataSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        MVLOGE("[CHUNK] Block data allocation / mmap returned NULL for size(%d), errno(%d)",
               static_cast<int>(kHSCBlockDataSize), errno);
        return nullptr;
    }
    // A copy is filled (or read into) from end to end: on 2 MiB pages its first touch costs 16
    // page faults instead of 8192, which is most of the cost of a fresh copy (far more under a
    // hypervisor that traps every first access to a small page). Without transparent huge
    // pages the advice is refused and small pages are used.
    (void)madvise(p, kHSCBlockDataSize, MADV_HUGEPAGE);
    g_mappedBlocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(p);
}

void UnmapBlockCopy(uint8_t* p, int site) {
    g_mappedBlocks.fetch_sub(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(g_spareLock);
        if (g_spareCount < kSpareBlockCopies) {
            g_spare[g_spareCount++] = p;
            return;
        }
    }
    if (munmap(p, kHSCBlockDataSize) != 0)
        MVLOGE("[CHUNK] (%d) Block data allocation / munmap failed: %d, (%p)(%d)", site, errno,
               static_cast<void*>(p), static_cast<int>(kHSCBlockDataSize));
}

// Signed difference a - b of two times in centiseconds (negative when a is earlier).
int64_t CentiDiff(MvTime a, MvTime b) {
    const int64_t ns = MvDiffTimespec(MvTimeToTimespec(a), MvTimeToTimespec(b));
    return ns / 10000000;
}

}  // namespace

namespace {

// The write health of each storage id; entries are never removed, so references stay valid.
std::mutex g_writeHealthLock;
std::map<uint16_t, std::unique_ptr<MvWriteHealth>>& WriteHealthTable() {
    static auto* table = new std::map<uint16_t, std::unique_ptr<MvWriteHealth>>();
    return *table;
}

void CountIoError(uint16_t storageId) {
    ITGMainConf* conf = ITGGetMainConf();
    // The storage table is filled at the initial load and never changes afterwards.
    if (auto it = conf->STORAGE.find(storageId); it != conf->STORAGE.end())
        it->second.ioErrors.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A write error line of the block's storage, through its write health's rate: the first of a
// fault at once, later ones at most one a second with the number of write errors since the line
// before. The arguments are evaluated after the error is noted (errno is kept).
#define HSC_LOG_WRITE_ERROR(sev, storage, fmt, ...)                                             \
    do {                                                                                      \
        const uint64_t lines_ = HSCNoteWriteError(storage);                                   \
        if (lines_ == 1)                                                                      \
            MVLOG(sev, fmt, __VA_ARGS__);                                                     \
        else if (lines_ > 1)                                                                  \
            MVLOG(sev, fmt ", %llu write errors since the last line", __VA_ARGS__,            \
                  static_cast<unsigned long long>(lines_));                                   \
    } while (0)

MvWriteHealth& HSCStorageWriteHealth(uint16_t storageId) {
    bool first = false;
    MvWriteHealth* health = nullptr;
    {
        std::lock_guard<std::mutex> g(g_writeHealthLock);
        auto& table = WriteHealthTable();
        first = table.empty();
        auto& slot = table[storageId];
        if (!slot) slot = std::make_unique<MvWriteHealth>();
        health = slot.get();
    }
    if (first) MvProcessReadiness().AddCheck("storage writes", HSCStorageWriteReasons);
    return *health;
}

uint64_t HSCNoteWriteError(uint16_t storageId) {
    const int saved = errno;
    CountIoError(storageId);
    const uint64_t lines = HSCStorageWriteHealth(storageId).Failed(saved, MvMonotonicMs());
    errno = saved;
    return lines;
}

void HSCNoteWriteDone(uint16_t storageId) {
    HSCStorageWriteHealth(storageId).Succeeded(MvMonotonicMs());
}

std::string HSCStorageWriteReasons() {
    const int64_t now = MvMonotonicMs();
    std::string reasons;
    std::lock_guard<std::mutex> g(g_writeHealthLock);
    for (const auto& [id, health] : WriteHealthTable())
        if (health->Degraded(now))
            reasons += "storage(" + std::to_string(id) + ") degraded: writes failing (errno " +
                       std::to_string(health->LastErrno()) + ")\n";
    return reasons;
}

void HSCNoteMediumError(uint16_t storageId) {
    const int saved = errno;
    CountIoError(storageId);
    MvProcessReadiness().Fail("storage(" + std::to_string(storageId) + ")",
                              "I/O error (errno " + std::to_string(saved) + ")");
    errno = saved;
}

uint64_t HSCMappedBlockCount() { return g_mappedBlocks.load(std::memory_order_relaxed); }

// ---- construction ----

HSCSingleChunk::HSCSingleChunk(const HSCChunkInitParams& params) : m_params(params) {
    if (m_params.blockId == 0) {
        MVLOGE("[CHUNK] Chunk ID should not be 0");
        exit(1);
    }
    m_info.nContentID = MvCIDMake(m_params.storageId, 0, kHSCFreeWriterID);
    m_index.fill(HSCGopIndexV3{});
    pthread_rwlock_init(&m_pinLock, nullptr);
    m_flushed.store(true);
    m_lastAccess.store(MvTimeNow());
    m_infoOffset = HSCInfoOffset(m_params.position);
    m_dataOffset = HSCDataOffset(m_params.blockCount, m_params.position);
    m_valid.store(LoadInfo(), std::memory_order_release);
}

HSCSingleChunk::~HSCSingleChunk() {
    uint8_t* p = m_data.exchange(nullptr);
    if (p != nullptr) UnmapBlockCopy(p, kUnmapSiteDestructor);
    pthread_rwlock_destroy(&m_pinLock);
}

// ---- atomic views of the record ----

uint64_t HSCSingleChunk::GetGOPCount() const { return LoadAcquire(m_info.nGOPCount); }
uint64_t HSCSingleChunk::GetStartGOPID() const { return LoadAcquire(m_info.nStartGOP); }
uint64_t HSCSingleChunk::GetEndGOPID() const { return LoadAcquire(m_info.nEndGOP); }
MvTime HSCSingleChunk::GetStartTime() const { return LoadAcquire(m_info.nStartTime); }
MvTime HSCSingleChunk::GetEndTime() const { return LoadAcquire(m_info.nEndTime); }
uint32_t HSCSingleChunk::GetInfoCRC() const { return LoadAcquire(m_info.nInfoCRC); }
tagMvCID HSCSingleChunk::GetContentID() const { return LoadAcquire(m_info.nContentID); }
uint32_t HSCSingleChunk::GetSize() const { return LoadAcquire(m_info.nDataSize); }

bool HSCSingleChunk::IsFree() const {
    HSCChunkInfoV3 probe;
    probe.nContentID = GetContentID();
    return HSCIsFreeBlock(probe);
}

void HSCSingleChunk::SetContentID(tagMvCID cid) { StoreRelease(m_info.nContentID, cid); }

void HSCSingleChunk::GetInfo(HSCChunkInfoV3* out) const {
    if (out == nullptr) return;
    out->nMarker = LoadAcquire(m_info.nMarker);
    out->nContentID = GetContentID();
    out->nReserved12 = LoadAcquire(m_info.nReserved12);
    out->nGOPCount = GetGOPCount();
    out->nStartGOP = GetStartGOPID();
    out->nEndGOP = GetEndGOPID();
    out->nStartTime = GetStartTime();
    out->nEndTime = GetEndTime();
    out->nDataSize = GetSize();
    out->nIndexCRC = LoadAcquire(m_info.nIndexCRC);
    out->nInfoCRC = GetInfoCRC();
    out->nReserved68 = LoadAcquire(m_info.nReserved68);
}

// Publishes a whole record: the count goes to 0 first so that readers see an empty block while
// the other fields change, and to its new value last.
static void StoreRecord(HSCChunkInfoV3& dst, const HSCChunkInfoV3& src) {
    StoreRelease(dst.nGOPCount, uint64_t{0});
    StoreRelease(dst.nMarker, src.nMarker);
    StoreRelease(dst.nContentID, src.nContentID);
    StoreRelease(dst.nReserved12, src.nReserved12);
    StoreRelease(dst.nStartGOP, src.nStartGOP);
    StoreRelease(dst.nEndGOP, src.nEndGOP);
    StoreRelease(dst.nStartTime, src.nStartTime);
    StoreRelease(dst.nEndTime, src.nEndTime);
    StoreRelease(dst.nDataSize, src.nDataSize);
    StoreRelease(dst.nIndexCRC, src.nIndexCRC);
    StoreRelease(dst.nInfoCRC, src.nInfoCRC);
    StoreRelease(dst.nReserved68, src.nReserved68);
    StoreRelease(dst.nGOPCount, src.nGOPCount);
}

// ---- info and index ----

bool HSCSingleChunk::LoadInfo() {
    uint8_t rec[kHSCChunkInfoSize];
    ssize_t r = MvPReadAll(m_params.fd, rec, sizeof(rec), m_infoOffset);
    if (r != static_cast<ssize_t>(sizeof(rec))) {
        HSCNoteMediumError(m_params.storageId);
        MVLOGE("[CHUNK] Info read error: %d", errno);
        return false;
    }
    auto idx = std::make_unique<uint8_t[]>(kHSCIndexSize);
    r = MvPReadAll(m_params.fd, idx.get(), kHSCIndexSize, m_infoOffset + kHSCChunkInfoSize);
    if (r != static_cast<ssize_t>(kHSCIndexSize)) {
        HSCNoteMediumError(m_params.storageId);
        MVLOGE("[CHUNK] Index read error: %d", errno);
        return false;
    }
    StoreRecord(m_info, HSCChunkInfoV3{});
    HSCDecodeIndex(std::span<const uint8_t, kHSCIndexSize>(idx.get(), kHSCIndexSize), m_index);
    const HSCChunkInfoV3 loaded = HSCDecodeChunkInfo(rec);
    StoreRecord(m_info, loaded);
    MarkDurable(loaded);
    return LoadCheckInfo();
}

bool HSCSingleChunk::LoadCheckInfo() {
    HSCChunkInfoV3 info;
    GetInfo(&info);
    if (HSCCheckChunkInfo(info, m_index, m_params.storageId) != HSCInfoCheck::Ok) return false;
    // GOP numbers of a block are consecutive from entry 0: a used record whose number range
    // disagrees with its count cannot come from a writer, and lookups trust that range.
    if (!HSCIsFreeBlock(info) &&
        (info.nEndGOP < info.nStartGOP || info.nEndGOP - info.nStartGOP + 1 != info.nGOPCount))
        return false;
    return true;
}

bool HSCSingleChunk::CheckGopRecords() {
    HSCChunkInfoV3 info;
    GetInfo(&info);
    return HSCCheckGopRecords(m_params.fd, m_dataOffset, info, m_index, m_ptsHalf.data(),
                              m_gopFlags.data()) == HSCRecordCheck::Ok;
}

bool HSCSingleChunk::CheckIndexCommon() {
    HSCChunkInfoV3 info;
    GetInfo(&info);
    return HSCCheckIndexCommon(info, m_index) == HSCInfoCheck::Ok;
}

bool HSCSingleChunk::SavePrepareInfo() {
    HSCChunkInfoV3 info;
    GetInfo(&info);
    // Entries at and beyond the count, which it zeroes, are never read by other threads.
    if (HSCPrepareChunkInfoSave(info, m_index) != HSCInfoCheck::Ok) return false;
    StoreRelease(m_info.nIndexCRC, info.nIndexCRC);
    StoreRelease(m_info.nInfoCRC, info.nInfoCRC);
    return true;
}

// Writes the bytes of the data copy that are not yet on the medium: from the end of what an
// earlier checkpoint wrote up to nDataSize rounded up to 4 KiB (the rest of the last record's page
// goes out as zeros, as from a fresh copy). The next record starts at that 4 KiB boundary, so
// bytes once written are never written again. With `release` the copy is given back afterwards,
// whatever the result. Without a copy (records written directly) there is nothing to write.
bool HSCSingleChunk::WriteDataCopy(const HSCChunkInfoV3& info, bool release) {
    if (!HasDataCopy()) return true;
    const tagMvCID cid = info.nContentID;
    // The flush of the writer's leaving is logged; a checkpoint every few seconds is not.
    if (release)
        MVLOGI("[CHUNK] " MV_CID_FMT " flushing block(%u) to storage(%u)...", MV_CID_ARGS(cid),
               static_cast<unsigned>(m_params.blockId), static_cast<unsigned>(m_params.storageId));
    const size_t n = (static_cast<size_t>(info.nDataSize) + kHSCRecordAlign - 1) /
                     kHSCRecordAlign * kHSCRecordAlign;
    const size_t from = std::min<size_t>(m_dataOnMedium.load(std::memory_order_relaxed), n);
    ssize_t r = 0;
    int err = 0;
    bool wrote = false;
    {
        // Shared pin: the copy cannot vanish while it is written out. A copy already released
        // by someone else was flushed by them.
        HSCBlockPin pin(*this);
        uint8_t* copy = m_data.load(std::memory_order_acquire);
        if (copy != nullptr && n > info.nDataSize) memset(copy + info.nDataSize, 0, n - info.nDataSize);
        wrote = copy != nullptr && n != from;
        r = !wrote ? static_cast<ssize_t>(n - from)
                   : MvPWriteAll(m_params.fd, copy + from, n - from, m_dataOffset + from);
        err = errno;
    }
    if (r != static_cast<ssize_t>(n - from)) {
        // The copy stays: the GOPs it holds exist nowhere else (see SaveInfo).
        errno = err;
        HSC_LOG_WRITE_ERROR(MV_LOG_E, m_params.storageId,
                            "[CHUNK] " MV_CID_FMT
                            " data write error while flushing block(%lu): result(%d), errno(%d)",
                            MV_CID_ARGS(cid), static_cast<unsigned long>(m_params.blockId),
                            static_cast<int>(r), err);
        return false;
    }
    if (wrote) HSCNoteWriteDone(m_params.storageId);
    {
        // The pages now on the medium leave the copy: readers take those records from the
        // medium (or its page cache), so a writer's copy holds only what no save has written
        // yet instead of the whole block. Exclusive pin: a reader that chose the copy for a
        // record (under its shared pin) has finished copying it.
        HSCBlockPin pin(*this, HSCBlockPin::kExclusive);
        m_dataOnMedium.store(static_cast<uint32_t>(n), std::memory_order_release);
        uint8_t* copy = m_data.load(std::memory_order_acquire);
        if (copy != nullptr && !release && n > from) (void)madvise(copy + from, n - from, MADV_DONTNEED);
    }
    MarkDurable(info);
    if (release) FreeSpace();
    return true;
}

// The info record and the index are adjacent on the medium: one write.
bool HSCSingleChunk::WriteDescription(const HSCChunkInfoV3& info) {
    auto rec = std::make_unique<uint8_t[]>(kHSCChunkInfoSize + kHSCIndexSize);
    HSCEncodeChunkInfo(info, std::span<uint8_t, kHSCChunkInfoSize>(rec.get(), kHSCChunkInfoSize));
    HSCEncodeIndex(m_index,
                   std::span<uint8_t, kHSCIndexSize>(rec.get() + kHSCChunkInfoSize, kHSCIndexSize));
    const ssize_t r = MvPWriteAll(m_params.fd, rec.get(), kHSCChunkInfoSize + kHSCIndexSize,
                                  m_infoOffset);
    if (r < static_cast<ssize_t>(kHSCChunkInfoSize)) {
        HSC_LOG_WRITE_ERROR(MV_LOG_E, m_params.storageId, "[CHUNK] Info write error: (%d)(%d)",
                            static_cast<int>(r), errno);
        return false;
    }
    if (r != static_cast<ssize_t>(kHSCChunkInfoSize + kHSCIndexSize)) {
        HSC_LOG_WRITE_ERROR(MV_LOG_E, m_params.storageId, "[CHUNK] Index write error: (%d)(%d)",
                            static_cast<int>(r - static_cast<ssize_t>(kHSCChunkInfoSize)), errno);
        return false;
    }
    HSCNoteWriteDone(m_params.storageId);
    return true;
}

bool HSCSingleChunk::SaveInfo() {
    if (!SavePrepareInfo()) return false;
    HSCChunkInfoV3 info;
    GetInfo(&info);
    // Data before description: the part of the data copy not yet on the medium goes first, and
    // only then the info record and index that describe it. A process killed in between leaves
    // the previous description on the medium, never one of data that is not there.
    if (!WriteDataCopy(info, true)) return false;
    return WriteDescription(info);
}

bool HSCSingleChunk::SaveInfoDroppingUnwritten() {
    if (SaveInfo()) return true;
    if (!HasDataCopy()) return false;  // the data is on the medium, its description is not
    DropUnwritten();
    FreeSpace();
    HSCChunkInfoV3 info;
    if (SavePrepareInfo()) {
        GetInfo(&info);
        // A used block that kept no GOP is not described: the medium keeps what it had.
        if (info.nGOPCount > 0) WriteDescription(info);
    }
    return false;
}

void HSCSingleChunk::MarkDurable(const HSCChunkInfoV3& info) {
    m_durableSize.store(info.nDataSize, std::memory_order_relaxed);
    m_durableEndGOP.store(info.nEndGOP, std::memory_order_relaxed);
    m_durableEndTime.store(info.nEndTime, std::memory_order_relaxed);
    m_durableGops.store(info.nGOPCount, std::memory_order_release);
}

void HSCSingleChunk::DropUnwritten() {
    const uint64_t keep = m_durableGops.load(std::memory_order_acquire);
    const uint64_t count = GetGOPCount();
    if (keep >= count) return;
    const tagMvCID cid = GetContentID();
    const uint64_t start = GetStartGOPID();
    const uint64_t end = GetEndGOPID();
    // Readers see the shorter block first (they test a GOP number against the count), then the
    // end fields follow it.
    StoreRelease(m_info.nGOPCount, keep);
    if (keep == 0) {
        StoreRelease(m_info.nStartGOP, uint64_t{0});
        StoreRelease(m_info.nEndGOP, uint64_t{0});
        StoreRelease(m_info.nStartTime, MvTime{0});
        StoreRelease(m_info.nEndTime, MvTime{0});
        StoreRelease(m_info.nDataSize, uint32_t{0});
    } else {
        StoreRelease(m_info.nEndGOP, m_durableEndGOP.load(std::memory_order_relaxed));
        StoreRelease(m_info.nEndTime, m_durableEndTime.load(std::memory_order_relaxed));
        StoreRelease(m_info.nDataSize, m_durableSize.load(std::memory_order_relaxed));
    }
    MVLOGW("[CHUNK] " MV_CID_FMT " block(%u) on storage(%u): GOPs (%llu)-(%llu) never reached "
           "the medium, no longer described",
           MV_CID_ARGS(cid), static_cast<unsigned>(m_params.blockId),
           static_cast<unsigned>(m_params.storageId), static_cast<unsigned long long>(start + keep),
           static_cast<unsigned long long>(end));
}

bool HSCSingleChunk::SaveCheckpoint() {
    if (!SavePrepareInfo()) return false;
    HSCChunkInfoV3 info;
    GetInfo(&info);
    if (Verbose())
        MVLOGI("[CHUNK] " MV_CID_FMT " checkpoint of block(%u) on storage(%u): GOPs (%llu)-(%llu)",
               MV_CID_ARGS(info.nContentID), static_cast<unsigned>(m_params.blockId),
               static_cast<unsigned>(m_params.storageId),
               static_cast<unsigned long long>(info.nStartGOP),
               static_cast<unsigned long long>(info.nEndGOP));
    if (!WriteDataCopy(info, false)) return false;
    return WriteDescription(info);
}

bool HSCSingleChunk::SaveData() {
    HSCChunkInfoV3 info;
    GetInfo(&info);
    if (WriteDataCopy(info, true)) return true;
    DropUnwritten();
    FreeSpace();
    return false;
}

bool HSCSingleChunk::ResetChunk() {
    // Readers see an empty block before any index entry changes.
    StoreRelease(m_info.nGOPCount, uint64_t{0});
    m_dataOnMedium.store(0, std::memory_order_relaxed);
    HSCChunkInfoV3 info;
    HSCResetChunkInfo(info, m_index, kHSCResetMarker, m_params.storageId);
    StoreRecord(m_info, info);
    MarkDurable(info);
    return true;
}

bool HSCSingleChunk::ResetChunkDirect() {
    ResetChunk();
    const bool ok = SaveInfo();
    m_valid.store(ok, std::memory_order_release);
    return ok;
}

// ---- lookups ----

size_t HSCSingleChunk::GetTimings(uint64_t first, uint64_t last, tagMvCID owner,
                                  std::vector<HSCGopTiming>& out) const {
    const uint64_t count = GetGOPCount();  // acquire: entries below it are in place
    if (count == 0 || GetContentID() != owner) return 0;
    const uint64_t start = GetStartGOPID();
    const MvTime startTime = GetStartTime();
    const uint64_t end = start + count - 1;
    if (last < start || first > end || startTime == 0) return 0;
    const uint64_t from = first > start ? first : start;
    const uint64_t to = last < end ? last : end;
    const timespec base = MvTimeToTimespec(startTime);
    const int64_t baseCs = static_cast<int64_t>(base.tv_sec) * 100 + base.tv_nsec / 10000000;
    const size_t before = out.size();
    for (uint64_t n = from; n <= to; ++n) {
        const size_t k = static_cast<size_t>(n - start);
        HSCGopTiming t;
        t.gop = n;
        t.timeCs = baseCs + m_index[k].nTimeOffset;
        t.pts = static_cast<uint64_t>(
                    std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_ptsHalf[k])).load(std::memory_order_relaxed))
                << 1;
        t.discontinuity =
            (std::atomic_ref<uint8_t>(const_cast<uint8_t&>(m_gopFlags[k])).load(std::memory_order_relaxed) &
             kHSCGopFlagDiscontinuity) != 0;
        out.push_back(t);
    }
    // A block reset or handed to another content meanwhile: what was read may be another's.
    if (GetContentID() != owner || GetStartGOPID() != start || GetGOPCount() < count) {
        out.resize(before);
        return 0;
    }
    return out.size() - before;
}

const HSCGopIndexV3* HSCSingleChunk::FindGOPIndexWithID(uint64_t gopNumber, bool logMiss) {
    const uint64_t count = GetGOPCount();
    if (count == 0) {
        if (logMiss) MVLOGE("[CHUNK] EMPTY");
        return nullptr;
    }
    const uint64_t start = GetStartGOPID();
    if (gopNumber < start) {
        if (logMiss) MVLOGE("[CHUNK] LESS");
        return nullptr;
    }
    // The entry must also be published (and inside the index): a writer moves nEndGOP before it
    // counts the new entry.
    const uint64_t k = gopNumber - start;
    if (gopNumber > GetEndGOPID() || k >= count || k >= kHSCIndexEntries) {
        if (logMiss) MVLOGE("[CHUNK] MORE");
        return nullptr;
    }
    return &m_index[static_cast<size_t>(k)];
}

uint64_t HSCSingleChunk::FindNearestGOP(MvTime t) {
    uint64_t count = GetGOPCount();
    if (count == 0) return 0;
    if (count > kHSCIndexEntries) count = kHSCIndexEntries;
    // One conversion of t to centiseconds from the block's start, then integer distances.
    const int64_t target = CentiDiff(t, GetStartTime());
    uint64_t best = 0;
    uint64_t bestDist = UINT64_MAX;
    for (uint64_t k = 0; k < count; ++k) {
        const int64_t d = static_cast<int64_t>(m_index[static_cast<size_t>(k)].nTimeOffset) - target;
        const uint64_t dist = d < 0 ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
        if (dist < bestDist) {
            bestDist = dist;
            best = k;
        }
    }
    return GetStartGOPID() + best;
}

bool HSCSingleChunk::GOPSizeFixed(uint64_t gopNumber, uint64_t& size) {
    const HSCGopIndexV3* e = FindGOPIndexWithID(gopNumber);
    if (e == nullptr) {
        MVLOGE("[CHUNK] ID not found (%u)", static_cast<unsigned>(gopNumber));
        return false;
    }
    size = static_cast<uint64_t>(e->nPacketCount) * MV_TS_PACKET_SIZE + 2 * MV_TS_PACKET_SIZE;
    return true;
}

// ---- data copy ----

bool HSCSingleChunk::CheckSpace() {
    HSCBlockPin pin(*this, HSCBlockPin::kExclusive);
    if (m_data.load(std::memory_order_acquire) != nullptr) return false;
    uint8_t* p = MapBlockCopy();
    if (p == nullptr) return false;
    m_data.store(p, std::memory_order_release);
    return true;
}

void HSCSingleChunk::FreeSpace() {
    HSCBlockPin pin(*this, HSCBlockPin::kExclusive);
    uint8_t* p = m_data.exchange(nullptr, std::memory_order_acq_rel);
    if (p != nullptr) UnmapBlockCopy(p, kUnmapSiteFreeSpace);
}

HSCBlockPin::HSCBlockPin(HSCSingleChunk& block, Mode mode) : m_block(block), m_mode(mode) {
    switch (m_mode) {
        case kShared: pthread_rwlock_rdlock(&m_block.m_pinLock); break;
        case kSharedLogged: m_block.Pin(); break;
        case kExclusive: pthread_rwlock_wrlock(&m_block.m_pinLock); break;
    }
}

HSCBlockPin::~HSCBlockPin() {
    if (m_mode == kSharedLogged)
        m_block.UnPin();
    else
        pthread_rwlock_unlock(&m_block.m_pinLock);
}

void HSCSingleChunk::Pin() {
    pthread_rwlock_rdlock(&m_pinLock);
    if (Verbose()) {
        const tagMvCID cid = GetContentID();
        MVLOGW("[CHUNK] " MV_CID_FMT " pinned block(%u)", MV_CID_ARGS(cid),
               static_cast<unsigned>(m_params.blockId));
    }
}

void HSCSingleChunk::UnPin() {
    if (Verbose()) {
        const tagMvCID cid = GetContentID();
        MVLOGW("[CHUNK] " MV_CID_FMT " unpinned block(%u)", MV_CID_ARGS(cid),
               static_cast<unsigned>(m_params.blockId));
    }
    pthread_rwlock_unlock(&m_pinLock);
}

bool HSCSingleChunk::AddHolder(HSCPriorityHolder* holder) {
    if (holder == nullptr) return false;
    holder->block = this;
    if (m_params.holderThread == nullptr) {
        holder->result = 0;
        holder->SetDone();
        return false;
    }
    return m_params.holderThread->AddHolder(holder);
}

// ---- appending ----

bool HSCSingleChunk::SaveExtra(HSCGop* gop) {
    if (gop == nullptr) return false;
    if (gop->extraData.GetLength() == 0 && !HSCBuildGopExtra(gop)) return false;
    return gop->extraData.GetLength() >= static_cast<int>(kHSCExtraHeaderSize);
}

namespace {

// The 48-byte record header of a GOP written as content `cid` (its extra data already built).
void EncodeRecordHeader(const HSCGop& gop, tagMvCID cid, uint8_t (&header)[kHSCGopInfoSize]) {
    HSCEncodeGopInfo(HSCMakeGopInfo(gop.gopId, cid, gop.startTime, gop.extraData.GetLength(),
                                    gop.dataSize),
                     header);
}

}  // namespace

bool HSCSingleChunk::AppendGOP(HSCGop* gop) { return AppendGOP(gop, nullptr); }

bool HSCSingleChunk::ProbeGOP(HSCGop* gop, bool* writeFailed) {
    if (writeFailed != nullptr) *writeFailed = false;
    if (gop == nullptr) return false;
    const tagMvCID cid = GetContentID();
    HSCChunkInfoV3 info;
    HSCAppendPlan plan;
    // The GOP is planned as the next record of the block (a GOP number already here or not
    // following the run does not matter: nothing will describe it).
    if (!PlanAppend(gop, cid, false, info, plan)) return false;
    uint8_t header[kHSCGopInfoSize];
    EncodeRecordHeader(*gop, cid, header);
    if (WriteRecord(*gop, header, plan.recordStart)) return true;
    if (writeFailed != nullptr) *writeFailed = true;
    return false;
}

bool HSCSingleChunk::AppendGOP(HSCGop* gop, bool* writeFailed) {
    if (writeFailed != nullptr) *writeFailed = false;
    if (gop == nullptr) return false;
    const bool verbose = Verbose();
    const tagMvCID cid = GetContentID();
    // The mode is kept for the whole block: a copy once made holds every record until its flush
    // writes them all, and a copy made for a block that already has records on the medium would
    // overwrite them with its own empty bytes. So a block that has a copy goes on with it, and
    // a new copy is made only for an empty block (BULKWRITE changed by a reload applies from the
    // next block on).
    const bool bulk = HasDataCopy() || (BulkWrite() && GetGOPCount() == 0 && GetSize() == 0);

    if (bulk) {
        if (!HasDataCopy()) CheckSpace();
        if (!HasDataCopy()) {
            if (verbose) MVLOGW("[CHUNK] Time overflow / switch...");
            return false;
        }
    }
    if (FindGOPIndexWithID(gop->gopId, false) != nullptr) {
        MVLOGE("[CHUNK] " MV_CID_FMT " GOP(%lu) exists...", MV_CID_ARGS(cid),
               static_cast<unsigned long>(gop->gopId));
        return false;
    }
    HSCChunkInfoV3 info;
    HSCAppendPlan plan;
    if (!PlanAppend(gop, cid, verbose, info, plan)) return false;

    uint8_t header[kHSCGopInfoSize];
    EncodeRecordHeader(*gop, cid, header);
    const uint64_t at = plan.recordStart;
    if (bulk) {
        if (!CopyRecord(*gop, header, info.nDataSize, at)) {
            if (verbose) MVLOGW("[CHUNK] Time overflow / switch...");
            return false;
        }
    } else if (!WriteRecord(*gop, header, at)) {
        if (writeFailed != nullptr) *writeFailed = true;
        return false;
    }
    PublishAppend(info, plan, *gop);
    if (!bulk) MarkDurable(info);

    if (verbose) {
        const uint64_t extraSize = static_cast<uint64_t>(gop->extraData.GetLength());
        MVLOGI("[CHUNK] CID(%lu)(%u)(%lu) Saved (write-%s) GOP (%llu) for ChunkID (%llu), "
               "TotalSize (%llu), v3index.nInfoStart (%u) nInsideOffset (%llu) v3info.nExtraSize "
               "(%llu) v3info.nDataSize (%llu)",
               static_cast<unsigned long>(MvCIDStreamId(cid)), MvCIDSubStream(cid),
               static_cast<unsigned long>(MvCIDContent(cid)), bulk ? "back" : "around",
               static_cast<unsigned long long>(gop->gopId),
               static_cast<unsigned long long>(m_params.blockId),
               static_cast<unsigned long long>(plan.recordEnd),
               static_cast<unsigned>(plan.entry.nInfoStart), static_cast<unsigned long long>(at),
               static_cast<unsigned long long>(extraSize),
               static_cast<unsigned long long>(gop->dataSize));
    }
    return true;
}

bool HSCSingleChunk::PlanAppend(HSCGop* gop, tagMvCID cid, bool verbose, HSCChunkInfoV3& info,
                                HSCAppendPlan& plan) {
    GetInfo(&info);
    // Whether the GOP fits (index, time, offset, space) is HSCPlanAppend's to tell, below.
    const int64_t timeOffset =
        info.nGOPCount > 0 ? CentiDiff(gop->startTime, info.nStartTime) : 0;
    // The GOP's packets must lie inside its own mapping.
    if (gop->dataSize > gop->mappedSize || (gop->dataSize != 0 && gop->data == nullptr)) {
        MVLOGE("[CHUNK] " MV_CID_FMT " GOP(%lu) data size(%u) beyond its block(%u)",
               MV_CID_ARGS(cid), static_cast<unsigned long>(gop->gopId), gop->dataSize,
               gop->mappedSize);
        return false;
    }
    if (!SaveExtra(gop)) {
        MVLOGE("[CHUNK] " MV_CID_FMT " GOP(%lu) extra data could not be built", MV_CID_ARGS(cid),
               static_cast<unsigned long>(gop->gopId));
        return false;
    }
    const uint64_t extraSize = static_cast<uint64_t>(gop->extraData.GetLength());
    const HSCAppendFit fit = HSCPlanAppend(info, m_index, timeOffset, gop->closedSize == 0,
                                           extraSize, gop->dataSize, plan);
    switch (fit) {
        case HSCAppendFit::Ok:
            break;
        case HSCAppendFit::OffsetOverflow:
            if (verbose) MVLOGW("[CHUNK] Offset overflow / switch...");
            return false;
        case HSCAppendFit::IndexFull:
            if (verbose)
                MVLOGV("[CHUNK] " MV_CID_FMT " index overflow / switch...", MV_CID_ARGS(cid));
            return false;
        case HSCAppendFit::TimeOverflow:
        case HSCAppendFit::TimeBackwards:
            if (verbose)
                MVLOGW("[CHUNK] " MV_CID_FMT " time overflow / switch...", MV_CID_ARGS(cid));
            return false;
        case HSCAppendFit::NoSpace:
        case HSCAppendFit::PacketCountOverflow:
            if (verbose) {
                const uint64_t end = static_cast<uint64_t>(HSCRecordStartKiB(info.nDataSize)) * 1024 +
                                     kHSCGopInfoSize + extraSize + gop->dataSize;
                MVLOGI("[CHUNK] " MV_CID_FMT
                       " buffer lacks space, switching to next buffer(%u)(%u)",
                       MV_CID_ARGS(cid), static_cast<unsigned>(end),
                       static_cast<unsigned>(kHSCBlockDataSize));
            }
            return false;
    }
    return true;
}

bool HSCSingleChunk::CopyRecord(const HSCGop& gop, const uint8_t* header, uint64_t dataEnd,
                                uint64_t at) {
    const uint64_t extraSize = static_cast<uint64_t>(gop.extraData.GetLength());
    // The copy is held pinned while it is filled, so that nothing can unmap it meanwhile.
    HSCBlockPin pin(*this);
    uint8_t* copy = m_data.load(std::memory_order_acquire);
    if (copy == nullptr) return false;
    // The alignment gap before the record (the copy may hold older bytes there).
    if (at > dataEnd) memset(copy + dataEnd, 0, at - dataEnd);
    memcpy(copy + at, header, kHSCGopInfoSize);
    if (extraSize != 0) memcpy(copy + at + kHSCGopInfoSize, gop.extraData.GetData(), extraSize);
    if (gop.dataSize != 0) memcpy(copy + at + kHSCGopInfoSize + extraSize, gop.data, gop.dataSize);
    return true;
}

bool HSCSingleChunk::WriteRecord(const HSCGop& gop, const uint8_t* header, uint64_t at) {
    const uint64_t extraSize = static_cast<uint64_t>(gop.extraData.GetLength());
    // Header, extra data and packets go out in one call, followed by zeros up to the next 4 KiB
    // boundary: the kernel then never has to read a partly written page from the disk first (the
    // next record starts inside that page and overwrites the zeros).
    static const uint8_t kZeros[4096] = {};
    const uint64_t end = at + kHSCGopInfoSize + extraSize + gop.dataSize;
    uint64_t pad = (4096 - (m_dataOffset + end) % 4096) % 4096;
    if (end + pad > kHSCBlockDataSize) pad = kHSCBlockDataSize - end;  // never past the block
    iovec iov[4];
    int n = 0;
    iov[n++] = {const_cast<uint8_t*>(header), kHSCGopInfoSize};
    if (extraSize != 0) iov[n++] = {gop.extraData.GetData(), static_cast<size_t>(extraSize)};
    if (gop.dataSize != 0) iov[n++] = {gop.data, gop.dataSize};
    if (pad != 0) iov[n++] = {const_cast<uint8_t*>(kZeros), static_cast<size_t>(pad)};
    const uint64_t total = end - at + pad;
    const ssize_t r = MvPWriteVAll(m_params.fd, iov, n, m_dataOffset + at);
    if (r == static_cast<ssize_t>(total)) {
        HSCNoteWriteDone(m_params.storageId);
        return true;
    }
    const uint64_t wrote = r < 0 ? 0 : static_cast<uint64_t>(r);
    if (wrote < kHSCGopInfoSize)
        HSC_LOG_WRITE_ERROR(MV_LOG_I, m_params.storageId, "[CHUNK] Info write error (%d)(%d)",
                            static_cast<int>(r), errno);
    else if (wrote < kHSCGopInfoSize + extraSize)
        HSC_LOG_WRITE_ERROR(MV_LOG_I, m_params.storageId, "[CHUNK] Extra write error (%d)(%d)",
                            static_cast<int>(r), errno);
    else
        HSC_LOG_WRITE_ERROR(MV_LOG_I, m_params.storageId, "[CHUNK] Data write error (%d)(%d)",
                            static_cast<int>(r), errno);
    return false;
}

void HSCSingleChunk::PublishAppend(HSCChunkInfoV3& info, const HSCAppendPlan& plan,
                                   const HSCGop& gop) {
    // HSCApplyAppend fills the (unpublished) index entry and a copy of the record; the changed
    // fields go out first, the count last.
    const bool first = info.nGOPCount == 0;
    if (info.nGOPCount < kHSCIndexEntries) {
        const size_t k = static_cast<size_t>(info.nGOPCount);
        std::atomic_ref<uint32_t>(m_ptsHalf[k])
            .store(static_cast<uint32_t>((gop.pts & 0x1FFFFFFFFull) >> 1), std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(m_gopFlags[k])
            .store(static_cast<uint8_t>(gop.spare32 & 0xFFu), std::memory_order_relaxed);
    }
    HSCApplyAppend(info, m_index, plan, gop.gopId, gop.startTime);
    StoreRelease(m_info.nDataSize, info.nDataSize);
    if (first) {
        StoreRelease(m_info.nStartGOP, info.nStartGOP);
        StoreRelease(m_info.nStartTime, info.nStartTime);
    }
    StoreRelease(m_info.nEndGOP, info.nEndGOP);
    StoreRelease(m_info.nEndTime, info.nEndTime);
    StoreRelease(m_info.nGOPCount, info.nGOPCount);  // one writer: nobody else counts
}
