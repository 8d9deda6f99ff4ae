// Request-line parsing and validation, origin and token, playlists and response heads of the
// HLS server.
#include "hls_playlist.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "mvlogger.h"
#include "mvdvbts_pmt.h"
#include "mvsockreader.h"
#include "storagemgr_contents.h"

// Both refusal heads are complete HTTP/1.0 replies: they end with the blank line and have no body,
// so they can be sent exactly as they are, without building a response.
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
    // Only the first occurrence counts. For "/CHANNEL12/BITRATE3/playlist.m3u8", "/CHANNEL" gives
    // 12. The sscanf format is the token followed by "%lu", so the literal token is matched again
    // at `at` before the digits. "/START" cannot match inside "/GOPSTART" because the byte before
    // "START" there is 'P', not '/'.
    const size_t at = line.find(token);
    if (at == std::string::npos) return false;
    unsigned long v = 0;
    std::string fmt = std::string(token) + "%lu";
    // A token with no digits after it still counts as present. `out` keeps the value the caller
    // gave it.
    if (sscanf(line.c_str() + at, fmt.c_str(), &v) != 1) return true;  // present, value 0
    out = v;
    return true;
}

// "%[^/ ]" after `token` at its first occurrence, at most 127 bytes.
bool ReadText(const std::string& line, const char* token, std::string& out) {
    // For "/GOPSTART120/GOPEND135/data.ts", "/GOPSTART" gives "120": the copy stops at the next
    // '/', a space or NUL.
    const size_t at = line.find(token);
    if (at == std::string::npos) return false;
    size_t from = at + strlen(token);
    size_t to = from;
    while (to < line.size() && line[to] != '/' && line[to] != ' ' && line[to] != '\0' &&
           to - from < kTextMax)
        ++to;
    // A token followed directly by '/' yields an empty text but still returns true. Callers such
    // as MvHLSParseGop turn that empty text into 0.
    out.assign(line, from, to - from);
    return true;
}

void AppendNumber(std::string& out, uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t plus the terminating NUL.
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, v);
    out += text;
}

}  // namespace

