// The set-top-box session's state machine (start phase, commands during play, the sending step
// with its gating and pacing); the worker loops of ott_loop.cpp drive it.
#include "ott_session.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "cfg.h"
#include "cfg_iplist.h"
#include "mvbyteorder.h"
#include "mvcommondata.h"
#include "mvlogger.h"
#include "mvtime.h"
#include "ott_cmd.h"
#include "ott_fcc.h"
#include "ott_packetizer.h"
#include "storagemgr_cid.h"

// A line written only when `cond` holds (the VERBOSE-only lines).
#define OTT_LOG_IF(cond, sev, ...)             \
    do {                                       \
        if (cond) MVLOG((sev), __VA_ARGS__);   \
    } while (0)

namespace {

constexpr uint32_t kMissSleepUs = 10000;
constexpr uint32_t kWaitPingSleepUs = 50000;
constexpr uint32_t kOutputSleepUs = 1000;
constexpr int kQueueLimitFlag2 = 522840;
constexpr int kQueueLimitWaitBuffer = 16384;
constexpr uint32_t kMaxPauseUs = 499999;

uint32_t PopCount(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v)); }

}  // namespace

void MvOTTEncodeTcpInfo(const tcp_info& ti, uint8_t* out) {
    out[0] = ti.tcpi_state;
    out[1] = ti.tcpi_ca_state;
    out[2] = ti.tcpi_retransmits;
    out[3] = ti.tcpi_probes;
    out[4] = ti.tcpi_backoff;
    out[5] = ti.tcpi_options;
    out[6] = ti.tcpi_snd_wscale;
    out[7] = ti.tcpi_rcv_wscale;
    const uint32_t values[MV_OTT_TCPINFO_VALUES] = {
        ti.tcpi_rto,          ti.tcpi_ato,           ti.tcpi_snd_mss,    ti.tcpi_rcv_mss,
        ti.tcpi_unacked,      ti.tcpi_sacked,        ti.tcpi_lost,       ti.tcpi_retrans,
        ti.tcpi_fackets,      ti.tcpi_last_data_sent, ti.tcpi_last_ack_sent,
        ti.tcpi_last_data_recv, ti.tcpi_last_ack_recv, ti.tcpi_pmtu,    ti.tcpi_rcv_ssthresh,
        ti.tcpi_rtt,          ti.tcpi_rttvar,        ti.tcpi_snd_ssthresh, ti.tcpi_snd_cwnd,
        ti.tcpi_advmss,       ti.tcpi_reordering};
    for (uint32_t i = 0; i < MV_OTT_TCPINFO_VALUES; ++i)
        MvPutLE32(out + MV_OTT_TCPINFO_OFF_VALUES + 4 * i, values[i]);
}

// ---------------------------------------------------------------------------------------------
// Session state

class MvOTTSessionState {
public:
    MvOTTSessionState(MvOTTLink& link, const char* name, uint32_t mss, const MvOTTSessionDeps& deps)
        : link(link), name(name), mss(mss), deps(deps) {
        holder.name = name;
        // Cache runs, bulk and single reads, storage allowed; loaded GOPs go to the cache as
        // READCACHE says.
        holder.loadMode = 1;
        holder.noStorage = false;
        holder.noCache = false;
    }

    MvOTTLink& link;
    const char* name;
    uint32_t mss;
    MvOTTSessionDeps deps;
    ITGMainConf* conf = ITGGetMainConf();

    int startCommands = 0;
    bool nodelaySet = false;
    MvOTTCMD cur{};
    MvOTTCMD playCopy{};
    uint64_t position = 0;
    int64_t lastFinished = -1;
    bool stalled = false;
    int32_t ramp = 0;
    int32_t miss = 0;
    uint64_t limit = 0;
    int subCount = 1;
    int unit = 0;

    Packetizer packetizer;
    HSCCIDUserRef record;
    MvGopList list;
    MvADatas audioMap;
    MvFCCClient holder;
    // The storage read of the GOP being loaded; `discardLoad` when the command it was for has
    // been replaced (what it brings is dropped once it completes: a loop never waits for it).
    MvFCCLoad load;
    bool discardLoad = false;

