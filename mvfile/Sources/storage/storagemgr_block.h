// One storage block in memory: its info record and GOP index, the place of its regions on the
// medium and an optional copy of its 32 MiB data region; it appends, finds, loads, validates,
// saves and resets GOP records. The bytes of the on-media format (and of a GOP's extra data)
// are encoded and decoded by mvstorageformat.h.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include <string>

#include "mvcommondata.h"
#include "mvgopref.h"
#include "mvreadiness.h"
#include "mvstorageformat.h"
#include "mvtime.h"

class HSCHolderThread;
class HSCPriorityHolder;

// A read of storage `storageId` that the medium failed (an error or a short transfer): counted
// in the storage's lifetime I/O errors, and the storage is marked failed in the process
// readiness (a medium that fails a read is not trusted until the server restarts). errno is
// kept, so the caller's message still reports it.
void HSCNoteMediumError(uint16_t storageId);

// The write health of storage `storageId` (process-wide, made on first use, never destroyed).
// A medium that refuses writes (full, read-only, failing) is degraded while it refuses them and
// healthy again once writes have succeeded for MvWriteHealth::kRecoveryMs; /health answers 503
// meanwhile ("storage(N) degraded: writes failing (errno E)"), and the report and /metrics show it.
MvWriteHealth& HSCStorageWriteHealth(uint16_t storageId);
// A write of the storage that the medium failed: counted in its lifetime I/O errors and its
// write health. Returns how many write errors the caller's log line stands for (0: leave the
// line out; see MvWriteHealth::Failed). errno is kept.
uint64_t HSCNoteWriteError(uint16_t storageId);
// A write of the storage that reached the medium.
void HSCNoteWriteDone(uint16_t storageId);
// The readiness reasons of every degraded storage, one a line; empty when none is.
std::string HSCStorageWriteReasons();

// One GOP's timing as stored: its time in centiseconds since the epoch (the block's start time
// plus the index's offset) and its first video PTS (33 bits, even; 0 when unknown).
struct HSCGopTiming {
    uint64_t gop = 0;
    int64_t timeCs = 0;
    uint64_t pts = 0;
    bool discontinuity = false;  // the GOP carries kHSCGopFlagDiscontinuity
};

// Filled per block by the start-up scan and copied into the block.
struct HSCChunkInitParams {
    uint16_t storageId = 0;      // id of the storage in the configuration
    uint64_t blockId = 0;        // system-wide, never 0; counted from 1 across storages
    uint64_t position = 0;       // 0-based position of the block on its medium
    HSCHolderThread* holderThread = nullptr;  // the I/O thread set serving the block; not owned
    int fd = -1;                 // open descriptor of the medium; not owned
    uint64_t blockCount = 0;     // nBlocks of the medium
};

// ---------------------------------------------------------------------------------------------
// All medium I/O on a block runs on the I/O threads of its set (requests of storagemgr_holder.h):
// one writer (the Write thread) appends, the Update thread resets and saves, the read threads
// load. The exceptions run on the caller's thread: the load at construction, the reset of an
// invalid block during the start-up scan and the reset of an expired block by the retention
// monitor.
//
// Threading of the record: nGOPCount, nStartGOP, nEndGOP, nStartTime, nEndTime, nInfoCRC and
// nContentID are read by other threads while the writer appends. Those readers use the accessors
// below (atomic loads through std::atomic_ref); the writer stores those fields with atomic
// stores and publishes a new GOP by an atomic increment of nGOPCount after its index entry and
// the other fields are in place. Index entries below the published count never change until the
// block is reset.
//
// Data copy: a private anonymous 32 MiB mapping (no swap reservation) that exists while a
// BULKWRITE writer fills the block; the pages a checkpoint has written are given back to the
// system, so that it holds only what is not yet on the medium. CheckSpace and FreeSpace take the pin lock exclusive
// themselves (the caller holds no pin); every copy into or out of the mapping runs under the pin
// lock held shared (AppendGOP while it fills it, SaveInfo while it flushes it, LoadGOPNew and
// LoadGOPDirect while they load from it, LoadBulk around its whole GOP loop), so a concurrent
// flush never unmaps memory that is being read or written. A bulk load of a block without a copy
// reads each GOP from the medium straight into the GOP's own memory. A copy given back is kept
// for reuse (up to two), so appends and flushes zero every byte they write that no record covers.
// A block keeps the write mode it started with until its flush: a copy is made only for an empty
// block, and a block that has one goes on with it whatever BULKWRITE says now.
class HSCSingleChunk {
public:
    // Copies the parameters, shapes the record as a free block of the storage (bytes 8 to 11 =
    // 0xFFFFFF00, content number = storage id), zeroes the index, initialises the pin lock, sets
    // flushed and last access = now, computes the offsets, then runs LoadInfo and keeps its
    // result as the valid flag. Block id 0 logs "[CHUNK] Chunk ID should not be 0" and ends the
    // process with status 1.
    explicit HSCSingleChunk(const HSCChunkInitParams& params);
    HSCSingleChunk(const HSCSingleChunk&) = delete;
    HSCSingleChunk& operator=(const HSCSingleChunk&) = delete;
    // Unmaps a data copy still held and destroys the pin lock (blocks live for the whole process
    // in the server; tests destroy theirs).
    virtual ~HSCSingleChunk();

