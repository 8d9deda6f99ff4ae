// The VOD ingest protocol on the wire: its sizes and limits, the push tool's encoders and the
// server's decoders side by side, so that both programs speak it from one definition. Every
// integer is little-endian with no padding; a flag is a u16 (any non-zero value is true); a
// buffer is a u32 length followed by that many bytes.
//
//   server -> tool, once          ready              u32   MV_VOD_READY (1)
//   title header (20 bytes)       content identifier u64   tagMvCID; bits 0-39 are used
//                                 storage id         u64   (used as u16)
//                                 GOP count          u32   only logged
//   initial data                  first GOP number   u64
//                                 PAT, PMT, ECM      buffer whole transport packets each
//                                 PID data           buffer see below
//   PID data                      PMT, PCR, video, ECM PIDs  u16 each (0xFFFF: none)
//                                 audio, CA, other lists     u32 count, then count x u16
//   data message (1352 bytes)     end                flag  false (true: the 2-byte end message)
//                                 new GOP            flag  a GOP starts at the first video packet
//                                 reserved, reserved u64   0 from the tool, ignored
//                                 seconds            u64   time of the data (timespec)
//                                 nanoseconds        u64
//                                 packets            7 x 188 bytes
//   end message (2 bytes)         end                flag  true
//   server -> tool, last          status             u32   MV_VOD_STATUS_* below: after the
//                                                          end message whether the title is
//                                                          stored; or, instead of reading on,
//                                                          why the title is refused. A tool that
//                                                          does not read it loses nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "mvbuffer.h"
#include "mvcommondata.h"

class MvTCPSock;

// --- sizes ---------------------------------------------------------------------------------------
constexpr uint32_t MV_VOD_READY = 1;                                      // server's greeting
constexpr int MV_VOD_HEADER_SIZE = 8 + 8 + 4;                             // 20
constexpr int MV_VOD_MSG_PACKETS = 7;                                     // packets per message
constexpr int MV_VOD_MSG_PAYLOAD = MV_VOD_MSG_PACKETS * MV_TS_PACKET_SIZE;  // 1316
constexpr int MV_VOD_FLAG_SIZE = 2;
// A data message after its end flag: new-GOP flag, two reserved u64, seconds, nanoseconds,
// seven packets.
constexpr int MV_VOD_MSG_REST_SIZE = MV_VOD_FLAG_SIZE + 4 * 8 + MV_VOD_MSG_PAYLOAD;  // 1350
constexpr int MV_VOD_DATA_MSG_SIZE = MV_VOD_FLAG_SIZE + MV_VOD_MSG_REST_SIZE;         // 1352
constexpr int MV_VOD_END_MSG_SIZE = MV_VOD_FLAG_SIZE;

// --- the status word ---------------------------------------------------------------------------
enum MvVodStatus : uint32_t {
    MV_VOD_STATUS_STORED = 2,          // the whole title is on storage
    MV_VOD_STATUS_NOT_STORED = 3,      // received whole, but storage did not take all of it
    MV_VOD_STATUS_NO_SPACE = 4,        // refused: no free block on the storage
    MV_VOD_STATUS_BAD_TITLE = 5,       // refused: not a VOD content id, or no such storage
    MV_VOD_STATUS_BUSY = 6,            // refused: the title is being pushed or written already
    MV_VOD_STATUS_OLD_HELD = 7,        // refused: the stored copy could not be deleted in time
    MV_VOD_STATUS_INVALID = 8,         // ended: the initial data or a data message is invalid
    MV_VOD_STATUS_STORAGE_FAILED = 9,  // ended: storage refused a GOP while the title came in
};
// What a status word means, for the operator ("stored", "refused: no free block on the
// storage", ...); a value not listed above gives "unknown status".
const char* MvVodStatusText(uint32_t status);

