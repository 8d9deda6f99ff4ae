// Request-line parsing and validation, origin and token, playlists and response heads of the
// HLS server.
#include "hls_playlist.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mvlogger.h"
#include "mvsockreader.h"

const char MV_HLS_406[] = "HTTP/1.0 406 Not Acceptable\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const char MV_HLS_403[] = "HTTP/1.0 403 Forbidden\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

namespace {

// Each text value is held in 128 bytes, as the grammar has it.
constexpr size_t kTextMax = 127;
// The media sequence number wraps at this value.
constexpr uint64_t kSequenceWrap = 33554431;
// Most segments one playlist lists.
constexpr int kMaxSegments = 16001;

// "%lu" after `token` at its first occurrence.
bool ReadNumber(const std::string& line, const char* token, uint64_t& out) {
    const size_t at = line.find(token);
    if (at == std::string::npos) return false;
    unsigned long v = 0;
    std::string fmt = std::string(token) + "%lu";
    if (sscanf(line.c_str() + at, fmt.c_str(), &v) != 1) return true;  // present, value 0
    out = v;
    return true;
}

// "%[^/ ]" after `token` at its first occurrence, at most 127 bytes.
bool ReadText(const std::string& line, const char* token, std::string& out) {
    const size_t at = line.find(token);
    if (at == std::string::npos) return false;
    size_t from = at + strlen(token);
    size_t to = from;
    while (to < line.size() && line[to] != '/' && line[to] != ' ' && line[to] != '\0' &&
           to - from < kTextMax)
        ++to;
    out.assign(line, from, to - from);
    return true;
}

void AppendNumber(std::string& out, uint64_t v) {
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, v);
    out += text;
}

}  // namespace

MvHLSRequestTokens MvHLSParseTokens(const std::string& decoded) {
    MvHLSRequestTokens t;
    t.hasChannel = ReadNumber(decoded, "/CHANNEL", t.channel);
    t.hasBitrate = ReadNumber(decoded, "/BITRATE", t.bitrate);
    t.hasStart = ReadText(decoded, "/START", t.start);
    ReadText(decoded, "/GOPSTART", t.gopStart);
    t.hasEnd = ReadText(decoded, "/END", t.end);
    ReadText(decoded, "/GOPEND", t.gopEnd);
    if (decoded.find("/bitrates.m3u8") != std::string::npos)
        t.mode = MV_HLS_MASTER;
    else if (decoded.find("/playlist.m3u8") != std::string::npos)
        t.mode = MV_HLS_MEDIA;
    else if (decoded.find("/crossdomain.xml") != std::string::npos)
        t.mode = MV_HLS_CROSSDOMAIN;
    else if (decoded.find("/data.ts") != std::string::npos)
        t.mode = MV_HLS_DATA;
    return t;
}

MvTime MvHLSParseTime(const std::string& text) {
    int y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%04d-%02d-%02d-%02d-%02d-%02d", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return 0;
    return MvTimeCreate(y, mo, d, h, mi, s, 0);
}

uint64_t MvHLSParseGop(const std::string& text) {
    if (text.empty() || text.size() > 20) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

bool MvHLSValidate(const std::string& requestLine, MvHLSBackend& backend, MvHLSRequest& out,
                   const std::string& peer, bool verbose) {
    out = MvHLSRequest();
    std::string decoded = requestLine;
    MvURLDecode(decoded);
    const MvHLSRequestTokens t = MvHLSParseTokens(decoded);
    if (t.hasChannel && !backend.AllowClient(t.channel)) {
        if (verbose)
            MVLOGI("[HLS] IP Filter blocked (%s) for CID(%llu)", peer.c_str(),
                   static_cast<unsigned long long>(t.channel));
        return false;
    }
    out.cid = MvCIDMake(static_cast<uint32_t>(t.channel), static_cast<uint32_t>(t.bitrate), 0);
    switch (t.mode) {
        case MV_HLS_MASTER:
            out.mode = MV_HLS_MASTER;
            return true;
        case MV_HLS_MEDIA: {
            out.mode = MV_HLS_MEDIA;
            if (!t.hasStart) {
                out.live = !MvIsVOD(MvCIDContent(out.cid));
                return backend.LiveRange(out.cid, out.startGop, out.endGop);
            }
            if (verbose) MVLOGI("[HLS] Playlist mode start (%s)", t.start.c_str());
            const MvTime start = MvHLSParseTime(t.start);
            out.startGop = backend.ConvTime(out.cid, start);
            if (t.hasEnd) {
                if (verbose) MVLOGI("[HLS] Playlist mode end (%s)", t.end.c_str());
                const MvTime end = MvHLSParseTime(t.end);
                if (end < start) {
                    if (verbose) MVLOGI("[HLS] End time < Start Time");
                    return false;
                }
                if (MvTimeDiffSecs(start, end) > MV_HLS_MAX_SPAN_SECS) {
                    if (verbose) MVLOGI("[HLS] Diff > 24h");
                    return false;
                }
                out.endGop = backend.ConvTime(out.cid, end);
            }
            if (out.startGop == 0) {
                if (verbose) MVLOGI("[HLS] Gopstart = 0");
                return false;
            }
            if (out.endGop == 0) {
                if (verbose) MVLOGI("[HLS] Gopend = 0");
                out.endGop = out.startGop + MV_HLS_START_REACH;
            }
            if (verbose)
                MVLOGI("[HLS SERVER] MODE SE gop start(%s)/end(%s) (%lld) (%lld)", t.start.c_str(),
                       t.end.c_str(), static_cast<long long>(out.startGop),
                       static_cast<long long>(out.endGop));
            return true;
        }
        case MV_HLS_CROSSDOMAIN:
            out.mode = MV_HLS_CROSSDOMAIN;
            return true;
        case MV_HLS_DATA:
            out.mode = MV_HLS_DATA;
            out.startGop = MvHLSParseGop(t.gopStart);
            out.endGop = MvHLSParseGop(t.gopEnd);
            return backend.CalcSize(out.cid, out.startGop, out.endGop, out.length);
        default:
            if (verbose) MVLOGI("[HLS] Invalid request detected...");
            return false;
    }
}

std::string MvHLSTokenQuery(const std::string& token, bool inRequestLine) {
    if (token.empty() || !inRequestLine) return std::string();
    for (char c : token) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!isalnum(u) && strchr("-._~%+=!$'()*,:@", c) == nullptr) return std::string();
    }
    return "?MVTOKEN=" + token;
}

