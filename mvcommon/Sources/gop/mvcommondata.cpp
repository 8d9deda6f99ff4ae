/*
 * Stamps fresh GOP records with their receive time, an RTP header and TS packet headers, converts
 * the 10-byte TS info and 13-byte sequence entries to and from their stored bytes, and copies
 * accessors and PID lists. An HSCGop owns a page-rounded block taken from and given back to the
 * GOP memory pool: ReAlloc sizes it from dataSize, and ReMap resizes it in place. AppendRecord
 * fills the block only while dataSize stays within mappedSize. MvInitGOP maps the requested
 * capacity and then resets dataSize to 0, so records are appended from the front. Release deletes
 * the GOP, with the accessors it owns, when its reference count reaches zero.
 */
#include "mvcommondata.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mvbyteorder.h"
#include "mvgopmem.h"
#include "mvlogger.h"

namespace {

// Call sites of a failed unmap, printed with the message.
constexpr int kUnmapSiteReAlloc = 1;
// The two sites differ in outcome as well as in the log: the destructor only logs a failed
// give-back, while ReAlloc logs and then aborts.
constexpr int kUnmapSiteDestructor = 2;

// Computed in 64 bits so that a dataSize near UINT32_MAX rounds up without wrapping; callers then
// refuse results above UINT32_MAX. A value of 0 stays 0, which callers treat as needing no block.
uint64_t RoundToPage(uint64_t n) { return (n + MV_GOP_PAGE_SIZE - 1) / MV_GOP_PAGE_SIZE * MV_GOP_PAGE_SIZE; }

// Cleaning first means an empty source leaves the target empty instead of keeping its old bytes.
void CopyBuffer(MvBuffer& to, const MvBuffer& from) {
    to.Clean();
    if (from.GetLength() > 0) to.Add(from.GetData(), from.GetLength());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

uint32_t MvRTPTimestamp(const timespec& receiveTime) {
    // Wrap-around arithmetic in 64 bits; only the low 32 bits are kept. The nanosecond part is
    // split so that nanoseconds x 9 cannot overflow for any value.
    const int64_t ns = receiveTime.tv_nsec;
    // Example: tv_sec 1 and tv_nsec 123456 give 1 * 9 plus 23456 * 9 / 100000 = 2, so 11 ticks,
    // then 90000 + 11 = 90011 in all; 500000000 ns gives 5000 * 9 = 45000 ticks.
    const int64_t nsTicks = (ns / 100000) * 9 + (ns % 100000) * 9 / 100000;
    const uint64_t ticks =
        static_cast<uint64_t>(receiveTime.tv_sec) * 90000u + static_cast<uint64_t>(nsTicks);
    // The 90 kHz clock wraps every 2^32 ticks, as RTP timestamps do.
    return static_cast<uint32_t>(ticks);
}

// The first 16 bytes hold the receive time as two signed 64-bit little-endian values, while the
// RTP header is big-endian as RTP requires. In each TS slot only the first four bytes are set
// (sync byte 0x47 and the null PID 0x1FFF); the rest of the slot is left as it was.
void MvInitRTPData(const timespec& receiveTime, uint8_t* record, uint16_t sequence) {
    MvPutLE64(record, static_cast<uint64_t>(static_cast<int64_t>(receiveTime.tv_sec)));
    MvPutLE64(record + 8, static_cast<uint64_t>(static_cast<int64_t>(receiveTime.tv_nsec)));
    uint8_t* rtp = record + MV_GOP_RECORD_RTP_OFFSET;
    rtp[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    rtp[1] = 0x21;  // no marker, payload type 33 (MPEG-2 TS)
    MvPutBE16(rtp + 2, sequence);
    MvPutBE32(rtp + 4, MvRTPTimestamp(receiveTime));
    MvPutBE32(rtp + 8, 0);  // SSRC
    for (int i = 0; i < MV_GOP_RECORD_PACKETS; ++i) {
        uint8_t* slot = record + MV_GOP_RECORD_HEADER_SIZE + i * MV_TS_PACKET_SIZE;
        slot[0] = 0x47;
        slot[1] = 0x1F;
        slot[2] = 0xFF;
        slot[3] = 0x10;
    }
}

// The byte order here must match the field order of the packed MvTSInfo, because on little-endian
// hosts whole arrays are copied as memory images instead of going through this function.
void MvTSInfoEncode(const MvTSInfo& info, uint8_t* out10) {
    out10[0] = info.flags;
    MvPutLE32(out10 + 1, info.recordOffset);
    MvPutLE32(out10 + 5, info.packetOffset);
    out10[9] = info.payloadOffset;
}

MvTSInfo MvTSInfoDecode(const uint8_t* in10) {
    MvTSInfo info;
    info.flags = in10[0];
    info.recordOffset = MvGetLE32(in10 + 1);
    info.packetOffset = MvGetLE32(in10 + 5);
    info.payloadOffset = in10[9];
    return info;
}

// Same rule as for the TS info: the stored order of type, a, b and c must equal MvSeqEntry's
// packed memory layout.
void MvSeqEntryEncode(const MvSeqEntry& entry, uint8_t* out13) {
    out13[0] = entry.type;
    MvPutLE32(out13 + 1, entry.a);
    MvPutLE32(out13 + 5, entry.b);
    MvPutLE32(out13 + 9, entry.c);
}

MvSeqEntry MvSeqEntryDecode(const uint8_t* in13) {
    MvSeqEntry entry;
    entry.type = in13[0];
    entry.a = MvGetLE32(in13 + 1);
    entry.b = MvGetLE32(in13 + 5);
    entry.c = MvGetLE32(in13 + 9);
    return entry;
}

// This is a deep copy, and the caller owns the returned accessor.
MvAccessor* MvAccessor::Duplicate() const {
    auto* copy = new MvAccessor(id);
    copy->headerCount = headerCount;
    copy->entries = entries;
    CopyBuffer(copy->buffer, buffer);
    return copy;
}

namespace {

// The one copy of a program's PID fields: `from` is an lvalue (copied) or an rvalue (its lists
// moved).
template <typename From>
void AssignProgramPids(HSCProgramPids& to, From&& from) {
    to.pmtPid = from.pmtPid;
    to.pcrPid = from.pcrPid;
    to.videoPid = from.videoPid;
    to.ecmPid = from.ecmPid;
    to.audioPids = std::forward<From>(from).audioPids;
    to.caPids = std::forward<From>(from).caPids;
    to.otherPids = std::forward<From>(from).otherPids;
    // The set is rebuilt only after all three lists are assigned, so it reflects the new lists,
    // including moved ones.
    to.RebuildPidSet();
}

}  // namespace

void HSCProgramPids::SetProgramPids(const HSCProgramPids& from) { AssignProgramPids(*this, from); }

void HSCProgramPids::SetProgramPids(HSCProgramPids&& from) {
    AssignProgramPids(*this, std::move(from));
}

// PID 0 is always marked. A single PID field left at 0 therefore adds nothing new.
void HSCProgramPids::RebuildPidSet() {
    pidSet.clear();
    pidSet[0] = true;
    pidSet[pmtPid] = true;
    pidSet[pcrPid] = true;
    pidSet[videoPid] = true;
    pidSet[ecmPid] = true;
    for (uint16_t pid : audioPids) pidSet[pid] = true;
    for (uint16_t pid : caPids) pidSet[pid] = true;
    for (uint16_t pid : otherPids) pidSet[pid] = true;
}

// ---------------------------------------------------------------------------------------------

HSCGop::~HSCGop() {
    // Accessors are freed first. The block goes back to the pool only when one is mapped, and a
    // failure is only logged here.
    ClearAccessors();
    if (mappedSize != 0 && data != nullptr && !MvGopMemoryPool().Give(data, mappedSize))
        MVLOGE("[GQ] (%d) Unmap failed: %d, (%p)(%d)", kUnmapSiteDestructor, errno,
               static_cast<void*>(data), static_cast<int>(mappedSize));
    data = nullptr;
    mappedSize = 0;
}

// The caller sets dataSize to the wanted size before calling. The old block is given back before
// the new one is taken, so the old contents are lost; use ReMap to keep them. overwritten passes
// dataSize to Take; otherwise 0 is passed.
bool HSCGop::ReAlloc(bool overwritten) {
    if (mappedSize != 0 && data != nullptr && !MvGopMemoryPool().Give(data, mappedSize)) {
        const int err = errno;
        MvLogSetFlush(true);
        MVLOGE("[GQ] (%d) Unmap failed: %d, (%p)(%d)", kUnmapSiteReAlloc, err,
               static_cast<void*>(data), static_cast<int>(mappedSize));
        // The log is set to flush first so that the message survives the abort.
        abort();
    }
    data = nullptr;
    mappedSize = 0;
    const uint64_t size = RoundToPage(dataSize);
    // A size of 0 leaves data null and is still a success.
    if (size == 0) return true;
    if (size > UINT32_MAX) {
        // dataSize may come from a damaged medium: refuse it rather than wrap the size.
        MVLOGE("[GQ] mmap refused for size(%u): above the largest block", dataSize);
        return false;
    }
    // Pages of released GOPs are reused before fresh ones are mapped.
    void* p = MvGopMemoryPool().Take(size, overwritten ? dataSize : 0);
    if (p == nullptr) {
        const int err = errno;
        MvLogSetFlush(true);
        MVLOGE("[GQ] mmap returned NULL for size(%d), errno(%d)", static_cast<int>(size), err);
        abort();
    }
    data = static_cast<uint8_t*>(p);
    mappedSize = static_cast<uint32_t>(size);
    return true;
}

// Unlike ReAlloc, this keeps the contents. Because the flags are 0 (no MREMAP_MAYMOVE), Linux
// resizes only in place and fails if the block cannot grow where it is.
bool HSCGop::ReMap() {
    const uint64_t size = RoundToPage(dataSize);
    if (size == 0) return true;
    // No call is made when the block already has the rounded size.
    if (size == mappedSize && data != nullptr) return true;
    if (size > UINT32_MAX) {
        MVLOGE("[GQ] mremap failed for size(%d), errno(%d)", static_cast<int>(size), EOVERFLOW);
        return false;
    }
    void* p = mremap(data, mappedSize, size, 0);
    if (p == MAP_FAILED) {
        MVLOGE("[GQ] mremap failed for size(%d), errno(%d)", static_cast<int>(size), errno);
        return false;
    }
    data = static_cast<uint8_t*>(p);
    mappedSize = static_cast<uint32_t>(size);
    return true;
}

void HSCGop::ClearAccessors() {
    for (auto& entry : accessors) delete entry.second;
    accessors.clear();
    // tsInfos are cleared together with the accessors because both belong to the accessor section.
    tsInfos.clear();
}

// The copy has its own reference count. Accessors and tsInfos are deep-copied only for accessor
// version 1.
HSCGop* HSCGop::Duplicate() const {
    auto* copy = new HSCGop;
    copy->dataSize = dataSize;
    copy->spare32 = spare32;
    copy->closedSize = closedSize;
    copy->gopId = gopId;
    copy->spare64 = spare64;
    copy->startTime = startTime;
    copy->pts = pts;
    copy->cid = cid;
    copy->accessorVersion = accessorVersion;
    if (accessorVersion == 1) {
        if (!tsInfos.empty()) copy->tsInfos = tsInfos;
        for (const auto& entry : accessors)
            if (entry.second != nullptr) copy->accessors[entry.first] = entry.second->Duplicate();
    }
    CopyBuffer(copy->patPackets, patPackets);
    CopyBuffer(copy->pmtPackets, pmtPackets);
    CopyBuffer(copy->ecmPackets, ecmPackets);
    CopyBuffer(copy->extraData, extraData);
    copy->SetProgramPids(*this);
    // The copy below fills all dataSize bytes only when the source's block holds them.
    copy->ReAlloc(data != nullptr && dataSize <= mappedSize);
    // Only the bytes this GOP actually has mapped are copied; a dataSize beyond the mapping
    // (an inconsistent GOP) leaves the rest of the copy zeroed instead of reading past the block.
    if (copy->data != nullptr && data != nullptr) {
        const uint32_t n = dataSize < mappedSize ? dataSize : mappedSize;
        memcpy(copy->data, data, n);
    }
    return copy;
}

bool HSCGop::Release() {
    // fetch_sub returns the previous value. For example, a count of 1 gives left 0, and the GOP
    // deletes itself. acq_rel makes other holders' writes visible before the delete. A negative
    // result means more releases than references.
    const int32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
        return true;
    }
    if (left < 0) {
        MvLogSetFlush(true);
        fputs("\nUnlock InQueue error...", stdout);
        fflush(stdout);
        abort();
    }
    return false;
}

bool HSCGop::AppendRecord(const uint8_t* record) {
    // The sum is formed in 64 bits so that it cannot wrap. A full block refuses the record and
    // leaves data and dataSize unchanged.
    if (data == nullptr || static_cast<uint64_t>(dataSize) + MV_GOP_RECORD_SIZE > mappedSize)
        return false;
    memcpy(data + dataSize, record, MV_GOP_RECORD_SIZE);
    dataSize += MV_GOP_RECORD_SIZE;
    return true;
}

uint64_t HSCGop::ComputeFootprint() const {
    // A fixed base of 128 plus every buffer and array the GOP holds, with the whole mapped block
    // counted rather than dataSize.
    uint64_t n = 128;
    n += static_cast<uint64_t>(extraData.GetLength());
    n += mappedSize;
    n += static_cast<uint64_t>(patPackets.GetLength());
    n += static_cast<uint64_t>(pmtPackets.GetLength());
    n += static_cast<uint64_t>(ecmPackets.GetLength());
    n += static_cast<uint64_t>(MV_TSINFO_SIZE) * tsInfos.size();
    for (const auto& entry : accessors) {
        if (entry.second == nullptr) continue;
        n += static_cast<uint64_t>(MV_SEQ_ENTRY_SIZE) * entry.second->entries.size();
        n += static_cast<uint64_t>(entry.second->buffer.GetLength());
    }
    return n;
}

// An existing non-null accessor is returned as is, never replaced; warn only adds a log line. A
// null entry is replaced by a new accessor.
MvAccessor* HSCGop::MvAccessorAllocate(uint32_t id, bool warn) {
    auto it = accessors.find(id);
    if (it != accessors.end() && it->second != nullptr) {
        if (warn) MVLOGE("[MVGA] Accessor with ID=%u already exists!", id);
        return it->second;
    }
    auto* accessor = new MvAccessor(id);
    accessors[id] = accessor;
    return accessor;
}

HSCGop* MvInitGOP(tagMvCID cid, void* /*writer*/, uint64_t& nextGopId, const MvBuffer& pat,
                  const MvBuffer& pmt, const MvBuffer& ecm, const HSCPIDData& pidData,
                  uint32_t capacity) {
    auto* gop = new HSCGop;
    // The GOP takes the current counter value, and the caller's counter advances for the next GOP.
    gop->gopId = nextGopId++;
    gop->startTime = MvTimeNow();
    gop->spare64 = 0;
    gop->pts = 0;
    // dataSize holds the capacity only so that ReAlloc maps that many bytes; it is reset to 0
    // right after so that AppendRecord starts at the front of the block.
    gop->dataSize = capacity;
    gop->ReAlloc();
    gop->dataSize = 0;
    CopyBuffer(gop->patPackets, pat);
    CopyBuffer(gop->pmtPackets, pmt);
    CopyBuffer(gop->ecmPackets, ecm);
    gop->SetProgramPids(pidData);
    // Version 1 makes HSCBuildGopExtra write the accessor section with the signature that carries
    // bit 8.
    gop->accessorVersion = 1;
    gop->cid = cid;
    return gop;
}