// --- limits the server enforces on what it receives -----------------------------------------------
// Largest length MvRecvBuffer accepts by default.
constexpr uint32_t MV_VOD_MAX_BUFFER = 16u * 1024 * 1024;
// Largest PAT, PMT or ECM buffer of the initial data: whole packets, at most 256 of them. The
// tables are stored with every GOP, so they must stay small beside the GOP data.
constexpr uint32_t MV_VOD_MAX_TABLE = 256 * MV_TS_PACKET_SIZE;
// Largest PID data: the four PIDs and three lists that together cannot name more PIDs than a
// transport stream has (8192 each).
constexpr uint32_t MV_VOD_MAX_PID_LIST = 8192;
constexpr uint32_t MV_VOD_MAX_PIDDATA = 8 + 3 * (4 + 2 * MV_VOD_MAX_PID_LIST);
// Largest seconds value of a message time that the local-time conversion is given (year 9999).
constexpr uint64_t MV_VOD_MAX_SECONDS = 253402300799ull;

// --- encoding (the push tool); each appends to out --------------------------------------------
void MvVodPutU16(std::vector<uint8_t>& out, uint16_t value);
void MvVodPutU32(std::vector<uint8_t>& out, uint32_t value);
void MvVodPutU64(std::vector<uint8_t>& out, uint64_t value);
// u32 length, then the bytes.
void MvVodPutBuffer(std::vector<uint8_t>& out, const MvBuffer& buffer);
void MvVodEncodeHeader(std::vector<uint8_t>& out, tagMvCID cid, uint64_t storageId,
                       uint32_t gopCount);
void MvVodEncodePidData(std::vector<uint8_t>& out, const HSCPIDData& pids);
// First GOP number, then PAT, PMT, ECM and the PID data as buffers.
void MvVodEncodeInitialData(std::vector<uint8_t>& out, uint64_t firstGop, const MvBuffer& pat,
                            const MvBuffer& pmt, const MvBuffer& ecm, const HSCPIDData& pids);
// One data message (MV_VOD_DATA_MSG_SIZE bytes) for seven packets; the reserved fields are 0.
void MvVodEncodeDataMessage(std::vector<uint8_t>& out, bool newGop, const timespec& time,
                            const uint8_t* packets);
// The end message: a true end flag.
void MvVodEncodeEnd(std::vector<uint8_t>& out);

// --- decoding (the server) -------------------------------------------------------------------
// Receives a u32 length, sizes the buffer to it and receives that many bytes. A length above
// `maxLength` is refused as a failed receive: nothing more is read and the socket is closed (the
// stream cannot be followed past a length it will not read). False on any failed receive; the
// buffer is then empty.
bool MvRecvBuffer(MvTCPSock* socket, MvBuffer& buffer, uint32_t maxLength = MV_VOD_MAX_BUFFER);

struct MvVodTitleHeader {
    uint64_t cid = 0;        // as received
    uint64_t storageId = 0;  // as received
    uint32_t gopCount = 0;   // only logged
};
// Decodes the title header from `length` bytes; false when fewer than MV_VOD_HEADER_SIZE.
bool MvVodDecodeHeader(const uint8_t* bytes, size_t length, MvVodTitleHeader& out);

// Decodes PID data. The bytes must hold exactly what the counts say: a count beyond
// MV_VOD_MAX_PID_LIST, data that ends early or bytes left over make it false. The PID set is
// built on success.
bool MvVodDecodePidData(const uint8_t* bytes, size_t length, HSCPIDData& out);

// A table buffer of the initial data (PAT, PMT, ECM) is acceptable: whole 188-byte packets, at
// most MV_VOD_MAX_TABLE bytes, each starting with the sync byte.
bool MvVodCheckTable(const MvBuffer& table);

// A flag field: any non-zero value is true. `bytes` holds MV_VOD_FLAG_SIZE bytes.
bool MvVodDecodeFlag(const uint8_t* bytes);

struct MvVodMessage {
    bool newGop = false;
    timespec time{};                   // seconds and nanoseconds of the data
    const uint8_t* packets = nullptr;  // seven packets, inside the bytes decoded
};
// Decodes a data message after its end flag from `length` bytes. False when fewer than
// MV_VOD_MSG_REST_SIZE bytes are given, or when the time is not one the server can use:
// nanoseconds of 1000000000 or more, or seconds beyond MV_VOD_MAX_SECONDS (negative values read
// as huge).
bool MvVodDecodeMessage(const uint8_t* bytes, size_t length, MvVodMessage& out);
