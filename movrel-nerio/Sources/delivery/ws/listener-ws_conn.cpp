// One WebSocket connection on its service loop (see listener-ws_conn.h): its commands, the GOPs
// it loads from the cache and from storage, the frames it sends, and its timers.
#include "listener-ws_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "cfg.h"
#include "cfg_iplist.h"
#include "mvcommondata.h"
#include "mvlogger.h"
#include "ott_cmd.h"
#include "storagemgr.h"

namespace {

// Payload bytes of one frame: a GOP message goes out as a WebSocket message of several frames,
// one per writable callback, so a connection never buffers more than one frame of a GOP.
constexpr size_t kFrame = 64 * 1024;
// A bulk read of the same block by another connection: try again after this long.
constexpr int kRetryUsec = 20 * 1000;
// GOPs taken from the cache at once in normal play; trick play and backward play take one.
constexpr uint32_t kCacheRun = 16;

#define CTX_ARGS(ctx) MV_CID_ARGS((ctx)->st.cmd.cid), (ctx)->peer, (ctx)->fd
#define CONN_ARGS(ctx) (ctx)->st.connect, (ctx)->st.connects

void RenewTimeout(MvWSUserContext* ctx) {
    if (ctx->wsi)
        lws_set_timeout(ctx->wsi, PENDING_TIMEOUT_USER_OK, ctx->service->Settings().timeoutSec);
}

void AskWritable(MvWSUserContext* ctx) {
    if (ctx->wsi) lws_callback_on_writable(ctx->wsi);
}

// The command's content and value resolved in place (HSCGopConv): a time translated into a GOP
// number, the live edge into the GOP SHIFTHL behind the newest one, here never before the first
// recorded GOP. A live edge of a channel not recording yet stays asked for, so that the next
// writable callback translates it again (as a time not recorded yet stays a time).
bool ConvertCommand(MvWSCommand& c) {
    HSCStorageManager* m = HSCGetChunkManager();
    if (!m) return false;
    const MvWSCommand before = c;
    MvOTTConvSettings settings = MvOTTConvSettings::FromConfig();
    settings.verbose = MvWSVerbose() > 0;
    if (!HSCGopConv(*m, settings, c, 0)) {
        if (before.value == MV_WS_LIVE) {
            c.flags = before.flags;
            c.value = MV_WS_LIVE;
        }
        return false;
    }
    if (before.value == MV_WS_LIVE && MvIsChannel(c.cid)) {
        HSCCIDInfo* rec = m->GetCIDInfoNOS(c.cid);
        uint64_t first = 0;
        MvTime firstTime = 0;
        if (rec && m->NearestByGOP(rec, c.value, true, 1, first, firstTime) && first > c.value &&
            first <= rec->m_lastGOP.load())
            c.value = first;
    }
    return true;
}

// The nearest recorded GOP and time to the command's position, 0 and 0 when unknown.
void NearestOf(const MvWSCommand& c, uint64_t& gop, MvTime& time) {
    gop = 0;
    time = 0;
    HSCStorageManager* m = HSCGetChunkManager();
    if (!m || c.value == MV_WS_LIVE) return;
    uint64_t t = 0;
    HSCGetNearest(*m, c, gop, t);
    time = t;
}

void DropMessage(MvWSUserContext* ctx) {
    ctx->sending.reset();
    ctx->sendingStale = false;
    ctx->fragDone = ctx->fragLength = ctx->fragOffset = 0;
    ctx->prefixLength = 0;
}

// A new play or bitrate: what was loaded for the old position is dropped, a storage read in
// flight is discarded at its completion.
void Restart(MvWSUserContext* ctx) {
    ctx->gops.clear();
    ctx->vodLast = 0;
    ctx->vodStart = ctx->vodEnd = 0;
    ctx->vodDuration = 0;
    ctx->lastNogopUs = 0;
    ctx->heldBack = 0;
    ConvertCommand(ctx->st.cmd);
    if (ctx->readerStatus == MvReaderState::kWatched) {
        ctx->readerStatus = MvReaderState::kDiscard;
        MVLOGW("[MVWS-DBG] Discarding existing reader request");
    } else if (ctx->readerStatus == MvReaderState::kMissing || ctx->readerStatus == MvReaderState::kFailed) {
        ctx->readerStatus = MvReaderState::kIdle;
    }
}

// The completion descriptor of the connection's read enters the service loop as an adopted raw
// descriptor (a duplicate: the library closes what it adopts, the request closes its own).
bool WatchRead(MvWSUserContext* ctx) {
    const int fd = dup(ctx->async.GetFD());
    if (fd >= 0 && ctx->wsi) {
        lws* raw = MvWSWatchDescriptor(lws_get_vhost(ctx->wsi), fd, ctx);
        if (raw) {
            ctx->readWsi = raw;
            ctx->readerStatus = MvReaderState::kWatched;
            return true;
        }
        // a refused adoption has closed the duplicate
    } else if (fd >= 0) {
        close(fd);
    }
    MVLOGE("[MVWS] " MV_CID_FMT " client(%s)(%d) cannot watch the storage read (%d)", CTX_ARGS(ctx),
           errno);
    ctx->async.Discard();
    ctx->readerStatus = MvReaderState::kFailed;
    return false;
}

void FillVodCache(MvWSUserContext* ctx) {
    if (ctx->vodStart != 0 && ctx->vodEnd != 0 && ctx->vodLast != 0) return;
    if (!ctx->record) return;
    const HSCCIDInfo* r = ctx->record.get();
    ctx->vodLast = r->m_lastGOP.load();
    // The title's block times; a title whose first block is not described yet starts at the VOD
    // time base and ends at its newest GOP.
    MvTime start = r->m_startTimeOnStorage.load();
    MvTime end = r->m_endTimeOnStorage.load();
    if (start == 0) start = MvTimeCreate(2000, 1, 1, 0, 0, 0, 0);
    if (end == 0 || end < start) end = r->m_lastGOPTime.load();
    ctx->vodStart = start;
    ctx->vodEnd = end >= start ? end : 0;
    ctx->vodDuration = ctx->vodEnd ? MvTimeDiffSecs(start, ctx->vodEnd) : 0;
}

// Writes the next frame of the message being sent. -1: the connection is to be closed.
int SendFrame(MvWSUserContext* ctx) {
    uint8_t* p = ctx->buf.get() + LWS_PRE;
    size_t n = 0;
    const bool first = ctx->prefixLength != 0;
    if (first) n = ctx->prefixLength;  // already in place
    const uint32_t left = ctx->fragLength - ctx->fragDone;
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(left, kFrame));
    if (chunk) memcpy(p + n, ctx->sending->data + ctx->fragOffset + ctx->fragDone, chunk);
    n += chunk;
    const bool last = chunk == left;
    int mode = first ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION;
    if (!last) mode |= LWS_WRITE_NO_FIN;
    const int rc = lws_write(ctx->wsi, p, n, static_cast<lws_write_protocol>(mode));
    if (rc < 0) {
        MVLOGW("[MVWS] Sending error for the client with IP(%s)(%d), GOP(%" PRIu64 "), size(%u), "
               "part(%d), session(%u), connect(%d/%d)",
               ctx->peer, ctx->fd, ctx->sending->gopId, ctx->sending->dataSize, ctx->fragDone ? 1 : 0,
               ctx->st.cmd.session, CONN_ARGS(ctx));
        return -1;
    }
    ctx->prefixLength = 0;
    ctx->fragDone += chunk;
    if (!last) {
        AskWritable(ctx);
        return 0;
    }
    const HSCGop* gop = ctx->sending.get();
    if (MvWSVerbose() > 1)
        MVLOGI("[MVWS-DBG] WS Packet sent to the Client with IP(%s)(%d), GOP(%" PRIu64 "), size(%u), "
               "fragment(%u)/(%u), session(%u), connect(%d/%d)",
               ctx->peer, ctx->fd, gop->gopId, gop->dataSize, ctx->fragOffset, ctx->fragLength,
               ctx->st.cmd.session, CONN_ARGS(ctx));
    const bool eos = ctx->sendingType == MV_WS_PKT_EOS;
    const bool stale = ctx->sendingStale;
    DropMessage(ctx);
    if (stale) {
        // Sent for the playback before the last play or bitrate: it does not count for the new
        // one, nor move its position.
        AskWritable(ctx);
        return 0;
    }
    if (ctx->st.sent < 255) ++ctx->st.sent;
    MvWSCommand& c = ctx->st.cmd;
    const uint64_t delta = c.step < 2 ? 1 : c.step / 2;
    if (c.direction) {
        c.value += delta;
    } else if (c.value > delta) {
        c.value -= delta;
    } else {
        MvWSSetPlayback(c, MvWSPlayback::kIdle);  // backward play stops at the first GOP
    }
    ctx->lastNogopUs = 0;
    ctx->heldBack = 0;
    if (eos) MvWSSetPlayback(c, MvWSPlayback::kIdle);  // quiet until a new play
    AskWritable(ctx);
    return 0;
}

