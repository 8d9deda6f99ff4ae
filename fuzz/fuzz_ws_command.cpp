// Feeds arbitrary bytes to the WebSocket service's command handling: parsing one client message
// and applying it to a connection's playback state (a state carried over several messages cut
// from the input), then builds the headers of the resulting data and nogop messages, checking
// that every header is one zero-terminated JSON object within its limit.
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "listener-ws_msg.h"
#include "mvbyteorder.h"

namespace {

void CheckHeader(const char* text, size_t n) {
    if (n > MV_WS_HEADER_MAX || strlen(text) != n) abort();
    json_object* o = json_tokener_parse(text);
    if (!o || !json_object_is_type(o, json_type_object)) abort();
    json_object_put(o);
    uint8_t prefix[MV_WS_PREFIX_MAX];
    const size_t p = MvWSMessagePrefix(text, n, prefix);
    if (p != 4 + n + 1 || MvGetLE32(prefix) != n + 1 || prefix[p - 1] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2 * MV_WS_MAX_CLIENT_MESSAGE) return 0;
    const uint8_t burst = static_cast<uint8_t>(data[0] | 1);
    ++data;
    --size;
    MvWSClientState st;
    // Messages are separated by a 0xFF byte (never part of UTF-8 text).
    while (size > 0) {
        const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0xFF, size));
        const size_t len = end ? static_cast<size_t>(end - data) : size;
        MvWSRequest req;
        const char* why = nullptr;
        if (MvWSParseRequest(reinterpret_cast<const char*>(data), len, req, &why)) {
            const MvWSClientState before = st;
            const MvWSAction a = MvWSApply(st, req, burst);
            if ((a == MvWSAction::kInvalidConnection || a == MvWSAction::kNoContent ||
                 a == MvWSAction::kNoStream) &&
                (st.cmd.value != before.cmd.value || st.cmd.cid != before.cmd.cid ||
                 st.cmd.command != before.cmd.command || st.connect != before.connect))
                abort();  // an ignored command changed the playback
            if (st.cmd.step == 0 || st.acks >= burst) abort();
            if (st.cmd.command == 1 && (st.connect == 0 || st.connect > st.connects)) abort();
        } else if (why == nullptr || *why == 0) {
            abort();  // a refusal always says why
        }
        char header[MV_WS_HEADER_MAX + 1];
        MvWSDataInfo d;
        d.session = st.cmd.session;
        d.segmentSize = static_cast<uint32_t>(len * 1344);
        d.contentId = static_cast<uint32_t>(st.cmd.cid);
        d.segmentId = st.cmd.value;
        d.pts = req.segmentId;
        d.startTime = req.time;
        d.vod = st.contentType == MV_WS_CT_VOD;
        d.vodOffset = req.segment;
        d.meta = st.metaWanted;
        d.contentType = st.contentType;
        d.duration = static_cast<int32_t>(req.speed);
        d.lastSegment = req.cid;
        d.currStream = st.stream;
        uint64_t rates[24];
        for (size_t i = 0; i < 24; ++i) rates[i] = req.cid * (i + 1);
        d.bitrates = rates;
        d.bitrateCount = req.stream % 25;
        uint32_t off = 0, flen = 0;
        MvWSFragment(d.segmentSize, st.connects, st.connect, off, flen);
        if (static_cast<uint64_t>(off) + flen > d.segmentSize) abort();
        d.fragmentSize = flen;
        CheckHeader(header, MvWSFormatDataHeader(d, header));
        CheckHeader(header, MvWSFormatNogopHeader(st.cmd.session, d.contentId, st.cmd.value, req.time, header));
        if (!end) break;
        size -= len + 1;
        data += len + 1;
    }
    return 0;
}