    // The GOP being sent.
    bool haveGop = false;
    uint8_t* parts = nullptr;
    int32_t end = 0;       // stored slots 0..end-1
    int32_t selected = 0;  // parts selected by the mask
    int32_t selIndex = -1;
    uint64_t gopNumber = 0;
    int32_t next = 0;  // next storage slot to send
    int32_t sent = 0;

    bool Verbose() const { return conf->VERBOSE.load(std::memory_order_relaxed); }

    // The GOP list and the audio map go: the next load starts from the new position.
    void DropLoad() {
        if (load.Pending()) {
            if (deps.asyncReads)
                discardLoad = true;
            else
                load.Discard();
        }
        MvGopsFree(list);
        audioMap.ResetDatas();
        haveGop = false;
        parts = nullptr;
        next = 0;
    }

    void SetNagle() {
        subCount = static_cast<int>(deps.manager != nullptr ? MvGetSubCount(*deps.manager, cur.cid)
                                                            : MvGetSubCount(cur.cid));
        link.SetNodelay(subCount != 1);
    }

    // The channel a command names may be played from the box's address; a refusal is logged
    // (rate-limited) and ends the session.
    bool Admitted(const MvOTTCMD& c) const {
        if (deps.access == nullptr) return true;
        const uint64_t channel = MvCIDContent(c.cid);
        if (deps.access->Admit(MvAccessPort::kSTB, deps.peer, channel)) return true;
        MvAccessLogRefused(MvAccessPort::kSTB, name, channel);
        return false;
    }

    void PlayStart(const MvOTTCMD& c, bool primary) {
        cur = c;
        playCopy = c;
        const tagMvCID cid = cur.cid;
        OTT_LOG_IF(Verbose(), MV_LOG_I,
                 "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) told us to play, VAL(%u), mask(0x%08x), "
                 "session(%d) - %s",
                 MV_CID_ARGS(cid), name, static_cast<uint32_t>(cur.value), cur.mask,
                 static_cast<int>(cur.session), primary ? "primary" : "secondary");
        DropLoad();
        if (deps.manager != nullptr) {
            MvOTTConvSettings settings = MvOTTConvSettings::FromConfig();
            HSCGopConv(*deps.manager, settings, cur, limit);
        } else {
            HSCGopConv(cur, limit);
        }
        position = cur.value;
        SetNagle();
        if (primary) {
            const tagMvCID conv = cur.cid;
            OTT_LOG_IF(Verbose(), MV_LOG_I,
                     "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) initialized us, VAL(%u), mask(0x%08x)",
                     MV_CID_ARGS(conv), name, static_cast<uint32_t>(cur.value), cur.mask);
            OTT_LOG_IF(Verbose(), MV_LOG_I,
                     "[OTT-DBG] (%d) OTT STB with IP (%s)(%d) initialized us with content "
                     "CID(%u)(%u)(%u), VAL(%llu), mask(0x%08x)",
                     link.Fd(), name, static_cast<int>(MV_OTT_CMD_BYTES), MV_CID_ARGS(conv),
                     static_cast<unsigned long long>(cur.value), cur.mask);
        }
        // The rate limit applies to this one play.
        limit = 0;
        ramp = 0;
        miss = 0;
        stalled = false;
        lastFinished = -1;
    }

    const MvOTTLoadEnv& LoadEnv() {
        if (deps.load != nullptr) return *deps.load;
        processLoad = MvOTTLoadEnv::Process();
        return processLoad;
    }

