// The loads of a storage block: one GOP (LoadGOPNew, LoadGOPDirect) or every GOP from a number
// on (LoadBulk) back into GOP objects, from the block's data copy or from the medium. Every GOP
// record goes through one check (LoadRecord): index entry, record header (it must name the GOP
// and the content asked for), sizes, extra data and its CRC, packet span. A record that fails
// is never handed out; its one line goes through the per-content rate of storagemgr_loadlog.h.
#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cfg.h"
#include "mvfileio.h"
#include "mvlogger.h"
#include "storagemgr_block.h"
#include "storagemgr_loadlog.h"

namespace {

bool Verbose() { return ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed); }

// Records up to this size are read by a bulk load with one call (see LoadBulk).
constexpr uint64_t kOneReadRecord = 64 * 1024;

// The messages a load writes: those of a bulk load (also every load from memory) or those of a
// direct load of one GOP from the medium.
enum class Wording : uint8_t { kBulk, kDirect };

// Outcome of loading one GOP record. kShort: the record reaches past the bytes in memory (GOP
// state undefined; the caller reads it from the medium instead).
enum class Outcome : uint8_t { kLoaded, kRefused, kShort, kReadError };

// Why a record load failed: the first message of the failure, written by the caller once the
// load is over (ReportFailure), so that a failed load costs one line at a bounded rate.
struct LoadFailure {
    bool failed = false;
    int severity = MV_LOG_E;
    std::string text;

    __attribute__((format(printf, 3, 4))) void Set(int sev, const char* format, ...) {
        if (failed) return;
        char line[320];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        failed = true;
        severity = sev;
        text = line;
    }
};

void ReportFailure(tagMvCID cid, const LoadFailure& failure) {
    if (failure.failed) HSCLogLoadFailure(cid, failure.severity, failure.text.c_str());
}

// Where the bytes of one record come from: `bytes` holding the `avail` bytes of the data region
// from the record's start on, or (bytes null) the medium.
struct RecordSource {
    const uint8_t* bytes = nullptr;
    uint64_t avail = 0;
    int fd = -1;
    uint64_t dataOffset = 0;  // of the block's data region on the medium
    uint16_t storageId = 0;   // whose medium failure a failed read counts

    // Copies `n` bytes at `off` from the record's start `at` into `dst`. `r` receives the result
    // of the medium read for the messages.
    Outcome Read(uint64_t at, uint64_t off, uint8_t* dst, uint64_t n, ssize_t& r) const {
        if (bytes != nullptr) {
            if (off + n > avail) return Outcome::kShort;
            if (n != 0) memcpy(dst, bytes + off, n);
            r = static_cast<ssize_t>(n);
            return Outcome::kLoaded;
        }
        r = MvPReadAll(fd, dst, n, dataOffset + at + off);
        if (r == static_cast<ssize_t>(n)) return Outcome::kLoaded;
        HSCNoteMediumError(storageId);
        return Outcome::kReadError;
    }
};

// Maps the GOP's data block for its dataSize, which the load fills at once: reused pages are
// not zeroed first and fresh ones are faulted in with one call.
bool MapGopData(HSCGop* gop) { return gop->ReAlloc(true); }

// Sets the extra data length before it is read into place.
bool SizeExtra(MvBuffer& buf, uint64_t n) {
    buf.Clean();
    if (n == 0) return true;
    if (!buf.Allocate(static_cast<int>(n)) || buf.GetCapacity() < static_cast<int>(n)) return false;
    buf.m_length = static_cast<int32_t>(n);
    return true;
}

// The index entry of a GOP, or null after the lookup's message and "index not found".
const HSCGopIndexV3* FindEntry(HSCSingleChunk& block, uint64_t gopNumber) {
    const HSCGopIndexV3* e = block.FindGOPIndexWithID(gopNumber);
    if (e == nullptr) {
        const tagMvCID cid = block.GetContentID();
        MVLOGE("[CHUNK] " MV_CID_FMT " block (%lu) GOP(%lu) index not found", MV_CID_ARGS(cid),
               static_cast<unsigned long>(block.GetBlockID()),
               static_cast<unsigned long>(gopNumber));
    }
    return e;
}