    // --- info and index -----------------------------------------------------------------------
    // Reads the 72-byte record at the info offset and the 6144-byte index after it, then
    // LoadCheckInfo. A failed or short read logs "[CHUNK] Info read error: %d" or "[CHUNK] Index
    // read error: %d" and returns false.
    bool LoadInfo();
    // The seven validation steps of the format (plus the GOP count limit), storage id taken from
    // the block.
    bool LoadCheckInfo();
    // A used block's GOP records on the medium agree with its index (HSCCheckGopRecords); true
    // for a free block. The same reads fill the block's PTS table (GetTimings).
    bool CheckGopRecords();
    // Validation steps 3 to 5 (data size, record starts, time order).
    bool CheckIndexCommon();
    // Zeroes the entries from nGOPCount to 1023, runs CheckIndexCommon and only when it passes
    // stores nIndexCRC, then nInfoCRC.
    bool SavePrepareInfo();
    // The final save when the writer leaves the block: SavePrepareInfo; with a data copy, writes
    // what of it is not yet on the medium (up to nDataSize rounded up to 4096 bytes) and frees it
    // once written; then the record and the index in one write. The data thus reaches the
    // medium before the description of it. A copy whose data could not be written is kept (and
    // false returned): its GOPs exist nowhere else, so the writer holds the block and tries
    // again, or gives up with SaveInfoDroppingUnwritten.
    bool SaveInfo();
    // The writer leaves the block for good: SaveInfo; when the data copy still cannot be
    // written, the GOPs it alone held are dropped from the block's description (DropUnwritten),
    // the copy is freed and the description of what is on the medium is written. True only when
    // everything was written.
    bool SaveInfoDroppingUnwritten();
    // A checkpoint of the block being written: as SaveInfo, but the data copy stays with the
    // writer. The description on the medium then covers exactly the GOPs appended so far; bytes
    // it describes are never written again (the next record starts past them).
    bool SaveCheckpoint();
    // Writes what of the data copy is not yet on the medium and frees it, leaving the description
    // on the medium as it is (a VOD title's block waits for its title's end before SaveInfo
    // describes it). When the data cannot be written the copy is freed all the same and the
    // GOPs it alone held are dropped from the block's description.
    bool SaveData();
    // The parts of the saves above: the bytes of the data copy not yet on the medium (the copy
    // freed afterwards with `release` when they were written, kept when not; nothing to write
    // without a copy), and the 72-byte record with the 6144-byte index as one write.
    bool WriteDataCopy(const HSCChunkInfoV3& info, bool release);
    bool WriteDescription(const HSCChunkInfoV3& info);
    // Cuts the in-memory description back to the GOPs whose records are on the medium (the
    // durable part below): a copy about to be freed unwritten must not leave GOPs described that
    // a reader would then look for on the medium. Logged once per cut. Update thread only.
    void DropUnwritten();
    // Resets the in-memory record and index to free (marker 0x43211234, storage id, CRCs sealed).
    bool ResetChunk();
    // ResetChunk, then SaveInfo; the result also becomes the valid flag.
    bool ResetChunkDirect();

    // --- GOPs -----------------------------------------------------------------------------------
    // Appends one GOP (header, extra data, packets) behind the last record. False when the block
    // cannot take it (the caller switches blocks: index full, time or offset overflow, no space,
    // GOP already present, no data copy in BULKWRITE mode) or on a write error, with the block
    // unchanged. The info and index on the medium are not written here (SaveInfo does that).
    bool AppendGOP(HSCGop* gop);
    // The same, telling a refusal by the medium (`writeFailed` set: the record could not be
    // written) from a block that cannot take the GOP.
    bool AppendGOP(HSCGop* gop, bool* writeFailed);
    // Writes the GOP's record to the medium where the next record would start, without
    // describing it (nothing reads bytes past the described ones): a writer whose medium refused
    // writes learns with real data whether it takes them again. False with `writeFailed` set
    // when the medium refuses it; false alone when the block has no room for it.
    bool ProbeGOP(HSCGop* gop, bool* writeFailed);
    // Builds the GOP's extra data into its extraData when that is empty (a GOP written twice
    // carries the same bytes). False when it cannot be built.
    bool SaveExtra(HSCGop* gop);
    // Loads one GOP from the data copy, holding the pin lock shared while it copies (a caller
    // may hold a pin too: the lock is a reader lock). False, logged, when there is no copy. Maps
    // the GOP's data block (ReAlloc) and sets its cid to the block's nContentID.
    bool LoadGOPNew(uint64_t gopNumber, HSCGop* gop);
    // Loads one GOP: from the data copy when there is one (under a pin), else from the medium.
    // On success from the copy the GOP's footprint is stored when it has none.
    bool LoadGOPDirect(uint64_t gopNumber, HSCGop* gop);
    // Loads every GOP from `first` (0 = nStartGOP) to nEndGOP into `list`, each new GOP held by
    // its list entry; GOPs that fail their checks are left out. Uses the block's copy when a
    // BULKWRITE writer is filling it (pinned), else reads each GOP's record from the medium (a
    // small record with one read). True also when no GOP was loaded; false when a read of the
    // medium fails, and then the GOPs this call had added are dropped from `list`.
    bool LoadBulk(std::vector<HSCGopRef>& list, uint64_t first);