// Prepares the message of `gop` and writes its first frame.
int StartMessage(MvWSUserContext* ctx, HSCGop* gop) {
    if (gop->dataSize % MV_GOP_RECORD_SIZE != 0)
        MVLOGE("[MVWS] " MV_CID_FMT " client(%s)(%d) TS is not multiple of ITG_FRAME_SIZE), "
               "connect(%d/%d)", CTX_ARGS(ctx), CONN_ARGS(ctx));
    if (!ctx->buf) {
        ctx->buf.reset(new (std::nothrow) uint8_t[LWS_PRE + MV_WS_PREFIX_MAX + kFrame]);
        if (!ctx->buf) {
            MVLOGE("[MVWS] Can not Allocate memory for WS Packet");
            return 0;
        }
    }
    MvWSDataInfo info;
    info.session = ctx->st.cmd.session;
    info.segmentSize = gop->dataSize;
    MvWSFragment(gop->dataSize, ctx->st.connects, ctx->st.connect, ctx->fragOffset, ctx->fragLength);
    info.fragmentSize = ctx->fragLength;
    info.contentId = MvCIDContent(ctx->st.cmd.cid);
    info.segmentId = gop->gopId;
    info.pts = gop->pts;
    info.startTime = gop->startTime;
    info.contentType = ctx->st.contentType;
    info.currStream = static_cast<int>(MvCIDSubStream(ctx->st.cmd.cid)) + 1;
    if (ctx->st.contentType == MV_WS_CT_VOD) {
        FillVodCache(ctx);
        info.vod = true;
        info.vodOffset = gop->startTime > ctx->vodStart
                             ? static_cast<uint64_t>(std::max(0, MvTimeDiffSecs(ctx->vodStart, gop->startTime)))
                             : 0;
        info.duration = ctx->vodDuration;
        info.lastSegment = ctx->vodLast;
        if (ctx->vodLast != 0 && gop->gopId >= ctx->vodLast) info.type = MV_WS_PKT_EOS;
    }
    std::vector<MvContentSub> subs;
    uint64_t rates[MV_WS_META_STREAMS];
    if (ctx->st.metaWanted) {
        info.meta = true;
        ctx->st.metaWanted = false;
        // A live play offers the sub-streams received now; a play of the recording (by time or
        // GOP) those recorded, also when the channel is no longer received.
        MvHLSLoadContentBitrates(ctx->st.cmd.cid, subs, ctx->st.contentType != MV_WS_CT_LIVE);
        info.bitrateCount = std::min(subs.size(), MV_WS_META_STREAMS);
        for (size_t i = 0; i < info.bitrateCount; ++i) rates[i] = subs[i].bitrate;
        info.bitrates = rates;
    }
    char header[MV_WS_HEADER_MAX + 1];
    const size_t hl = MvWSFormatDataHeader(info, header);
    ctx->prefixLength = MvWSMessagePrefix(header, hl, ctx->buf.get() + LWS_PRE);
    ctx->fragDone = 0;
    ctx->sendingType = info.type;
    // The GOP leaves the list; the handle keeps it until its last frame is out.
    ctx->sending = std::move(ctx->gops.front());
    ctx->gops.erase(ctx->gops.begin());
    return SendFrame(ctx);
}

