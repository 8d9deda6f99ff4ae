// The pure pieces of the HLS server: the request-line parser and validator (with the storage
// lookups behind an interface), the origin and token readers, the master and media playlist
// builders and the response head texts. None of them touches a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "cfg_access.h"
#include "mvcommondata.h"
#include "mvhttp.h"
#include "mvtime.h"
#include "storagemgr_block.h"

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
    // Whether the content has recorded a GOP at or after `time` (a START/END playlist whose END
    // is not recorded yet stays open). The default keeps every END as recorded.
    virtual bool TimeRecorded(tagMvCID, MvTime) { return true; }
    // The newest recorded GOP at or before `time` (an END that falls into a gap); 0 when none.
    virtual uint64_t GopBefore(tagMvCID, MvTime) { return 0; }
};

// The contents list resource: the request line's path is "/contents.json", alone or followed by
// a "?query". Junk after the name (another path segment, a suffix) is refused with 406.
enum class MvHLSContentsPath { None, Valid, Junk };
MvHLSContentsPath MvHLSContentsRequest(const std::string& requestLine);

// The validated request.
struct MvHLSRequest {
    tagMvCID cid = 0;
    int32_t mode = MV_HLS_NONE;
    uint64_t startGop = 0;
    uint64_t endGop = 0;  // inclusive
    bool live = false;
    bool event = false;       // a START playlist of a channel (EVENT, open until complete)
    bool endPending = false;  // its END is not recorded yet: endGop is not known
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

// What a master playlist may say of a variant beside its bandwidth (HLSPROGRAMTIME): RESOLUTION
// and CODECS, from a recorded GOP's PMT and H.264 sequence parameter set. Empty members are not
// written.
struct MvHLSVariantInfo {
    uint32_t width = 0, height = 0;  // 0: unknown
    std::string codecs;              // e.g. "avc1.64000b,mp4a.40.2"; empty: unknown
};
// Profile, constraint flags, level and the cropped picture size of an H.264 SPS NAL unit (its
// header byte first, emulation prevention bytes in place). False when it does not read whole.
struct MvH264Sps {
    uint8_t profile = 0, constraints = 0, level = 0;
    uint32_t width = 0, height = 0;
};
bool MvH264ParseSps(const uint8_t* nal, size_t size, MvH264Sps& out);
// The variant information of a GOP: RESOLUTION from the first SPS of its video PID; CODECS only
// when the PMT's video is H.264 with that SPS and each of its audio streams has a known codec.
MvHLSVariantInfo MvHLSVariantOf(const HSCGop& gop);

// Master playlist: one variant per bandwidth, in sub-stream order; `infos` (when given, one per
// variant) add RESOLUTION and CODECS.
std::string MvHLSMasterPlaylist(const std::vector<uint64_t>& bandwidths, const std::string& query,
                                const std::vector<MvHLSVariantInfo>* infos = nullptr);

// What storage holds of a playlist's GOPs: their stored timings (with the discontinuity flag a
// GOP carries after a break in its channel) and the recorded runs of the content, so that
// durations and discontinuities come from stored data alone and every reply that lists a
// segment gives it the same EXTINF.
struct MvHLSTimeline {
    std::vector<HSCGopTiming> gops;  // recorded GOPs around the range, GOP order, no repeats
    // Runs of consecutive recorded GOP numbers of the whole content (first, last), in order.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t newest = 0;       // newest recorded GOP number (0: nothing recorded)
    double fallbackGop = 1.0;  // seconds of a GOP when no stored GOP tells
};

// Longest GOP a duration may give, and the largest difference between a GOP's PTS span and its
// recorded time span for which the PTS span is believed (beyond it the PTS jumped).
constexpr double MV_HLS_MAX_GOP_SECS = 600.0;
constexpr double MV_HLS_PTS_TRUST_SECS = 2.0;
// Duration in seconds of GOP `a` whose successor is `b` (b.gop = a.gop + 1): the PTS span (90
// kHz, across the 33-bit wrap) when both PTS are known and it agrees with the time span (within
// MV_HLS_PTS_TRUST_SECS or half the time span; with a clock that went back, when it is below
// 10 s), else the time span when it is positive; 0 when neither tells (clock back, PTS jump).
double MvHLSGopSpan(const HSCGopTiming& a, const HSCGopTiming& b);
// The discontinuity sequence of a live window whose first listed segment starts at GOP
// `firstListed`: the runs that list a G-aligned segment up to that one, less the first run.
uint64_t MvHLSDiscontinuitySequence(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                    uint64_t g, uint64_t firstListed);

// The runs of each live content that retention has removed since the server started. Counting
// the stored runs alone, the sequence would go down by one when the oldest run expires; adding
// the runs that left keeps it from ever going down while the server runs (after a restart it is
// counted from the medium again).
class MvHLSRetiredRuns {
public:
    // Given the content's runs now (those that list a G-aligned segment count), returns how many
    // runs seen in earlier calls have gone since the server started: a run is gone once it ends
    // before the oldest run that lists a segment now.
    uint64_t Update(tagMvCID cid, const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t g);

private:
    struct Mark {
        std::vector<uint64_t> lasts;  // last GOP of each listing run seen, oldest first
        uint64_t retired = 0;
    };
    std::mutex m_lock;
    std::unordered_map<tagMvCID, Mark> m_marks;
};

// The discontinuity flags of a live content that the server has seen in the stored timings of
// its live windows: the flagged GOPs that do not start a recorded run (a hole already marks
// those). A flag that has left the live window still counts in the window's sequences, and one
// whose GOP has left the recording is kept as a count.
struct MvHLSFlagHistory {
    std::vector<uint64_t> flags;  // ascending, each at or above the oldest recorded GOP
    uint64_t retired = 0;         // flags below the oldest recorded GOP
    uint64_t retiredCuts = 0;     // of those, the ones that cut a segment (not a multiple of G)
};
// The flagged GOPs of a timeline that do not start one of its runs, ascending.
std::vector<uint64_t> MvHLSTimelineFlags(const MvHLSTimeline& timeline);

// The flag history of each live content while the server runs (one process-wide instance in
// the server; tests build their own). After a restart it is built again from what the live
// windows show, as the retired runs are.
class MvHLSFlagMarks {
public:
    // Adds the timeline's flags to the content's history, turns those below its oldest recorded
    // GOP into counts, and returns the history.
    MvHLSFlagHistory Update(tagMvCID cid, const MvHLSTimeline& timeline, uint64_t g);

private:
    std::mutex m_lock;
    std::unordered_map<tagMvCID, MvHLSFlagHistory> m_marks;
};

struct MvHLSMediaParams {
    uint64_t startGop = 0;
    uint64_t endGop = 0;
    uint64_t gopsPerSegment = 13;  // G
    // Seconds of a segment of G GOPs where no timeline is given (each GOP lasts D / G).
    double duration = 15.0;
    bool vod = false;
    bool live = false;   // a live window: GOP endGop itself is not listed, no end tag
    bool event = false;  // a START playlist of a channel: PLAYLIST-TYPE:EVENT
    // An open playlist (live, or EVENT not complete): no end tag, and a segment is listed only
    // once the GOP after it is recorded (its duration is then final) or a hole follows it.
    bool open = false;
    // Open playlists list only segments whose last GOP lies below this (the live window's end).
    uint64_t listLimit = UINT64_MAX;
    uint64_t targetFloor = 0;   // the target duration is never below this (live high-water mark)
    uint64_t retiredRuns = 0;   // live: runs retention removed, added to the discontinuity sequence
    // Live: the content's flag history (null: the timeline's flags only). Every flag up to the
    // first listed segment counts in the discontinuity sequence, and every one that cut a
    // segment in two in the media sequence, so both stay put as the window slides.
    const MvHLSFlagHistory* flagHistory = nullptr;
    bool programTime = false;   // HLSPROGRAMTIME: date-time tags, no LIVE type line
    std::string query;          // appended to every segment URI
    const MvHLSTimeline* timeline = nullptr;  // null: every GOP recorded, nominal durations
};
struct MvHLSMediaPlaylistResult {
    std::string text;
    size_t segments = 0;
    bool tooLong = false;  // stopped at 16001 segments
    uint64_t targetDuration = 0;  // as written
    uint64_t firstListed = 0;     // first GOP of the first listed segment (0: none)
};
MvHLSMediaPlaylistResult MvHLSMediaPlaylist(const MvHLSMediaParams& p);
// A duration as the playlists write it: three decimals.
std::string MvHLSDuration(double seconds);

// The target duration of each live content never goes down while the server runs, so that it
// stays put under a player following the window (one process-wide instance in the server; tests
// build their own).
class MvHLSTargetMarks {
public:
    // The larger of `target` and the content's mark, which becomes the new mark.
    uint64_t Raise(tagMvCID cid, uint64_t target);

private:
    std::mutex m_lock;
    std::unordered_map<tagMvCID, uint64_t> m_marks;
};

// How a reply may be cached and which HTTP version it speaks. The default is the server's
// plain answer: HTTP/1.0, "Cache-Control: no-cache".
struct MvHLSReplyStyle {
    bool http11 = false;     // "HTTP/1.1" status line and "Connection: close" on every reply
    int64_t maxAge = -1;     // >= 0: "public, max-age=N" in place of "no-cache"
    bool immutable = false;  // with maxAge: ", immutable" (TS data never changes)
    // The connection stays open for another request (HLSKEEPALIVESEC): "Connection:
    // keep-alive" in place of "Connection: close" (also on the replies that had no Connection
    // line), and refusals carry "Content-Length: 0".
    bool keepAlive = false;
};
// The style under HLSCACHESECS `cacheSecs` (0: off) for a request line: HTTP/1.1 replies only
// to HTTP/1.1 requests and only with the key set. maxAge stays -1 (callers set it per resource).
MvHLSReplyStyle MvHLSStyleFor(int32_t cacheSecs, const std::string& requestLine);
// max-age of a playlist: a closed one `cacheSecs`; a live or EVENT one half its target
// duration (at least 1 s, at most `cacheSecs`); -1 when the key is off.
int64_t MvHLSPlaylistMaxAge(int32_t cacheSecs, bool closed, uint64_t targetDuration);
// The Cache-Control value of a style.
std::string MvHLSCacheControl(const MvHLSReplyStyle& style);

// Response heads (the Date and Expires lines are filled when the reply is sent).
extern const char MV_HLS_406[];
extern const char MV_HLS_403[];
constexpr const char* MV_HLS_SERVER = "Movrel Nerio Media Server";
void MvHLSCrossDomainReply(MvHttpResponse& r, const std::string& policy, bool withBody,
                           const MvHLSReplyStyle& style = {});
void MvHLSPlaylistReply(MvHttpResponse& r, const std::string& playlist, bool live,
                        const MvHLSReplyStyle& style = {});
void MvHLSPlaylistHeadReply(MvHttpResponse& r, const MvHLSReplyStyle& style = {});
void MvHLSDataReply(MvHttpResponse& r, uint64_t length, const MvHLSReplyStyle& style = {});
// HEAD of TS data; with HTTP/1.1 the Content-Length a GET would send (`length`) is given too.
void MvHLSDataHeadReply(MvHttpResponse& r, const MvHLSReplyStyle& style = {}, uint64_t length = 0);
// A refusal (406 or 403 status text without the version, e.g. "406 Not Acceptable"); with
// HTTP/1.1 it carries "Content-Length: 0" and "Connection: close".
void MvHLSRefusal(MvHttpResponse& r, const char* status, const MvHLSReplyStyle& style = {});
// The contents list (body built by MvContentsJson): no-cache whatever the key says.
void MvHLSJsonReply(MvHttpResponse& r, const std::string& json, bool withBody,
                    const MvHLSReplyStyle& style = {});
