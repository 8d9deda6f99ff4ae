// GOP records of a used block checked against its index (see mvstoragecheck.h).
#include "mvstoragecheck.h"

#include <span>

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

HSCRecordCheck HSCCheckGopRecords(int fd, uint64_t dataOffset, const HSCChunkInfoV3& info,
                                  const HSCGopIndexArrayV3& index) {
    if (HSCIsFreeBlock(info)) return HSCRecordCheck::Ok;
    const uint64_t count = info.nGOPCount < kHSCIndexEntries ? info.nGOPCount : kHSCIndexEntries;
    uint64_t end = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const HSCGopIndexV3& entry = index[static_cast<size_t>(k)];
        const uint64_t start = static_cast<uint64_t>(entry.nInfoStart & 0x7FFF) * 1024;
        uint8_t bytes[kHSCGopInfoSize];
        if (MvPReadAll(fd, bytes, sizeof bytes, dataOffset + start) !=
            static_cast<ssize_t>(sizeof bytes))
            return HSCRecordCheck::ReadError;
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
    }
    if (count > 0 && end != info.nDataSize) return HSCRecordCheck::DataEnd;
    return HSCRecordCheck::Ok;
}