    // The index entry of a GOP number (number - nStartGOP) when nStartGOP <= number <= nEndGOP
    // and the block is not empty; otherwise null, logging "[CHUNK] EMPTY", "[CHUNK] LESS" or
    // "[CHUNK] MORE" when `logMiss` is set (AppendGOP's existence test passes false: a miss is
    // its normal case).
    const HSCGopIndexV3* FindGOPIndexWithID(uint64_t gopNumber, bool logMiss = true);
    // The GOP whose time (nStartTime + nTimeOffset) is nearest to t; ties go to the lower number;
    // 0 for an empty block.
    uint64_t FindNearestGOP(MvTime t);
    // Appends the timings of the GOPs first..last this block holds, in GOP order; the first
    // video PTS and the discontinuity flag of each come from the tables kept beside the index
    // (filled as GOPs are appended, and for GOPs recorded before the start from the start-up
    // check's reads). Nothing is
    // appended when the block changed owner or was reset meanwhile. Returns the count appended.
    size_t GetTimings(uint64_t first, uint64_t last, tagMvCID owner,
                      std::vector<HSCGopTiming>& out) const;
    // Size of the GOP delivered as 188-byte packets with two table packets in front:
    // nPacketCount x 188 + 376. False and "[CHUNK] ID not found (%u)" when the GOP is not here.
    bool GOPSizeFixed(uint64_t gopNumber, uint64_t& size);

    // --- data copy --------------------------------------------------------------------------------
    // Maps the data copy when there is none: true when it mapped one now; false when one already
    // existed or the mapping failed ("[CHUNK] Block data allocation / mmap returned NULL for
    // size(%d), errno(%d)"). Counts a new copy in HSCMappedBlockCount.
    bool CheckSpace();
    // Unmaps the data copy under the exclusive pin lock, clears the pointer and uncounts it.
    void FreeSpace();
    // Take / release the pin lock shared (VERBOSE logs "pinned" / "unpinned" lines).
    void Pin();
    void UnPin();

    // Stores the block in the request and queues it on the block's thread set. A block without a
    // thread set refuses the request: completed at once with result 0, false.
    bool AddHolder(HSCPriorityHolder* holder);

    // --- accessors --------------------------------------------------------------------------------
    uint64_t GetBlockID() const { return m_params.blockId; }
    uint16_t GetStorageID() const { return m_params.storageId; }
    uint64_t GetPosition() const { return m_params.position; }
    uint64_t GetDataOffset() const { return m_dataOffset; }
    // Atomic reads of the record (see the class comment).
    uint64_t GetGOPCount() const;
    uint64_t GetStartGOPID() const;
    uint64_t GetEndGOPID() const;
    MvTime GetStartTime() const;
    MvTime GetEndTime() const;
    uint32_t GetInfoCRC() const;
    tagMvCID GetContentID() const;
    uint32_t GetSize() const;  // nDataSize
    // True when the record is free-shaped (writer id 0xFFFFFF).
    bool IsFree() const;
    // Writes nContentID of the in-memory record only; it reaches the medium with the next SaveInfo.
    void SetContentID(tagMvCID cid);
    // Copy of the record (the CRC read atomically).
    void GetInfo(HSCChunkInfoV3* out) const;
    bool IsValid() const { return m_valid.load(std::memory_order_acquire); }
    bool IsFlushed() const { return m_flushed.load(std::memory_order_acquire); }
    void SetFlushed(bool flushed) { m_flushed.store(flushed, std::memory_order_release); }
    bool HasDataCopy() const { return m_data.load(std::memory_order_acquire) != nullptr; }
    void UpdateLastAccess() { m_lastAccess.store(MvTimeNow(), std::memory_order_relaxed); }
    MvTime GetLastAccess() const { return m_lastAccess.load(std::memory_order_relaxed); }