// The numeric and text fields are read on their own; the mode is picked separately. The four path
// names are tested in this order and the first one found wins, so a line holding both
// "/bitrates.m3u8" and "/playlist.m3u8" is a master request. GOPSTART and GOPEND carry no presence
// flags; an absent one leaves its text as the struct initialises it.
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
    // The time text is six dash-separated numbers: year, month, day, hour, minute, second. A text
    // that does not yield all six gives 0.
    if (sscanf(text.c_str(), "%04d-%02d-%02d-%02d-%02d-%02d", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    // Only the range of each field is checked, not the day against the month. A second of 60 is
    // let through.
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return 0;
    return MvTimeCreate(y, mo, d, h, mi, s, 0);
}

uint64_t MvHLSParseGop(const std::string& text) {
    // More than 20 characters cannot be a uint64_t. Any character that is not a digit (a sign or a
    // space, for example) also gives 0, so strtoull never sees such input.
    if (text.empty() || text.size() > 20) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    // strtoull sets errno only on failure, so errno is cleared first. A 20-digit value above the
    // uint64_t range, such as 18446744073709551616, then reports ERANGE and gives 0.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

bool MvHLSValidate(const std::string& requestLine, MvHLSBackend& backend, MvHLSRequest& out,
                   const std::string& peer, bool verbose) {
    // `out` is reset first, so every refusal path leaves a default request rather than fields from
    // an earlier call.
    out = MvHLSRequest();
    std::string decoded = requestLine;
    MvURLDecode(decoded);
    const MvHLSRequestTokens t = MvHLSParseTokens(decoded);
    // The client filter is consulted only when a CHANNEL number was present. A request without one
    // skips it and is built with channel 0.
    if (t.hasChannel && !backend.AllowClient(t.channel)) {
        if (verbose)
            MVLOGI("[HLS] IP Filter blocked (%s) for CID(%llu)", peer.c_str(),
                   static_cast<unsigned long long>(t.channel));
        return false;
    }
    // Channel and bitrate are narrowed to 32 bits before they form the CID. The third part is
    // always 0.
    out.cid = MvCIDMake(static_cast<uint32_t>(t.channel), static_cast<uint32_t>(t.bitrate), 0);
    switch (t.mode) {
        case MV_HLS_MASTER:
            out.mode = MV_HLS_MASTER;
            return true;
        case MV_HLS_MEDIA: {
            out.mode = MV_HLS_MEDIA;
            // Without START, the media playlist follows the live range. `live` is false for VOD
            // content, and LiveRange decides whether the request stands and fills both GOP bounds.
            if (!t.hasStart) {
                out.live = !MvIsVOD(MvCIDContent(out.cid));
                return backend.LiveRange(out.cid, out.startGop, out.endGop);
            }
            if (verbose) MVLOGI("[HLS] Playlist mode start (%s)", t.start.c_str());
            // An unparsable START becomes time 0. ConvTime then decides the GOP, and a start GOP
            // of 0 is refused further down.
            const MvTime start = MvHLSParseTime(t.start);
            out.startGop = backend.ConvTime(out.cid, start);
            out.event = !MvIsVOD(MvCIDContent(out.cid));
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
                // An END still ahead of the recording leaves a channel's playlist open: the GOP
                // nearest to it is not known yet (the newest GOP would pass for it).
                if (out.event && out.startGop != 0 && !backend.TimeRecorded(out.cid, end)) {
                    // A pending end leaves endGop at 0 and returns before the START_REACH default
                    // below, so the playlist stays open instead of taking an invented end.
                    out.endPending = true;
                    out.endGop = 0;
                    if (verbose)
                        MVLOGI("[HLS SERVER] MODE SE gop start(%s)/end(%s) (%lld) (%lld)",
                               t.start.c_str(), t.end.c_str(),
                               static_cast<long long>(out.startGop), 0LL);
                    return true;
                }
                // When the end time has no GOP of its own, the GOP before it is used. An end GOP
                // below the start is raised to the start: start GOP 500 with end GOP 480 gives a
                // one-GOP range 500..500.
                out.endGop = backend.ConvTime(out.cid, end);
                if (out.endGop == 0) out.endGop = backend.GopBefore(out.cid, end);
                if (out.endGop != 0 && out.endGop < out.startGop) out.endGop = out.startGop;
            }
            if (out.startGop == 0) {
                if (verbose) MVLOGI("[HLS] Gopstart = 0");
                return false;
            }
            // When END is absent or unresolvable, the range reaches MV_HLS_START_REACH GOPs past
            // the start.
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
            // Malformed or absent GOP texts become 0. CalcSize then judges the range and sets the
            // body length that the data reply announces.
            out.startGop = MvHLSParseGop(t.gopStart);
            out.endGop = MvHLSParseGop(t.gopEnd);
            return backend.CalcSize(out.cid, out.startGop, out.endGop, out.length);
        default:
            // Any mode other than the four recognised ones is refused.
            if (verbose) MVLOGI("[HLS] Invalid request detected...");
            return false;
    }
}

MvHLSContentsPath MvHLSContentsRequest(const std::string& requestLine) {
    static const std::string kName = "/contents.json";
    // Only the target after the first space is examined; the method is not checked. "GET
    // /contents.json?x HTTP/1.1" is Valid, while "GET /contents.jsonx HTTP/1.1" is Junk.
    const size_t space = requestLine.find(' ');
    if (space == std::string::npos) return MvHLSContentsPath::None;
    size_t from = space + 1;
    while (from < requestLine.size() && requestLine[from] == ' ') ++from;
    // compare with `from` equal to the line's size is allowed and simply mismatches, so a line
    // ending after the spaces gives None.
    if (requestLine.compare(from, kName.size(), kName) != 0) return MvHLSContentsPath::None;
    const size_t after = from + kName.size();
    if (after == requestLine.size() || requestLine[after] == ' ' || requestLine[after] == '?')
        return MvHLSContentsPath::Valid;
    return MvHLSContentsPath::Junk;
}

std::string MvHLSTokenQuery(const std::string& token, bool inRequestLine) {
    // The token is echoed only when it came from the request line itself.
    if (token.empty() || !inRequestLine) return std::string();
    for (char c : token) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127. Any byte outside
        // letters, digits and "-._~%+=!$'()*,:@" (such as '&', '/', '#' or a space) drops the
        // whole token, so "abc%2B" gives "?MVTOKEN=abc%2B" while "a&b" gives nothing.
        const unsigned char u = static_cast<unsigned char>(c);
        if (!isalnum(u) && strchr("-._~%+=!$'()*,:@", c) == nullptr) return std::string();
    }
    return "?MVTOKEN=" + token;
}

namespace {

// Exp-Golomb and fixed-width reads of an RBSP (emulation prevention bytes dropped as read).
class BitReader {
public:
    // Reading past the end yields zero bits and sets Ok() to false. Callers read on regardless and
    // check Ok() once afterwards.
    BitReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool Ok() const { return m_ok; }
    uint32_t Bits(int count) {
        uint32_t v = 0;
        // Bits are taken most significant first.
        for (int i = 0; i < count; ++i) v = (v << 1) | Bit();
        return v;
    }
    uint32_t Ue() {
        // Reads unsigned Exp-Golomb: the leading zeros, then the 1 that ends them, then that many
        // bits. For "00101" there are two zeros, then "01" = 1, so the value is 2^2 - 1 + 1 = 4.
        // More than 31 zeros, or running out of data, gives 0 with Ok() false.
        int zeros = 0;
        while (m_ok && Bit() == 0)
            if (++zeros > 31) m_ok = false;
        if (!m_ok) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    int32_t Se() {
        const uint32_t k = Ue();
        // Odd codes map to positive values and even codes to negative ones: 3 gives 2, 4 gives -2.
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    uint32_t Bit() {
        // The skip check runs only at a byte boundary, before the next byte is taken. It looks at
        // the two raw bytes before it, so "00 00 03 00 00 03" drops both 03 bytes, while "00 00 03
        // 03" keeps the second 03.
        if (m_bit == 0) {
            // 00 00 03: the 03 is not part of the RBSP.
            if (m_byte >= 2 && m_at < m_n && m_p[m_at] == 3 && m_p[m_at - 1] == 0 &&
                m_p[m_at - 2] == 0)
                ++m_at;
            if (m_at >= m_n) {
                m_ok = false;
                return 0;
            }
            m_cur = m_p[m_at++];
            ++m_byte;
            m_bit = 8;
        }
        --m_bit;
        return (m_cur >> m_bit) & 1;
    }
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
    size_t m_byte = 0;
    uint8_t m_cur = 0;
    int m_bit = 0;
    bool m_ok = true;
};

void SkipScalingList(BitReader& r, int size) {
    // Values are read only to move past them. Once `next` becomes 0, the rest of the list reads no
    // bits.
    int last = 8, next = 8;
    for (int j = 0; j < size && r.Ok(); ++j) {
        if (next != 0) next = (last + r.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

bool MvH264ParseSps(const uint8_t* nal, size_t size, MvH264Sps& out) {
    out = MvH264Sps();
    // The first byte is the NAL header, and type 7 is a sequence parameter set. The RBSP parsed
    // below starts after that byte.
    if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != 7) return false;
    BitReader r(nal + 1, size - 1);
    out.profile = static_cast<uint8_t>(r.Bits(8));
    out.constraints = static_cast<uint8_t>(r.Bits(8));
    out.level = static_cast<uint8_t>(r.Bits(8));
    r.Ue();  // seq_parameter_set_id
    uint32_t chroma = 1;
    bool separate = false;
    switch (out.profile) {
        // These profiles carry chroma format, bit depths and scaling matrices before the common
        // fields. Any other profile defaults to 4:2:0 with no separate colour planes.
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135:
            chroma = r.Ue();
            if (chroma == 3) separate = r.Bits(1) != 0;
            r.Ue();  // bit_depth_luma_minus8
            r.Ue();  // bit_depth_chroma_minus8
            // Skips qpprime_y_zero_transform_bypass_flag.
            r.Bits(1);
            if (r.Bits(1))  // seq_scaling_matrix_present_flag
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.Ok(); ++i)
                    if (r.Bits(1)) SkipScalingList(r, i < 6 ? 16 : 64);
            break;
        default:
            break;
    }
    r.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    // POC type 0 carries one field and type 1 a cycle of offsets; type 2 carries nothing. A cycle
    // longer than 255 is refused before its offsets are read.
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bits(1);
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.Ok(); ++i) r.Se();
    }
    r.Ue();  // max_num_ref_frames
    // Skips gaps_in_frame_num_value_allowed_flag. Width is counted in macroblocks, height in map
    // units.
    r.Bits(1);
    const uint32_t widthMbs = r.Ue() + 1;
    const uint32_t heightUnits = r.Ue() + 1;
    const uint32_t frameMbsOnly = r.Bits(1);
    if (!frameMbsOnly) r.Bits(1);
    r.Bits(1);  // direct_8x8_inference_flag
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.Bits(1)) {
        left = r.Ue();
        right = r.Ue();
        top = r.Ue();
        bottom = r.Ue();
    }
    // A single check after all the reads catches a truncated SPS, since each failed read returned
    // 0 and cleared Ok().
    if (!r.Ok() || chroma > 3 || widthMbs > 1024 || heightUnits > 1024) return false;
    const uint32_t arrayType = separate ? 0 : chroma;
    // Crop offsets count in chroma sample units. X is 2 for 4:2:0 and 4:2:2 and 1 otherwise. Y is
    // 2 for 4:2:0 and 1 otherwise, doubled when frames are coded as field pairs.
    const uint32_t cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
    const uint32_t cropY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
    // For 1920x1080: 120 macroblocks wide and 68 high gives 1920x1088. A bottom crop of 4 at 4:2:0
    // removes 4*2 = 8 rows, leaving 1080.
    const uint64_t w = uint64_t{widthMbs} * 16, h = uint64_t{heightUnits} * 16 * (2 - frameMbsOnly);
    const uint64_t cw = uint64_t{left + right} * cropX, ch = uint64_t{top + bottom} * cropY;
    // A crop that would leave no pixels is refused.
    if (cw >= w || ch >= h) return false;
    out.width = static_cast<uint32_t>(w - cw);
    out.height = static_cast<uint32_t>(h - ch);
    return true;
}

MvHLSVariantInfo MvHLSVariantOf(const HSCGop& gop) {
    MvHLSVariantInfo info;
    // The video PID's payload from the GOP's start, PES headers left out, until an SPS is whole
    // (it leads the key frame) or 64 KiB are taken.
    std::vector<uint8_t> es;
    const uint16_t videoPid = gop.videoPid;
    const uint32_t records = gop.dataSize / MV_GOP_RECORD_SIZE;
    MvH264Sps sps;
    bool found = false;
    // The 64 KiB limit is checked only between records, so `es` may end up somewhat larger.
    for (uint32_t rec = 0; rec < records && !found && es.size() < 65536; ++rec) {
        for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k) {
            const uint8_t* p =
                gop.data + static_cast<size_t>(rec) * MV_GOP_RECORD_SIZE + MV_GOP_RECORD_HEADER_SIZE +
                static_cast<size_t>(k) * MV_TS_PACKET_SIZE;
            // Only packets with the 0x47 sync byte, the 13-bit video PID and a payload are taken.
            // An adaptation field is skipped by its length byte plus one.
            if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != videoPid || !(p[3] & 0x10)) continue;
            size_t at = 4;
            if (p[3] & 0x20) at += 1 + p[4];
            if (at >= MV_TS_PACKET_SIZE) continue;
            if (p[1] & 0x40) {  // PES start: skip its header
                // A PES start must open with 00 00 01. Its fixed 9 bytes plus the header data
                // length at offset 8 are dropped, so only elementary stream bytes reach `es`.
                if (at + 9 > MV_TS_PACKET_SIZE || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) continue;
                at += 9 + p[at + 8];
                if (at >= MV_TS_PACKET_SIZE) continue;
            }
            es.insert(es.end(), p + at, p + MV_TS_PACKET_SIZE);
        }
        // An SPS followed by another start code is whole.
        for (size_t i = 0; i + 4 < es.size() && !found; ++i) {
            if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || (es[i + 3] & 0x1F) != 7) continue;
            size_t end = i + 3;
            while (end + 2 < es.size() && !(es[end] == 0 && es[end + 1] == 0 && es[end + 2] <= 1)) ++end;
            if (end + 2 >= es.size()) break;  // not whole yet
            // An SPS that fails to parse does not end the search; a later one may still succeed.
            found = MvH264ParseSps(es.data() + i + 3, end - i - 3, sps);
        }
    }
    if (found) {
        info.width = sps.width;
        info.height = sps.height;
    }
    MvDVBPMT pmt;
    // Without a loadable PMT, only the resolution, if any, is reported.
    if (!MvDVBPMTLoadPackets(&pmt, gop.pmtPackets.GetData(), gop.pmtPackets.GetLength())) return info;
    std::vector<std::string> codecs;
    bool known = true;
    for (const MvDVBStrm* st : pmt.m_streams) {
        if (st == nullptr) continue;
        std::string c;
        // These are the MPEG-TS stream types: H.264, AAC (ADTS and LATM), MPEG audio, AC-3 and
        // E-AC-3. With an SPS of profile 100, constraints 0 and level 40, video gives
        // "avc1.640028".
        switch (st->stream_type) {
            case 0x1B:
                if (found) {
                    char text[32];
                    snprintf(text, sizeof(text), "avc1.%02x%02x%02x", sps.profile, sps.constraints,
                             sps.level);
                    c = text;
                }
                break;
            case 0x0F: case 0x11: c = "mp4a.40.2"; break;
            case 0x03: case 0x04: c = "mp4a.40.34"; break;
            case 0x81: c = "ac-3"; break;
            case 0x87: c = "ec-3"; break;
            default:
                // Streams classified as kMvStreamOther are not media and are left out. Any other
                // media type, or H.264 without a parsed SPS, leaves `c` empty.
                if (MvGetStreamKind(st->stream_type) == kMvStreamOther) continue;  // not media
                break;
        }
        if (c.empty()) {
            // One codec that cannot be named drops the whole CODECS list rather than giving a
            // partial one.
            known = false;
            break;
        }
        bool seen = false;
        for (const std::string& x : codecs) seen = seen || x == c;
        if (!seen) codecs.push_back(c);
    }
    // Duplicates are dropped and first-seen order is kept, for example "avc1.640028,mp4a.40.2".
    if (known && !codecs.empty()) {
        for (size_t i = 0; i < codecs.size(); ++i) info.codecs += (i ? "," : "") + codecs[i];
    }
    return info;
}