int SendNogop(MvWSUserContext* ctx, MvWSGopFrom from) {
    uint64_t gop = 0;
    MvTime time = 0;
    if (ctx->readerStatus != MvReaderState::kDiscard && ctx->readerStatus != MvReaderState::kFailed) {
        if (MvWSVerbose() > 1)
            MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) no recording, session(%u), connect(%d/%d)",
                   CTX_ARGS(ctx), ctx->st.cmd.session, CONN_ARGS(ctx));
        if (from != MvWSGopFrom::kNotYet) NearestOf(ctx->st.cmd, gop, time);
    }
    if (ctx->readerStatus == MvReaderState::kMissing || ctx->readerStatus == MvReaderState::kFailed)
        ctx->readerStatus = MvReaderState::kIdle;  // answered: back to idle
    char header[MV_WS_HEADER_MAX + 1];
    const size_t hl = MvWSFormatNogopHeader(ctx->st.cmd.session, MvCIDContent(ctx->st.cmd.cid), gop,
                                            time, header);
    uint8_t out[LWS_PRE + MV_WS_PREFIX_MAX];
    const size_t n = MvWSMessagePrefix(header, hl, out + LWS_PRE);
    ctx->lastNogopUs = MvWSTimeUsec();
    if (lws_write(ctx->wsi, out + LWS_PRE, n, LWS_WRITE_BINARY) < 0) {
        MVLOGW("[MVWS] " MV_CID_FMT " client(%s)(%d) sending error, session(%u)", CTX_ARGS(ctx),
               ctx->st.cmd.session);
        return -1;
    }
    return 0;
}

