// The pure pieces of the HLS server: the request-line parser and validator (with the storage
// lookups behind an interface), the origin and token readers, the master and media playlist
// builders and the response head texts. None of them touches a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cfg_access.h"
#include "mvcommondata.h"
#include "mvhttp.h"
#include "mvtime.h"

// Requested resource.
enum : int32_t {
    MV_HLS_NONE = -1,
    MV_HLS_CROSSDOMAIN = 0,
    MV_HLS_MASTER = 1,
    MV_HLS_MEDIA = 2,
    MV_HLS_DATA = 3,
};

// The tokens of a (URL-decoded) request line. Each is looked up at its first occurrence; a
// missing or unreadable token leaves its value 0 or empty.
struct MvHLSRequestTokens {
    bool hasChannel = false;
    uint64_t channel = 0;  // "/CHANNEL%lu"
    bool hasBitrate = false;
    uint64_t bitrate = 0;  // "/BITRATE%lu"
    bool hasStart = false;
    bool hasEnd = false;
    std::string start, gopStart, end, gopEnd;  // "/START", "/GOPSTART", "/END", "/GOPEND" texts
    int32_t mode = MV_HLS_NONE;                // by the first of the four resource names found
};
// `decoded` is the request line after MvURLDecode.
MvHLSRequestTokens MvHLSParseTokens(const std::string& decoded);
// "%04d-%02d-%02d-%02d-%02d-%02d" to an MvTime; 0 when the text does not read so.
MvTime MvHLSParseTime(const std::string& text);
// A GOPSTART/GOPEND text as a decimal number; 0 when empty or not all digits.
uint64_t MvHLSParseGop(const std::string& text);

// What the validator asks of the server and its storage.
class MvHLSBackend {
public:
    virtual ~MvHLSBackend() = default;
    virtual bool AllowClient(uint64_t channel) = 0;  // the IP access lists
    virtual uint64_t ConvTime(tagMvCID cid, MvTime time) = 0;
    virtual bool LiveRange(tagMvCID cid, uint64_t& start, uint64_t& end) = 0;
    virtual bool CalcSize(tagMvCID cid, uint64_t start, uint64_t end, uint64_t& length) = 0;
};

// The validated request.
struct MvHLSRequest {
    tagMvCID cid = 0;
    int32_t mode = MV_HLS_NONE;
    uint64_t startGop = 0;
    uint64_t endGop = 0;  // inclusive
    bool live = false;
    uint64_t length = 0;
};

// GOPs a START playlist without END reaches past its start, and the widest START/END span.
constexpr uint64_t MV_HLS_START_REACH = 43200;
constexpr int32_t MV_HLS_MAX_SPAN_SECS = 86400;

// Parses and checks one request line into `out`; true when it can be served. `peer` (address
// and port) names the client in the log lines, written only when `verbose`.
bool MvHLSValidate(const std::string& requestLine, MvHLSBackend& backend, MvHLSRequest& out,
                   const std::string& peer, bool verbose);

// The origin and token readers (MvAccessOriginAllowed, MvAccessFindToken) are cfg_access.h's,
// shared with the WebSocket handshake.
// The query the server appends to the URIs it writes ("?MVTOKEN=<token>"), or empty when there
// is no token or the token holds a byte that has no place in a URI.
std::string MvHLSTokenQuery(const std::string& token, bool inRequestLine);

// Master playlist: one variant per bandwidth, in sub-stream order.
std::string MvHLSMasterPlaylist(const std::vector<uint64_t>& bandwidths, const std::string& query);

struct MvHLSMediaParams {
    uint64_t startGop = 0;
    uint64_t endGop = 0;
    uint64_t gopsPerSegment = 13;  // G
    double duration = 15.0;        // D, seconds
    bool vod = false;
    bool live = false;   // a live window: GOP endGop itself is not listed, no end tag
    std::string query;   // appended to every segment URI
};
struct MvHLSMediaPlaylistResult {
    std::string text;
    size_t segments = 0;
    bool tooLong = false;  // stopped at 16001 segments
};
// Whether GOPs first..last may be listed: false when some of them lies in a hole of the
// recording.
using MvHLSRecorded = std::function<bool(uint64_t first, uint64_t last)>;
MvHLSMediaPlaylistResult MvHLSMediaPlaylist(const MvHLSMediaParams& p,
                                           const MvHLSRecorded& recorded);
// A duration as the playlists write it: general form, at most 6 significant digits.
std::string MvHLSDuration(double seconds);

// Response heads (the Date and Expires lines are filled when the reply is sent).
extern const char MV_HLS_406[];
extern const char MV_HLS_403[];
constexpr const char* MV_HLS_SERVER = "Movrel Nerio Media Server";
void MvHLSCrossDomainReply(MvHttpResponse& r, const std::string& policy, bool withBody);
void MvHLSPlaylistReply(MvHttpResponse& r, const std::string& playlist, bool live);
void MvHLSPlaylistHeadReply(MvHttpResponse& r);
void MvHLSDataReply(MvHttpResponse& r, uint64_t length);
void MvHLSDataHeadReply(MvHttpResponse& r);
