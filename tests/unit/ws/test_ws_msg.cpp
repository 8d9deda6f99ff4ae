// The WebSocket service's pure pieces: client command parsing, applying a command to the
// connection's playback state, and the server message builder (exact JSON headers and layout).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "listener-ws_msg.h"
#include "mvbyteorder.h"

namespace {

// Hands the parser a pointer and an explicit size rather than relying on a terminating zero, which
// the embedded-zero case below depends on. The reason pointer starts at an empty string, so a
// non-empty reason after a failure shows that the parser itself set one.
bool Parse(const std::string& text, MvWSRequest& r, std::string* why = nullptr) {
    const char* w = "";
    const bool ok = MvWSParseRequest(text.data(), text.size(), r, &w);
    if (why) *why = w;
    return ok;
}

TEST(WsParse, KeysAndTypes) {
    MvWSRequest r;
    // Ids, segments and the time travel as JSON strings, while counts, speed, stream and session
    // are JSON numbers. 4294967396 is 2^32 + 100, so it must be kept as 64 bits. The sixteen-digit
    // time reads as year, month, day, hour, minute, second and a final two-digit field: 2024 01 02
    // 03 04 05 06.
    ASSERT_TRUE(Parse(R"({"cmd":"play","contentId":"4294967396","speed":4,"segment":"17",)"
                      R"("time":"2024010203040506","connects":2,"connect":1,"segmentId":"9",)"
                      R"("stream":2,"metaData":true,"session":7,"forward":false})", r));
    EXPECT_EQ(r.code, MV_WS_CMD_PLAY);
    EXPECT_TRUE(r.hasCid);
    EXPECT_EQ(r.cid, 4294967396ull);
    EXPECT_EQ(r.speed, 4);
    EXPECT_EQ(r.segment, 17u);
    EXPECT_EQ(r.time, MvTimeCreate(2024, 1, 2, 3, 4, 5, 6));
    EXPECT_EQ(r.connects, 2u);
    EXPECT_EQ(r.connect, 1u);
    EXPECT_EQ(r.segmentId, 9u);
    EXPECT_EQ(r.stream, 2u);
    EXPECT_TRUE(r.hasMeta && r.meta);
    EXPECT_EQ(r.session, 7u);
    EXPECT_TRUE(r.hasForward && !r.forward);

    // The same request object is reused, so these checks show that a parse clears every presence
    // flag the earlier message set.
    ASSERT_TRUE(Parse(R"({"cmd":"ping"})", r));
    EXPECT_FALSE(r.hasCid || r.hasSegment || r.hasTime || r.hasStream || r.hasSpeed);
}

TEST(WsParse, CommandNames) {
    // Two names share code 5. Matching is case-sensitive ("PLAY" gives 0), and an unknown or empty
    // name still parses, with code 0, instead of being refused.
    const struct { const char* name; int code; } cases[] = {
        {"getFragment", 5}, {"getgop", 5}, {"ack", 1}, {"ping", 2}, {"play", 3}, {"pause", 4},
        {"bitrate", 6}, {"version", 7}, {"upgrade", 8}, {"downgrade", 9}, {"PLAY", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        MvWSRequest r;
        ASSERT_TRUE(Parse(std::string(R"({"cmd":")") + c.name + "\"}", r)) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

TEST(WsParse, RefusedTexts) {
    // Each key is checked against its one accepted JSON type and range. A contentId must be a
    // non-empty string of decimal digits that fits 64 bits, and 2^64 is one past that. "connects"
    // of 2^32 is one past 32 bits. A time must be a digit string, and the seventeen-digit one is
    // refused.
    const char* bad[] = {
        "",                                   // nothing
        "{",                                  // incomplete
        "[1,2]",                              // not an object
        R"({"cmd":"play"} x)",               // bytes after the object
        R"({"cmd":"play"}{"cmd":"ack"})",    // two objects
        R"({"cmd":3})",                      // wrong types, one key each
        R"({"contentId":101})",
        R"({"contentId":"10a"})",
        R"({"contentId":"-1"})",
        R"({"contentId":"18446744073709551616"})",  // 2^64
        R"({"contentId":""})",
        R"({"segment":17})",
        R"({"speed":"2"})",
        R"({"speed":1.5})",
        R"({"connect":-1})",
        R"({"connects":4294967296})",
        R"({"stream":257})",
        R"({"metaData":1})",
        R"({"forward":"yes"})",
        R"({"session":-5})",
        R"({"time":20240102030405})",
        R"({"time":"2024-01-02 03:04"})",
        R"({"time":"20240102030405067"})",
        R"({'cmd':'play'})",                 // not strict JSON
    };
    for (const char* text : bad) {
        MvWSRequest r;
        std::string why;
        EXPECT_FALSE(Parse(text, r, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    // White space after the object is no trailing data; a short time is no time.
    MvWSRequest r;
    EXPECT_TRUE(Parse("{\"cmd\":\"ack\"} \r\n", r));
    ASSERT_TRUE(Parse(R"({"time":"2024"})", r));
    EXPECT_FALSE(r.hasTime);
    // A zero byte inside the text ends nothing early.
    const std::string withZero("{\"cmd\":\"ack\"}\0", 14);
    EXPECT_FALSE(Parse(withZero, r));
    // The cap.
    std::string longText = R"({"cmd":"ping","pad":")" + std::string(MV_WS_MAX_CLIENT_MESSAGE, 'a') + "\"}";
    EXPECT_FALSE(Parse(longText, r));
}

// --- applying ------------------------------------------------------------------------------------

MvWSRequest Req(const std::string& text) {
    MvWSRequest r;
    // EXPECT rather than ASSERT, because this helper returns a value. A failed parse is recorded,
    // and the test goes on with whatever the request holds.
    EXPECT_TRUE(Parse(text, r)) << text;
    return r;
}

bool SameState(const MvWSClientState& a, const MvWSClientState& b) {
    // Compares field by field the parts of the state that a command may change, including the send
    // and ack counters.
    return a.cmd.command == b.cmd.command && a.cmd.flags == b.cmd.flags &&
           a.cmd.session == b.cmd.session && a.cmd.cid == b.cmd.cid && a.cmd.value == b.cmd.value &&
           a.cmd.direction == b.cmd.direction && a.cmd.step == b.cmd.step && a.stream == b.stream &&
           a.metaWanted == b.metaWanted && a.contentType == b.contentType &&
           a.connects == b.connects && a.connect == b.connect && a.sent == b.sent && a.acks == b.acks;
}

TEST(WsApply, LiveRecordingVodStarts) {
    MvWSClientState st;
    // Live edge: no segment, no time.
    EXPECT_EQ(MvWSApply(st, Req(R"({"cmd":"play","contentId":"101","session":7,"connect":1,"connects":1})"), 4),
              MvWSAction::kPlay);
    EXPECT_EQ(st.cmd.command, 1u);
    EXPECT_EQ(st.cmd.value, MV_WS_LIVE);
    EXPECT_EQ(st.cmd.flags, 0u);
    EXPECT_EQ(st.contentType, MV_WS_CT_LIVE);
    EXPECT_EQ(st.cmd.session, 7u);
    // By time, then by segment: each from the message at hand only.
    MvWSApply(st, Req(R"({"cmd":"play","time":"2024010203040500"})"), 4);
    EXPECT_EQ(st.cmd.flags & 1u, 1u);
    EXPECT_EQ(st.cmd.value, MvTimeCreate(2024, 1, 2, 3, 4, 5, 0));
    EXPECT_EQ(st.contentType, MV_WS_CT_REC);
    MvWSApply(st, Req(R"({"cmd":"play","segment":"55"})"), 4);
    EXPECT_EQ(st.cmd.flags & 1u, 0u);
    EXPECT_EQ(st.cmd.value, 55u);
    // The earlier segment is not reused. A play with no position goes back to the live edge.
    MvWSApply(st, Req(R"({"cmd":"play"})"), 4);  // neither: the live edge again
    EXPECT_EQ(st.cmd.value, MV_WS_LIVE);
    // VOD without time and segment: the VOD time base.
    MvWSApply(st, Req(R"({"cmd":"play","contentId":"100000001"})"), 4);
    EXPECT_EQ(st.contentType, MV_WS_CT_VOD);
    EXPECT_EQ(st.cmd.flags & 1u, 1u);
    EXPECT_EQ(st.cmd.value, MvTimeCreate(2000, 1, 1, 0, 0, 0, 0));
    MvWSApply(st, Req(R"({"cmd":"play","segment":"12"})"), 4);
    EXPECT_EQ(st.cmd.value, 12u);
    EXPECT_EQ(st.contentType, MV_WS_CT_VOD);
}

TEST(WsApply, IgnoredPlaysChangeNothing) {
    MvWSClientState st;
    ASSERT_EQ(MvWSApply(st, Req(R"({"cmd":"play","contentId":"101","connect":1,"connects":1,"segment":"40","speed":2})"), 4),
              MvWSAction::kPlay);
    // Nonzero counters let the cases show that a refused command resets nothing.
    st.sent = 3;
    const MvWSClientState before = st;
    const struct { const char* text; MvWSAction action; } cases[] = {
        {R"({"cmd":"play","contentId":"202","connect":3,"connects":2,"segment":"9","speed":8})",
         MvWSAction::kInvalidConnection},
        {R"({"cmd":"play","connect":0,"connects":2})", MvWSAction::kInvalidConnection},
        {R"({"cmd":"play","connect":1,"connects":0})", MvWSAction::kInvalidConnection},
        {R"({"cmd":"play","contentId":"0","segment":"9","stream":2})", MvWSAction::kNoContent},
        {R"({"cmd":"play","contentId":"4294967296"})", MvWSAction::kNoContent},  // number 0
        {R"({"cmd":"bitrate","segment":"9"})", MvWSAction::kNoStream},
        {R"({"cmd":"bitrate","stream":0})", MvWSAction::kNoStream},
    };
    for (const auto& c : cases) {
        MvWSClientState s = st;
        EXPECT_EQ(MvWSApply(s, Req(c.text), 4), c.action) << c.text;
        EXPECT_TRUE(SameState(s, before)) << c.text;
    }
    // Position keys of other commands do not move the playback either.
    for (const char* text : {R"({"cmd":"version","segment":"9","time":"2024010203040500","speed":3})",
                             R"({"cmd":"ping","contentId":"303","forward":false,"stream":3})",
                             R"({"cmd":"upgrade","connect":2,"connects":2})"}) {
        MvWSClientState s = st;
        MvWSApply(s, Req(text), 4);
        EXPECT_TRUE(SameState(s, before)) << text;
    }
}

TEST(WsApply, SpeedStreamBitrate) {
    const struct { const char* speed; uint8_t step; } speeds[] = {
        {"-3", 1}, {"0", 1}, {"1", 1}, {"8", 8}, {"255", 255}, {"256", 255}, {"100000", 255}};
    for (const auto& c : speeds) {
        MvWSClientState st;
        MvWSApply(st, Req(std::string(R"({"cmd":"play","contentId":"101","connect":1,"connects":1,"speed":)") + c.speed + "}"), 4);
        EXPECT_EQ(st.cmd.step, c.step) << c.speed;
    }
    MvWSClientState st;
    MvWSApply(st, Req(R"({"cmd":"play","contentId":"101","connect":1,"connects":1,"segment":"5","stream":3})"), 4);
    // The stream number minus one goes into the high 32 bits of cid: stream 3 gives 101 | 2<<32,
    // and stream 1 leaves plain 101.
    EXPECT_EQ(st.cmd.cid, 101u | (2ull << 32));
    EXPECT_TRUE(st.metaWanted);
    st.metaWanted = false;
    st.sent = 4;
    st.acks = 2;
    // A bitrate change keeps the position, asks again for metadata and resets both counters so a
    // new window starts.
    EXPECT_EQ(MvWSApply(st, Req(R"({"cmd":"bitrate","stream":1})"), 4), MvWSAction::kBitrate);
    EXPECT_EQ(st.cmd.cid, 101u);
    EXPECT_EQ(st.cmd.value, 5u);  // the position is kept
    EXPECT_TRUE(st.metaWanted);
    EXPECT_EQ(st.sent, 0);
    EXPECT_EQ(st.acks, 0);
}

TEST(WsApply, AckWindow) {
    // With sent equal to the window, the first window-1 acks return kAck and the last one ends the
    // window and zeroes the counters. With window 1 the loop never runs, and the first ack ends
    // it.
    for (uint8_t burst : {1, 4, 255}) {
        MvWSClientState st;
        st.sent = burst;
        for (int i = 1; i < burst; ++i) ASSERT_EQ(MvWSApply(st, Req(R"({"cmd":"ack"})"), burst), MvWSAction::kAck);
        EXPECT_EQ(MvWSApply(st, Req(R"({"cmd":"ack"})"), burst), MvWSAction::kWindowDone);
        EXPECT_EQ(st.sent, 0);
        EXPECT_EQ(st.acks, 0);
    }
}

// --- building --------------------------------------------------------------------------------

TEST(WsBuild, DataHeaders) {
    // One byte more than the header limit, for the terminating zero.
    char out[MV_WS_HEADER_MAX + 1];
    MvWSDataInfo d;
    d.session = 7;
    d.segmentSize = 13440;
    d.fragmentSize = 6720;
    d.contentId = 101;
    d.segmentId = 4242;
    // 8589934590 is 2^33 - 2, wider than 32 bits. Like segmentId, it is written as a quoted
    // string, while session and the sizes are bare numbers.
    d.pts = 8589934590ull;
    d.startTime = MvTimeCreate(2024, 1, 2, 3, 4, 5, 6);
    size_t n = MvWSFormatDataHeader(d, out);
    EXPECT_STREQ(out, "{\"type\":\"data\",\"session\":7,\"segmentSize\":13440,\"fragmentSize\":6720,"
                      "\"contentId\":101,\"segmentId\":\"4242\",\"pts\":\"8589934590\","
                      "\"time\":\"2024010203040506\"}");
    // The returned length excludes the terminating zero.
    EXPECT_EQ(n, strlen(out));

    const uint64_t rates[] = {2000000, 800000};
    d.meta = true;
    d.contentType = MV_WS_CT_LIVE;
    d.currStream = 2;
    d.bitrates = rates;
    d.bitrateCount = 2;
    MvWSFormatDataHeader(d, out);
    EXPECT_STREQ(out, "{\"type\":\"data\",\"session\":7,\"segmentSize\":13440,\"fragmentSize\":6720,"
                      "\"contentId\":101,\"segmentId\":\"4242\",\"pts\":\"8589934590\","
                      "\"time\":\"2024010203040506\",\"meta\":{\"contentType\":\"live\","
                      "\"currStream\":2,\"streams\":[{\"bitrate\": 2000000},{\"bitrate\": 800000}]}}");

    d.type = MV_WS_PKT_EOS;
    d.vod = true;
    d.vodOffset = 31;
    d.contentType = MV_WS_CT_VOD;
    d.duration = 32;
    d.lastSegment = 4242;
    d.currStream = 1;
    d.bitrateCount = 0;  // no sub-stream records: an empty, closed list
    MvWSFormatDataHeader(d, out);
    // With vod set, "time" carries vodOffset instead of the formatted start time. The VOD meta
    // adds duration, timeOffset and lastSegment ahead of currStream.
    EXPECT_STREQ(out, "{\"type\":\"eos\",\"session\":7,\"segmentSize\":13440,\"fragmentSize\":6720,"
                      "\"contentId\":101,\"segmentId\":\"4242\",\"pts\":\"8589934590\",\"time\":\"31\","
                      "\"meta\":{\"contentType\":\"vod\",\"duration\":\"32\",\"timeOffset\":\"31\","
                      "\"lastSegment\":\"4242\",\"currStream\":1,\"streams\":[]}}");
}

TEST(WsBuild, ManyStreamsNeverCutTheJson) {
    // Every field is at its widest value, and there are 40 streams. The header must still fit,
    // parse as JSON and list only MV_WS_META_STREAMS streams, so entries are dropped rather than
    // the text being cut.
    std::vector<uint64_t> rates(40, UINT64_MAX);
    MvWSDataInfo d;
    d.meta = true;
    d.vod = true;
    d.contentType = MV_WS_CT_VOD;
    d.segmentId = d.pts = d.lastSegment = d.vodOffset = UINT64_MAX;
    d.session = d.segmentSize = d.fragmentSize = d.contentId = UINT32_MAX;
    d.duration = INT32_MIN;
    d.bitrates = rates.data();
    d.bitrateCount = rates.size();
    char out[MV_WS_HEADER_MAX + 1];
    const size_t n = MvWSFormatDataHeader(d, out);
    ASSERT_LE(n, MV_WS_HEADER_MAX);
    json_object* o = json_tokener_parse(out);
    ASSERT_NE(o, nullptr) << out;
    json_object *meta, *streams;
    ASSERT_TRUE(json_object_object_get_ex(o, "meta", &meta));
    ASSERT_TRUE(json_object_object_get_ex(meta, "streams", &streams));
    EXPECT_EQ(json_object_array_length(streams), MV_WS_META_STREAMS);
    // Releases the tree built by json_tokener_parse.
    json_object_put(o);
}

TEST(WsBuild, NogopAndLayout) {
    char out[MV_WS_HEADER_MAX + 1];
    // A zero time is written as sixteen zero digits, not as an empty string.
    MvWSFormatNogopHeader(3, 100000099, 0, 0, out);
    EXPECT_STREQ(out, "{\"type\":\"nogop\",\"session\":3,\"contentId\":100000099,\"nearestSegment\":\"0\","
                      "\"nearestTime\":\"0000000000000000\"}");
    MvWSFormatNogopHeader(3, 101, 77, MvTimeCreate(2024, 5, 6, 7, 8, 9, 10), out);
    EXPECT_STREQ(out, "{\"type\":\"nogop\",\"session\":3,\"contentId\":101,\"nearestSegment\":\"77\","
                      "\"nearestTime\":\"2024050607080910\"}");

    uint8_t msg[MV_WS_PREFIX_MAX];
    const size_t len = strlen(out);
    // Layout: a little-endian 32-bit length counting the header plus its zero byte, then the
    // header, then that zero. For a header of len bytes the total is 4 + len + 1.
    const size_t n = MvWSMessagePrefix(out, len, msg);
    EXPECT_EQ(n, 4 + len + 1);
    EXPECT_EQ(MvGetLE32(msg), len + 1);
    EXPECT_EQ(memcmp(msg + 4, out, len), 0);
    EXPECT_EQ(msg[4 + len], 0);

    // Only the listed codes have names. A code in between, such as 5, or content type 0, gives
    // "invalid".
    EXPECT_STREQ(MvWSPacketTypeStr(4), "data");
    EXPECT_STREQ(MvWSPacketTypeStr(16), "nogop");
    EXPECT_STREQ(MvWSPacketTypeStr(64), "eos");
    EXPECT_STREQ(MvWSPacketTypeStr(5), "invalid");
    EXPECT_STREQ(MvWSContentTypeStr(2), "rec");
    EXPECT_STREQ(MvWSContentTypeStr(0), "invalid");
}

TEST(WsBuild, Fragments) {
    // Each connection's share is size / connects. Connection k starts at (k-1) times the share,
    // and the last connection takes the rest. 10 over 3 gives 3, 3 and 4. 2 over 4 gives a share
    // of 0, so connection 4 takes offset 0 and length 2, and connection 1 gets nothing.
    const struct { uint32_t size, connects, connect, offset, length; } cases[] = {
        {13440, 1, 1, 0, 13440}, {13441, 2, 1, 0, 6720}, {13441, 2, 2, 6720, 6721},
        {10, 3, 1, 0, 3},        {10, 3, 2, 3, 3},       {10, 3, 3, 6, 4},
        {2, 4, 4, 0, 2},         {2, 4, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // Both outputs are preset to 99 so that each check shows the function wrote them.
        uint32_t off = 99, len = 99;
        MvWSFragment(c.size, c.connects, c.connect, off, len);
        EXPECT_EQ(off, c.offset) << c.size << "/" << c.connects << "/" << c.connect;
        EXPECT_EQ(len, c.length) << c.size << "/" << c.connects << "/" << c.connect;
    }
}

}  // namespace