int OnWritable(MvWSUserContext* ctx) {
    if (ctx->sending) return SendFrame(ctx);
    if (!MvWSIsPlayback(ctx->st.cmd, MvWSPlayback::kPlaying)) return 0;
    const MvWSSettings& s = ctx->service->Settings();
    if (ctx->st.sent >= s.burstMax) {
        if (MvWSVerbose() > 2)
            MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) waiting for ACK command, connect(%d/%d)",
                   CTX_ARGS(ctx), CONN_ARGS(ctx));
        return 0;
    }
    if (ctx->readerStatus == MvReaderState::kWatched || ctx->readerStatus == MvReaderState::kDiscard ||
        ctx->retryPending)
        return 0;
    // A time not recorded yet (or a live edge of a channel not yet recording) is translated again.
    if (ctx->st.cmd.IsTime() || ctx->st.cmd.value == MV_WS_LIVE) ConvertCommand(ctx->st.cmd);
    MvWSGopFrom from = MvWSGopFrom::kList;
    HSCGop* gop = HSCGetWSData(ctx, from);
    if (gop) return StartMessage(ctx, gop);
    if (ctx->readerStatus == MvReaderState::kReading) {
        WatchRead(ctx);
        if (ctx->readerStatus == MvReaderState::kWatched) return 0;
    }
    if (ctx->retryPending) return 0;
    return SendNogop(ctx, from);
}

// The channel of a play may be played from the client's address; a refusal is logged
// (rate-limited) and closes the connection.
bool PlayAdmitted(MvWSUserContext* ctx) {
    const uint64_t channel = MvCIDContent(ctx->st.cmd.cid);
    if (MvAccessAdmit(MvAccessPort::kWS, ctx->peerAddr, channel)) return true;
    MvAccessLogRefused(MvAccessPort::kWS, ctx->peer, channel);
    return false;
}

