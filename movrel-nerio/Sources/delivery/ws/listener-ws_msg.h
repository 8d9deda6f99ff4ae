// The messages of the WebSocket protocol "movrel-ws", kept free of sockets and globals: a client's
// JSON command parsed into the keys it carries, the command applied to a connection's playback
// state, and the server's binary messages (length, JSON header, TS bytes) built for a GOP or a
// "nogop" answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mvottwire.h"
#include "mvtime.h"

// Biggest client message put together from its frames; a longer one is dropped as invalid.
constexpr size_t MV_WS_MAX_CLIENT_MESSAGE = 64 * 1024;
// The JSON header of a server message is at most this many characters (its zero byte apart).
constexpr size_t MV_WS_HEADER_MAX = 1023;
// Sub-streams listed in a metadata object; the header can hold this many without being cut.
constexpr size_t MV_WS_META_STREAMS = 16;
// A message starts with the 4-byte header length, then the header and its zero byte.
constexpr size_t MV_WS_PREFIX_MAX = 4 + MV_WS_HEADER_MAX + 1;

// JSON command codes ("cmd").
enum MvWSCmdCode : int {
    MV_WS_CMD_UNKNOWN = 0,
    MV_WS_CMD_ACK = 1,
    MV_WS_CMD_PING = 2,
    MV_WS_CMD_PLAY = 3,
    MV_WS_CMD_PAUSE = 4,
    MV_WS_CMD_GETFRAGMENT = 5,
    MV_WS_CMD_BITRATE = 6,
    MV_WS_CMD_VERSION = 7,
    MV_WS_CMD_UPGRADE = 8,
    MV_WS_CMD_DOWNGRADE = 9,
};

// Packet type codes of a server message (MvWSPacketHeader).
enum MvWSPacketType : uint8_t { MV_WS_PKT_DATA = 4, MV_WS_PKT_NOGOP = 16, MV_WS_PKT_EOS = 64 };
const char* MvWSPacketTypeStr(int type);  // "data", "nogop", "eos", else "invalid"

// Content types of a playback.
enum MvWSContentType : uint8_t { MV_WS_CT_NONE = 0, MV_WS_CT_LIVE = 1, MV_WS_CT_REC = 2, MV_WS_CT_VOD = 3 };
const char* MvWSContentTypeStr(int type);  // "live", "rec", "vod", else "invalid"

// The keys one client message carried; a key counts only when its `has` flag is set.
struct MvWSRequest {
    int code = MV_WS_CMD_UNKNOWN;
    bool hasCid = false;       uint64_t cid = 0;        // "contentId", decimal string
    bool hasSpeed = false;     int64_t speed = 0;       // "speed", integer
    bool hasSegment = false;   uint64_t segment = 0;    // "segment", decimal string
    bool hasTime = false;      MvTime time = 0;         // "time", 16-digit string (> 4 chars)
    bool hasConnects = false;  uint32_t connects = 0;   // "connects", integer
    bool hasConnect = false;   uint32_t connect = 0;    // "connect", integer
    bool hasSegmentId = false; uint64_t segmentId = 0;  // "segmentId", decimal string
    bool hasStream = false;    uint32_t stream = 0;     // "stream", integer, 1-based
    bool hasMeta = false;      bool meta = false;       // "metaData", boolean
    bool hasSession = false;   uint32_t session = 0;    // "session", integer
    bool hasForward = false;   bool forward = true;     // "forward", boolean
};

// Parses one whole client message: a JSON object and nothing after it but white space, each key
// of its expected type (a decimal string holds only digits and fits 64 bits; integers fit their
// field). False for anything else, with a short reason in `why` (may be null).
bool MvWSParseRequest(const char* text, size_t length, MvWSRequest& out, const char** why);

// The playback command of a connection is a set-top-box command record: `command` its playback
// state (MvWSPlayback below); `flags` MV_OTT_FLAG_TIME when `value` is a time; `value` a GOP
// number, a time or MV_WS_LIVE; `direction` 1 forward; `step` 1 to 255.
using MvWSCommand = MvOTTCMD;
constexpr uint64_t MV_WS_LIVE = MV_OTT_VALUE_LIVE;