uint64_t RecordStart(const HSCGopIndexV3& entry) {
    return static_cast<uint64_t>(entry.nInfoStart & 0x7FFF) * 1024;
}

// Loads the record of index entry `entry` (GOP `gopNumber`) into `gop`: the 48-byte header, the
// extra data into the GOP's buffer (checked and parsed by HSCParseGopExtra), then the packets into the
// GOP's own block, each size checked against the data region before it is used. The message
// of a failure goes into `failure` (a kShort outcome writes none: the caller reads again).
Outcome LoadRecord(HSCSingleChunk& block, uint64_t gopNumber, const HSCGopIndexV3& entry,
                   const RecordSource& src, Wording wording, HSCGop* gop, LoadFailure& failure) {
    const bool bulk = wording == Wording::kBulk;
    const tagMvCID cid = block.GetContentID();
    const uint64_t at = RecordStart(entry);
    auto readError = [&](ssize_t r) {
        failure.Set(MV_LOG_E, "[CHUNK] Data read error: (%d)(%d)", static_cast<int>(r), errno);
    };

    uint8_t raw[kHSCGopInfoSize];
    ssize_t r = 0;
    Outcome got = src.Read(at, 0, raw, sizeof(raw), r);
    if (got == Outcome::kReadError) {
        if (bulk)
            readError(r);
        else
            failure.Set(MV_LOG_E, "[CHUNK] Info read error (%d)(%d)", static_cast<int>(r), errno);
    }
    if (got != Outcome::kLoaded) return got;
    const HSCGopInfoV3 head = HSCDecodeGopInfo(raw);
    if (Verbose())
        MVLOGI("[CHUNK] Load %c GOP(%llu) for CID(%llu)(%u)(%llu), ChunkID(%llu), TotalSize(%llu), "
               "v3index.nInfoStart(%u) nInsideOffset(%llu) v3info.nExtraSize(%llu) "
               "v3info.nDataSize(%llu)",
               bulk ? 'Y' : 'X', static_cast<unsigned long long>(gopNumber),
               static_cast<unsigned long long>(MvCIDStreamId(cid)), MvCIDSubStream(cid),
               static_cast<unsigned long long>(MvCIDContent(cid)),
               static_cast<unsigned long long>(block.GetBlockID()),
               static_cast<unsigned long long>(block.GetSize()),
               static_cast<unsigned>(entry.nInfoStart), static_cast<unsigned long long>(at),
               static_cast<unsigned long long>(head.nExtraSize),
               static_cast<unsigned long long>(head.nDataSize));
    // The record must be the one asked for: a record left from an earlier use of the block, or
    // bytes that never reached the medium, would otherwise be served as this GOP.
    if (head.nSignature != kHSCGopSignature || head.nGOP != gopNumber ||
        !MvCIDSameContentAndSub(head.nContentID, cid)) {
        failure.Set(MV_LOG_E,
                    "[CHUNK] " MV_CID_FMT " block (%llu) GOP(%llu) record names " MV_CID_FMT
                    " GOP(%llu), signature(%llx): refused",
                    MV_CID_ARGS(cid), static_cast<unsigned long long>(block.GetBlockID()),
                    static_cast<unsigned long long>(gopNumber), MV_CID_ARGS(head.nContentID),
                    static_cast<unsigned long long>(head.nGOP),
                    static_cast<unsigned long long>(head.nSignature));
        return Outcome::kRefused;
    }
    // Sizes from the medium: compared before they are added, so no sum can wrap.
    if (head.nExtraSize > kHSCMaxRecordEnd ||
        at + kHSCGopInfoSize + head.nExtraSize > kHSCMaxRecordEnd) {
        if (bulk)
            failure.Set(MV_LOG_I, "[CHUNK] " MV_CID_FMT " bulk load data integrity error #5",
                        MV_CID_ARGS(cid));
        else
            failure.Set(MV_LOG_E, "[CHUNK] " MV_CID_FMT " direct load data integrity error #5",
                        MV_CID_ARGS(cid));
        return Outcome::kRefused;
    }
    if (src.bytes != nullptr && kHSCGopInfoSize + head.nExtraSize > src.avail) return Outcome::kShort;
    if (!SizeExtra(gop->extraData, head.nExtraSize)) {
        failure.Set(MV_LOG_E, "[CHUNK] " MV_CID_FMT " GOP(%llu) extra data of %llu bytes: no memory",
                    MV_CID_ARGS(cid), static_cast<unsigned long long>(gopNumber),
                    static_cast<unsigned long long>(head.nExtraSize));
        return Outcome::kRefused;
    }
    got = src.Read(at, kHSCGopInfoSize, gop->extraData.GetData(), head.nExtraSize, r);
    if (got == Outcome::kReadError) {
        if (bulk)
            readError(r);
        else
            failure.Set(MV_LOG_E,
                        "[CHUNK] " MV_CID_FMT " direct load extra data read error: result(%d), "
                        "errno(%d)",
                        MV_CID_ARGS(cid), static_cast<int>(r), errno);
    }
    if (got != Outcome::kLoaded) return got;
    std::string why;
    if (!HSCParseGopExtra(gop, cid, gopNumber, &why)) {
        failure.Set(MV_LOG_E, "%s", why.c_str());
        return Outcome::kRefused;
    }
    // The packet size comes from the extra data: checked against the region before a block of
    // that size is mapped for it.
    const uint64_t packetsOff = kHSCGopInfoSize + head.nExtraSize;
    if (at + packetsOff + gop->dataSize > kHSCMaxRecordEnd) {
        if (bulk)
            failure.Set(MV_LOG_I, "[CHUNK] " MV_CID_FMT " bulk load data integrity error #6",
                        MV_CID_ARGS(cid));
        else
            failure.Set(MV_LOG_E, "[CHUNK] " MV_CID_FMT " direct load extra data integrity error #6",
                        MV_CID_ARGS(cid));
        return Outcome::kRefused;
    }
    if (src.bytes != nullptr && packetsOff + gop->dataSize > src.avail) return Outcome::kShort;
    if (!MapGopData(gop)) {
        failure.Set(MV_LOG_E, "[CHUNK] " MV_CID_FMT " GOP(%llu) data of %u bytes: no memory",
                    MV_CID_ARGS(cid), static_cast<unsigned long long>(gopNumber), gop->dataSize);
        return Outcome::kRefused;
    }
    got = src.Read(at, packetsOff, gop->data, gop->dataSize, r);
    if (got == Outcome::kReadError) {
        if (bulk)
            readError(r);
        else
            failure.Set(MV_LOG_E,
                        "[CHUNK] " MV_CID_FMT
                        " direct load GOP data read error: read(%u), expected(%u), errno(%d)",
                        MV_CID_ARGS(cid), static_cast<unsigned>(r), gop->dataSize, errno);
    }
    if (got != Outcome::kLoaded) return got;
    gop->cid = cid;
    return Outcome::kLoaded;
}