    // Bytes of the data region from offset 0 that a checkpoint or SaveData has written from the
    // data copy (a multiple of 4096); 0 after a reset. Moved on the Update thread under the
    // exclusive pin, together with giving those pages of the copy back: a reader of the copy
    // (holding a shared pin) takes a record that starts below it from the medium.
    std::atomic<uint32_t> m_dataOnMedium{0};
    // The durable part: how many GOPs from entry 0 have their records on the medium, and the
    // record's data size, end GOP and end time after the last of them. Direct appends move it
    // with each GOP, the saves of a data copy when they have written it; the load at
    // construction sets it to the record read, a reset to nothing. The block's I/O requests
    // move it one at a time (its writer waits for each).
    std::atomic<uint64_t> m_durableGops{0};
    std::atomic<uint32_t> m_durableSize{0};
    std::atomic<uint64_t> m_durableEndGOP{0};
    std::atomic<MvTime> m_durableEndTime{0};
    uint64_t GetDurableGOPCount() const { return m_durableGops.load(std::memory_order_acquire); }

    HSCChunkInitParams m_params;
    uint64_t m_infoOffset = 0;  // 1024 + position x 6216
    uint64_t m_dataOffset = 0;  // 1024 + block count x 6216 + position x 32 MiB
    HSCChunkInfoV3 m_info;
    HSCGopIndexArrayV3 m_index{};
    // First video PTS / 2 of each indexed GOP (0: unknown), beside the index and published with
    // it: an entry below the published GOP count never changes until the block is reset.
    std::array<uint32_t, kHSCIndexEntries> m_ptsHalf{};
    // Flags of each indexed GOP (the low byte of its spare32, kHSCGopFlag*), kept and published
    // as m_ptsHalf is: from the GOP at append, from its extra data at the start-up check.
    std::array<uint8_t, kHSCIndexEntries> m_gopFlags{};
    std::atomic<bool> m_valid{false};    // result of the load at construction or the last direct reset
    std::atomic<bool> m_flushed{true};   // false while a writer owns the block
    pthread_rwlock_t m_pinLock;          // shared: readers of the data copy; exclusive: FreeSpace
    std::atomic<uint8_t*> m_data{nullptr};  // data copy (33554432 bytes) or null
    std::atomic<MvTime> m_lastAccess{0};    // time of the last completed I/O request

private:
    // The steps of AppendGOP. PlanAppend reads the record into `info` and plans the record in
    // `plan`: false, logged, when the GOP's data lies outside its mapping, its extra data cannot
    // be built or the block cannot take it.
    bool PlanAppend(HSCGop* gop, tagMvCID cid, bool verbose, HSCChunkInfoV3& info,
                    HSCAppendPlan& plan);
    // The record (header, extra data, packets) at `at` of the data copy, the gap from `dataEnd`
    // zeroed; false when there is no copy.
    bool CopyRecord(const HSCGop& gop, const uint8_t* header, uint64_t dataEnd, uint64_t at);
    // The record at `at` on the medium in one write, zeros up to the next 4 KiB boundary; false,
    // logged, on a write error.
    bool WriteRecord(const HSCGop& gop, const uint8_t* header, uint64_t at);
    // The durable part becomes the whole of `info`.
    void MarkDurable(const HSCChunkInfoV3& info);
    // Fills the index entry and publishes the record's changed fields, the GOP count last.
    void PublishAppend(HSCChunkInfoV3& info, const HSCAppendPlan& plan, const HSCGop& gop);
};

// Holds a block's pin lock for one scope. Shared: a reader of the data copy (kSharedLogged goes
// through Pin/UnPin and so writes their VERBOSE lines); exclusive: mapping or unmapping the copy.
class HSCBlockPin {
public:
    enum Mode : uint8_t { kShared, kSharedLogged, kExclusive };
    explicit HSCBlockPin(HSCSingleChunk& block, Mode mode = kShared);
    ~HSCBlockPin();
    HSCBlockPin(const HSCBlockPin&) = delete;
    HSCBlockPin& operator=(const HSCBlockPin&) = delete;

private:
    HSCSingleChunk& m_block;
    const Mode m_mode;
};

// Number of blocks whose data copy is currently mapped (process-wide; shown by the statistics).
uint64_t HSCMappedBlockCount();

// ---------------------------------------------------------------------------------------------
// The GOP extra data codec (HSCBuildGopExtra, HSCParseGopExtra) belongs to the media format unit
// shared with the storage tool: see mvstorageformat.h.

// Stores the cache footprint of a loaded GOP when it has none (128 + extra data + mapped block +
// PAT/PMT/ECM packets + 10 per index entry + per accessor 13 per entry plus its buffer).
inline void HSCSetLoadedFootprint(HSCGop* gop) {
    if (gop != nullptr && gop->footprint == 0) gop->footprint = gop->ComputeFootprint();
}