    // The parts of the GOP of the command's value, or null: `waitUs` is then the pause before
    // the next try, unless a storage read is in flight (load.Pending()). Synchronous sessions
    // wait for the read here.
    const uint8_t* Load(uint32_t& waitUs) {
        waitUs = 0;
        const MvOTTLoadEnv& env = LoadEnv();
        if (load.Pending()) {
            if (discardLoad) {
                // The read was for an earlier command: done by now (its descriptor said so).
                load.Discard();
                discardLoad = false;
            } else {
                const uint8_t* got =
                    HSCGetSMDataDone(env, packetizer, record, cur, unit, list, audioMap, mss, load);
                if (got != nullptr || load.Pending() || !deps.asyncReads) return got;
                return nullptr;
            }
        }
        OTT_LOG_IF(Verbose(), MV_LOG_I, "[OTT-DBG] (%d) Loading GOP (%u) for STB with IP (%s)",
                 link.Fd(), static_cast<uint32_t>(cur.value), name);
        uint32_t waitMs = 0;
        const uint8_t* got = HSCGetSMDataStart(env, packetizer, record, cur, unit, list, audioMap,
                                               mss, holder, load, waitMs);
        while (got == nullptr && load.Pending() && !deps.asyncReads)
            got = HSCGetSMDataDone(env, packetizer, record, cur, unit, list, audioMap, mss, load);
        waitUs = waitMs * 1000u;
        return got;
    }
    MvOTTLoadEnv processLoad;

    bool SendStatus(const uint8_t* part) { return link.Send(part, static_cast<int>(mss)); }

    bool SendNotReady() {
        const tagMvCID cid = cur.cid;
        if (Verbose()) {
            if (record.get() != nullptr)
                MVLOGW("[OTT-DBG] CID(%u)(%u)(%u) data is not ready yet, VAL(%u), CIDINFO(Y), UNIT(%d)",
                       MV_CID_ARGS(cid), static_cast<uint32_t>(cur.value), unit);
            else
                MVLOGW("[OTT-DBG] CID(%u)(%u)(%u) data is not ready yet, VAL(%u), CIDINFO(NULL), UNIT(%d)",
                       MV_CID_ARGS(cid), static_cast<uint32_t>(cur.value), unit);
        }
        uint64_t first = 0, second = 0;
        const MvOTTCMD& asked = playCopy.value != 0 ? playCopy : cur;
        if (deps.manager != nullptr)
            HSCGetNearest(*deps.manager, asked, first, second);
        else
            HSCGetNearest(asked, first, second);
        statusPart.assign(mss, 0);
        MvOTTBuildNotReadyPart(statusPart.data(), mss, cur.session, first, second);
        return SendStatus(statusPart.data());
    }

    void FinishGop(uint32_t lag) {
        OTT_LOG_IF(Verbose(), MV_LOG_I, "[OTT-DBG] (%d) Finished GOP to STB", link.Fd());
        if (lag == 5) stalled = true;
        lastFinished = static_cast<int64_t>(cur.value);
        cur.value = MvOTTNextValue(cur, cur.value);
        haveGop = false;
        parts = nullptr;
        next = 0;
    }

    // The steps of MvOTTSession::SendStep.
    // Loads the GOP of the command's value. False when there is none now (the step then waits;
    // `alive` false when a not-ready part could not be sent).
    bool LoadGop(bool& alive, uint32_t& waitUs);
    // No GOP: with NOGOP a box that takes part 0 gets a not-ready part, and past ten misses in a
    // row the miss is logged once and counting starts again.
    void Missed(bool& alive);
    // Whether the box can take parts now. The pause that ends the step when it cannot (`alive`
    // false when the link failed); nothing when it can, `pause` then set to the rate pacing.
    std::optional<uint32_t> Gate(uint32_t lag, bool& alive, uint32_t& pause);
    // Waits while more than `limit` bytes are unsent in the socket.
    std::optional<uint32_t> WaitForQueue(int limit, bool& alive);
    // Low-latency pacing: a pause from the content's bitrate, its overhead share ramped up over
    // BWMAXLEN GOPs. The ramp restarts on loss; a connection with data unacknowledged whose last
    // acknowledgement is older than the last data sent by more than the round trip and 0.9 s is
    // closed.
    std::optional<uint32_t> Pace(bool& alive, uint32_t& pause);
    // No part selected or none stored: one dummy-GOP part instead, and the GOP is done.
    void SendDummy(uint32_t lag, uint16_t lagBits, bool& alive);
    // The next SENDPARTS stored parts in one send, each with the lag. False when the send failed
    // (the link is closed then).
    bool SendBurst(uint16_t lagBits, uint32_t& pause);

    std::vector<uint8_t> statusPart;
};

// ---------------------------------------------------------------------------------------------