std::string MvHLSMasterPlaylist(const std::vector<uint64_t>& bandwidths,
                                const std::string& query,
                                const std::vector<MvHLSVariantInfo>* infos) {
    // Variant i is written as the relative URI "BITRATE<i>/playlist.m3u8" plus the query. A single
    // bandwidth of 800000 with no infos gives one STREAM-INF line and "BITRATE0/playlist.m3u8".
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (size_t i = 0; i < bandwidths.size(); ++i) {
        out += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=";
        AppendNumber(out, bandwidths[i]);
        if (infos != nullptr && i < infos->size()) {
            const MvHLSVariantInfo& v = (*infos)[i];
            // RESOLUTION needs both sides known, and CODECS needs a non-empty list. A variant
            // without infos gets only BANDWIDTH.
            if (v.width > 0 && v.height > 0) {
                out += ",RESOLUTION=";
                AppendNumber(out, v.width);
                out += "x";
                AppendNumber(out, v.height);
            }
            if (!v.codecs.empty()) out += ",CODECS=\"" + v.codecs + "\"";
        }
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
    // Three decimals; MvHLSMediaPlaylist reads this exact text back to size the target duration.
    snprintf(text, sizeof(text), "%.3f", seconds);
    return text;
}

double MvHLSGopSpan(const HSCGopTiming& a, const HSCGopTiming& b) {
    // timeCs is in hundredths of a second and PTS in 90 kHz ticks. A PTS of 0 on either side
    // counts as absent.
    const double t = static_cast<double>(b.timeCs - a.timeCs) / 100.0;
    if (a.pts != 0 && b.pts != 0) {
        // The mask keeps the difference right across the 33-bit wrap. From 0x1FFFFFF00 to 0x100 it
        // gives 0x200 ticks instead of a huge value.
        const uint64_t ticks = (b.pts - a.pts) & 0x1FFFFFFFFull;  // across the 33-bit wrap
        const double p = static_cast<double>(ticks) / 90000.0;
        // PTS is preferred when it agrees with wall time. 180000 ticks is 2.0 s; against a wall
        // time of 2.1 s the gap of 0.1 s is within max(MV_HLS_PTS_TRUST_SECS, 1.05), so 2.0 is
        // returned. Without a positive wall time, a PTS span up to 10 s is accepted.
        const bool believed =
            t > 0 ? std::fabs(p - t) <= std::max(MV_HLS_PTS_TRUST_SECS, t / 2) : p <= 10.0;
        if (p > 0 && p <= MV_HLS_MAX_GOP_SECS && believed) return p;
    }
    if (t > 0 && t <= MV_HLS_MAX_GOP_SECS) return t;
    // 0 means the span could not be judged; callers treat it as unknown.
    return 0;
}

namespace {

// The run's first whole G-aligned segment start, or false when the run lists no segment.
bool ListingStart(const std::pair<uint64_t, uint64_t>& run, uint64_t g, uint64_t& segment) {
    // Rounds the run's first GOP up to a multiple of g. With g = 4, run (5,12) gives segment 8 and
    // lists 8..11; run (5,10) gives 8 but 8..11 does not fit. Testing segment > run.second first
    // keeps the subtraction from wrapping.
    segment = (run.first + g - 1) / g * g;
    return !(segment > run.second || run.second - segment < g - 1);
}

}  // namespace

uint64_t MvHLSDiscontinuitySequence(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                    uint64_t g, uint64_t firstListed) {
    // A g of 0 would divide by zero in ListingStart; it is treated as 1.
    if (g < 1) g = 1;
    uint64_t listing = 0;
    for (const auto& [first, last] : runs) {
        uint64_t segment = 0;
        if (!ListingStart({first, last}, g, segment)) continue;  // lists no segment
        // The break relies on runs in ascending order. With g = 4, runs (0,99), (120,199),
        // (300,399) and firstListed 124, the first two count, so the result is 1: the first run
        // contributes no discontinuity.
        if (segment > firstListed) break;
        ++listing;
    }
    return listing > 0 ? listing - 1 : 0;
}

uint64_t MvHLSRetiredRuns::Update(tagMvCID cid,
                                  const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                  uint64_t g) {
    if (g < 1) g = 1;
    std::vector<uint64_t> lasts;
    uint64_t oldestFirst = 0;
    for (const auto& run : runs) {
        uint64_t segment = 0;
        // Runs that list no segment are ignored, both for the oldest first GOP and for the
        // remembered lasts.
        if (!ListingStart(run, g, segment)) continue;
        if (lasts.empty()) oldestFirst = run.first;
        lasts.push_back(run.second);
    }
    // The lock serialises every read and write of the per-CID marks.
    std::lock_guard<std::mutex> guard(m_lock);
    Mark& mark = m_marks[cid];
    if (lasts.empty()) return mark.retired;  // nothing listed: nothing to compare with
    // A run remembered from the previous call whose last GOP is older than the oldest current run
    // has left the window. With previous lasts {99,199} and current runs starting at 120, the
    // retired count rises by one.
    for (uint64_t last : mark.lasts)
        if (last < oldestFirst) ++mark.retired;
    mark.lasts = std::move(lasts);
    return mark.retired;
}

std::vector<uint64_t> MvHLSTimelineFlags(const MvHLSTimeline& timeline) {
    std::vector<uint64_t> out;
    // Run starts are left out: MvHLSDiscontinuitySequence already counts those. Keeping only
    // increasing GOPs yields a sorted list without duplicates, provided the timeline is in GOP
    // order.
    for (const HSCGopTiming& t : timeline.gops) {
        if (!t.discontinuity) continue;
        const bool runStart =
            std::any_of(timeline.runs.begin(), timeline.runs.end(),
                        [&](const std::pair<uint64_t, uint64_t>& r) { return r.first == t.gop; });
        if (!runStart && (out.empty() || out.back() < t.gop)) out.push_back(t.gop);
    }
    return out;
}

MvHLSFlagHistory MvHLSFlagMarks::Update(tagMvCID cid, const MvHLSTimeline& timeline, uint64_t g) {
    if (g < 1) g = 1;
    const std::vector<uint64_t> now = MvHLSTimelineFlags(timeline);
    std::lock_guard<std::mutex> guard(m_lock);
    MvHLSFlagHistory& h = m_marks[cid];
    if (!now.empty()) {
        std::vector<uint64_t> merged;
        // Both inputs are sorted, so the union stays sorted and holds each GOP once.
        std::set_union(h.flags.begin(), h.flags.end(), now.begin(), now.end(),
                       std::back_inserter(merged));
        h.flags = std::move(merged);
    }
    if (!timeline.runs.empty()) {
        const uint64_t oldest = timeline.runs.front().first;
        // Flags older than the oldest run's first GOP have left the timeline. Each is counted as
        // retired, and as a retired cut when it is not on a slot boundary. With g = 4, flags
        // {10,16} and oldest 20 give +2 retired and +1 cut.
        auto keep = std::lower_bound(h.flags.begin(), h.flags.end(), oldest);
        for (auto it = h.flags.begin(); it != keep; ++it) {
            ++h.retired;
            if (*it % g != 0) ++h.retiredCuts;
        }
        h.flags.erase(h.flags.begin(), keep);
    }
    // The caller gets a copy taken under the lock.
    return h;
}

uint64_t MvHLSTargetMarks::Raise(tagMvCID cid, uint64_t target) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The per-CID mark only rises: targets 6 then 4 both return 6.
    uint64_t& mark = m_marks[cid];
    if (target > mark) mark = target;
    return mark;
}

