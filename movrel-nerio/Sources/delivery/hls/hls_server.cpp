// HLS listener, sessions, request handling and TS streaming.
#include "hls_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "cfg_iplist.h"
#include "hls_reader.h"
#include "mvdvbts_misc.h"
#include "mvlogger.h"
#include "mvservicecounters.h"
#include "mvthread.h"
#include "storagemgr.h"
#include "storagemgr_contents.h"

namespace {

std::atomic<uint64_t> g_nSessionID{0};
// Sessions alive: the HLS slot of the process-wide service counters (published as metrics).
std::atomic<int64_t>& g_sessions = MvProcessServiceCounters().sessions[static_cast<int>(MvService::HLS)];
// The target duration of each live content never goes down while the server runs.
MvHLSTargetMarks g_targetMarks;
// The discontinuity sequence of each live content never goes down while the server runs.
MvHLSRetiredRuns g_retiredRuns;
// The discontinuity flags each live content's windows have shown (they keep counting once gone).
MvHLSFlagMarks g_flagMarks;

// 188 bytes of pure stuffing: PID 0x1FFF, adaptation field only, its length 183.
struct NullPacket {
    uint8_t bytes[MV_TS_PACKET_SIZE];
    NullPacket() {
        memset(bytes, 0xFF, sizeof(bytes));
        bytes[0] = 0x47;
        bytes[1] = 0x1F;
        bytes[2] = 0xFF;
        bytes[3] = 0x20;  // adaptation field only, continuity counter 0
        bytes[4] = 183;
        bytes[5] = 0x00;  // no adaptation flags; the rest is stuffing
    }
};
const NullPacket kNull;

uint16_t PacketPid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

// The storage lookups of the validator, on the process-wide storage and access lists.
class ServerBackend : public MvHLSBackend {
public:
    explicit ServerBackend(uint32_t peer) : m_peer(peer) {}
    bool AllowClient(uint64_t channel) override { return MvCfgIPListCheck(m_peer, channel); }
    uint64_t ConvTime(tagMvCID cid, MvTime time) override { return ITGConvTime(cid, time); }
    bool LiveRange(tagMvCID cid, uint64_t& start, uint64_t& end) override {
        return ITGHLSLiveRange(cid, start, end);
    }
    bool CalcSize(tagMvCID cid, uint64_t start, uint64_t end, uint64_t& length) override {
        return ITGCalcSize(cid, start, end, length);
    }
    bool TimeRecorded(tagMvCID cid, MvTime time) override { return ITGTimeRecorded(cid, time); }
    uint64_t GopBefore(tagMvCID cid, MvTime time) override { return ITGGopBefore(cid, time); }

private:
    uint32_t m_peer;
};

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

int MvHLSSessionCount() { return static_cast<int>(g_sessions.load(std::memory_order_relaxed)); }

ITGHLSSession::ITGHLSSession(std::unique_ptr<MvTCPSock> s) : sock(std::move(s)) {
    sessionId = g_nSessionID.fetch_add(1, std::memory_order_relaxed) + 1;
    sock->SetHWKA();
    sock->SetTimeOut(60000);
    sock->SetTimed(true);
    peerAddr = sock->GetPeer();
    localAddr = sock->GetBounds();
    g_sessions.fetch_add(1, std::memory_order_relaxed);
    // HLSONELINE: the request's playback line is the one information line of a request; the
    // connection's own lines are written with VERBOSE only.
    const ITGMainConf* conf = ITGGetMainConf();
    m_logConnection = !conf->HLSONELINE.load(std::memory_order_relaxed) ||
                      conf->VERBOSE.load(std::memory_order_relaxed);
    if (m_logConnection)
        MVLOGI("[HLS SERVER] HLS client (%d), HLS client (%s) connected to (%s)",
               static_cast<int>(sessionId), peerAddr.GetAddrFull(), localAddr.GetAddrFull());
}

ITGHLSSession::~ITGHLSSession() {
    if (m_logConnection)
        MVLOGI("[HLS SERVER] HLS client (%d), HLS client (%s) disconnected from (%s)",
               static_cast<int>(sessionId), peerAddr.GetAddrFull(), localAddr.GetAddrFull());
    sock.reset();
    g_sessions.fetch_sub(1, std::memory_order_relaxed);
}

void ITGHLSSession::Answer(const std::vector<std::string>& lines, MvHttpResponse& reply,
                           bool& haveReply) {
    const ITGMainConf* conf = ITGGetMainConf();
    const std::string allowOrigins = ITGGetConfString(ITGConfString::ALLOWORIGINS);
    haveReply = false;
    streaming = false;
    // The lines are checked against the allowed origins until one matches; from then on, and
    // for every line when no origins are set, the origin is recorded as ignored.
    for (const std::string& line : lines) {
        if (!originAllowed && !allowOrigins.empty()) {
            if (MvAccessOriginAllowed(line, allowOrigins, origin)) originAllowed = true;
        } else {
            originAllowed = true;
            origin = "-ignored-";
        }
    }
    if (lines.empty()) {
        MVLOGI("Malformed HLS request from source (%s), closing connection", peerAddr.GetAddrIP());
        return;
    }
    if (!originAllowed) {
        MVLOGW("[HLS] Refusing to play from invalid source: IP(%s), CID(%u), Origin(%s)",
               peerAddr.GetAddrFull(), static_cast<unsigned>(MvCIDContent(cid)), origin.c_str());
        m_style = MvHLSReplyStyle();
        m_style.keepAlive = keepAlive;
        MvHLSRefusal(reply, "406 Not Acceptable", m_style);
        haveReply = true;
        return;
    }
    MVLOGI("[HLS] Info, playback from authorized source: IP(%s), CID(%u), Origin(%s)",
           peerAddr.GetAddrFull(), static_cast<unsigned>(MvCIDContent(cid)), origin.c_str());
    std::string token;
    bool inRequestLine = false;
    if (conf->CAS.port != 0) token = MvAccessFindToken(lines, inRequestLine);
    HandleRequest(lines[0], reply, token, MvHLSTokenQuery(token, inRequestLine), haveReply);
}

void ITGHLSSession::DataHead(MvHttpResponse& out) const { MvHLSDataReply(out, length, m_style); }

void ITGHLSSession::Refusal406(MvHttpResponse& out) const {
    MvHLSReplyStyle style = m_style;
    style.keepAlive = keepAlive;
    MvHLSRefusal(out, "406 Not Acceptable", style);
}

void ITGHLSSession::NextRequest() {
    streaming = false;
    requestLine.clear();
    cid = 0;
    startGop = endGop = length = 0;
    mode = MV_HLS_NONE;
    live = event = endPending = false;
    originAllowed = false;
    origin.clear();
    keepAlive = false;
    m_style = MvHLSReplyStyle();
}

void ITGHLSSession::HandleRequest(const std::string& line, MvHttpResponse& out,
                                  const std::string& token, const std::string& tokenQuery,
                                  bool& haveReply) {
    const ITGMainConf* conf = ITGGetMainConf();
    const int32_t cacheSecs = conf->HLSCACHESECS.load(std::memory_order_relaxed);
    MvHLSReplyStyle style = MvHLSStyleFor(cacheSecs, line);
    style.keepAlive = keepAlive;
    m_style = style;
    haveReply = false;
    auto refuse = [&](const char* status) {
        MvHLSRefusal(out, status, style);
        haveReply = true;
    };
    const bool get = Contains(line, "GET /");
    const bool head = !get && Contains(line, "HEAD /");
    if (!get && !head) return;  // closed without a reply
    if (get && conf->CAS.port != 0 && !ValidateToken(token)) {
        refuse("403 Forbidden");
        return;
    }
    switch (MvHLSContentsRequest(line)) {
        case MvHLSContentsPath::Valid:
            ContentsReply(out, tokenQuery, get, style);
            haveReply = true;
            return;
        case MvHLSContentsPath::Junk:
            refuse("406 Not Acceptable");
            return;
        case MvHLSContentsPath::None:
            break;
    }
    if (!ValidateHLS(line)) {
        refuse("406 Not Acceptable");
        return;
    }
    haveReply = true;
    switch (mode) {
        case MV_HLS_CROSSDOMAIN:
            MvHLSCrossDomainReply(out, ITGGetConfString(ITGConfString::XML), get, style);
            return;
        case MV_HLS_MASTER:
        case MV_HLS_MEDIA:
            if (head) {
                MvHLSPlaylistHeadReply(out, style);
                return;
            }
            break;
        case MV_HLS_DATA:
            // Every GOP of a range that could be sized is recorded and never changes.
            if (cacheSecs > 0) {
                style.maxAge = cacheSecs;
                style.immutable = true;
            }
            m_style = style;
            if (head) {
                MvHLSDataHeadReply(out, style, length);
            } else {
                haveReply = false;  // the head goes out with the data
                streaming = true;
            }
            return;
        default:
            haveReply = false;
            return;
    }
    std::string body;
    if (mode == MV_HLS_MASTER) {
        std::vector<MvContentSub> subs;
        MvHLSLoadContentBitrates(cid, subs);
        std::vector<uint64_t> bandwidths;
        bandwidths.reserve(subs.size());
        for (const MvContentSub& s : subs) bandwidths.push_back(s.hlsBandwidth);
        std::vector<MvHLSVariantInfo> infos;
        if (conf->HLSPROGRAMTIME.load(std::memory_order_relaxed))
            for (size_t i = 0; i < subs.size(); ++i)
                infos.push_back(MvHLSLoadVariantInfo(MvCIDWithSubStream(cid, static_cast<uint32_t>(i))));
        body = MvHLSMasterPlaylist(bandwidths, tokenQuery, infos.empty() ? nullptr : &infos);
        // A title's variants never change; a channel's follow its sub-streams.
        if (cacheSecs > 0 && MvIsVOD(MvCIDContent(cid))) style.maxAge = cacheSecs;
    } else {
        const uint64_t g =
            conf->HLSSEGMENTGOPS < 1 ? 1 : static_cast<uint64_t>(conf->HLSSEGMENTGOPS);
        MvHLSMediaParams p;
        p.startGop = startGop;
        p.endGop = endPending ? UINT64_MAX / 2 : endGop;
        p.gopsPerSegment = g;
        p.duration = MvHLSContentSegmentDuration(cid);
        // A content known only from its medium has no measured duration yet.
        if (!(p.duration > 0)) p.duration = conf->HLSSEGMENTDURATION;
        p.vod = MvIsVOD(MvCIDContent(cid));
        p.live = live;
        p.event = event;
        p.programTime = conf->HLSPROGRAMTIME.load(std::memory_order_relaxed);
        p.query = tokenQuery;
        MvHLSTimeline timeline;
        timeline.fallbackGop = p.duration / static_cast<double>(g);
        MvHLSLoadTimeline(cid, p.startGop, p.endGop, timeline);
        p.timeline = &timeline;
        if (event && (endPending || timeline.newest < endGop)) {
            // Start-over while the range is still being recorded: open up to the live window.
            uint64_t windowStart = 0, windowEnd = 0;
            p.open = true;
            p.listLimit = ITGHLSLiveRange(cid, windowStart, windowEnd) ? windowEnd : 0;
        }
        MvHLSFlagHistory flagHistory;
        if (live) {
            p.targetFloor = g_targetMarks.Raise(cid, 0);
            p.retiredRuns = g_retiredRuns.Update(cid, timeline.runs, g);
            flagHistory = g_flagMarks.Update(cid, timeline, g);
            p.flagHistory = &flagHistory;
        }
        MvHLSMediaPlaylistResult r = MvHLSMediaPlaylist(p);
        if (live) g_targetMarks.Raise(cid, r.targetDuration);
        if (r.tooLong)
            MVLOGW("[HLS SESSION] Too long playlist for request(%s)...S(%llu)E(%llu)",
                   requestLine.c_str(), static_cast<unsigned long long>(startGop),
                   static_cast<unsigned long long>(endGop));
        body = std::move(r.text);
        const bool open = live || p.open;
        style.maxAge = MvHLSPlaylistMaxAge(cacheSecs, !open, r.targetDuration);
        MvHLSPlaylistReply(out, body, open, style);
        return;
    }
    MvHLSPlaylistReply(out, body, live, style);
}

void ITGHLSSession::ContentsReply(MvHttpResponse& out, const std::string& tokenQuery, bool withBody,
                                  const MvHLSReplyStyle& style) {
    HSCContentsSnapshot snapshot;
    if (HSCStorageManager* manager = HSCGetChunkManager()) HSCSnapshotContents(*manager, snapshot);
    const uint32_t peer = peerAddr.GetAddr();
    const std::string json = MvContentsJson(
        snapshot, [peer](uint32_t content) { return MvCfgIPListCheck(peer, content); }, tokenQuery);
    MvHLSJsonReply(out, json, withBody, style);
}

bool ITGHLSSession::ValidateHLS(const std::string& line) {
    requestLine = line;
    return ValidateURL();
}

bool ITGHLSSession::ValidateURL() {
    ServerBackend backend(peerAddr.GetAddr());
    MvHLSRequest r;
    const bool ok = MvHLSValidate(requestLine, backend, r, peerAddr.GetAddrFull(),
                                  ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed));
    cid = r.cid;
    mode = r.mode;
    startGop = r.startGop;
    endGop = r.endGop;
    live = r.live;
    event = r.event;
    endPending = r.endPending;
    length = r.length;
    return ok;
}