MvOTTSession::MvOTTSession(MvOTTLink& link, const char* name, uint32_t mss,
                           const MvOTTSessionDeps& deps)
    : m_s(std::make_unique<MvOTTSessionState>(link, name, MvOTTPartSize(mss), deps)) {}

MvOTTSession::~MvOTTSession() = default;

bool MvOTTSession::Stalled() const { return m_s->stalled; }
bool MvOTTSession::Paused() const { return m_s->cur.command == MV_OTT_CMD_PAUSE; }
int MvOTTSession::ReadFD() const { return m_s->load.GetFD(); }
uint32_t MvOTTSession::Mask() const { return m_s->cur.mask; }
uint32_t MvOTTSession::Session() const { return m_s->cur.session; }

MvOTTSession::StartResult MvOTTSession::StartCommand(const uint8_t* bytes) {
    MvOTTSessionState& s = *m_s;
    if (++s.startCommands > MV_OTT_START_COMMANDS) return StartResult::kEnd;
    MvOTTCMD c;
    MvOTTCMDDecode(bytes, MV_OTT_CMD_SIZE, c);
    switch (c.command) {
    case MV_OTT_CMD_TCPINFO: {
        if (!s.nodelaySet) {
            s.link.SetNodelay(true);
            s.nodelaySet = true;
        }
        tcp_info ti;
        uint8_t reply[MV_OTT_TCPINFO_BYTES];
        if (!s.link.TcpInfo(ti)) return StartResult::kEnd;
        MvOTTEncodeTcpInfo(ti, reply);
        if (!s.link.Send(reply, static_cast<int>(sizeof(reply)))) return StartResult::kEnd;
        return StartResult::kMore;
    }
    case MV_OTT_CMD_LIMIT:
        s.limit = c.value;
        return StartResult::kMore;
    case MV_OTT_CMD_VERSION: {
        OTT_LOG_IF(s.Verbose(), MV_LOG_I,
                 "[OTT-DBG] STB with IP (%s) asked for VERSION / primary, session (%u)(%u)", s.name,
                 c.session, c.session);
        s.statusPart.assign(s.mss, 0);
        MvOTTBuildVersionPart(s.statusPart.data(), s.mss, c.session, c.cid);
        s.SendStatus(s.statusPart.data());  // its result is not looked at
        return StartResult::kMore;
    }
    case MV_OTT_CMD_PLAY:
        if (!s.Admitted(c)) return StartResult::kEnd;
        s.PlayStart(c, true);
        return StartResult::kPlay;
    default:
        return StartResult::kMore;
    }
}

