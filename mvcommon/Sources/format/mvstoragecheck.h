// Checks a used block's GOP records on the medium against its index: the start-up scan, and the
// storage tool's check and recover, find with it a block whose description claims GOPs whose
// records are not (or no longer) in its data region.
#pragma once

#include <cstdint>

#include "mvstorageformat.h"

// Why a block's records disagree with its index (Ok: they agree, or the block is free).
enum class HSCRecordCheck : uint8_t {
    Ok,
    ReadError,     // a record header could not be read
    Signature,     // no record header where an entry points
    GopNumber,     // the header names another GOP number than the entry's
    Content,       // the header names another content (number and sub-stream)
    Size,          // extra or packet size impossible, or the record overruns the next one
    PacketCount,   // the entry's packet count does not follow from the record's packet size
    DataEnd,       // the last record does not end where nDataSize says
};

const char* HSCRecordCheckName(HSCRecordCheck result);

// Reads the 48-byte header of every indexed GOP of the block whose data region starts at
// `dataOffset` on `fd`, and checks that each names the entry's GOP number and the block's content
// (content number and sub-stream), that its extra data (at least the 12-byte extra header) and
// packets end at or before the next record's start and inside the region, that the entry's
// packet count follows from its packet size, and that the last record ends at nDataSize. The
// record and index themselves are taken as checked (CRCs, start offsets, time order).
//
// With `ptsHalf` (kHSCIndexEntries entries) the same read also takes the first video PTS that
// the record's extra data holds (its fixed head: signature, CRC, length, sizes, GOP number,
// times, PTS): ptsHalf[k] = PTS / 2 of entry k (the PTS is even), 0 when the extra data is
// shorter, of another signature or names another GOP. Entries from nGOPCount on are zeroed.
// With `gopFlags` (kHSCIndexEntries entries) the same head gives the GOP's flags: gopFlags[k] =
// the low byte of the extra data's spare32 (kHSCGopFlag*), 0 under the same conditions as the
// PTS (so a medium written before the flags reads as flagless).
HSCRecordCheck HSCCheckGopRecords(int fd, uint64_t dataOffset, const HSCChunkInfoV3& info,
                                  const HSCGopIndexArrayV3& index, uint32_t* ptsHalf = nullptr,
                                  uint8_t* gopFlags = nullptr);