// One client message. False when the connection is to be closed.
bool HandleMessage(MvWSUserContext* ctx, const char* text, size_t length) {
    const int verbose = MvWSVerbose();
    if (verbose > 3)
        MVLOGI("[MVWS-DBG] Parsing client(%s)(%d) JSON request: %.*s", ctx->peer, ctx->fd,
               static_cast<int>(std::min<size_t>(length, 1024)), text);
    MvWSRequest req;
    const char* why = "";
    if (!MvWSParseRequest(text, length, req, &why)) {
        MVLOGW("[MVWS-DBG] " MV_CID_FMT " invalid JSON request from client(%s)(%d): %s",
               MV_CID_ARGS(ctx->st.cmd.cid), ctx->peer, ctx->fd, why);
        return true;
    }
    const MvWSSettings& s = ctx->service->Settings();
    const MvWSAction action = MvWSApply(ctx->st, req, s.burstMax);
    switch (action) {
        case MvWSAction::kInvalidConnection:
            MVLOGW("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent PLAY command with invalid "
                   "connection information (%d/%d)",
                   CTX_ARGS(ctx), req.hasConnect ? req.connect : ctx->st.connect,
                   req.hasConnects ? req.connects : ctx->st.connects);
            return true;
        case MvWSAction::kNoContent:
            if (verbose > 0)
                MVLOGW("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent PLAY command without contentId",
                       CTX_ARGS(ctx));
            return true;
        case MvWSAction::kNoStream:
            MVLOGW("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent BITRATE command without a valid "
                   "stream, connect(%d/%d)", CTX_ARGS(ctx), CONN_ARGS(ctx));
            return true;
        default:
            break;
    }
    RenewTimeout(ctx);
    switch (action) {
        case MvWSAction::kWindowDone:
            if (verbose > 2)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent us ACK %d times, segment(%" PRIu64
                       "), connect(%d/%d)",
                       CTX_ARGS(ctx), s.burstMax, ctx->st.segmentValue, CONN_ARGS(ctx));
            AskWritable(ctx);
            break;
        case MvWSAction::kPing:
            if (verbose > 2)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent PING command, connect(%d/%d)",
                       CTX_ARGS(ctx), CONN_ARGS(ctx));
            break;
        case MvWSAction::kPlay: {
            if (!PlayAdmitted(ctx)) return false;
            // A message being sent finishes first (a WebSocket message cannot be cut); it no
            // longer counts for the new playback.
            if (ctx->sending) ctx->sendingStale = true;
            Restart(ctx);
            AskWritable(ctx);
            if (verbose > 0)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent PLAY command, TIME(%" PRIu64
                       ")(%" PRIu64 "), session(%u), connect(%d/%d)",
                       CTX_ARGS(ctx), ctx->st.timeValue, ctx->st.cmd.value, ctx->st.cmd.session,
                       CONN_ARGS(ctx));
            break;
        }
        case MvWSAction::kPause:
            ctx->gops.clear();
            if (verbose > 0)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent us to PAUSE command, unit(%" PRIu64
                       "), session(%u), connect(%d/%d)",
                       CTX_ARGS(ctx), ctx->st.cmd.value, ctx->st.cmd.session, CONN_ARGS(ctx));
            break;
        case MvWSAction::kGetFragment: {
            if (verbose > 2)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent GETFRAGMENT command, connect(%d/%d)",
                       CTX_ARGS(ctx), CONN_ARGS(ctx));
            const uint64_t now = MvWSTimeUsec();
            const uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(0, s.nogopDelayUs));
            if (ctx->lastNogopUs != 0 && now >= ctx->lastNogopUs && now - ctx->lastNogopUs < delay) {
                const uint64_t remaining = delay - (now - ctx->lastNogopUs);
                if (verbose > 2)
                    MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) waiting %ums for recordings, "
                           "connect(%d/%d)",
                           CTX_ARGS(ctx), static_cast<unsigned>((remaining + 999) / 1000), CONN_ARGS(ctx));
                ++ctx->heldBack;
                if (s.getFragsMax > 0 && ctx->heldBack == static_cast<uint32_t>(s.getFragsMax) && verbose > 0)
                    MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) flooded us with GETFRAGMENT command, "
                           "connect(%d/%d)", CTX_ARGS(ctx), CONN_ARGS(ctx));
                break;
            }
            ctx->heldBack = 0;
            if (ctx->readerStatus != MvReaderState::kWatched && ctx->readerStatus != MvReaderState::kDiscard)
                AskWritable(ctx);
            break;
        }
        case MvWSAction::kBitrate:
            if (ctx->sending) ctx->sendingStale = true;
            Restart(ctx);
            AskWritable(ctx);
            if (verbose > 0)
                MVLOGI("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) sent us BITRATE command, stream(%u), "
                       "unit(%" PRIu64 "), session(%u), connect(%d/%d)",
                       CTX_ARGS(ctx), ctx->st.stream, ctx->st.cmd.value, ctx->st.cmd.session,
                       CONN_ARGS(ctx));
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

// --- GOPs ----------------------------------------------------------------------------------------