bool MvOTTSession::PlayCommand(const uint8_t* bytes) {
    MvOTTSessionState& s = *m_s;
    MvOTTCMD c;
    MvOTTCMDDecode(bytes, MV_OTT_CMD_SIZE, c);
    const tagMvCID cid = c.cid;
    switch (c.command) {
    case MV_OTT_CMD_PLAY:
    case MV_OTT_CMD_UPGRADE:
    case MV_OTT_CMD_DOWNGRADE:
    case MV_OTT_CMD_PAUSE:
        if (!s.Admitted(c)) return false;
        break;
    default:
        break;
    }
    switch (c.command) {
    case MV_OTT_CMD_PLAY:
        s.PlayStart(c, false);
        break;
    case MV_OTT_CMD_UPGRADE:
    case MV_OTT_CMD_DOWNGRADE:
        OTT_LOG_IF(s.Verbose(), MV_LOG_I,
                 c.command == MV_OTT_CMD_UPGRADE
                     ? "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) UPGRADED us, VAL(%u), mask(0x%08x), session(%d)"
                     : "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) DOWNGRADED us, VAL(%u), mask(0x%08x), session(%d)",
                 MV_CID_ARGS(cid), s.name, static_cast<uint32_t>(c.value), c.mask,
                 static_cast<int>(c.session));
        s.cur = c;
        s.DropLoad();
        s.position = c.value;
        s.stalled = false;
        s.ramp = 0;
        s.lastFinished = -1;
        break;
    case MV_OTT_CMD_PING: {
        if (c.value != s.position)
            OTT_LOG_IF(s.Verbose(), MV_LOG_I,
                     "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) PINGED us, VAL(%u), mask(0x%08x), session(%d)",
                     MV_CID_ARGS(cid), s.name, static_cast<uint32_t>(c.value), c.mask,
                     static_cast<int>(c.session));
        s.position = c.value;
        const int64_t d = s.cur.direction != 0 ? s.lastFinished - static_cast<int64_t>(c.value)
                                               : static_cast<int64_t>(c.value) - s.lastFinished;
        // The box has caught up when it plays the GOP one step before the last one sent, or any
        // later one: a box whose pings are sparser than the GOPs may skip straight past that GOP,
        // and must not stay stalled for it.
        if (d / static_cast<int64_t>(s.cur.Step()) <= 1) s.stalled = false;
        break;
    }
    case MV_OTT_CMD_PAUSE:
        OTT_LOG_IF(s.Verbose(), MV_LOG_I,
                 "[OTT-DBG] CID(%u)(%u)(%u) STB with IP (%s) told us to pause, VAL(%u), mask(0x%08x), session(%d)",
                 MV_CID_ARGS(cid), s.name, static_cast<uint32_t>(c.value), c.mask,
                 static_cast<int>(c.session));
        s.DropLoad();
        s.cur = c;
        break;
    case MV_OTT_CMD_LIMIT:
        OTT_LOG_IF(s.Verbose(), MV_LOG_I,
                 "[OTT-DBG] STB with IP (%s) told us to limit starting playback speed up to %u kbp/s",
                 s.name, static_cast<uint32_t>(c.value));
        s.limit = c.value;
        break;
    case MV_OTT_CMD_VERSION:
        MVLOGI("[OTT-DBG] STB with IP (%s) asked for VERSION / secondary", s.name);
        s.statusPart.assign(s.mss, 0);
        MvOTTBuildVersionPart(s.statusPart.data(), s.mss, c.session, c.cid);
        s.SendStatus(s.statusPart.data());
        break;
    default:
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The sending step

namespace {

// The packetizer builds whole parts: one without a PTS or without the magic is only logged as it
// goes out.
void LogOddPart(const uint8_t* p, int32_t at, int32_t end, uint32_t mss) {
    if (MvGetLE64(p + MV_OTT_OFF_PTS) == 0) MVLOGI("[DBG] GOP PTS ZERO / 3 @ Part(%d/%d)", at, end);
    if (!MvOTTPartHasMagic(p)) {
        const tagMvCID cid = MvGetLE64(p + MV_OTT_OFF_CID);
        MVLOGE("[OTT-DBG] %08x Sending JUNK %d of %d CID(%u)(%u), GOP(%u), Key(%u) Part(%u) Parts(%u) MSS(%d)",
               MvGetLE32(p + MV_OTT_OFF_MAGIC), at, end, MvCIDContent(cid), MvCIDSubStream(cid),
               static_cast<uint32_t>(MvGetLE64(p + MV_OTT_OFF_GOP)), MvGetLE32(p + MV_OTT_OFF_SESSION),
               MvGetLE32(p + MV_OTT_OFF_INDEX), MvGetLE32(p + MV_OTT_OFF_PARTS), mss);
    }
}

}  // namespace

bool MvOTTSessionState::LoadGop(bool& alive, uint32_t& waitUs) {
    if (Load(waitUs) == nullptr) {
        // A read in flight: the step ends; the loop comes back when it completes.
        if (load.Pending()) return false;
        Missed(alive);
        waitUs += kMissSleepUs;
        return false;
    }
    ramp = std::min(ramp + 1, std::max(conf->BWMAXLEN.load(), 0));
    if (miss > 0) --miss;
    sent = 0;
    playCopy.value = 0;
    haveGop = true;
    parts = packetizer.Part(0);
    end = packetizer.EndIndex();
    selected = static_cast<int32_t>(packetizer.SelectedCount());
    selIndex = packetizer.SelectionIndex();
    // The GOP number comes from the packetizer, so a GOP without a stored part (a dummy GOP) has
    // one too.
    gopNumber = packetizer.GopNumber();
    cur.value = gopNumber;
    next = 0;
    if (end < selected && end > 0) {
        const tagMvCID cid = cur.cid;
        MVLOGE("[OTT-DBG] CID(%u)(%u)(%u) GOP(%u) sending the %d stored parts of %d selected",
               MV_CID_ARGS(cid), static_cast<uint32_t>(gopNumber), end, selected);
    }
    return true;
}

void MvOTTSessionState::Missed(bool& alive) {
    ++miss;
    if (!conf->NOGOP.load()) return;
    const bool want = cur.Selected(0);
    if (miss <= 10) {
        if (want && !SendNotReady()) alive = false;
        return;
    }
    miss = 0;
    if (want) {
        const tagMvCID cid = cur.cid;
        MVLOGW("[OTT-DBG] CID(%u)(%u)(%u) requested data not found several times, VAL(%u)",
               MV_CID_ARGS(cid), static_cast<uint32_t>(cur.value));
        if (!SendNotReady()) alive = false;
    }
}

std::optional<uint32_t> MvOTTSessionState::Gate(uint32_t lag, bool& alive, uint32_t& pause) {
    const bool lowLatency = (cur.flags & MV_OTT_FLAG_LOWLATENCY) != 0;
    const bool queueMode = (cur.flags & MV_OTT_FLAG_OUTPUTQUEUE) != 0;
    const int n = subCount;
    if (lowLatency && conf->WAITPING.load() && n > 1 && lag > 1) {
        OTT_LOG_IF(Verbose(), MV_LOG_W, "[OTT-DBG] (%d) Server lag is greater than 2, stalling (0x%08x)...",
                 link.Fd(), cur.mask);
        return kWaitPingSleepUs;
    }
    if (queueMode) return WaitForQueue(kQueueLimitFlag2, alive);
    if (conf->WAITBUFFER.load() && n > 1 && !lowLatency)
        return WaitForQueue(kQueueLimitWaitBuffer, alive);
    if (conf->WAITBUFFER.load() && n > 1 && lowLatency) return Pace(alive, pause);
    return std::nullopt;
}

std::optional<uint32_t> MvOTTSessionState::WaitForQueue(int limit, bool& alive) {
    int queued = 0;
    if (!link.OutputSize(queued)) {
        alive = false;
        return 0;
    }
    if (queued > limit) return kOutputSleepUs;
    return std::nullopt;
}

MvOTTPace MvOTTPaceBurst(const tcp_info& ti, const MvOTTPaceInput& in) {
    MvOTTPace out;
    const uint64_t m = PopCount(in.mask);
    const int64_t u = static_cast<int64_t>(1000000 / (in.bitrate * m / 370688 + 1)) - 1;
    const int64_t maxLen = in.maxLen;
    const int64_t share = in.minOh + (maxLen > 0 ? static_cast<int64_t>(in.maxOh) * in.ramp / maxLen
                                                 : static_cast<int64_t>(in.maxOh));
    const int64_t p = u - u * share / 100;
    out.pauseUs = p > 0 ? static_cast<uint32_t>(std::min<int64_t>(p, UINT32_MAX)) : 0;
    out.ramp = in.ramp;
    const uint32_t d = ti.tcpi_last_data_sent;
    const uint32_t a = ti.tcpi_last_ack_recv;
    bool lossTest = true;
    if (a != 0 && d != 0 && a < d && d - a > ti.tcpi_rtt / 1000 + 900) {
        if (ti.tcpi_unacked != 0) {
            out.purge = true;
            out.ramp = 0;
            return out;
        }
    } else {
        if (ti.tcpi_snd_cwnd / 2 < ti.tcpi_unacked && out.ramp > 0) --out.ramp;
        if (ti.tcpi_snd_cwnd < ti.tcpi_unacked) {
            out.unacked = true;
            out.ramp = 0;
            lossTest = false;
        }
    }
    if (lossTest && ti.tcpi_lost != 0) {
        out.unacked = true;
        out.ramp = 0;
    }
    return out;
}

std::optional<uint32_t> MvOTTSessionState::Pace(bool& alive, uint32_t& pause) {
    const HSCCIDInfo* held = record.get();
    MvOTTPaceInput in;
    in.bitrate = held != nullptr ? held->m_bitrate.load(std::memory_order_relaxed) : 0;
    in.mask = cur.mask;
    in.ramp = ramp;
    in.minOh = conf->BWMINOH.load();
    in.maxOh = conf->BWMAXOH.load();
    in.maxLen = conf->BWMAXLEN.load();
    tcp_info ti;
    if (!link.TcpInfo(ti)) {
        alive = false;
        return 0;
    }
    const MvOTTPace p = MvOTTPaceBurst(ti, in);
    pause = p.pauseUs;
    ramp = p.ramp;
    if (p.purge) {
        OTT_LOG_IF(Verbose(), MV_LOG_W, "[OTT-DBG] [DBG] Timeout purging connection: %u/%u/%u/%u/%u/%u",
                 ti.tcpi_snd_cwnd, ti.tcpi_unacked, ti.tcpi_last_data_sent, ti.tcpi_last_ack_recv,
                 ti.tcpi_lost, ti.tcpi_rtt / 1000);
        link.Close();
        return 0;
    }
    if (p.unacked)
        OTT_LOG_IF(Verbose(), MV_LOG_W, "[OTT-DBG] [DBG] Unacked purging connection: %u/%u/%u/%u/%u/%u",
                 ti.tcpi_snd_cwnd, ti.tcpi_unacked, ti.tcpi_last_data_sent, ti.tcpi_last_ack_recv,
                 ti.tcpi_lost, ti.tcpi_rtt / 1000);
    return std::nullopt;
}

void MvOTTSessionState::SendDummy(uint32_t lag, uint16_t lagBits, bool& alive) {
    OTT_LOG_IF(Verbose(), MV_LOG_I,
             "[OTT-DBG] Dummy GOP to STB with IP (%s) C(%lld), G(%lld) / LAST(%d) / PARTS(%d) / SENTS(%d)",
             name, static_cast<long long>(MvCIDContent(cur.cid)),
             static_cast<long long>(gopNumber), selIndex, selected, sent);
    statusPart.assign(mss, 0);
    MvOTTBuildDummyPart(statusPart.data(), mss, cur.session);
    MvPutLE16(statusPart.data() + MV_OTT_OFF_LAG, lagBits);
    if (!SendStatus(statusPart.data())) {
        alive = false;
        return;
    }
    FinishGop(lag);
}

bool MvOTTSessionState::SendBurst(uint16_t lagBits, uint32_t& pause) {
    uint8_t* part = parts + static_cast<size_t>(next) * mss;
    const int32_t burst = std::min<int32_t>(end - next, std::max(conf->SENDPARTS.load(), 1));
    for (int32_t k = 0; k < burst; ++k) {
        uint8_t* p = part + static_cast<size_t>(k) * mss;
        LogOddPart(p, next + k, end, mss);
        // Every part carries the lag as it stands now (set, not ORed: a resent part must not
        // keep an older value's bits).
        MvPutLE16(p + MV_OTT_OFF_LAG, lagBits);
    }
    if (!link.Send(part, static_cast<int>(static_cast<size_t>(burst) * mss))) {
        MVLOGE("[OTT-DBG] Sending error (%d)", link.Error());
        return false;
    }
    sent += burst;
    next += burst;
    if (pause > kMaxPauseUs) {
        MVLOGI("[OTT-DBG] Skipped unusual usleep(%u)", pause);
        pause = 0;
    }
    return true;
}

uint32_t MvOTTSession::SendStep(bool& alive) {
    MvOTTSessionState& s = *m_s;
    alive = true;
    uint32_t waitUs = 0;
    if (!s.haveGop && !s.LoadGop(alive, waitUs)) return waitUs;

    const uint32_t lag = MvOTTLag(s.cur, s.gopNumber, s.position);
    uint32_t pause = 0;
    if (const std::optional<uint32_t> wait = s.Gate(lag, alive, pause)) return *wait;

    const uint16_t lagBits = static_cast<uint16_t>(std::min<uint32_t>(lag, 0xFFFF));
    if (s.selIndex < 0 || s.end <= 0) {
        s.SendDummy(lag, lagBits, alive);
        return 0;
    }
    if (s.next < s.end) {
        if (!s.SendBurst(lagBits, pause)) return 0;
        if (s.next < s.end) return pause;
    }
    s.FinishGop(lag);
    return pause;
}
