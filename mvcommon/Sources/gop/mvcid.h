// The 64-bit content identifier and the one vocabulary for taking it apart and putting it
// together: the GOP object, the storage records and the on-media format, the delivery services
// and the tools all name its parts through these helpers instead of shifting and masking bits.
#pragma once

#include <cstdint>

// Content identifier:
//   bits  0-31  content number (channel, VOD title or PVR recording)
//   bits 32-39  sub-stream index (bitrate variant; 0 is the primary stream)
//   bits 40-63  stream id (the writer that records it; 0xFFFFFF marks a storage's free pool)
typedef uint64_t tagMvCID;

constexpr uint32_t MvCIDContent(tagMvCID cid) { return static_cast<uint32_t>(cid); }
constexpr uint32_t MvCIDSubStream(tagMvCID cid) { return static_cast<uint32_t>((cid >> 32) & 0xFF); }
constexpr uint32_t MvCIDStreamId(tagMvCID cid) { return static_cast<uint32_t>(cid >> 40); }
// Out-of-range sub-stream and stream id values are cut to their 8 and 24 bits.
constexpr tagMvCID MvCIDMake(uint32_t content, uint32_t subStream, uint32_t streamId) {
    return static_cast<uint64_t>(content) | (static_cast<uint64_t>(subStream & 0xFF) << 32) |
           (static_cast<uint64_t>(streamId & 0xFFFFFF) << 40);
}
constexpr tagMvCID MvCIDWithSubStream(tagMvCID cid, uint32_t subStream) {
    return (cid & ~(0xFFull << 32)) | (static_cast<uint64_t>(subStream & 0xFF) << 32);
}

// Content number and sub-stream index together (bits 0-39, stream id 0): what a client asks for
// and what names one recorded stream, whichever writer records it.
constexpr tagMvCID kMvCIDContentAndSubMask = (1ull << 40) - 1;
constexpr tagMvCID MvCIDContentAndSub(tagMvCID cid) { return cid & kMvCIDContentAndSubMask; }
// Whether two identifiers name the same content and sub-stream (their stream ids may differ).
constexpr bool MvCIDSameContentAndSub(tagMvCID a, tagMvCID b) {
    return MvCIDContentAndSub(a) == MvCIDContentAndSub(b);
}

// Kinds of content, by the content number alone (bits 32-63 are ignored).
constexpr bool MvIsChannel(uint64_t content) { return static_cast<uint32_t>(content) <= 99999999u; }
constexpr bool MvIsVOD(uint64_t content) {
    return static_cast<uint32_t>(content) >= 100000000u && static_cast<uint32_t>(content) <= 999999999u;
}
constexpr bool MvIsPVR(uint64_t content) {
    return static_cast<uint32_t>(content) >= 1000000000u &&
           static_cast<uint32_t>(content) <= 1999999999u;
}

// Log form of an identifier: stream id, sub-stream index, content number.
//   MVLOGI("[CID] " MV_CID_FMT " ready", MV_CID_ARGS(cid));
#define MV_CID_FMT "CID(%u)(%u)(%u)"
#define MV_CID_ARGS(cid) MvCIDStreamId(cid), MvCIDSubStream(cid), MvCIDContent(cid)