RecordSource MediumSource(const HSCSingleChunk& block);

// Loads one GOP from a copy of the data region (the block's own, pinned by the caller). A record
// that a save has written is no longer in the copy (its pages were given back): it is read from
// the medium.
bool LoadFromCopy(HSCSingleChunk& block, const uint8_t* copy, uint64_t gopNumber, HSCGop* gop,
                  LoadFailure& failure) {
    const HSCGopIndexV3* e = FindEntry(block, gopNumber);
    if (e == nullptr) return false;
    const HSCGopIndexV3 entry = *e;
    const uint64_t at = RecordStart(entry);
    if (at < block.m_dataOnMedium.load(std::memory_order_acquire))
        return LoadRecord(block, gopNumber, entry, MediumSource(block), Wording::kBulk, gop,
                          failure) == Outcome::kLoaded;
    // The checks stop every record at 0x1FFFFFF, inside the copy: it is never short.
    RecordSource src;
    src.avail = at < kHSCBlockDataSize ? kHSCBlockDataSize - at : 0;
    src.bytes = src.avail != 0 ? copy + at : copy;
    return LoadRecord(block, gopNumber, entry, src, Wording::kBulk, gop, failure) ==
           Outcome::kLoaded;
}

RecordSource MediumSource(const HSCSingleChunk& block) {
    RecordSource src;
    src.fd = block.m_params.fd;
    src.dataOffset = block.GetDataOffset();
    src.storageId = block.GetStorageID();
    return src;
}