// The playback state in the `command` field of a connection's command record: the values of the
// set-top-box play and pause commands, 0 when nothing plays (also after "eos").
enum class MvWSPlayback : uint32_t {
    kIdle = 0,
    kPlaying = MV_OTT_CMD_PLAY,
    kPaused = MV_OTT_CMD_PAUSE,
};
inline bool MvWSIsPlayback(const MvWSCommand& c, MvWSPlayback state) {
    return c.command == static_cast<uint32_t>(state);
}
inline void MvWSSetPlayback(MvWSCommand& c, MvWSPlayback state) {
    c.command = static_cast<uint32_t>(state);
}

// What a connection knows of its client between messages.
struct MvWSClientState {
    MvWSCommand cmd;
    int code = MV_WS_CMD_UNKNOWN;   // of the last message
    uint64_t segmentValue = 0;      // "segment"/"segmentId" of the last message carrying one
    MvTime timeValue = 0;           // "time" of the last play
    uint8_t stream = 0;             // requested stream, 1-based, 0 none
    bool metaWanted = false;
    uint8_t contentType = MV_WS_CT_NONE;
    uint32_t connects = 0;
    uint32_t connect = 0;
    uint8_t sent = 0;               // messages of the current acknowledgement window
    uint8_t acks = 0;               // acknowledgements of the current window
};

enum class MvWSAction {
    kNone,              // keys recorded, nothing else to do (version, upgrade, downgrade, unknown)
    kAck,               // counted; the window is still open
    kWindowDone,        // the acknowledgements reached the burst: counters reset, send again
    kPing,
    kPlay,              // playback (re)started: release the GOPs, convert, ask for writable
    kPause,
    kGetFragment,
    kBitrate,           // stream switched: release the GOPs, convert, ask for writable
    kInvalidConnection, // play ignored: bad connect/connects, nothing changed
    kNoContent,         // play ignored: no contentId, nothing changed
    kNoStream,          // bitrate ignored: no valid stream or nothing playing, nothing changed
};

// Applies one parsed message to the state. A play or bitrate is checked before any of its keys
// changes the state; an ignored one leaves it exactly as it was. The position keys ("segment",
// "time", "speed", "forward", "stream", "contentId", "connect", "connects") act only on a play
// (a bitrate takes "stream"), and only when present in that message. `burstMax` is 1 to 255.
MvWSAction MvWSApply(MvWSClientState& st, const MvWSRequest& req, uint8_t burstMax);

// The fields of a data or eos header.
struct MvWSDataInfo {
    uint8_t type = MV_WS_PKT_DATA;  // MV_WS_PKT_DATA or MV_WS_PKT_EOS
    uint32_t session = 0;
    uint32_t segmentSize = 0;
    uint32_t fragmentSize = 0;
    uint32_t contentId = 0;
    uint64_t segmentId = 0;
    uint64_t pts = 0;
    bool vod = false;               // "time" is vodOffset in seconds, else startTime
    MvTime startTime = 0;
    uint64_t vodOffset = 0;
    bool meta = false;              // append the "meta" object
    uint8_t contentType = MV_WS_CT_NONE;
    int32_t duration = 0;           // VOD only
    uint64_t lastSegment = 0;       // VOD only
    int currStream = 1;             // sub-stream index + 1
    const uint64_t* bitrates = nullptr;  // bits per second, one per sub-stream
    size_t bitrateCount = 0;        // more than MV_WS_META_STREAMS are not listed
};

// Writes the JSON header text and its zero byte into `out` (MV_WS_HEADER_MAX + 1 bytes); returns
// the text's length.
size_t MvWSFormatDataHeader(const MvWSDataInfo& info, char* out);
// The "nogop" header; a nearest time of 0 is written as sixteen zeros.
size_t MvWSFormatNogopHeader(uint32_t session, uint32_t contentId, uint64_t nearestSegment,
                             MvTime nearestTime, char* out);

// Message layout (little-endian):
//   offset 0      4 bytes  H = header length including its zero byte
//   offset 4      H bytes  JSON header text, then one zero byte
//   offset 4 + H  rest     transport-stream bytes (none for "nogop")
// Writes the first 4 + H bytes of the message into `out` (MV_WS_PREFIX_MAX bytes) from a header
// text of `length` characters; returns 4 + H.
size_t MvWSMessagePrefix(const char* header, size_t length, uint8_t* out);

// Fragment of a GOP of `size` bytes for connection `connect` of `connects`: the first connects -
// 1 take size / connects bytes each, the last the rest.
void MvWSFragment(uint32_t size, uint32_t connects, uint32_t connect, uint32_t& offset,
                  uint32_t& length);