namespace {

// The GOP durations of a playlist, from its timeline or, without one, nominal.
class GopClock {
public:
    GopClock(const MvHLSMediaParams& p, uint64_t g)
        : m_timeline(p.timeline), m_nominal(p.duration / static_cast<double>(g)) {
        if (m_timeline == nullptr) return;
        const auto& gops = m_timeline->gops;
        m_known.assign(gops.size(), 0.0);
        // A GOP before a discontinuity has no successor to be timed by: the gap or the jump to
        // the next one is not part of it (it takes the typical duration instead).
        for (size_t i = 0; i + 1 < gops.size(); ++i)
            if (gops[i + 1].gop == gops[i].gop + 1 && !gops[i + 1].discontinuity)
                m_known[i] = MvHLSGopSpan(gops[i], gops[i + 1]);
        for (const HSCGopTiming& t : gops)
            if (t.discontinuity) m_flags.push_back(t.gop);
    }

    // The first flagged GOP in (after, upTo], or 0 when none.
    uint64_t FlagIn(uint64_t after, uint64_t upTo) const {
        // upper_bound finds the first flag strictly after `after`. Returning 0 for none is
        // unambiguous, since such a flag is always above `after`.
        auto it = std::upper_bound(m_flags.begin(), m_flags.end(), after);
        return it != m_flags.end() && *it <= upTo ? *it : 0;
    }
    bool Flagged(uint64_t n) const { return std::binary_search(m_flags.begin(), m_flags.end(), n); }
    const std::vector<uint64_t>& Flags() const { return m_flags; }