std::string MvHLSMasterPlaylist(const std::vector<uint64_t>& bandwidths,
                                const std::string& query) {
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (size_t i = 0; i < bandwidths.size(); ++i) {
        out += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=";
        AppendNumber(out, bandwidths[i]);
        out += "\nBITRATE";
        AppendNumber(out, i);
        out += "/playlist.m3u8";
        out += query;
        out += "\n";
    }
    return out;
}

std::string MvHLSDuration(double seconds) {
    char text[64];
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

MvHLSMediaPlaylistResult MvHLSMediaPlaylist(const MvHLSMediaParams& p,
                                           const MvHLSRecorded& recorded) {
    MvHLSMediaPlaylistResult r;
    const uint64_t g = p.gopsPerSegment < 1 ? 1 : p.gopsPerSegment;
    const double full = static_cast<double>(g - 1) / static_cast<double>(g) * p.duration;
    std::string segments;
    double longest = 0;  // the largest duration written, as written
    bool listedAny = false;
    bool hole = false;
    uint64_t firstListed = p.startGop;
    int counter = kMaxSegments;
    // A live window stops before its end GOP; a closed playlist lists it.
    for (uint64_t s = p.startGop; p.live ? s < p.endGop : s <= p.endGop;) {
        const uint64_t remaining = p.endGop - s;
        const bool whole = remaining > g - 1;
        const uint64_t last = whole ? s + g - 1 : p.endGop;
        if (recorded && !recorded(s, last)) {
            hole = listedAny;
        } else {
            const std::string d = MvHLSDuration(whole ? full : p.duration);
            const double written = strtod(d.c_str(), nullptr);
            if (written > longest) longest = written;
            if (!listedAny) firstListed = s;
            if (hole) segments += "#EXT-X-DISCONTINUITY\n";
            hole = false;
            listedAny = true;
            segments += "#EXTINF:" + d + ",\nGOPSTART";
            AppendNumber(segments, s);
            segments += "/GOPEND";
            AppendNumber(segments, last);
            segments += "/data.ts";
            segments += p.query;
            segments += "\n";
            ++r.segments;
            if (--counter == 0) {
                r.tooLong = true;
                break;
            }
        }
        if (p.endGop - s < g) break;  // the next start would pass the end (or wrap)
        s += g;
    }
    std::string& out = r.text;
    out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    out += p.vod ? "#EXT-X-PLAYLIST-TYPE:VOD\n" : "#EXT-X-PLAYLIST-TYPE:LIVE\n";
    out += "#EXT-X-MEDIA-SEQUENCE:";
    AppendNumber(out, (firstListed / g) % kSequenceWrap);
    out += "\n#EXT-X-TARGETDURATION:";
    AppendNumber(out, static_cast<uint64_t>(std::ceil(longest)));
    out += "\n";
    out += segments;
    if (!p.live) out += "#EXT-X-ENDLIST\n";
    return r;
}

void MvHLSCrossDomainReply(MvHttpResponse& r, const std::string& policy, bool withBody) {
    r.Reset("HTTP/1.0 200 OK");
    r.Line("Content-Type:  text/x-cross-domain-policy")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", "no-cache")
        .Date("Date")
        .Date("Expires", 5)
        .Header("Server", MV_HLS_SERVER)
        .Header("Content-Length", static_cast<uint64_t>(policy.size()));
    if (withBody) r.BodyCopy(policy);
}

void MvHLSPlaylistReply(MvHttpResponse& r, const std::string& playlist, bool live) {
    r.Reset("HTTP/1.0 200 OK");
    r.Header("Content-Type", "application/vnd.apple.mpegurl")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", "no-cache")
        .Date("Date");
    if (live) r.Date("Expires", 5);
    r.Header("Server", MV_HLS_SERVER).ContentLength().BodyCopy(playlist);
}

void MvHLSPlaylistHeadReply(MvHttpResponse& r) {
    r.Reset("HTTP/1.0 200 OK");
    r.Header("Content-Type", "application/vnd.apple.mpegurl")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", "no-cache")
        .Date("Date")
        .Date("Expires", 5)
        .Header("Server", MV_HLS_SERVER)
        .Header("Connection", "close");
}

void MvHLSDataReply(MvHttpResponse& r, uint64_t length) {
    r.Reset("HTTP/1.0 200 OK");
    r.Header("Content-Length", length)
        .Header("Accept-Ranges", "bytes")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Content-Type", "video/MP2T")
        .Header("Cache-Control", "no-cache")
        .Date("Date")
        .Header("Server", MV_HLS_SERVER)
        .Header("Connection", "close");
}

void MvHLSDataHeadReply(MvHttpResponse& r) {
    r.Reset("HTTP/1.0 200 OK");
    r.Header("Accept-Ranges", "bytes")
        .Line("Access-Control-Allow-Origin: * ")
        .Header("Content-Type", "video/MP2T")
        .Header("Cache-Control", "no-cache")
        .Date("Date")
        .Header("Server", MV_HLS_SERVER)
        .Header("Connection", "close");
}