// Loads GOPs first..end of the block into the list with `load(n, gop)`; GOPs it refuses are
// dropped. `count` is the number of published entries the source is known to hold. A read
// error of the medium drops what this call added and fails.
template <typename LoadOne>
bool LoadRange(HSCSingleChunk& block, uint64_t count, uint64_t first,
               std::vector<HSCGopRef>& list, LoadOne&& load) {
    if (count > block.GetGOPCount()) count = block.GetGOPCount();
    if (count == 0) return true;
    const uint64_t start = block.GetStartGOPID();
    uint64_t end = block.GetEndGOPID();
    // Only published entries: the writer moves nEndGOP before it counts the entry.
    if (end - start + 1 > count) end = start + count - 1;
    if (first == 0) first = start;
    const size_t before = list.size();
    for (uint64_t n = first < start ? start : first; n <= end; ++n) {
        HSCGopRef gop = HSCGopRef::Adopt(new (std::nothrow) HSCGop());
        if (!gop) break;
        const Outcome got = load(n, gop.get());
        if (got == Outcome::kRefused) continue;  // the handle deletes the GOP
        if (got != Outcome::kLoaded) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(before), list.end());
            return false;
        }
        HSCSetLoadedFootprint(gop.get());
        list.push_back(std::move(gop));
    }
    return true;
}

}  // namespace

bool HSCSingleChunk::LoadGOPNew(uint64_t gopNumber, HSCGop* gop) {
    if (gop == nullptr) {
        if (Verbose()) {
            const tagMvCID cid = GetContentID();
            MVLOGI("[CHUNK] " MV_CID_FMT " bulk load NULL as GOP argument...", MV_CID_ARGS(cid));
        }
        return false;
    }
    HSCBlockPin pin(*this);
    const uint8_t* copy = m_data.load(std::memory_order_acquire);
    const tagMvCID cid = GetContentID();
    if (copy != nullptr) {
        LoadFailure failure;
        const bool ok = LoadFromCopy(*this, copy, gopNumber, gop, failure);
        ReportFailure(cid, failure);
        return ok;
    }
    MVLOGE("[CHUNK] Bulk load request for block (%llu), " MV_CID_FMT " failed",
           static_cast<unsigned long long>(m_params.blockId), MV_CID_ARGS(cid));
    return false;
}

bool HSCSingleChunk::LoadGOPDirect(uint64_t gopNumber, HSCGop* gop) {
    const tagMvCID cid = GetContentID();
    if (gop == nullptr) {
        if (Verbose())
            MVLOGI("[CHUNK] " MV_CID_FMT " direct load NULL as GOP argument...", MV_CID_ARGS(cid));
        return false;
    }
    const HSCGopIndexV3* e = FindEntry(*this, gopNumber);
    if (e == nullptr) return false;
    const HSCGopIndexV3 entry = *e;

    {
        HSCBlockPin pin(*this, HSCBlockPin::kSharedLogged);
        const uint8_t* copy = m_data.load(std::memory_order_acquire);
        if (copy != nullptr) {
            LoadFailure failure;
            const bool ok = LoadFromCopy(*this, copy, gopNumber, gop, failure);
            if (!ok)
                failure.Set(MV_LOG_E, "[CHUNK] " MV_CID_FMT " direct load, LoadGOPBulk failed",
                            MV_CID_ARGS(cid));
            else
                HSCSetLoadedFootprint(gop);
            ReportFailure(cid, failure);
            return ok;
        }
    }

    LoadFailure failure;
    if (LoadRecord(*this, gopNumber, entry, MediumSource(*this), Wording::kDirect, gop, failure) !=
        Outcome::kLoaded) {
        ReportFailure(cid, failure);
        return false;
    }
    HSCSetLoadedFootprint(gop);
    return true;
}

