// Encoding, decoding, CRCs and validation of the storage media records.
#include "mvstorageformat.h"

#include "mvbyteorder.h"
#include "mvcrc.h"

// B is the count of whole 32 MiB regions beside the header, and the answer is the largest n below
// B for which fits(n) holds. For example, a size of 1024 + 4 × 32 MiB gives B = 4, and fits(3) is
// 3 + 0 + 1 <= 4, so the result is 3.
uint64_t HSCBlockCountForSize(uint64_t size, uint64_t* originalBlocks) {
    // A size at or below the header area gives 0 here instead of wrapping in size - 1024.
    const uint64_t b = size > kHSCHeaderArea ? (size - kHSCHeaderArea) / kHSCBlockDataSize : 0;
    if (originalBlocks != nullptr) *originalBlocks = b;
    // Returning here is required, because hi = b - 1 below would wrap to the largest uint64 when b
    // is 0.
    if (b == 0) return 0;
    // The used span N + N*6216/32MiB grows with N, so the counts that fit form a prefix
    // [0, answer]; a binary search finds its end in a bounded number of steps.
    auto fits = [b](uint64_t n) { return n + (n * kHSCInfoStride) / kHSCBlockDataSize + 1 <= b; };
    // n = b is never a candidate, since fits needs n + 1 <= b.
    uint64_t lo = 0, hi = b - 1;  // fits(0) always holds since b >= 1
    while (lo < hi) {
        // mid rounds up so that lo = mid always moves; rounded down, lo == mid whenever hi == lo +
        // 1 and fits(mid) holds, and the loop would never end.
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// ---- storage header ----

void HSCEncodeStorageInfo(const HSCStorageInfoV3& info, std::span<uint8_t, kHSCStorageInfoSize> out) {
    // nCRC sits at bytes 40..43, after the 40 bytes it covers, so the CRC never covers itself.
    uint8_t* p = out.data();
    MvPutLE32(p + 0, info.nSignature);
    MvPutLE32(p + 4, info.nReserved4);
    MvPutLE64(p + 8, info.nVersion);
    MvPutLE64(p + 16, info.nCreated);
    MvPutLE64(p + 24, info.nBlocks);
    MvPutLE64(p + 32, info.nReserved32);
    MvPutLE32(p + 40, info.nCRC);
    MvPutLE32(p + 44, info.nReserved44);
}

// This mirrors HSCEncodeStorageInfo offset for offset, so decoding an encoded header gives an
// equal struct.
HSCStorageInfoV3 HSCDecodeStorageInfo(std::span<const uint8_t, kHSCStorageInfoSize> in) {
    const uint8_t* p = in.data();
    HSCStorageInfoV3 info;
    info.nSignature = MvGetLE32(p + 0);
    info.nReserved4 = MvGetLE32(p + 4);
    info.nVersion = MvGetLE64(p + 8);
    info.nCreated = MvGetLE64(p + 16);
    info.nBlocks = MvGetLE64(p + 24);
    info.nReserved32 = MvGetLE64(p + 32);
    info.nCRC = MvGetLE32(p + 40);
    info.nReserved44 = MvGetLE32(p + 44);
    return info;
}

// Encoding first makes the CRC depend only on the on-medium bytes 0..39; the current nCRC and
// nReserved44 do not change it, so sealing an already sealed header yields the same value.
uint32_t HSCStorageInfoCRC(const HSCStorageInfoV3& info) {
    uint8_t bytes[kHSCStorageInfoSize];
    HSCEncodeStorageInfo(info, bytes);
    return MvCalcCRC32(bytes, 40);
}

void HSCSealStorageInfo(HSCStorageInfoV3& info) { info.nCRC = HSCStorageInfoCRC(info); }

// Sealing comes last, because the CRC covers the signature, version, time and block count set just
// before.
HSCStorageInfoV3 HSCMakeStorageInfo(uint64_t blocks, MvTime created) {
    HSCStorageInfoV3 info;
    info.nSignature = kHSCStorageSignature;
    info.nVersion = kHSCStorageVersion;
    info.nCreated = created;
    info.nBlocks = blocks;
    HSCSealStorageInfo(info);
    return info;
}

// The first failing test decides the result, so a header with a wrong signature reports Signature
// even when its CRC also fails.
HSCHeaderCheck HSCCheckStorageInfo(const HSCStorageInfoV3& info) {
    if (info.nSignature != kHSCStorageSignature) return HSCHeaderCheck::Signature;
    if (info.nVersion != kHSCStorageVersion) return HSCHeaderCheck::Version;
    if (!HSCStorageInfoCRCOk(info)) return HSCHeaderCheck::CRC;
    return HSCHeaderCheck::Ok;
}

bool HSCStorageInfoCRCOk(const HSCStorageInfoV3& info) {
    return info.nCRC == HSCStorageInfoCRC(info);
}

// ---- block info record and index ----

void HSCEncodeChunkInfo(const HSCChunkInfoV3& info, std::span<uint8_t, kHSCChunkInfoSize> out) {
    // nContentID takes bytes 4..11 and is not 8-byte aligned. nIndexCRC at 60 lies inside the
    // 0..63 span of nInfoCRC, while nInfoCRC and nReserved68 lie outside it.
    uint8_t* p = out.data();
    MvPutLE32(p + 0, info.nMarker);
    MvPutLE64(p + 4, info.nContentID);
    MvPutLE32(p + 12, info.nReserved12);
    MvPutLE64(p + 16, info.nGOPCount);
    MvPutLE64(p + 24, info.nStartGOP);
    MvPutLE64(p + 32, info.nEndGOP);
    MvPutLE64(p + 40, info.nStartTime);
    MvPutLE64(p + 48, info.nEndTime);
    MvPutLE32(p + 56, info.nDataSize);
    MvPutLE32(p + 60, info.nIndexCRC);
    MvPutLE32(p + 64, info.nInfoCRC);
    MvPutLE32(p + 68, info.nReserved68);
}

HSCChunkInfoV3 HSCDecodeChunkInfo(std::span<const uint8_t, kHSCChunkInfoSize> in) {
    const uint8_t* p = in.data();
    HSCChunkInfoV3 info;
    info.nMarker = MvGetLE32(p + 0);
    info.nContentID = MvGetLE64(p + 4);
    info.nReserved12 = MvGetLE32(p + 12);
    info.nGOPCount = MvGetLE64(p + 16);
    info.nStartGOP = MvGetLE64(p + 24);
    info.nEndGOP = MvGetLE64(p + 32);
    info.nStartTime = MvGetLE64(p + 40);
    info.nEndTime = MvGetLE64(p + 48);
    info.nDataSize = MvGetLE32(p + 56);
    info.nIndexCRC = MvGetLE32(p + 60);
    info.nInfoCRC = MvGetLE32(p + 64);
    info.nReserved68 = MvGetLE32(p + 68);
    return info;
}

// Each of the 1024 entries takes 6 bytes in array order, filling the 6144-byte span exactly, zero
// entries included.
void HSCEncodeIndex(const HSCGopIndexArrayV3& index, std::span<uint8_t, kHSCIndexSize> out) {
    uint8_t* p = out.data();
    for (const HSCGopIndexV3& e : index) {
        MvPutLE16(p + 0, e.nInfoStart);
        MvPutLE16(p + 2, e.nTimeOffset);
        MvPutLE16(p + 4, e.nPacketCount);
        p += kHSCIndexEntrySize;
    }
}

void HSCDecodeIndex(std::span<const uint8_t, kHSCIndexSize> in, HSCGopIndexArrayV3& index) {
    const uint8_t* p = in.data();
    for (HSCGopIndexV3& e : index) {
        e.nInfoStart = MvGetLE16(p + 0);
        e.nTimeOffset = MvGetLE16(p + 2);
        e.nPacketCount = MvGetLE16(p + 4);
        p += kHSCIndexEntrySize;
    }
}

uint32_t HSCChunkInfoCRC(const HSCChunkInfoV3& info) {
    uint8_t bytes[kHSCChunkInfoSize];
    HSCEncodeChunkInfo(info, bytes);
    return MvCalcCRC32(bytes, static_cast<int>(kHSCChunkInfoCRCSpan));
}

uint32_t HSCIndexCRC(const HSCGopIndexArrayV3& index) {
    uint8_t bytes[kHSCIndexSize];
    HSCEncodeIndex(index, bytes);
    return MvCalcCRC32(bytes, static_cast<int>(kHSCIndexSize));
}

// The order matters: nIndexCRC is part of the bytes nInfoCRC covers, so sealing the info first
// would leave nInfoCRC stale.
void HSCSealChunkInfo(HSCChunkInfoV3& info, const HSCGopIndexArrayV3& index) {
    info.nIndexCRC = HSCIndexCRC(index);
    info.nInfoCRC = HSCChunkInfoCRC(info);
}

// The value reset gives zero counts, GOP numbers, times and nDataSize. The writer id
// kHSCFreeWriterID is what HSCIsFreeBlock tests, and sub-stream 0 is what HSCCheckChunkInfo
// demands of a free block.
void HSCResetChunkInfo(HSCChunkInfoV3& info, HSCGopIndexArrayV3& index, uint32_t marker,
                       uint16_t storageId) {
    info = HSCChunkInfoV3{};
    info.nMarker = marker;
    info.nContentID = MvCIDMake(storageId, 0, kHSCFreeWriterID);
    index.fill(HSCGopIndexV3{});
    HSCSealChunkInfo(info, index);
}

// The info CRC is tested before the index CRC, so a record damaged in both reports InfoCRC.
HSCInfoCheck HSCCheckChunkCRCs(const HSCChunkInfoV3& info, const HSCGopIndexArrayV3& index) {
    if (info.nInfoCRC != HSCChunkInfoCRC(info)) return HSCInfoCheck::InfoCRC;
    if (info.nIndexCRC != HSCIndexCRC(index)) return HSCInfoCheck::IndexCRC;
    return HSCInfoCheck::Ok;
}

HSCInfoCheck HSCCheckIndexCommon(const HSCChunkInfoV3& info, const HSCGopIndexArrayV3& index) {
    // GOPCount is tested before the loops, so index[k] stays inside the 1024 entries.
    if (info.nDataSize > kHSCMaxRecordEnd) return HSCInfoCheck::DataSize;
    // The per-entry steps below walk nGOPCount entries of a 1024-entry index.
    if (info.nGOPCount > kHSCIndexEntries) return HSCInfoCheck::GOPCount;
    const size_t count = static_cast<size_t>(info.nGOPCount);
    for (size_t k = 0; k < count; ++k) {
        // Bit 15, the closedSize flag, is masked off. For example, an nInfoStart of 0x8004 gives a
        // start of 4 × 1024 = 4096, which must lie below nDataSize.
        const uint64_t start = static_cast<uint64_t>(index[k].nInfoStart & 0x7FFF) * 1024;
        if (start >= info.nDataSize) return HSCInfoCheck::InfoStart;
    }
    // Only recorded entries are ordered: the zero entries after them would always "decrease".
    for (size_t k = 1; k < count; ++k)
        if (index[k].nTimeOffset < index[k - 1].nTimeOffset) return HSCInfoCheck::TimeOrder;
    return HSCInfoCheck::Ok;
}

HSCInfoCheck HSCCheckChunkInfo(const HSCChunkInfoV3& info, const HSCGopIndexArrayV3& index,
                               uint16_t storageId) {
    // The CRCs come first, so the range and owner tests below run only on fields that are stored
    // intact.
    HSCInfoCheck r = HSCCheckChunkCRCs(info, index);
    if (r != HSCInfoCheck::Ok) return r;
    r = HSCCheckIndexCommon(info, index);
    if (r != HSCInfoCheck::Ok) return r;
    // A free block needs no GOPs, while a used block that passes the CRCs but has any zero count,
    // number, time or size is refused.
    if (HSCIsFreeBlock(info)) {
        if (MvCIDSubStream(info.nContentID) != 0 || MvCIDContent(info.nContentID) != storageId)
            return HSCInfoCheck::FreeOwner;
    } else if (info.nGOPCount == 0 || info.nStartGOP == 0 || info.nEndGOP == 0 ||
               info.nStartTime == 0 || info.nEndTime == 0 || info.nDataSize == 0) {
        return HSCInfoCheck::UsedEmpty;
    }
    return HSCInfoCheck::Ok;
}

HSCInfoCheck HSCPrepareChunkInfoSave(HSCChunkInfoV3& info, HSCGopIndexArrayV3& index) {
    if (info.nGOPCount > kHSCIndexEntries) return HSCInfoCheck::GOPCount;
    // Clearing the unused entries before sealing makes the index CRC cover zeros there, whatever
    // the caller left behind.
    for (size_t k = static_cast<size_t>(info.nGOPCount); k < kHSCIndexEntries; ++k)
        index[k] = HSCGopIndexV3{};
    const HSCInfoCheck r = HSCCheckIndexCommon(info, index);
    // On failure both CRCs keep their previous values.
    if (r == HSCInfoCheck::Ok) HSCSealChunkInfo(info, index);
    return r;
}

// ---- appending a GOP ----

HSCAppendFit HSCPlanAppend(const HSCChunkInfoV3& info, const HSCGopIndexArrayV3& index,
                           int64_t timeOffsetCs, bool closedSizeZero, uint64_t extraSize,
                           uint64_t packetDataSize, HSCAppendPlan& plan) {
    if (info.nGOPCount >= kHSCIndexEntries) return HSCAppendFit::IndexFull;
    const size_t k = static_cast<size_t>(info.nGOPCount);

    // Worked example: an nDataSize of 5000 gives (5000 + 4095) / 4096 = 2 pages, which is 8 KiB,
    // so the record starts at 8192. An empty block starts at 0.
    const uint32_t s = HSCRecordStartKiB(info.nDataSize);
    // The start must fit the 15 bits below kHSCInfoStartClosedFlag.
    if (s > kHSCMaxInfoStartKiB) return HSCAppendFit::OffsetOverflow;

    uint16_t timeOffset = 0;
    // The first GOP of a block always gets time offset 0, whatever timeOffsetCs holds.
    if (k > 0) {
        if (timeOffsetCs < 0) return HSCAppendFit::TimeBackwards;
        if (timeOffsetCs > static_cast<int64_t>(kHSCMaxTimeOffset)) return HSCAppendFit::TimeOverflow;
        timeOffset = static_cast<uint16_t>(timeOffsetCs);
        // Keeping offsets non-decreasing here lets HSCCheckIndexCommon's TimeOrder step pass when
        // the block is saved.
        if (timeOffset < index[k - 1].nTimeOffset) return HSCAppendFit::TimeBackwards;
    }

    const uint64_t start = static_cast<uint64_t>(s) * 1024;
    // Sizes come from outside the block; compare before adding so the sum cannot wrap.
    if (extraSize > kHSCMaxRecordEnd || packetDataSize > kHSCMaxRecordEnd)
        return HSCAppendFit::NoSpace;
    // For example, a start of 8192 with 500 bytes of extra data and 4032 bytes of packet data
    // gives an end of 8192 + 48 + 500 + 4032 = 12772.
    const uint64_t end = start + kHSCGopInfoSize + extraSize + packetDataSize;
    if (end > kHSCMaxRecordEnd) return HSCAppendFit::NoSpace;

    // 4032 bytes make 3 whole records, which is 21 slots. 9362 records give 65534 slots, which
    // fits, while 9363 give 65541, which does not.
    const uint64_t slots = HSCPacketSlots(packetDataSize);
    if (slots > 0xFFFF) return HSCAppendFit::PacketCountOverflow;

    // s is at most 0x7FFE here, so the flag bit never overlaps the KiB value.
    plan.entry.nInfoStart = static_cast<uint16_t>(s | (closedSizeZero ? kHSCInfoStartClosedFlag : 0));
    plan.entry.nTimeOffset = timeOffset;
    plan.entry.nPacketCount = static_cast<uint16_t>(slots);
    plan.recordStart = static_cast<uint32_t>(start);
    plan.recordEnd = static_cast<uint32_t>(end);
    return HSCAppendFit::Ok;
}

void HSCApplyAppend(HSCChunkInfoV3& info, HSCGopIndexArrayV3& index, const HSCAppendPlan& plan,
                    uint64_t gopNumber, MvTime gopTime) {
    // Only the index bound is checked again; the plan itself is stored as given.
    if (info.nGOPCount >= kHSCIndexEntries) return;
    const size_t k = static_cast<size_t>(info.nGOPCount);
    index[k] = plan.entry;
    info.nDataSize = plan.recordEnd;
    // Start values are set only by the first GOP, and the end values follow every GOP.
    if (k == 0) {
        info.nStartGOP = gopNumber;
        info.nStartTime = gopTime;
    }
    info.nEndGOP = gopNumber;
    info.nEndTime = gopTime;
    // The count is raised last, after the entry and the sizes are in place.
    info.nGOPCount = k + 1;
}

// ---- GOP record header ----

void HSCEncodeGopInfo(const HSCGopInfoV3& info, std::span<uint8_t, kHSCGopInfoSize> out) {
    // Six 64-bit fields fill the 48 bytes, in the same order that HSCDecodeGopInfo reads them
    // back.
    uint8_t* p = out.data();
    MvPutLE64(p + 0, info.nSignature);
    MvPutLE64(p + 8, info.nGOP);
    MvPutLE64(p + 16, info.nContentID);
    MvPutLE64(p + 24, info.nTime);
    MvPutLE64(p + 32, info.nExtraSize);
    MvPutLE64(p + 40, info.nDataSize);
}

HSCGopInfoV3 HSCDecodeGopInfo(std::span<const uint8_t, kHSCGopInfoSize> in) {
    const uint8_t* p = in.data();
    HSCGopInfoV3 info;
    info.nSignature = MvGetLE64(p + 0);
    info.nGOP = MvGetLE64(p + 8);
    info.nContentID = MvGetLE64(p + 16);
    info.nTime = MvGetLE64(p + 24);
    info.nExtraSize = MvGetLE64(p + 32);
    info.nDataSize = MvGetLE64(p + 40);
    return info;
}

HSCGopInfoV3 HSCMakeGopInfo(uint64_t gopNumber, tagMvCID contentId, MvTime time,
                            int32_t extraLength, uint32_t dataSize) {
    HSCGopInfoV3 info;
    info.nSignature = kHSCGopSignature;
    info.nGOP = gopNumber;
    info.nContentID = contentId;
    info.nTime = time;
    // Casting to int64_t first sign-extends. An extraLength of -1 becomes 0xFFFFFFFFFFFFFFFF,
    // which exceeds kHSCBlockDataSize, so HSCCheckGopRecords reports Size for it.
    info.nExtraSize = static_cast<uint64_t>(static_cast<int64_t>(extraLength));
    info.nDataSize = dataSize;
    return info;
}