    // Index of GOP `n` in the timeline, moving forward from the last answer; npos when absent.
    size_t Find(uint64_t n) {
        // The cursor never moves back, so calls must ask for non-decreasing GOP numbers; a smaller
        // one is reported absent.
        const auto& gops = m_timeline->gops;
        while (m_cursor < gops.size() && gops[m_cursor].gop < n) ++m_cursor;
        return m_cursor < gops.size() && gops[m_cursor].gop == n ? m_cursor : npos;
    }
    // Whether GOPs first..last are all recorded (the first at index i).
    bool AllRecorded(size_t i, uint64_t first, uint64_t last) const {
        const auto& gops = m_timeline->gops;
        // GOP numbers in the timeline are ascending and unique. If the entry `last - first` places
        // further holds `last`, no GOP in between is missing.
        const size_t j = i + static_cast<size_t>(last - first);
        return j < gops.size() && gops[j].gop == last;
    }
    bool Recorded(uint64_t n) const {
        const auto& gops = m_timeline->gops;
        auto it = std::lower_bound(gops.begin(), gops.end(), n,
                                   [](const HSCGopTiming& t, uint64_t v) { return t.gop < v; });
        return it != gops.end() && it->gop == n;
    }
    // Seconds of the GOP at index i; `typical` asks for the content's typical GOP duration in
    // its place (the last GOP of a closed playlist, whose successor may come later).
    double Duration(size_t i, bool typical) const {
        if (m_timeline == nullptr) return m_nominal;
        // A duration of 0 means unknown: no consecutive, unflagged successor, or a span
        // MvHLSGopSpan rejected. Such a GOP falls back to Typical.
        if (!typical && m_known[i] > 0) return m_known[i];
        return Typical(i);
    }
    int64_t TimeCs(size_t i) const { return m_timeline->gops[i].timeCs; }
    bool HasTimeline() const { return m_timeline != nullptr; }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // The median of up to eight known durations before GOP i, else after it, else the fallback.
    double Typical(size_t i) const {
        std::vector<double> seen;
        // Known durations are collected backwards from i, nearest first. Only when none exist is
        // the first known duration after i taken.
        for (size_t j = i; j-- > 0 && seen.size() < 8;)
            if (m_known[j] > 0) seen.push_back(m_known[j]);
        for (size_t j = i + 1; j < m_known.size() && seen.empty(); ++j)
            if (m_known[j] > 0) seen.push_back(m_known[j]);
        if (seen.empty()) return m_timeline->fallbackGop > 0 ? m_timeline->fallbackGop : 1.0;
        std::sort(seen.begin(), seen.end());
        // For an even count the upper middle is taken: {1.9, 2.0, 2.1, 4.0} gives 2.1.
        return seen[seen.size() / 2];
    }

