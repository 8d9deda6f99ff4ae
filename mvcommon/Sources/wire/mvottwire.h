// The set-top-box protocol on the wire: the 34-byte command record a box sends, the 98-byte
// header every part begins with, and the status parts, encoded and decoded here for the server,
// the WebSocket service and the operator's probe alike; the layout of the TCP information reply.
// Everything is little-endian, no padding.
//
// Command MvOTTCMD (34 bytes)               Part header (98 bytes)
//   0  u32 command                            0  4   magic "MOTT"
//   4  u32 flags (MV_OTT_FLAG_*)              4  u32 session of the command served
//   8  u32 session                            8  u32 0
//  12  u64 cid (tagMvCID)                    12  u64 content identifier (full tagMvCID)
//  20  u32 mask (bit k mod 32: part k)       20  u64 GOP number (not ready: first nearest value)
//  24  u64 value (GOP, MvTime, -2, kbit/s)   28  u64 GOP start time (not ready: second value)
//  32  u8  direction (1 forward)             36  u64 GOP PTS
//  33  u8  step                              44  u32 total payload bytes of the GOP
//                                            48  u32 part index within the GOP
//                                            52  u32 data parts planned for the GOP
//                                            56  u32 payload bytes in this part
//                                            60  u8  part type (MV_OTT_PART_*)
//                                            61  u32 flags: MSS << 16 | lag (version part: 1)
//                                            65  u8  bitrate entries that follow (1..16)
//                                            66  16 x u16 sub-stream bitrates, kbit/s
//
// The payloads of a GOP's video parts, and those of its audio parts, each joined in part index
// order, are streams of records: 0 u64 time stamp, 8 u32 elementary-stream length n, 12 n bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mvcommondata.h"

// --- command record --------------------------------------------------------------------------
constexpr size_t MV_OTT_CMD_SIZE = 34;

enum : uint32_t {
    MV_OTT_CMD_PLAY = 1,
    MV_OTT_CMD_UPGRADE = 2,
    MV_OTT_CMD_DOWNGRADE = 3,
    MV_OTT_CMD_PING = 4,
    MV_OTT_CMD_PAUSE = 5,
    MV_OTT_CMD_LIMIT = 7,
    MV_OTT_CMD_VERSION = 8,
    MV_OTT_CMD_TCPINFO = 9,
};

enum : uint32_t {
    MV_OTT_FLAG_TIME = 0x1,         // value is an MvTime, not a GOP number
    MV_OTT_FLAG_LOWLATENCY = 0x2,   // start SHIFTLL GOPs behind the edge, pace by time
    MV_OTT_FLAG_OUTPUTQUEUE = 0x4,  // gate on the socket's unsent output
};

// `value` asking for the live edge.
constexpr uint64_t MV_OTT_VALUE_LIVE = 0xFFFFFFFFFFFFFFFEull;
constexpr uint32_t MV_OTT_MASK_ALL = 0xFFFFFFFFu;

struct MvOTTCMD {
    uint32_t command = 0;
    uint32_t flags = 0;
    uint32_t session = 0;
    tagMvCID cid = 0;
    uint32_t mask = 0;
    uint64_t value = 0;
    uint8_t direction = 1;
    uint8_t step = 1;

    bool IsTime() const { return (flags & MV_OTT_FLAG_TIME) != 0; }
    bool IsLowLatency() const { return (flags & MV_OTT_FLAG_LOWLATENCY) != 0; }
    bool Forward() const { return direction != 0; }
    // GOPs per step as the server uses it: a step of 0 is taken as 1, so that nothing divides by
    // zero and such a box simply plays normally.
    uint32_t Step() const { return step == 0 ? 1u : step; }
    bool Selected(uint32_t part) const { return ((mask >> (part & 31)) & 1u) != 0; }
};

// Reads one record from `in` (at least MV_OTT_CMD_SIZE bytes); false, `out` untouched, when
// `length` is shorter.
bool MvOTTCMDDecode(const uint8_t* in, size_t length, MvOTTCMD& out);
// Writes the 34 bytes of the record to `out34`.
void MvOTTCMDEncode(const MvOTTCMD& cmd, uint8_t* out34);

// --- TCP information reply (the answer to MV_OTT_CMD_TCPINFO) ----------------------------------
// The server's TCP_INFO of the connection: 8 bytes (state, ca_state, retransmits, probes,
// backoff, options, snd_wscale, rcv_wscale), then from byte 8 21 u32 values: rto, ato, snd_mss,
// rcv_mss, unacked, sacked, lost, retrans, fackets, last_data_sent, last_ack_sent,
// last_data_recv, last_ack_recv, pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss,
// reordering.
constexpr size_t MV_OTT_TCPINFO_SIZE = 92;
enum : uint32_t {
    MV_OTT_TCPINFO_OFF_STATE = 0,
    MV_OTT_TCPINFO_OFF_CA_STATE = 1,
    MV_OTT_TCPINFO_OFF_SND_WSCALE = 6,
    MV_OTT_TCPINFO_OFF_RCV_WSCALE = 7,
    MV_OTT_TCPINFO_OFF_VALUES = 8,
};
// Positions of u32 values from MV_OTT_TCPINFO_OFF_VALUES (those read by name), and their count.
enum : uint32_t {
    MV_OTT_TCPINFO_RTO = 0,
    MV_OTT_TCPINFO_SND_MSS = 2,
    MV_OTT_TCPINFO_RCV_MSS = 3,
    MV_OTT_TCPINFO_RTT = 15,
    MV_OTT_TCPINFO_SND_CWND = 18,
    MV_OTT_TCPINFO_VALUES = 21,
};
static_assert(MV_OTT_TCPINFO_OFF_VALUES + 4 * MV_OTT_TCPINFO_VALUES == MV_OTT_TCPINFO_SIZE);

