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
    const std::string token = MvAccessFindToken(lines, inLine);
    Check(token.find_first_of("?&/; ") == std::string::npos);
    const std::string query = MvHLSTokenQuery(token, inLine);
    Check(query.find_first_of(" \r\n#\"<>") == std::string::npos);

    std::string origin;
    for (const std::string& line : lines) {
        if (MvAccessOriginAllowed(line, "http://a.example, http://b.example", origin))
            Check(origin == "http://a.example" || origin == "http://b.example");
    }

    if (ok && r.mode == MV_HLS_MEDIA) {
        MvHLSMediaParams p;
        p.startGop = r.startGop;
        p.endGop = r.endGop;
        p.gopsPerSegment = 1 + (r.cid & 15);
        p.live = r.live;
        p.query = query;
        const MvHLSMediaPlaylistResult pl = MvHLSMediaPlaylist(
            p, [](uint64_t a, uint64_t) { return a % 11 != 5; });
        Check(pl.text.compare(0, 8, "#EXTM3U\n") == 0);
        Check(pl.segments <= 16001);
        Check(p.live || pl.text.size() >= 15);
    }
    if (ok && r.mode == MV_HLS_MASTER) {
        const std::string master = MvHLSMasterPlaylist({1, 2}, query);
        Check(master.compare(0, 8, "#EXTM3U\n") == 0);
    }
    return 0;
}