    const MvHLSTimeline* m_timeline;
    double m_nominal;
    std::vector<double> m_known;
    std::vector<uint64_t> m_flags;  // GOPs of the timeline that carry the discontinuity flag
    size_t m_cursor = 0;
};

// Never a zero or negative EXTINF: a GOP lasts at least a millisecond.
constexpr double kShortestGop = 0.001;

}  // namespace

MvHLSMediaPlaylistResult MvHLSMediaPlaylist(const MvHLSMediaParams& p) {
    MvHLSMediaPlaylistResult r;
    // A g of 0 is treated as 1.
    const uint64_t g = p.gopsPerSegment < 1 ? 1 : p.gopsPerSegment;
    GopClock clock(p, g);
    // Both live windows and open event playlists are written without ENDLIST and stop at the live
    // edge and at listLimit.
    const bool open = p.live || p.open;
    std::string segments;
    double longest = 0;  // the largest duration written, as written
    bool listedAny = false;
    bool hole = false;
    uint64_t firstListed = p.startGop;
    int counter = kMaxSegments;
    // A live window stops before its end GOP; a closed playlist lists it. Segments are slots of
    // G GOPs from startGop; a slot that holds a flagged GOP (after its first) is cut there in
    // two, so that no segment holds GOPs from both sides of a discontinuity.
    bool stop = false;
    // With g = 3, start 10 and end 17 on a closed playlist, the slots are 10..12, 13..15 and the
    // short tail 16..17. A live window would leave out GOP 17.
    for (uint64_t s = p.startGop; !stop && (p.live ? s < p.endGop : s <= p.endGop);) {
        const uint64_t remaining = p.endGop - s;
        const bool whole = remaining > g - 1;
        const uint64_t slotLast = whole ? s + g - 1 : p.endGop;
        for (uint64_t a = s; a <= slotLast;) {
            // For slot 12..15 with GOP 14 flagged, this yields 12..13 and then 14..15. A flag on
            // the slot's first GOP causes no cut, because FlagIn searches strictly after `a`.
            const uint64_t cut = clock.HasTimeline() ? clock.FlagIn(a, slotLast) : 0;
            const uint64_t last = cut != 0 ? cut - 1 : slotLast;
            const uint64_t next = last + 1;
            // An open playlist lists nothing whose last GOP reaches listLimit, and nothing after
            // it either.
            if (open && last >= p.listLimit) {
                stop = true;
                break;
            }
            bool listed = true;
            size_t at = GopClock::npos;
            if (clock.HasTimeline()) {
                at = clock.Find(a);
                // A segment is listed only when every one of its GOPs is in the timeline.
                listed = at != GopClock::npos && clock.AllRecorded(at, a, last);
                const uint64_t newest = p.timeline->newest;
                if (listed && open && !clock.Recorded(last + 1) && !(newest > last + 1)) {
                    // The live edge: the GOP after the segment is still to come, and with it the
                    // segment's final duration. Nothing after it can be listed either.
                    stop = true;
                    break;
                }
                // A segment that is missing but older than the newest GOP is a hole. It is
                // skipped, and the next listed segment gets a DISCONTINUITY tag. A hole before
                // anything is listed marks nothing.
                if (!listed && last >= newest) {  // not recorded yet, not a hole
                    stop = true;
                    break;
                }
            }
            if (!listed) {
                hole = hole || listedAny;
            } else {
                // The first listed segment is never marked, even if its first GOP is flagged.
                const bool marked = hole || (listedAny && clock.HasTimeline() && clock.Flagged(a));
                double seconds = 0;
                for (uint64_t n = a; n <= last; ++n) {
                    // On a closed playlist the end GOP takes the typical duration, since its
                    // successor may be recorded later.
                    const bool finalGop = !open && n == p.endGop;
                    // at + (n - a) indexes each GOP of the segment; AllRecorded proved they are
                    // consecutive in the timeline.
                    double d = clock.HasTimeline() ? clock.Duration(at + (n - a), finalGop)
                                                   : clock.Duration(0, false);
                    seconds += d < kShortestGop ? kShortestGop : d;
                }
                const std::string d = MvHLSDuration(seconds);
                // The target duration is sized from the rounded text clients will see. 6.0004 s is
                // written "6.000", giving a target of 6 rather than 7.
                const double written = strtod(d.c_str(), nullptr);
                if (written > longest) longest = written;
                if (p.programTime && clock.HasTimeline() && (!listedAny || marked)) {
                    segments += "#EXT-X-PROGRAM-DATE-TIME:";
                    // timeCs is in hundredths of a second; multiplying by ten gives the
                    // milliseconds the text is made from.
                    segments += MvUtcMillisText(clock.TimeCs(at) * 10);
                    segments += "\n";
                }
                if (!listedAny) firstListed = a;
                if (marked) segments += "#EXT-X-DISCONTINUITY\n";
                hole = false;
                listedAny = true;
                segments += "#EXTINF:" + d + ",\nGOPSTART";
                AppendNumber(segments, a);
                segments += "/GOPEND";
                AppendNumber(segments, last);
                segments += "/data.ts";
                segments += p.query;
                segments += "\n";
                ++r.segments;
                // After kMaxSegments segments the listing ends and tooLong is set, whatever
                // remains.
                if (--counter == 0) {
                    r.tooLong = true;
                    stop = true;
                    break;
                }
            }
            if (last == slotLast) break;
            a = next;
        }
        // Checking the distance first stops the loop before `s + g` could step past endGop or wrap
        // around.
        if (p.endGop - s < g) break;  // the next start would pass the end (or wrap)
        s += g;
    }
    // 0 reports that nothing was listed.
    r.firstListed = listedAny ? firstListed : 0;
    std::string& out = r.text;
    out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    if (p.vod)
        out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
    else if (p.event)
        out += "#EXT-X-PLAYLIST-TYPE:EVENT\n";
    else if (!p.programTime)
        out += "#EXT-X-PLAYLIST-TYPE:LIVE\n";
    // Live: the flags up to the first listed segment (those that left the window included) shift
    // both sequences, each cut slot by one segment more.
    uint64_t flagsBefore = 0, cutsBefore = 0;
    // Flags at or before the first listed GOP are counted, together with those already retired in
    // the history; the union counts each GOP once. Each off-boundary flag cut one slot into two
    // segments, so it also adds one to the media sequence.
    if (p.live && listedAny && p.timeline != nullptr) {
        std::vector<uint64_t> flags = MvHLSTimelineFlags(*p.timeline);
        if (p.flagHistory != nullptr) {
            flagsBefore = p.flagHistory->retired;
            cutsBefore = p.flagHistory->retiredCuts;
            const std::vector<uint64_t>& seen = p.flagHistory->flags;
            std::vector<uint64_t> merged;
            std::set_union(flags.begin(), flags.end(), seen.begin(), seen.end(),
                           std::back_inserter(merged));
            flags = std::move(merged);
        }
        for (uint64_t f : flags) {
            if (f > firstListed) break;
            ++flagsBefore;
            if (f % g != 0) ++cutsBefore;
        }
    }
    out += "#EXT-X-MEDIA-SEQUENCE:";
    // The sequence is the slot index plus the extra segments made by cuts, wrapped at
    // kSequenceWrap. With g = 3, firstListed 30 and two cuts before it, this gives 10 + 2 = 12.
    AppendNumber(out, (firstListed / g + cutsBefore) % kSequenceWrap);
    out += "\n";
    if (p.live && listedAny && p.timeline != nullptr) {
        // Run boundaries before the first listed segment, flags and retired runs each add one
        // discontinuity. A total of 0 omits the tag.
        const uint64_t dsn = p.retiredRuns + flagsBefore +
                             MvHLSDiscontinuitySequence(p.timeline->runs, g, firstListed);
        if (dsn > 0) {
            out += "#EXT-X-DISCONTINUITY-SEQUENCE:";
            AppendNumber(out, dsn);
            out += "\n";
        }
    }
    out += "#EXT-X-TARGETDURATION:";
    // The target is the ceiling of the longest written EXTINF, never below targetFloor.
    r.targetDuration = static_cast<uint64_t>(std::ceil(longest));
    if (r.targetDuration < p.targetFloor) r.targetDuration = p.targetFloor;
    AppendNumber(out, r.targetDuration);
    out += "\n";
    out += segments;
    if (!open) out += "#EXT-X-ENDLIST\n";
    return r;
}