bool HSCSingleChunk::LoadBulk(std::vector<HSCGopRef>& list, uint64_t first) {
    const tagMvCID cid = GetContentID();

    // A BULKWRITE writer's copy holds GOPs not yet on the medium: read them from it, pinned so
    // that its flush waits for this load.
    {
        HSCBlockPin pin(*this);
        const uint8_t* copy = m_data.load(std::memory_order_acquire);
        if (copy != nullptr) {
            LoadRange(*this, GetGOPCount(), first, list, [&](uint64_t n, HSCGop* gop) {
                LoadFailure failure;
                const bool ok = LoadFromCopy(*this, copy, n, gop, failure);
                ReportFailure(cid, failure);
                return ok ? Outcome::kLoaded : Outcome::kRefused;
            });
            MVLOGW("[CHUNK] Bulk load request for loaded block (%llu), " MV_CID_FMT "...",
                   static_cast<unsigned long long>(m_params.blockId), MV_CID_ARGS(cid));
            return true;
        }
    }

    // Otherwise each GOP is read from the medium straight into its own memory. Only entries
    // counted now are read: their records end at or before nDataSize, which a writer stores
    // before it counts an entry.
    MVLOGI("[CHUNK] " MV_CID_FMT " loading data from block(%u) on storage(%u)...",
           MV_CID_ARGS(cid), static_cast<unsigned>(m_params.blockId),
           static_cast<unsigned>(m_params.storageId));
    const uint64_t count = GetGOPCount();
    if (count == 0) return true;
    // No read-ahead hint for the region: the GOPs are read in order, and the kernel's own
    // sequential read-ahead keeps the disk busy while earlier GOPs are copied and parsed. Asking
    // for the whole region up front made a block not in the page cache load 2 to 3 times slower.
    // A small record (its span, from its start to the next record's or to the end of the used
    // region, at most kOneReadRecord bytes) is read with one call into a scratch buffer and
    // taken from there: a small GOP then costs one read instead of three, for a copy of a few
    // KiB. Larger records are read straight into their GOP's memory.
    const uint64_t used = GetSize();
    const RecordSource medium = MediumSource(*this);
    std::unique_ptr<uint8_t[]> scratch;
    auto loadFromMedium = [&](uint64_t n, HSCGop* gop, LoadFailure& failure) {
        const HSCGopIndexV3* e = FindEntry(*this, n);
        if (e == nullptr) return Outcome::kRefused;
        const HSCGopIndexV3 entry = *e;
        const uint64_t at = RecordStart(entry);
        const HSCGopIndexV3* next = FindGOPIndexWithID(n + 1, false);
        const uint64_t until = next != nullptr ? RecordStart(*next) : used;
        if (until > at && until - at <= kOneReadRecord) {
            if (!scratch) scratch.reset(new (std::nothrow) uint8_t[kOneReadRecord]);
            const uint64_t span = until - at;
            if (scratch && MvPReadAll(m_params.fd, scratch.get(), span, m_dataOffset + at) ==
                               static_cast<ssize_t>(span)) {
                RecordSource inMemory;
                inMemory.bytes = scratch.get();
                inMemory.avail = span;
                const Outcome got =
                    LoadRecord(*this, n, entry, inMemory, Wording::kBulk, gop, failure);
                if (got != Outcome::kShort) return got;  // else it reaches past its span
            }
            // A short read or an odd record: the reads below report or load it as usual.
        }
        return LoadRecord(*this, n, entry, medium, Wording::kBulk, gop, failure);
    };
    return LoadRange(*this, count, first, list, [&](uint64_t n, HSCGop* gop) {
        LoadFailure failure;
        const Outcome got = loadFromMedium(n, gop, failure);
        ReportFailure(cid, failure);
        return got;
    });
}
