// GOP records of a used block checked against its index (see mvstoragecheck.h).
#include "mvstoragecheck.h"

#include <span>

#include "mvbyteorder.h"
#include "mvfileio.h"

const char* HSCRecordCheckName(HSCRecordCheck result) {
    switch (result) {
        case HSCRecordCheck::Ok: return "ok";
        case HSCRecordCheck::ReadError: return "record read error";
        case HSCRecordCheck::Signature: return "no record header";
        case HSCRecordCheck::GopNumber: return "record of another GOP";
        case HSCRecordCheck::Content: return "record of another content";
        case HSCRecordCheck::Size: return "record size";
        case HSCRecordCheck::PacketCount: return "packet count";
        case HSCRecordCheck::DataEnd: return "data size";
    }
    return "?";
}

namespace {

// The extra data's fixed head up to and including the PTS: signature, CRC, length (12 bytes),
// dataSize, spare32, closedSize (12), gopId, spare64, startTime (24), pts (8).
constexpr size_t kExtraSpare32At = 16;
constexpr size_t kExtraGopIdAt = 24;
constexpr size_t kExtraPtsAt = 48;
constexpr size_t kExtraHeadWithPts = kExtraPtsAt + 8;

// The extra data's head belongs to the GOP of the entry: long enough, of a known signature and
// naming the GOP number.
bool ExtraHeadOf(const uint8_t* extra, uint64_t extraSize, uint64_t gopNumber) {
    if (extraSize < kExtraHeadWithPts) return false;
    const uint32_t signature = MvGetLE32(extra);
    if (signature != kHSCExtraSignature && signature != kHSCExtraSignatureAcc) return false;
    return MvGetLE64(extra + kExtraGopIdAt) == gopNumber;
}

uint32_t ExtraPtsHalf(const uint8_t* extra) {
    return static_cast<uint32_t>((MvGetLE64(extra + kExtraPtsAt) & 0x1FFFFFFFFull) >> 1);
}

uint8_t ExtraFlags(const uint8_t* extra) {
    return static_cast<uint8_t>(MvGetLE32(extra + kExtraSpare32At) & 0xFFu);
}

}  // namespace

HSCRecordCheck HSCCheckGopRecords(int fd, uint64_t dataOffset, const HSCChunkInfoV3& info,
                                  const HSCGopIndexArrayV3& index, uint32_t* ptsHalf,
                                  uint8_t* gopFlags) {
    if (ptsHalf != nullptr)
        for (size_t k = 0; k < kHSCIndexEntries; ++k) ptsHalf[k] = 0;
    if (gopFlags != nullptr)
        for (size_t k = 0; k < kHSCIndexEntries; ++k) gopFlags[k] = 0;
    const bool wantHead = ptsHalf != nullptr || gopFlags != nullptr;
    if (HSCIsFreeBlock(info)) return HSCRecordCheck::Ok;
    const uint64_t count = info.nGOPCount < kHSCIndexEntries ? info.nGOPCount : kHSCIndexEntries;
    uint64_t end = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const HSCGopIndexV3& entry = index[static_cast<size_t>(k)];
        const uint64_t start = static_cast<uint64_t>(entry.nInfoStart & 0x7FFF) * 1024;
        // The header alone, or with the PTS wanted the head of the extra data too: one read of
        // the same page either way (a read cut short by the medium's end still holds the header).
        uint8_t bytes[kHSCGopInfoSize + kExtraHeadWithPts];
        const size_t want = wantHead ? sizeof bytes : kHSCGopInfoSize;
        const ssize_t got = MvPReadAll(fd, bytes, want, dataOffset + start);
        if (got < static_cast<ssize_t>(kHSCGopInfoSize)) return HSCRecordCheck::ReadError;
        const HSCGopInfoV3 gop =
            HSCDecodeGopInfo(std::span<const uint8_t, kHSCGopInfoSize>(bytes, kHSCGopInfoSize));
        if (gop.nSignature != kHSCGopSignature) return HSCRecordCheck::Signature;
        if (gop.nGOP != info.nStartGOP + k) return HSCRecordCheck::GopNumber;
        if (!MvCIDSameContentAndSub(gop.nContentID, info.nContentID))
            return HSCRecordCheck::Content;
        // Each size alone below the region, so that their sum cannot wrap.
        if (gop.nExtraSize < kHSCExtraHeaderSize || gop.nExtraSize > kHSCBlockDataSize ||
            gop.nDataSize > kHSCBlockDataSize)
            return HSCRecordCheck::Size;
        end = start + kHSCGopInfoSize + gop.nExtraSize + gop.nDataSize;
        if (end > kHSCMaxRecordEnd) return HSCRecordCheck::Size;
        if (k + 1 < count &&
            end > static_cast<uint64_t>(index[static_cast<size_t>(k + 1)].nInfoStart & 0x7FFF) * 1024)
            return HSCRecordCheck::Size;  // overruns the next record
        if (entry.nPacketCount != HSCPacketSlots(gop.nDataSize)) return HSCRecordCheck::PacketCount;
        const uint8_t* extra = bytes + kHSCGopInfoSize;
        if (wantHead && got == static_cast<ssize_t>(sizeof bytes) &&
            ExtraHeadOf(extra, gop.nExtraSize, gop.nGOP)) {
            if (ptsHalf != nullptr) ptsHalf[k] = ExtraPtsHalf(extra);
            if (gopFlags != nullptr) gopFlags[k] = ExtraFlags(extra);
        }
    }
    if (count > 0 && end != info.nDataSize) return HSCRecordCheck::DataEnd;
    return HSCRecordCheck::Ok;
}