bool ITGHLSSession::ValidateToken(const std::string& token) const {
    return MvAccessTokenValid(token, ITGGetMainConf()->CASMODE.load(std::memory_order_relaxed),
                              ITGGetConfString(ITGConfString::CASPASS));
}

uint64_t MvHLSGopPieces(const HSCGop& gop, uint64_t room, std::vector<iovec>& out) {
    const size_t first = out.size();
    const uint8_t* pat = gop.patPackets.GetData();
    const uint8_t* pmt = gop.pmtPackets.GetData();
    const size_t patSize = static_cast<size_t>(gop.patPackets.GetLength());
    const size_t pmtSize = static_cast<size_t>(gop.pmtPackets.GetLength());
    const size_t tables = patSize + pmtSize;
    const uint32_t records = gop.dataSize / MV_GOP_RECORD_SIZE;

    // The range's byte count allows two packets of tables per GOP. Tables of more packets are
    // sent whole, and as many of the GOP's null packets (stuffing, or the in-stream PAT and PMT
    // that are sent as stuffing) are left out; a GOP without enough of them gets two null
    // packets instead of its tables.
    bool sendTables = patSize > 0 && pmtSize > 0 && tables % MV_TS_PACKET_SIZE == 0;
    size_t drop = 0;
    if (sendTables && tables > 2 * MV_TS_PACKET_SIZE) {
        drop = tables / MV_TS_PACKET_SIZE - 2;
        size_t droppable = 0;
        for (uint32_t r = 0; r < records && droppable < drop; ++r) {
            const uint8_t* rec = gop.data + static_cast<size_t>(r) * MV_GOP_RECORD_SIZE;
            for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k) {
                const uint16_t pid =
                    PacketPid(rec + MV_GOP_RECORD_HEADER_SIZE + k * MV_TS_PACKET_SIZE);
                if (pid == 0 || pid == gop.pmtPid || pid == kMvTSNullPID) ++droppable;
            }
        }
        if (droppable < drop) {
            sendTables = false;
            drop = 0;
        }
    }
    if (sendTables) {
        out.push_back({const_cast<uint8_t*>(pat), patSize});
        out.push_back({const_cast<uint8_t*>(pmt), pmtSize});
    } else {
        out.push_back({const_cast<uint8_t*>(kNull.bytes), MV_TS_PACKET_SIZE});
        out.push_back({const_cast<uint8_t*>(kNull.bytes), MV_TS_PACKET_SIZE});
    }
    for (uint32_t r = 0; r < records; ++r) {
        uint8_t* rec = gop.data + static_cast<size_t>(r) * MV_GOP_RECORD_SIZE;
        for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k) {
            uint8_t* p = rec + MV_GOP_RECORD_HEADER_SIZE + k * MV_TS_PACKET_SIZE;
            const uint16_t pid = PacketPid(p);
            const bool table = pid == 0 || pid == gop.pmtPid;
            if (drop > 0 && (table || pid == kMvTSNullPID)) {
                --drop;
                continue;
            }
            if (table) {
                out.push_back({const_cast<uint8_t*>(kNull.bytes), MV_TS_PACKET_SIZE});
                continue;
            }
            // Packets next to each other in one record go out as one piece.
            iovec& back = out.back();
            if (static_cast<uint8_t*>(back.iov_base) + back.iov_len == p && back.iov_base != kNull.bytes)
                back.iov_len += MV_TS_PACKET_SIZE;
            else
                out.push_back({p, MV_TS_PACKET_SIZE});
        }
    }
    // Never more than Content-Length announced.
    uint64_t total = 0;
    size_t count = first;
    for (; count < out.size() && total < room; ++count) {
        if (total + out[count].iov_len > room) out[count].iov_len = room - total;
        total += out[count].iov_len;
    }
    out.resize(count);
    return total;
}

