// Client commands and server messages of the WebSocket service (see listener-ws_msg.h).
#include "listener-ws_msg.h"

#include <json-c/json.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mvbyteorder.h"
#include "mvcommondata.h"

// Name of a packet type, as MvWSFormatDataHeader writes it into the "type" field; any value
// outside the three known types gives "invalid".
const char* MvWSPacketTypeStr(int type) {
    switch (type) {
        case MV_WS_PKT_DATA: return "data";
        case MV_WS_PKT_NOGOP: return "nogop";
        case MV_WS_PKT_EOS: return "eos";
        default: return "invalid";
    }
}

// Name of a content type, as written into the metadata's "contentType"; an unknown value gives
// "invalid".
const char* MvWSContentTypeStr(int type) {
    switch (type) {
        case MV_WS_CT_LIVE: return "live";
        case MV_WS_CT_REC: return "rec";
        case MV_WS_CT_VOD: return "vod";
        default: return "invalid";
    }
}

// --- parsing ---------------------------------------------------------------------------------

namespace {

// These deleters let unique_ptr free the tokener and the parsed tree on every return path of
// MvWSParseRequest, the early rejections included.
struct TokenerDeleter {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};
struct ObjectDeleter {
    void operator()(json_object* o) const { json_object_put(o); }
};

// Maps a command name to its code with an exact, case-sensitive match. "getgop" and "getFragment"
// give the same code.
int CommandCode(const char* s) {
    static const struct { const char* name; int code; } table[] = {
        {"getFragment", MV_WS_CMD_GETFRAGMENT}, {"getgop", MV_WS_CMD_GETFRAGMENT},
        {"ack", MV_WS_CMD_ACK},         {"ping", MV_WS_CMD_PING},
        {"play", MV_WS_CMD_PLAY},       {"pause", MV_WS_CMD_PAUSE},
        {"bitrate", MV_WS_CMD_BITRATE}, {"version", MV_WS_CMD_VERSION},
        {"upgrade", MV_WS_CMD_UPGRADE}, {"downgrade", MV_WS_CMD_DOWNGRADE},
    };
    for (const auto& e : table)
        if (strcmp(s, e.name) == 0) return e.code;
    // An unknown name is not a parse error: the request still parses, with the code
    // MV_WS_CMD_UNKNOWN.
    return MV_WS_CMD_UNKNOWN;
}

// Decimal digits only, 1 to 20 of them, within 64 bits.
bool Decimal(json_object* o, uint64_t& out) {
    if (!json_object_is_type(o, json_type_string)) return false;
    const char* s = json_object_get_string(o);
    const size_t n = static_cast<size_t>(json_object_get_string_len(o));
    // The strlen check rejects a JSON string that holds a zero byte, since its stored length would
    // then exceed the C string. Empty text and text over 20 digits never reach the loop.
    if (n == 0 || n > 20 || strlen(s) != n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // This rejects a digit that would overflow before it is added. For "18446744073709551615",
        // v is 1844674407370955161 before the last digit and (UINT64_MAX-5)/10 is equal to it, so
        // it is accepted. A final 6 gives a bound of 1844674407370955160 and is rejected.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // out is written only on success, so a rejected value leaves the caller's field unchanged.
    out = v;
    return true;
}

bool Integer(json_object* o, int64_t lo, int64_t hi, int64_t& out) {
    if (!json_object_is_type(o, json_type_int)) return false;
    // errno is cleared first so that only an error raised by this read rejects the value.
    errno = 0;
    const int64_t v = json_object_get_int64(o);
    if (errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

bool MvWSParseRequest(const char* text, size_t length, MvWSRequest& out, const char** why) {
    const char* dummy;
    // reason aliases *why, or a local when why is null, so every failure below can assign it
    // without a null check.
    const char*& reason = why ? *why : dummy;
    // The request is reset before any check, so no field of an earlier request survives, even when
    // parsing fails.
    out = MvWSRequest{};
    if (length > MV_WS_MAX_CLIENT_MESSAGE) {
        reason = "message too long";
        return false;
    }
    std::unique_ptr<json_tokener, TokenerDeleter> tok(json_tokener_new());
    if (!tok) {
        reason = "out of memory";
        return false;
    }
    // Strict mode makes the tokener refuse the non-standard JSON it would otherwise accept.
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    std::unique_ptr<json_object, ObjectDeleter> root(
        json_tokener_parse_ex(tok.get(), text, static_cast<int>(length)));
    if (!root || json_tokener_get_error(tok.get()) != json_tokener_success) {
        reason = "not a JSON text";
        return false;
    }
    // The parse end is where the first JSON value stopped. Trailing whitespace is allowed, but any
    // other byte fails, e.g. {"cmd":"ping"}x.
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < length; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            reason = "bytes after the JSON object";
            return false;
        }
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        reason = "not a JSON object";
        return false;
    }
    json_object* v = nullptr;
    int64_t n = 0;
    // get leaves the found value in v. An absent key is not an error: its field keeps its default
    // and its has-flag stays false.
    auto get = [&](const char* key) { return json_object_object_get_ex(root.get(), key, &v); };
    if (get("cmd")) {
        if (!json_object_is_type(v, json_type_string)) { reason = "cmd is not a string"; return false; }
        out.code = CommandCode(json_object_get_string(v));
    }
    if (get("contentId")) {
        if (!Decimal(v, out.cid)) { reason = "contentId is not a decimal string"; return false; }
        out.hasCid = true;
    }
    if (get("speed")) {
        if (!Integer(v, INT32_MIN, INT32_MAX, out.speed)) { reason = "speed is not an integer"; return false; }
        out.hasSpeed = true;
    }
    if (get("segment")) {
        if (!Decimal(v, out.segment)) { reason = "segment is not a decimal string"; return false; }
        out.hasSegment = true;
    }
    if (get("time")) {
        if (!json_object_is_type(v, json_type_string)) { reason = "time is not a string"; return false; }
        const char* s = json_object_get_string(v);
        const size_t len = static_cast<size_t>(json_object_get_string_len(v));
        if (strlen(s) != len) { reason = "time holds a zero byte"; return false; }
        for (size_t i = 0; i < len; ++i)
            if (s[i] < '0' || s[i] > '9') { reason = "time is not a 16-digit time"; return false; }
        // The text must be all digits. With 1 to 4 digits it is accepted but ignored (hasTime
        // stays false). 5 to 16 digits go to MvTimeFromStr, and 17 or more fail.
        if (len > 4) {  // a shorter text is no time
            if (len > 16) { reason = "time is not a 16-digit time"; return false; }
            out.time = MvTimeFromStr(s);
            out.hasTime = true;
        }
    }
    if (get("connects")) {
        // Every integer key is read through the shared int64 n, checked against the key's own
        // range, then narrowed. The range already makes the narrowing exact.
        if (!Integer(v, 0, UINT32_MAX, n)) { reason = "connects is not a count"; return false; }
        out.connects = static_cast<uint32_t>(n);
        out.hasConnects = true;
    }
    if (get("connect")) {
        if (!Integer(v, 0, UINT32_MAX, n)) { reason = "connect is not an index"; return false; }
        out.connect = static_cast<uint32_t>(n);
        out.hasConnect = true;
    }
    if (get("segmentId")) {
        if (!Decimal(v, out.segmentId)) { reason = "segmentId is not a decimal string"; return false; }
        out.hasSegmentId = true;
    }
    if (get("stream")) {
        // stream may be 0 to 256. MvWSApply treats 0 as "no stream" and clamps 256 to 255.
        if (!Integer(v, 0, 256, n)) { reason = "stream is not a stream number"; return false; }
        out.stream = static_cast<uint32_t>(n);
        out.hasStream = true;
    }
    if (get("metaData")) {
        if (!json_object_is_type(v, json_type_boolean)) { reason = "metaData is not a boolean"; return false; }
        out.meta = json_object_get_boolean(v) != 0;
        out.hasMeta = true;
    }
    if (get("session")) {
        if (!Integer(v, 0, UINT32_MAX, n)) { reason = "session is not a session key"; return false; }
        out.session = static_cast<uint32_t>(n);
        out.hasSession = true;
    }
    if (get("forward")) {
        if (!json_object_is_type(v, json_type_boolean)) { reason = "forward is not a boolean"; return false; }
        out.forward = json_object_get_boolean(v) != 0;
        out.hasForward = true;
    }
    return true;
}

// --- applying --------------------------------------------------------------------------------

MvWSAction MvWSApply(MvWSClientState& st, const MvWSRequest& req, uint8_t burstMax) {
    // A zero window behaves as a window of one, so every ack then ends the window.
    if (burstMax == 0) burstMax = 1;
    // Keys every message may carry: they change no playback.
    auto common = [&](MvWSClientState& s) {
        // Each applied command records its code in the state, along with any session, segmentId or
        // metaData it carries.
        s.code = req.code;
        if (req.hasSession) s.cmd.session = req.session;
        if (req.hasSegmentId) s.segmentValue = req.segmentId;
        if (req.hasMeta) s.metaWanted = req.meta;
    };
    switch (req.code) {
        case MV_WS_CMD_ACK:
            common(st);
            // The count is capped at 255 so that it cannot wrap. With burstMax 3, the first two
            // acks return kAck, and the third clears acks and sent and returns kWindowDone.
            if (st.acks < 255) ++st.acks;
            if (st.acks >= burstMax) {
                st.acks = 0;
                st.sent = 0;
                return MvWSAction::kWindowDone;
            }
            return MvWSAction::kAck;
        case MV_WS_CMD_PING:
            common(st);
            return MvWSAction::kPing;
        case MV_WS_CMD_PAUSE:
            common(st);
            // Pause only turns playing into paused. Any other playback state is left as it is, yet
            // kPause is still returned.
            if (MvWSIsPlayback(st.cmd, MvWSPlayback::kPlaying)) MvWSSetPlayback(st.cmd, MvWSPlayback::kPaused);
            return MvWSAction::kPause;
        case MV_WS_CMD_GETFRAGMENT:
            common(st);
            return MvWSAction::kGetFragment;
        case MV_WS_CMD_PLAY: {
            // The play is built on a copy. On kInvalidConnection or kNoContent the stored state,
            // common keys included, stays unchanged.
            MvWSClientState s = st;  // committed only when the play is valid
            common(s);
            if (req.hasConnects) s.connects = req.connects;
            if (req.hasConnect) s.connect = req.connect;
            // connect is a 1-based index among connects, and absent values carry over from earlier
            // plays. connects 2 with connect 3 is rejected, and so is a zero in either.
            if (s.connect == 0 || s.connects == 0 || s.connect > s.connects)
                return MvWSAction::kInvalidConnection;
            if (req.hasCid) s.cmd.cid = req.cid;
            if (MvCIDContent(s.cmd.cid) == 0) return MvWSAction::kNoContent;
            // Speed becomes a step from 1 to 255: -5 gives 1, and 1000 gives 255.
            if (req.hasSpeed)
                s.cmd.step = static_cast<uint8_t>(req.speed < 1 ? 1 : req.speed > 255 ? 255 : req.speed);
            if (req.hasForward) s.cmd.direction = req.forward ? 1 : 0;
            // A zero segment or zero time counts as absent. When both are given, the time wins.
            const bool bySegment = req.hasSegment && req.segment != 0;
            const bool byTime = req.hasTime && req.time != 0;
            s.segmentValue = req.hasSegment ? req.segment : 0;
            s.timeValue = req.hasTime ? req.time : 0;
            MvWSSetPlayback(s.cmd, MvWSPlayback::kPlaying);
            s.contentType = MV_WS_CT_REC;
            if (byTime) {
                s.cmd.value = req.time;
                s.cmd.flags |= MV_OTT_FLAG_TIME;
            } else if (bySegment) {
                s.cmd.value = req.segment;
                s.cmd.flags &= ~static_cast<uint32_t>(MV_OTT_FLAG_TIME);
            } else {
                s.contentType = MV_WS_CT_LIVE;
                s.cmd.flags = 0;
                s.cmd.value = MV_WS_LIVE;
            }
            if (MvIsVOD(s.cmd.cid)) {
                s.contentType = MV_WS_CT_VOD;
                const MvTime t = byTime ? req.time : 0;
                // For VOD content with no segment, a time whose date parts are all zero (no time
                // included) is replaced by 2000-01-01 00:00, marked as a time.
                if (!bySegment && MvTimeYear(t) == 0 && MvTimeMonth(t) == 0 && MvTimeDay(t) == 0) {
                    s.cmd.value = MvTimeCreate(2000, 1, 1, 0, 0, 0, 0);
                    s.cmd.flags |= MV_OTT_FLAG_TIME;
                }
            }
            s.sent = 0;
            s.acks = 0;
            // Request streams are 1-based: stream 1 selects sub-stream 0 of the content. Asking
            // for a stream also turns the metadata on.
            if (req.hasStream && req.stream > 0) {
                s.stream = static_cast<uint8_t>(req.stream > 255 ? 255 : req.stream);
                s.metaWanted = true;
                s.cmd.cid = MvCIDWithSubStream(s.cmd.cid, s.stream - 1u);
            }
            st = s;
            return MvWSAction::kPlay;
        }
        case MV_WS_CMD_BITRATE: {
            // A bitrate change needs a content being played or paused and a stream from 1 to 256.
            // When refused, not even the common keys are applied.
            if (!req.hasStream || req.stream == 0 || req.stream > 256 || MvWSIsPlayback(st.cmd, MvWSPlayback::kIdle) ||
                MvCIDContent(st.cmd.cid) == 0)
                return MvWSAction::kNoStream;
            common(st);
            // The window restarts, so the new stream is paced from zero sent and zero acks.
            st.sent = 0;
            st.acks = 0;
            st.stream = static_cast<uint8_t>(req.stream > 255 ? 255 : req.stream);
            st.metaWanted = true;
            st.cmd.cid = MvCIDWithSubStream(st.cmd.cid, st.stream - 1u);
            return MvWSAction::kBitrate;
        }
        default:
            common(st);
            return MvWSAction::kNone;
    }
}

// --- building --------------------------------------------------------------------------------

namespace {

// Appends one formatted piece (at most 255 characters) when it fits in the header; false when
// it does not, leaving the text as it was.
bool Append(char* out, size_t& len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Each piece is limited to 255 characters by the 256-byte buffer. The total is kept at or below
// MV_WS_HEADER_MAX, and the copy includes the terminating zero, so out must hold
// MV_WS_HEADER_MAX+1 bytes.
bool Append(char* out, size_t& len, const char* fmt, ...) {
    char piece[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(piece, sizeof(piece), fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(piece) || len + static_cast<size_t>(n) > MV_WS_HEADER_MAX)
        return false;
    memcpy(out + len, piece, static_cast<size_t>(n) + 1);
    len += static_cast<size_t>(n);
    return true;
}

// A zero time is written as sixteen zeros, which keeps the field at the width of a formatted time.
void TimeText(char* out, MvTime t) {
    if (t == 0)
        strcpy(out, "0000000000000000");
    else
        MvTimeToStr(out, t);
}

}  // namespace

size_t MvWSFormatDataHeader(const MvWSDataInfo& in, char* out) {
    char timeText[32];
    // For VOD the "time" field carries the decimal offset into the content rather than a
    // wall-clock time.
    if (in.vod)
        snprintf(timeText, sizeof(timeText), "%" PRIu64, in.vodOffset);
    else
        TimeText(timeText, in.startTime);
    size_t len = 0;
    out[0] = 0;
    // The callers ignore Append's result, so a piece that does not fit is left out and the later
    // pieces are still tried.
    Append(out, len,
           "{\"type\":\"%s\",\"session\":%u,\"segmentSize\":%u,\"fragmentSize\":%u,\"contentId\":%u,"
           "\"segmentId\":\"%" PRIu64 "\",\"pts\":\"%" PRIu64 "\",\"time\":\"%s\"",
           MvWSPacketTypeStr(in.type), in.session, in.segmentSize, in.fragmentSize, in.contentId,
           in.segmentId, in.pts, timeText);
    if (!in.meta) {
        Append(out, len, "}");
        return len;
    }
    // The metadata is built on its own so that the header is never cut inside it: with every
    // piece of bounded size and at most MV_WS_META_STREAMS streams it always fits.
    Append(out, len, ",\"meta\":{\"contentType\":\"%s\"", MvWSContentTypeStr(in.contentType));
    if (in.contentType == MV_WS_CT_VOD)
        Append(out, len, ",\"duration\":\"%d\",\"timeOffset\":\"%" PRIu64 "\",\"lastSegment\":\"%" PRIu64 "\"",
               in.duration, in.vodOffset, in.lastSegment);
    Append(out, len, ",\"currStream\":%d,\"streams\":[", in.currStream);
    // At most MV_WS_META_STREAMS bitrates are listed, however many the input counts.
    const size_t count = in.bitrateCount < MV_WS_META_STREAMS ? in.bitrateCount : MV_WS_META_STREAMS;
    for (size_t i = 0; i < count; ++i)
        Append(out, len, "%s{\"bitrate\": %" PRIu64 "}", i ? "," : "", in.bitrates[i]);
    Append(out, len, "]}}");
    return len;
}

size_t MvWSFormatNogopHeader(uint32_t session, uint32_t contentId, uint64_t nearestSegment,
                             MvTime nearestTime, char* out) {
    char timeText[32];
    // Same layout as the data header's time: sixteen zeros stand for no time.
    TimeText(timeText, nearestTime);
    size_t len = 0;
    out[0] = 0;
    Append(out, len,
           "{\"type\":\"nogop\",\"session\":%u,\"contentId\":%u,\"nearestSegment\":\"%" PRIu64
           "\",\"nearestTime\":\"%s\"}",
           session, contentId, nearestSegment, timeText);
    return len;
}

// The prefix is a 4-byte little-endian length h, then the header and a zero. h counts that zero,
// so a 100-byte header gives h 101 and a 105-byte prefix. out must hold MV_WS_HEADER_MAX+5 bytes.
size_t MvWSMessagePrefix(const char* header, size_t length, uint8_t* out) {
    if (length > MV_WS_HEADER_MAX) length = MV_WS_HEADER_MAX;
    const uint32_t h = static_cast<uint32_t>(length + 1);
    MvPutLE32(out, h);
    memcpy(out + 4, header, length);
    out[4 + length] = 0;
    return 4 + h;
}

// This splits size bytes into connects equal parts and gives the last connection the remainder.
// Size 10 over 3 connections gives offsets 0, 3 and 6 with lengths 3, 3 and 4. An invalid index
// gets the whole range.
void MvWSFragment(uint32_t size, uint32_t connects, uint32_t connect, uint32_t& offset,
                  uint32_t& length) {
    if (connects == 0 || connect == 0 || connect > connects) {
        offset = 0;
        length = size;
        return;
    }
    const uint32_t part = size / connects;
    offset = part * (connect - 1);
    length = connect == connects ? size - offset : part;
}