HSCGop* HSCGetWSData(MvWSUserContext* ctx, MvWSGopFrom& from) {
    from = MvWSGopFrom::kList;
    MvWSCommand& c = ctx->st.cmd;
    if (c.IsTime() || c.value == MV_WS_LIVE) return nullptr;
    if (ctx->readerStatus == MvReaderState::kWatched || ctx->readerStatus == MvReaderState::kDiscard ||
        ctx->readerStatus == MvReaderState::kReading || ctx->async.InFlight())
        return nullptr;
    HSCStorageManager* m = HSCGetChunkManager();
    if (!m) return nullptr;
    if (ctx->record && MvCIDSameContentAndSub(ctx->record->GetCID(), c.cid)) {
        c.cid = ctx->record->GetCID();
    } else {
        ctx->record.Reset();
        HSCCIDInfo* rec = m->GetCIDInfoNOS(c.cid);
        if (!rec) return nullptr;
        ctx->record.Reset(rec);
    }
    // Only a list that starts at the wanted GOP is used (trick play and backward play take one
    // GOP at a time); anything else is dropped and loaded again.
    if (!ctx->gops.empty()) {
        if (ctx->gops.front()->gopId == c.value) return ctx->gops.front().get();
        ctx->gops.clear();
    }
    const bool normal = c.step == 1 && c.direction == 1;
    HSCFetchRequest req;
    req.gopNumber = c.value;
    req.cacheRun = normal ? kCacheRun : 1;
    req.storage = HSCFetchStorage::kNone;
    req.client = ctx->peer;
    req.verbose = MvWSVerbose() > 0;
    const HSCFetchResult res = ctx->service->Fetch().Fetch(ctx->record.get(), req, ctx->gops);
    if (res == HSCFetchResult::kCache && !ctx->gops.empty()) {
        from = MvWSGopFrom::kCache;
        if (ctx->gops.front()->gopId == c.value) return ctx->gops.front().get();
        ctx->gops.clear();
        return nullptr;
    }
    ctx->gops.clear();
    if (res == HSCFetchResult::kNotYet) {
        from = MvWSGopFrom::kNotYet;
        return nullptr;
    }
    if (res != HSCFetchResult::kMissing) return nullptr;
    // Not in the cache: storage, without waiting.
    from = MvWSGopFrom::kStorage;
    HSCFetchRequest sreq = req;
    sreq.cacheRun = 0;
    sreq.storage = normal ? HSCFetchStorage::kBulk : HSCFetchStorage::kSingle;
    const bool noCache = c.step != 1 || !ITGGetMainConf()->READCACHE.load();
    sreq.cacheAdd = noCache ? HSCFetchCacheAdd::kNone : HSCFetchCacheAdd::kAdd;
    switch (ctx->service->Fetch().StartAsync(ctx->record.get(), sreq, ctx->async)) {
        case HSCFetchResult::kPending:
            ctx->readerStatus = MvReaderState::kReading;
            break;
        case HSCFetchResult::kRefused:
            // Another connection (often of the same client) reads this block now: try again
            // shortly, when its GOPs are in the cache.
            ctx->retryPending = true;
            if (ctx->wsi) lws_set_timer_usecs(ctx->wsi, kRetryUsec);
            break;
        case HSCFetchResult::kNotYet:
            from = MvWSGopFrom::kNotYet;
            break;
        case HSCFetchResult::kMissing:
            ctx->readerStatus = MvReaderState::kMissing;
            break;
        default:
            ctx->readerStatus = MvReaderState::kFailed;
            break;
    }
    return nullptr;
}

// --- the connection's life ------------------------------------------------------------------------

MvWSUserContext::MvWSUserContext() : MvWSRawUser(Kind::kConnection) {
    MvWSService::s_contexts.fetch_add(1);
}

MvWSUserContext::~MvWSUserContext() {
    gops.clear();
    sending.reset();
    if (async.InFlight()) async.Discard();
    record.Reset();
    MvWSService::s_contexts.fetch_sub(1);
}