MvHLSReplyStyle MvHLSStyleFor(int32_t cacheSecs, const std::string& requestLine) {
    MvHLSReplyStyle style;
    static const std::string kVersion = " HTTP/1.1";
    // HTTP/1.1 is answered only when caching is on and the request line ends in " HTTP/1.1". Any
    // other request gets HTTP/1.0 replies.
    style.http11 = cacheSecs > 0 && requestLine.size() >= kVersion.size() &&
                   requestLine.compare(requestLine.size() - kVersion.size(), kVersion.size(),
                                       kVersion) == 0;
    return style;
}

int64_t MvHLSPlaylistMaxAge(int32_t cacheSecs, bool closed, uint64_t targetDuration) {
    // -1 means no caching, which MvHLSCacheControl writes as "no-cache". A closed playlist may be
    // cached for the full cacheSecs.
    if (cacheSecs <= 0) return -1;
    if (closed) return cacheSecs;
    // An open playlist may be cached for half its target duration, at least 1 s and at most
    // cacheSecs. Target 6 with 10 cache seconds gives 3; target 1 gives 1.
    int64_t half = static_cast<int64_t>(targetDuration / 2);
    if (half < 1) half = 1;
    return half < cacheSecs ? half : cacheSecs;
}

std::string MvHLSCacheControl(const MvHLSReplyStyle& style) {
    // Any negative age means no caching, not only -1.
    if (style.maxAge < 0) return "no-cache";
    std::string v = "public, max-age=";
    AppendNumber(v, static_cast<uint64_t>(style.maxAge));
    if (style.immutable) v += ", immutable";
    return v;
}