// --- parts -------------------------------------------------------------------------------------
constexpr uint32_t MV_OTT_HEADER_SIZE = 98;
constexpr uint32_t MV_OTT_MAX_MSS = 1448;
// Smallest part the server builds: the header and one payload byte (a smaller send MSS would not
// hold a header at all).
constexpr uint32_t MV_OTT_MIN_MSS = MV_OTT_HEADER_SIZE + 1;
constexpr uint32_t MV_OTT_MAX_RATES = 16;
constexpr uint16_t MV_OTT_DEFAULT_RATE = 128;  // kbit/s, the one entry of a content without list

// Field offsets of the part header.
enum : uint32_t {
    MV_OTT_OFF_MAGIC = 0,
    MV_OTT_OFF_SESSION = 4,
    MV_OTT_OFF_ZERO = 8,
    MV_OTT_OFF_CID = 12,
    MV_OTT_OFF_GOP = 20,
    MV_OTT_OFF_TIME = 28,
    MV_OTT_OFF_PTS = 36,
    MV_OTT_OFF_TOTAL = 44,
    MV_OTT_OFF_INDEX = 48,
    MV_OTT_OFF_PARTS = 52,
    MV_OTT_OFF_PAYLOAD = 56,
    MV_OTT_OFF_TYPE = 60,
    MV_OTT_OFF_FLAGS = 61,
    MV_OTT_OFF_LAG = MV_OTT_OFF_FLAGS,  // u16: the low half of the flags (little-endian)
    MV_OTT_OFF_RATECOUNT = 65,
    MV_OTT_OFF_RATES = 66,
};

// Part types.
enum : uint8_t {
    MV_OTT_PART_LAST = 1,      // added to a data type: the last selected part of the GOP
    MV_OTT_PART_DUMMY = 2,     // dummy GOP (nothing of the GOP to send)
    MV_OTT_PART_VIDEO = 4,
    MV_OTT_PART_AUDIO = 8,
    MV_OTT_PART_NOTREADY = 16,
    MV_OTT_PART_VERSION = 32,
};

extern const uint8_t MV_OTT_MAGIC[4];  // "MOTT"

// The record head in a part payload stream.
constexpr uint32_t MV_OTT_RECORD_HEAD_SIZE = 12;
enum : uint32_t {
    MV_OTT_RECORD_OFF_STAMP = 0,
    MV_OTT_RECORD_OFF_LENGTH = 8,
};

// Payload bytes per part for a part size: MSS - 98, 1 when the MSS is below 99.
constexpr uint32_t MvOTTPayloadSize(uint32_t mss) {
    return mss > MV_OTT_HEADER_SIZE ? mss - MV_OTT_HEADER_SIZE : 1u;
}
// The part size of a connection: its send MSS capped at 1448, raised to 99 when smaller.
constexpr uint32_t MvOTTPartSize(uint32_t sendMss) {
    return sendMss > MV_OTT_MAX_MSS ? MV_OTT_MAX_MSS
                                    : (sendMss < MV_OTT_MIN_MSS ? MV_OTT_MIN_MSS : sendMss);
}

// The header of a part, decoded.
struct MvOTTPartHeader {
    uint32_t session = 0;
    tagMvCID cid = 0;
    uint64_t gop = 0;
    uint64_t time = 0;
    uint64_t pts = 0;
    uint32_t total = 0;
    uint32_t index = 0;
    uint32_t parts = 0;
    uint32_t payload = 0;
    uint8_t type = 0;
    uint32_t flags = 0;
    uint8_t rateCount = 0;
    uint16_t rates[MV_OTT_MAX_RATES] = {};

    uint32_t Mss() const { return flags >> 16; }
    uint16_t Lag() const { return static_cast<uint16_t>(flags & 0xFFFF); }
};

// Decodes a header from `in` (`length` bytes available); false when shorter than 98 bytes or
// the magic is wrong.
bool MvOTTPartHeaderDecode(const uint8_t* in, size_t length, MvOTTPartHeader& out);
bool MvOTTPartHasMagic(const uint8_t* part);

// --- status parts (each fills `mss` bytes at `part`, at least 98: the header, the rest zero) -------
// Version (type 32): magic, session, cid, flags 1.
void MvOTTBuildVersionPart(uint8_t* part, uint32_t mss, uint32_t session, tagMvCID cid);
// Dummy GOP (type 2): magic, session, flags MSS << 16.
void MvOTTBuildDummyPart(uint8_t* part, uint32_t mss, uint32_t session);
// Not ready (type 16): magic, session, the two nearest values at 20 and 28, flags MSS << 16.
void MvOTTBuildNotReadyPart(uint8_t* part, uint32_t mss, uint32_t session, uint64_t first,
                            uint64_t second);