MvWSUserContext* MvWSUserContext::Create(MvWSService* service, lws* wsi) {
    MvWSUserContext* ctx = new (std::nothrow) MvWSUserContext;
    if (!ctx) return nullptr;
    ctx->service = service;
    ctx->wsi = wsi;
    ctx->fd = lws_get_socket_fd(wsi);
    lws_get_peer_simple(wsi, ctx->peer, sizeof(ctx->peer));
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (ctx->fd >= 0 && getpeername(ctx->fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET)
        ctx->peerAddr = addr.sin_addr.s_addr;
    return ctx;
}

void MvWSUserContextDestroy(MvWSUserContext* ctx) {
    ctx->gops.clear();
    DropMessage(ctx);
    ctx->wsi = nullptr;
    if (ctx->readWsi) {
        // The read's descriptor still stands for this context in the loop.
        ctx->readerStatus = MvReaderState::kOrphan;
        return;
    }
    delete ctx;
}

namespace {

// The read's descriptor leaves the loop: it no longer stands for the context. True when that
// ended an orphaned context (`ctx` is gone).
bool LeaveLoop(lws* raw, MvWSUserContext* ctx) {
    lws_set_wsi_user(raw, nullptr);
    ctx->readWsi = nullptr;
    if (ctx->readerStatus != MvReaderState::kOrphan) return false;
    MvWSUserContextDestroy(ctx);
    return true;
}

}  // namespace

int MvWSReadDone(lws* raw, MvWSUserContext* ctx) {
    std::vector<HSCGopRef> got;
    const HSCFetchResult res = ctx->async.Finish(got);
    if (LeaveLoop(raw, ctx)) return -1;  // an orphan: its GOPs go with `got`
    if (ctx->readerStatus == MvReaderState::kDiscard) {
        MVLOGW("[MVWS-DBG] " MV_CID_FMT " client(%s)(%d) discarding existing reader request", CTX_ARGS(ctx));
        got.clear();
        ctx->readerStatus = MvReaderState::kIdle;
    } else if (res == HSCFetchResult::kStorage && !got.empty()) {
        ctx->gops = std::move(got);
        ctx->readerStatus = MvReaderState::kIdle;
    } else {
        ctx->readerStatus = MvReaderState::kFailed;
    }
    AskWritable(ctx);
    return -1;  // closes the adopted duplicate
}

void MvWSReadClosed(lws* raw, MvWSUserContext* ctx) {
    if (LeaveLoop(raw, ctx)) return;  // an orphan: freeing it discarded the read
    ctx->async.Discard();
    ctx->readerStatus = MvReaderState::kFailed;
}

int MvWSServiceCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto* pss = static_cast<MvWSSessionData*>(user);
    MvWSUserContext* ctx = pss ? pss->ctx : nullptr;
    switch (reason) {
        case LWS_CALLBACK_HTTP:
            MvWSRejectHttp(wsi);
            return -1;
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
            return MvWSAdmitHandshake(wsi) ? 0 : -1;
        case LWS_CALLBACK_ESTABLISHED: {
            if (!pss) return -1;
            ctx = MvWSUserContext::Create(MvWSService::Of(wsi), wsi);
            if (!ctx) return -1;
            pss->ctx = ctx;
            RenewTimeout(ctx);
            if (MvWSVerbose() > 0)
                MVLOGI("[MVWS-DBG] Connection established with client(%s)(%d)", ctx->peer, ctx->fd);
            return 0;
        }
        case LWS_CALLBACK_CLOSED:
            // Every established connection ends here, also when its context is destroyed (the
            // library sends LWS_CALLBACK_WSI_DESTROY to the first protocol only, "http-only").
            if (ctx) {
                if (MvWSVerbose() > 0)
                    MVLOGI("[MVWS-DBG] Closing connection from client(%s)(%d)", ctx->peer, ctx->fd);
                pss->ctx = nullptr;
                MvWSUserContextDestroy(ctx);
            }
            return 0;
        case LWS_CALLBACK_RECEIVE: {
            if (!ctx) return 0;
            const bool final = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
            const char* text = static_cast<const char*>(in);
            if (final && ctx->rx.empty() && !ctx->rxOverflow) return HandleMessage(ctx, text, len) ? 0 : -1;
            if (!ctx->rxOverflow) {
                if (ctx->rx.size() + len > MV_WS_MAX_CLIENT_MESSAGE) {
                    ctx->rxOverflow = true;
                    std::string().swap(ctx->rx);
                } else {
                    ctx->rx.append(text, len);
                }
            }
            if (!final) return 0;
            if (ctx->rxOverflow) {
                ctx->rxOverflow = false;
                MVLOGW("[MVWS-DBG] " MV_CID_FMT " invalid JSON request from client(%s)(%d): %s",
                       MV_CID_ARGS(ctx->st.cmd.cid), ctx->peer, ctx->fd, "message too long");
                return 0;
            }
            std::string msg;
            msg.swap(ctx->rx);
            const bool keep = HandleMessage(ctx, msg.data(), msg.size());
            msg.clear();
            ctx->rx.swap(msg);  // keeps the capacity for the next long message
            return keep ? 0 : -1;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (!ctx) return 0;
            return OnWritable(ctx);
        case LWS_CALLBACK_TIMER:
            if (ctx && ctx->retryPending) {
                ctx->retryPending = false;
                AskWritable(ctx);
            }
            return 0;
        default:
            return 0;
    }
}

uint64_t MvWSTimeUsec() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