namespace {

const char* Status200(const MvHLSReplyStyle& style) {
    return style.http11 ? "HTTP/1.1 200 OK" : "HTTP/1.0 200 OK";
}

// The Connection line: keep-alive when the connection stays, else close where the reply
// always says so (`always`) or speaks HTTP/1.1.
void ConnectionLine(MvHttpResponse& r, const MvHLSReplyStyle& style, bool always) {
    // Keep-alive is stated whenever the connection stays open. "close" is stated when `always` is
    // set or the reply is HTTP/1.1; otherwise HTTP/1.0 replies carry no Connection header.
    if (style.keepAlive)
        r.Header("Connection", "keep-alive");
    else if (always || style.http11)
        r.Header("Connection", "close");
}

}  // namespace

void MvHLSCrossDomainReply(MvHttpResponse& r, const std::string& policy, bool withBody,
                           const MvHLSReplyStyle& style) {
    r.Reset(Status200(style));
    // The Content-Type line is written as raw text. Content-Length is always the policy's size,
    // even when the body is left out.
    r.Line("Content-Type:  text/x-cross-domain-policy")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", MvHLSCacheControl(style))
        .Date("Date")
        .Date("Expires", 5)
        .Header("Server", MV_HLS_SERVER)
        .Header("Content-Length", static_cast<uint64_t>(policy.size()));
    ConnectionLine(r, style, false);
    if (withBody) r.BodyCopy(policy);
}

void MvHLSPlaylistReply(MvHttpResponse& r, const std::string& playlist, bool live,
                        const MvHLSReplyStyle& style) {
    r.Reset(Status200(style));
    r.Header("Content-Type", "application/vnd.apple.mpegurl")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", MvHLSCacheControl(style))
        .Date("Date");
    // Only a live playlist gets the Expires header.
    if (live) r.Date("Expires", 5);
    // Content-Length comes from MvHttpResponse itself, with no explicit value passed here.
    r.Header("Server", MV_HLS_SERVER).ContentLength();
    ConnectionLine(r, style, false);
    r.BodyCopy(playlist);
}

void MvHLSPlaylistHeadReply(MvHttpResponse& r, const MvHLSReplyStyle& style) {
    r.Reset(Status200(style));
    r.Header("Content-Type", "application/vnd.apple.mpegurl")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", MvHLSCacheControl(style))
        .Date("Date")
        .Date("Expires", 5)
        .Header("Server", MV_HLS_SERVER);
    // The HEAD reply carries no Content-Length, and always states its Connection line.
    ConnectionLine(r, style, true);
}

void MvHLSDataReply(MvHttpResponse& r, uint64_t length, const MvHLSReplyStyle& style) {
    r.Reset(Status200(style));
    // The length is the one CalcSize gave during validation. Only the head is built here; the
    // segment bytes are not added.
    r.Header("Content-Length", length)
        .Header("Accept-Ranges", "bytes")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Content-Type", "video/MP2T")
        .Header("Cache-Control", MvHLSCacheControl(style))
        .Date("Date")
        .Header("Server", MV_HLS_SERVER);
    ConnectionLine(r, style, true);
}

void MvHLSDataHeadReply(MvHttpResponse& r, const MvHLSReplyStyle& style, uint64_t length) {
    r.Reset(Status200(style));
    // The HEAD reply for a segment announces the length only on HTTP/1.1.
    if (style.http11) r.Header("Content-Length", length);
    r.Header("Accept-Ranges", "bytes")
        .Line("Access-Control-Allow-Origin: * ")
        .Header("Content-Type", "video/MP2T")
        .Header("Cache-Control", MvHLSCacheControl(style))
        .Date("Date")
        .Header("Server", MV_HLS_SERVER);
    ConnectionLine(r, style, true);
}

void MvHLSRefusal(MvHttpResponse& r, const char* status, const MvHLSReplyStyle& style) {
    // `status` is the code and reason phrase; the version is chosen from the style.
    r.Reset(std::string(style.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + status);
    r.Header("Access-Control-Allow-Origin", "*");
    // An explicit zero length lets the client find the end of the empty reply on HTTP/1.1 or a
    // kept connection.
    if (style.http11 || style.keepAlive) r.Header("Content-Length", static_cast<uint64_t>(0));
    ConnectionLine(r, style, false);
}

void MvHLSJsonReply(MvHttpResponse& r, const std::string& json, bool withBody,
                    const MvHLSReplyStyle& style) {
    r.Reset(Status200(style));
    // JSON replies are never cached, whatever the style's max-age says.
    r.Header("Content-Type", "application/json")
        .Header("Access-Control-Allow-Origin", "*")
        .Header("Cache-Control", "no-cache")
        .Date("Date")
        .Header("Server", MV_HLS_SERVER)
        .Header("Content-Length", static_cast<uint64_t>(json.size()));
    ConnectionLine(r, style, true);
    if (withBody) r.BodyCopy(json);
}
