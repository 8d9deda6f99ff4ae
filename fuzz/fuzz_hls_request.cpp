// Feeds arbitrary bytes as an HLS request (first line the request line, the rest header lines)
// through the request-line validator, the origin and token readers and, for a valid playlist
// request, the playlist builders, checking what they promise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hls_playlist.h"
#include "mvlogger.h"

namespace {

class FuzzBackend : public MvHLSBackend {
public:
    bool AllowClient(uint64_t channel) override { return channel % 7 != 3; }
    uint64_t ConvTime(tagMvCID, MvTime t) override { return t == 0 ? 0 : (t >> 24) % 1000000 + 1; }
    bool LiveRange(tagMvCID cid, uint64_t& s, uint64_t& e) override {
        if (cid % 5 == 0) return false;
        s = cid % 1000;
        e = s + 130;
        return true;
    }
    bool CalcSize(tagMvCID, uint64_t s, uint64_t e, uint64_t& length) override {
        ++calcs;
        if (e < s) return false;
        length = (e - s + 1) * 564;
        return true;
    }
    int calcs = 0;
};

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MvLogEnable(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(current);
            current.clear();
        } else if (data[i] != '\r') {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(current);

    FuzzBackend backend;
    MvHLSRequest r;
    const bool ok = MvHLSValidate(lines[0], backend, r, "127.0.0.1:1", true);
    if (ok) {
        Check(r.mode >= MV_HLS_CROSSDOMAIN && r.mode <= MV_HLS_DATA);
        Check(MvCIDStreamId(r.cid) == 0);  // stream id 0, sub-stream in one byte
        if (r.mode == MV_HLS_DATA) Check(r.endGop >= r.startGop && r.length > 0);
        if (r.mode != MV_HLS_DATA) Check(backend.calcs == 0);
        if (r.mode == MV_HLS_MEDIA && !r.live) Check(r.startGop != 0);
    }

    bool inLine = false;
    const std::string token = MvHLSFindToken(lines, inLine);
    Check(token.find_first_of("?&/; ") == std::string::npos);
    const std::string query = MvHLSTokenQuery(token, inLine);
    Check(query.find_first_of(" \r\n#\"<>") == std::string::npos);

    std::string origin;
    for (const std::string& line : lines) {
        if (MvHLSOriginAllowed(line, "http://a.example, http://b.example", origin))
            Check(origin == "http://a.example" || origin == "http://b.example");
    }

    // The contents list: a name followed by junk is refused, the name alone or with a query is
    // served, anything else is not this resource.
    const MvHLSContentsPath contents = MvHLSContentsRequest(lines[0]);
    if (contents == MvHLSContentsPath::Valid) {
        const size_t at = lines[0].find("/contents.json");
        Check(at != std::string::npos);
        const char after = at + 14 < lines[0].size() ? lines[0][at + 14] : ' ';
        Check(after == ' ' || after == '?');
    }

    if (ok && r.mode == MV_HLS_MEDIA) {
        MvHLSMediaParams p;
        p.startGop = r.startGop;
        p.endGop = r.endPending ? r.startGop + 500 : r.endGop;
        p.gopsPerSegment = 1 + (r.cid & 15);
        p.live = r.live;
        p.event = r.event;
        p.open = r.endPending;
        p.listLimit = r.startGop + 300;
        p.query = query;
        // A timeline with holes (every GOP n with n % 11 == 5 missing), PTS that wrap and jump
        // and a clock that goes back now and then, all derived from the request's bytes.
        MvHLSTimeline timeline;
        uint64_t pts = (static_cast<uint64_t>(size) << 26) & 0x1FFFFFFFEull;
        int64_t cs = 1000;
        const uint64_t span = p.endGop - p.startGop > 2000 ? 2000 : p.endGop - p.startGop;
        for (uint64_t n = p.startGop; n <= p.startGop + span + 1; ++n) {
            const uint8_t b = size > 0 ? data[n % size] : 0;
            pts = (pts + (b & 0x80 ? 0x1F0000000ull : 90000)) & 0x1FFFFFFFEull;
            cs += b & 0x40 ? -300 : 100;
            if (n % 11 != 5) timeline.gops.push_back({n, cs, b & 0x20 ? 0 : pts});
        }
        timeline.newest = timeline.gops.empty() ? 0 : timeline.gops.back().gop;
        timeline.runs.emplace_back(p.startGop, timeline.newest);
        p.timeline = &timeline;
        p.programTime = (size & 1) != 0;
        const MvHLSMediaPlaylistResult pl = MvHLSMediaPlaylist(p);
        Check(pl.text.compare(0, 8, "#EXTM3U\n") == 0);
        Check(pl.segments <= 16001);
        Check(p.live || p.open || pl.text.size() >= 15);
        // Never a zero, negative or unreadable EXTINF.
        for (size_t at = pl.text.find("#EXTINF:"); at != std::string::npos;
             at = pl.text.find("#EXTINF:", at + 1)) {
            const double d = strtod(pl.text.c_str() + at + 8, nullptr);
            Check(d >= 0.001 && d < 1e7);
        }
    }
    // The same bytes as an H.264 sequence parameter set: a picture size within the limits or
    // nothing.
    if (size > 0) {
        std::vector<uint8_t> nal(data, data + size);
        nal[0] = 0x67;
        MvH264Sps sps;
        if (MvH264ParseSps(nal.data(), nal.size(), sps))
            Check(sps.width > 0 && sps.width <= 16384 && sps.height > 0 && sps.height <= 32768);
    }

    if (ok && r.mode == MV_HLS_MASTER) {
        const std::string master = MvHLSMasterPlaylist({1, 2}, query);
        Check(master.compare(0, 8, "#EXTM3U\n") == 0);
    }
    return 0;
}
