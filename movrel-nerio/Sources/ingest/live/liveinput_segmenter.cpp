// The live segmenter's packet handling: look-ahead, PAT and PMT, PID filter, continuity,
// key frames and the GOP records. Audio placement is in liveinput_audio.cpp, the thread that
// receives and hands GOPs to the writer in liveinput_segmenter_thread.cpp.
#include "liveinput_segmenter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cfg.h"
#include "liveinput.h"
#include "mvgopref.h"
#include "mvlogger.h"
#include "mvmedia_pmt.h"

// Sleeps the calling thread, converting milliseconds to microseconds for usleep (100 becomes
// 100000); MatchPrimary calls it between its attempts to find a primary GOP.
void TSSGopSink::Pause(int milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

namespace {

// True only when adaptation_field_control has its payload bit set (values 1 or 3) and a payload
// pointer exists; the PAT and PMT assemblers are fed only such packets.
bool HasPayload(const MvDVBTSPacket& p) {
    return (p.adaptation_field_control & 0x01) != 0 && p.payload != nullptr;
}

// Finish criterion of a GOP closed because the program changed (logged with VERBOSE).
constexpr int kCloseProgramChange = 9;

// Rewrites the continuity counter, the low nibble of the fourth header byte, of the first packet
// in the buffer to the low 4 bits of value, keeping the upper flag bits. OpenGop passes the GOP
// number, so GOP 17 gets counter 1. A buffer shorter than one packet is left untouched.
void SetCC(MvBuffer& packets, uint64_t value) {
    if (packets.GetLength() < MV_TS_PACKET_SIZE) return;
    uint8_t* p = packets.GetData();
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (value & 0x0F));
}

}  // namespace

// m_extraBitrate is set when the CID names a substream above 0; such a segmenter takes its GOP
// numbers from the primary through MatchPrimary and does not announce PTS epochs itself.
TSSSegmenter::TSSSegmenter(tagMvCID cid, uint64_t programNumber, uint32_t flags,
                           uint64_t nextGopId, TSSGopSink* sink, const ITGMainConf* conf)
    : m_cid(cid),
      m_programNumber(programNumber),
      m_flags(flags),
      m_sink(sink),
      m_conf(conf),
      m_extraBitrate(MvCIDSubStream(cid) > 0),
      m_pat(new MvDVBPAT),
      m_pmt(new MvDVBPMT),
      m_nextGopId(nextGopId) {
    memset(m_generatedPat, 0, sizeof(m_generatedPat));
    memset(m_roles, 0, sizeof(m_roles));
    // Every byte becomes -1, meaning no counter has been seen on that PID yet; HandlePacket checks
    // continuity only once a value of 0 or more is stored.
    memset(m_cc, -1, sizeof(m_cc));
    // Scratch space handed to MvKeyFrameAtUnitStart for the payload it gathers while deciding on a
    // key frame.
    m_gather.resize(MV_KF_BUFFER_SIZE);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The RTP sequence of the records starts at the low 16 bits of the first GOP number.
    m_records.Start(now, static_cast<uint16_t>(nextGopId));
}

// Shutdown runs first so queued packets, the unpushed GOP and audio states are released before the
// table objects are deleted.
TSSSegmenter::~TSSSegmenter() {
    Shutdown();
    delete m_pat;
    delete m_pmt;
    delete m_patWatch;
    delete m_pmtWatch;
}

// Frees each queued packet and zeroes the look-ahead counts that described them; the pending
// key-frame packet pointed into the queue, so it is cleared too before the open GOP and audio
// states go.
void TSSSegmenter::Shutdown() {
    for (MvDVBTSPacketX* x : m_queue) MvFreePacketX(x);
    m_queue.clear();
    m_queuedVideoStarts = 0;
    m_queuedBytesSinceStart = 0;
    m_kfPendingPacket = nullptr;
    ReleaseGop();
    DiscardAudioStates();
}

// Without a configuration given at construction, the process-wide main configuration is read on
// each call.
const ITGMainConf* TSSSegmenter::Conf() const { return m_conf != nullptr ? m_conf : ITGGetMainConf(); }

bool TSSSegmenter::Verbose() const { return Conf()->VERBOSE.load(std::memory_order_relaxed); }

void TSSSegmenter::ClearWriting() {
    if (m_sink != nullptr) m_sink->ClearWriting();
}

// Counts one event of this kind and tells whether a log line is due under its rate limit. When
// due, repeat holds a suffix naming how many events occurred since the last line, or is empty when
// only one did; callers append it to their message.
bool TSSSegmenter::LogDue(TSSLogKind kind, char (&repeat)[64]) {
    MvLogRate& rate = m_logRates[kind];
    rate.Count();
    uint64_t count = 0;
    if (!rate.Due(NowNs(), count)) return false;
    if (count > 1)
        snprintf(repeat, sizeof(repeat), " (%llu times since the last line)",
                 static_cast<unsigned long long>(count));
    else
        repeat[0] = '\0';
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue and look-ahead.

int TSSSegmenter::QueueDatagram(uint8_t* buffer, int capacity, int length, const timespec& rxTime,
                                uint32_t dropCount) {
    // The first drop count seen is only a baseline; later ones are compared by MvSTBCheckDrops,
    // which also advances m_lastDropCount.
    if (!m_dropCountKnown) {
        m_lastDropCount = dropCount;
        m_dropCountKnown = true;
    } else {
        const uint32_t before = m_lastDropCount;
        if (MvSTBCheckDrops(m_cid, dropCount, m_lastDropCount, &m_rxLog, MvSTBNs(rxTime))) {
            // With a baseline of 4294967290 and a new value of 5, the unsigned difference adds 11.
            m_counters.datagramsDropped += m_lastDropCount - before;  // modulo 2^32, as logged
            ClearWriting();
        }
    }
    // Empty datagrams neither refresh the last receive time, which stamps new records, nor count
    // bytes.
    if (length > 0) {
        m_lastRx = rxTime;
        m_counters.bytes += static_cast<uint64_t>(length);
    }
    // Only the packets this call appends are counted, and only once a video PID is known;
    // RecountQueued covers the queue when the PID is learned later.
    const size_t before = m_queue.size();
    int problems = 0;
    const int n = MvSTBQueueDatagram(m_cid, buffer, capacity, length, rxTime, m_queue, &problems, &m_rxLog);
    if (problems > 0) ClearWriting();
    if (m_pids.videoPid != MV_PID_NONE)
        for (size_t i = before; i < m_queue.size(); ++i) CountQueued(m_queue[i], +1);
    return n;
}

// Keeps a summary of the queued video for the look-ahead: how many video unit starts are queued
// and how many gatherable payload bytes follow the newest one. Direction +1 is used on enqueue, -1
// when the head is removed.
void TSSSegmenter::CountQueued(const MvDVBTSPacketX* x, int direction) {
    const MvDVBTSPacket& p = x->packet;
    if (p.PID != m_pids.videoPid) return;
    if (direction > 0) {
        if (p.payload_unit_start_indicator) {
            ++m_queuedVideoStarts;
            // The byte count restarts with the payload of the newest start, so it always describes
            // the last unit queued.
            m_queuedBytesSinceStart = MvGatherablePayload(p);
        } else if (m_queuedVideoStarts > 0 && m_queuedBytesSinceStart <= MV_KF_GATHER_LIMIT) {
            // Only "more than the limit" matters; the count stops growing past it.
            m_queuedBytesSinceStart += MvGatherablePayload(p);
        }
    } else if (p.payload_unit_start_indicator && m_queuedVideoStarts > 0) {
        // Removing a start from the head leaves the newest start, and its byte count, in place;
        // the bytes are reset only when no start remains queued.
        if (--m_queuedVideoStarts == 0) m_queuedBytesSinceStart = 0;
    }
}

// Counts made under an old or absent video PID are stale after LearnProgram or ForgetProgram, so
// the whole queue is counted afresh.
void TSSSegmenter::RecountQueued() {
    m_queuedVideoStarts = 0;
    m_queuedBytesSinceStart = 0;
    if (m_pids.videoPid == MV_PID_NONE) return;
    for (const MvDVBTSPacketX* x : m_queue) CountQueued(x, +1);
}

// The head may be handled when there is no video to decide on, when a second video start is queued
// so the head's unit is complete, when the single queued unit already exceeds the gather limit, or
// when the queue covers at least the look-ahead span of receive time. Otherwise more data is
// awaited.
bool TSSSegmenter::LookAheadAllows() const {
    if (m_pids.videoPid == MV_PID_NONE) return true;
    if (m_queuedVideoStarts >= 2) return true;
    if (m_queuedVideoStarts == 1 && m_queuedBytesSinceStart > MV_KF_GATHER_LIMIT) return true;
    if (m_queue.size() < 2) return false;
    const MvDVBTSPacketX* head = m_queue.front();
    const MvDVBTSPacketX* tail = m_queue.back();
    // Receive time difference in nanoseconds; head at 10 s 900 ms and tail at 11 s 100 ms give
    // 1000000000 - 800000000 = 200000000.
    const int64_t span = (tail->rxSec - head->rxSec) * 1000000000LL + (tail->rxNsec - head->rxNsec);
    return span >= TSS_LOOKAHEAD_SPAN_NS;
}

// Handles head packets while the look-ahead allows and returns with packets still queued when a
// key-frame decision needs more data.
void TSSSegmenter::Process() {
    while (!m_queue.empty()) {
        if (!LookAheadAllows()) return;
        const MvDVBTSPacketX* head = m_queue.front();
        const MvDVBTSPacket& p = head->packet;
        // Only a video unit start needs a decision, and not once detection is fixed in mode 2 nor
        // when the random-access flag under HSC_CHANNEL_RPROGRAM already makes it a key frame in
        // HandleVideo.
        const bool needsDecision = p.PID == m_pids.videoPid && m_pids.videoPid != MV_PID_NONE &&
                                   p.payload_unit_start_indicator && m_kfMode != 2 &&
                                   !((m_flags & HSC_CHANNEL_RPROGRAM) && p.random_access_indicator);
        // A decision already made for this same head is kept in the pending fields and not
        // evaluated again.
        if (needsDecision && m_kfPendingPacket != head) {
            bool force = false;
            if (m_queue.size() > 1) {
                const MvDVBTSPacketX* tail = m_queue.back();
                const int64_t span = (tail->rxSec - head->rxSec) * 1000000000LL +
                                     (tail->rxNsec - head->rxNsec);
                // Once the queue spans the look-ahead time, the detector is asked to answer with
                // what it has instead of asking for more.
                force = span >= TSS_LOOKAHEAD_SPAN_NS;
            }
            // A NeedMore answer leaves the head queued until later datagrams arrive.
            if (EvaluateHeadKeyFrame(force) == 0) return;
        }
        HandleHead();
    }
}

// Handles every queued packet without the look-ahead; HandleVideo then forces any key-frame
// decision still open.
void TSSSegmenter::Flush() {
    while (!m_queue.empty()) HandleHead();
}

// The packet is handled while still at the front, so a decision evaluated from HandleVideo sees it
// as the head with the rest of the queue behind it. Counts are lowered and the pending decision,
// which belonged to this packet, cleared after the pop; the packet is freed last.
void TSSSegmenter::HandleHead() {
    MvDVBTSPacketX* x = m_queue.front();
    HandlePacket(x);
    m_queue.pop_front();
    if (m_pids.videoPid != MV_PID_NONE) CountQueued(x, -1);
    m_kfPendingPacket = nullptr;
    MvFreePacketX(x);
}

// Asks MvKeyFrameAtUnitStart about the head, offering queued packets by index and nullptr past the
// end. On NeedMore it returns 0 and leaves the pending decision as it was; otherwise it records
// the answer, criterion and detector mode for HandleVideo and returns 1.
int TSSSegmenter::EvaluateHeadKeyFrame(bool force) {
    const MvDVBTSPacketX* head = m_queue.front();
    const bool idr = Conf()->IDR.load(std::memory_order_relaxed);
    // A copy, so the detector mode changes only when HandleVideo applies m_kfPendingState.
    int state = m_kfMode;
    int criterion = 0;
    int gathered = 0;
    const MvKeyFrameAnswer answer = MvKeyFrameAtUnitStart(
        [this](size_t i) -> const MvDVBTSPacket* {
            return i < m_queue.size() ? &m_queue[i]->packet : nullptr;
        },
        0, m_pids.videoPid, m_codecs, idr, force, state, criterion, m_gather.data(), gathered);
    if (answer == MvKeyFrameAnswer::NeedMore) return 0;
    m_kfPendingPacket = head;
    m_kfPendingKey = answer == MvKeyFrameAnswer::Yes;
    m_kfPendingCriterion = criterion;
    m_kfPendingState = state;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Packet handling.

void TSSSegmenter::LogCCErrors(int64_t nowNs) {
    uint64_t count = 0;
    if (!m_ccRate.Due(nowNs, count)) return;
    if (count == 1)
        MVLOGE("[LIVE] " MV_CID_FMT " continuity counter error PID(%d) (%d / %d)", MV_CID_ARGS(m_cid),
               m_ccPid, m_ccFrom, m_ccTo);
    else
        MVLOGE("[LIVE] " MV_CID_FMT " continuity counter error PID(%d) (%d / %d), %llu errors since "
               "the last line",
               MV_CID_ARGS(m_cid), m_ccPid, m_ccFrom, m_ccTo, static_cast<unsigned long long>(count));
}

void TSSSegmenter::HandlePacket(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    const uint16_t pid = p.PID & 0x1FFF;
    const bool start = p.payload_unit_start_indicator != 0;
    ++m_counters.packets;

    // A silence longer than a GOP (and than the floor) breaks the stream: the next GOP opened
    // is marked.
    const int64_t rxNs = x->rxSec * 1000000000 + x->rxNsec;
    if (m_lastPacketNs >= 0) {
        // m_lastGopTicks is the last PTS step between GOPs in 90 kHz ticks; 180000 ticks, a 2 s
        // GOP, become 2000000000 ns, and a gap longer than that or than the floor marks the next
        // GOP.
        const int64_t gopNs = static_cast<int64_t>(m_lastGopTicks * 100000 / 9);  // 90 kHz -> ns
        if (rxNs - m_lastPacketNs > std::max(TSS_SILENCE_FLOOR_NS, gopNs)) m_discontinuity = true;
    }
    m_lastPacketNs = rxNs;

    // PAT packets are always collected raw for GOP headers. Until a PMT PID is chosen the PAT is
    // parsed; once a PAT has been parsed it is watched, which also lets a later PAT supply a
    // program that the first one lacked.
    if (pid == 0) {
        MvCollectTable(m_patAcc, m_patAccumulating, m_patStored, x->raw, start);
        if (m_pids.pmtPid == MV_PID_NONE && !m_patDone)
            OnPat(x);
        else if (m_patDone)
            WatchPat(x);
    }
    // The PMT is learned once, then watched for changes of the program.
    if (m_pids.pmtPid != MV_PID_NONE && pid == m_pids.pmtPid) {
        if (!m_pmtLearned)
            OnPmt(x);
        else
            WatchPmt(x);
    }
    // ECM sections are collected raw and copied into each GOP opened.
    if (pid == m_pids.ecmPid) MvCollectTable(m_ecmAcc, m_ecmAccumulating, m_ecmStored, x->raw, start);

    // Nothing is written until the video and PMT PIDs, a stored PAT and PMT exist and the PID
    // belongs to the program; pid is masked to 13 bits, so it always indexes m_roles.
    if (m_pids.videoPid == MV_PID_NONE || m_pids.pmtPid == MV_PID_NONE ||
        m_patStored.GetLength() == 0 || m_pmtStored.GetLength() == 0 ||
        (m_roles[pid] & kRoleProgram) == 0)
        return;

    // Continuity: a repeated counter is accepted silently (packets without payload repeat it).
    const int8_t last = m_cc[pid];
    const int8_t cc = static_cast<int8_t>(p.continuity_counter & 0x0F);
    // After 15 the counters 15 and 0 pass; 3 counts as one error.
    if (last >= 0 && cc != last && cc != ((last + 1) & 0x0F)) {
        ++m_gopCCErrors;
        ++m_counters.ccErrors;
        m_ccRate.Count();
        m_ccPid = pid;
        m_ccFrom = last;
        m_ccTo = cc;
        LogCCErrors(x->rxSec * 1000000000 + x->rxNsec);
    } else if (m_ccRate.Pending()) {
        LogCCErrors(x->rxSec * 1000000000 + x->rxNsec);
    }
    // Stored even after an error, so one jump is counted once and the next packet is checked
    // against the new value.
    m_cc[pid] = cc;

    MvTSInfo info;
    info.flags = start ? MV_TSINFO_PUSI : 0;
    if (pid == m_pids.pcrPid) info.flags |= MV_TSINFO_PCR;
    // A payload longer than the 184 bytes a packet can carry is flagged, and the offset falls back
    // to the 4-byte header.
    if (p.payload_length > 184) {
        info.flags |= MV_TSINFO_BADPAYLOAD;
        info.payloadOffset = 4;
    } else {
        // The offset is the packet size less the payload: 184 bytes give 4, 176 bytes after an
        // 8-byte adaptation field give 12.
        info.payloadOffset = static_cast<uint8_t>(MV_TS_PACKET_SIZE - p.payload_length);
    }

    const uint8_t* raw = x->raw;
    if (pid == 0) {
        info.flags |= MV_TSINFO_PAT;
        // With PATCHPAT a generated single-program PAT replaces the received one: it is written
        // once per section start, continuation packets are dropped, and its counter advances by
        // one modulo 16 each time.
        if (m_hasGeneratedPat && Conf()->PATCHPAT) {
            if (!start) return;
            m_generatedPat[3] = static_cast<uint8_t>((m_generatedPat[3] & 0xF0) |
                                                     ((m_generatedPat[3] + 1) & 0x0F));
            raw = m_generatedPat;
            info.payloadOffset = 4;
            info.flags &= static_cast<uint8_t>(~MV_TSINFO_BADPAYLOAD);
        }
    } else if (pid == m_pids.pmtPid) {
        info.flags |= MV_TSINFO_PMT;
    } else if (pid == m_pids.videoPid) {
        info.flags |= MV_TSINFO_VIDEO;
        // Runs before the write, so a key frame closes the previous GOP and this packet becomes
        // the first of the new one.
        HandleVideo(x);
    } else if (m_roles[pid] & kRoleAudio) {
        info.flags |= MV_TSINFO_AUDIO;
        // Audio packets are placed by HandleAudio and are not written here.
        HandleAudio(x, info);
        return;
    }
    WritePacket(raw, info);
}

// Assembles the PAT from payloads; once it is complete, m_patDone is set, which stops HandlePacket
// calling OnPat, and the program is selected.
void TSSSegmenter::OnPat(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    if (!HasPayload(p)) return;
    const bool start = p.payload_unit_start_indicator != 0;
    bool accepted = m_pat->AddData(start, p.payload, MvGatherablePayload(p));
    if (!accepted && start) {
        // A section left incomplete by a lost packet would block every later start: begin
        // again with this one.
        delete m_pat;
        m_pat = new MvDVBPAT;
        accepted = m_pat->AddData(start, p.payload, MvGatherablePayload(p));
    }
    if (!accepted) return;
    if (!m_pat->Ready()) {
        char repeat[64];
        if (LogDue(kTSSLogPatNotReady, repeat))
            MVLOGI("[LIVE] " MV_CID_FMT " PAT is not ready yet, waiting for other sections....%s",
                   MV_CID_ARGS(m_cid), repeat);
        return;
    }
    MVLOGI("[LIVE] " MV_CID_FMT " PAT detected", MV_CID_ARGS(m_cid));
    m_patDone = true;
    SelectProgram();
    if (m_pids.pmtPid == MV_PID_NONE)
        MVLOGW("[LIVE] " MV_CID_FMT " program %llu is not in the PAT, nothing is recorded",
               MV_CID_ARGS(m_cid), static_cast<unsigned long long>(m_programNumber));
}

// Lists the PAT's programs, filtered as PATPROGSONLY says. A single entry is taken whatever
// m_programNumber is, unless it is a network entry; among several, only entries equal to
// m_programNumber count. Returns false when nothing fits; log is false when watching, which keeps
// the check silent.
bool TSSSegmenter::PickProgram(MvDVBPAT& pat, bool log, uint16_t& pmtPid, uint16_t& program) const {
    std::vector<MvDVBPATProg> list;
    pat.GetProgs(&list, Conf()->PATPROGSONLY.load(std::memory_order_relaxed));
    const bool verbose = log && Verbose();
    if (list.size() == 1) {
        const MvDVBPATProg& e = list[0];
        if (log)
            MVLOGI("[LIVE] " MV_CID_FMT " PAT parsed (SPTS).... PMT PID=%d, NIT=%d", MV_CID_ARGS(m_cid),
                   e.program_map_PID, e.program_number);
        // A network entry alone names no program map.
        if (e.program_number == 0) return false;
        pmtPid = e.program_map_PID;
        program = e.program_number;
        return true;
    }
    if (log) MVLOGI("[LIVE] " MV_CID_FMT " PAT parsed (MPTS)....", MV_CID_ARGS(m_cid));
    bool found = false;
    for (const MvDVBPATProg& e : list) {
        if (verbose)
            MVLOGI("[LIVE] " MV_CID_FMT " prog entry: %d/%d/%d", MV_CID_ARGS(m_cid), e.network_PID,
                   e.program_map_PID, e.program_number);
        // Number 0 is a network entry, so a requested program number of 0 never matches in a
        // multi-program PAT.
        if (e.program_number == 0 || e.program_number != m_programNumber) continue;
        if (verbose)
            MVLOGI("[LIVE] " MV_CID_FMT " selected prog entry: %d/%d/%d", MV_CID_ARGS(m_cid),
                   e.network_PID, e.program_map_PID, e.program_number);
        // When several match, the last wins.
        pmtPid = e.program_map_PID;
        program = e.program_number;
        found = true;
    }
    return found;
}

// On success the PMT PID and program are set and a PAT naming only that program is built with the
// current version; otherwise the PMT PID stays unset and nothing is recorded.
void TSSSegmenter::SelectProgram() {
    uint16_t pmtPid = MV_PID_NONE;
    uint16_t program = 0;
    if (!PickProgram(*m_pat, true, pmtPid, program)) return;
    m_pids.pmtPid = pmtPid;
    m_program = program;
    MvDVBCreatePAT(m_generatedPat, program, pmtPid, m_patVersion);
    m_hasGeneratedPat = true;
}

// Raw packets, with or without payload, are kept for GOP headers before parsing; a complete table
// leads to LearnProgram.
void TSSSegmenter::OnPmt(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    const bool start = p.payload_unit_start_indicator != 0;
    MvCollectSectionPackets(m_pmtStored, x->raw, start);
    if (!HasPayload(p)) return;
    if (!m_pmt->AddData(start, p.payload, MvGatherablePayload(p))) {
        char repeat[64];
        if (LogDue(kTSSLogPmtAdding, repeat))
            MVLOGE("[LIVE] " MV_CID_FMT " PMT adding failed%s", MV_CID_ARGS(m_cid), repeat);
        if (!start) return;
        // As for the PAT: an incomplete section must not block the next one.
        delete m_pmt;
        m_pmt = new MvDVBPMT;
        if (!m_pmt->AddData(start, p.payload, MvGatherablePayload(p))) return;
    }
    if (m_pmt->Ready()) LearnProgram();
}

namespace {

// The segmenter's log lines of program learning.
class LearnLog : public MvProgramLearnLog {
public:
    explicit LearnLog(tagMvCID cid) : m_cid(cid) {}
    void Stream(uint8_t streamType, uint16_t pid) override {
        MVLOGI("[LIVE] " MV_CID_FMT " stream(%d), PID(%d)", MV_CID_ARGS(m_cid), streamType, pid);
    }
    void CA(uint16_t caSystemId, uint16_t caPid, bool verimatrix, bool inStream,
            uint8_t streamType, uint16_t streamPid) override {
        if (inStream) {
            if (verimatrix)
                MVLOGI("[LIVE] " MV_CID_FMT " VeriMatrix (%04x:%d) found in Stream(%d) with PID(%d)",
                       MV_CID_ARGS(m_cid), caSystemId, caPid, streamType, streamPid);
            else
                MVLOGI("[LIVE] " MV_CID_FMT " unsupported CA (%04x:%d) found in Stream(%d) with PID(%d)",
                       MV_CID_ARGS(m_cid), caSystemId, caPid, streamType, streamPid);
        } else {
            if (verimatrix)
                MVLOGI("[LIVE] " MV_CID_FMT " VeriMatrix (%04x:%d) found in PMT", MV_CID_ARGS(m_cid),
                       caSystemId, caPid);
            else
                MVLOGI("[LIVE] " MV_CID_FMT " unsupported CA (%04x:%d) found in PMT", MV_CID_ARGS(m_cid),
                       caSystemId, caPid);
        }
    }

private:
    tagMvCID m_cid;
};

}  // namespace

// Order matters: PIDs and codecs come from the table, the shape is what WatchPmt later compares
// against, and roles, audio states and the look-ahead counts all depend on the PIDs just learned.
void TSSSegmenter::LearnProgram() {
    m_pmtLearned = true;
    MVLOGI("[LIVE] " MV_CID_FMT " PMT detected", MV_CID_ARGS(m_cid));
    LearnLog log(m_cid);
    MvLearnProgram(*m_pmt, m_pids, m_codecs, &log);
    m_pids.description = MvDescribeProgram(m_pids);
    m_shape = MvShapeOfProgram(*m_pmt, m_pids);
    MVLOGI("[LIVE] " MV_CID_FMT " PMT parsed, %s", MV_CID_ARGS(m_cid), m_pids.description.c_str());
    if (m_pids.videoPid == MV_PID_NONE)
        MVLOGW("[LIVE] " MV_CID_FMT " program has no video stream, nothing is recorded",
               MV_CID_ARGS(m_cid));

    BuildRoles();
    CreateAudioStates();
    RecountQueued();
}

// Marks each PID of the program, and the audio PIDs again as audio; PIDs of 8192 or more cannot
// index m_roles and are ignored.
void TSSSegmenter::BuildRoles() {
    memset(m_roles, 0, sizeof(m_roles));
    for (const auto& kv : m_pids.pidSet)
        if (kv.first < 8192) m_roles[kv.first] |= kRoleProgram;
    for (uint16_t pid : m_pids.audioPids)
        if (pid < 8192) m_roles[pid] |= kRoleAudio;
}

// Builds each repeated PAT into a fresh table and asks PickProgram, silently, which program it
// names; a different PMT PID or program number forgets the old program and makes the new PMT PID
// the one to learn.
void TSSSegmenter::WatchPat(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    if (!HasPayload(p)) return;
    if (m_patWatch == nullptr) m_patWatch = new MvDVBPAT;
    if (!m_patWatch->AddData(p.payload_unit_start_indicator != 0, p.payload, MvGatherablePayload(p)) ||
        !m_patWatch->Ready())
        return;
    uint16_t pmtPid = MV_PID_NONE;
    uint16_t program = 0;
    const bool found = PickProgram(*m_patWatch, false, pmtPid, program);
    // The next occurrence is assembled afresh (a complete table takes no further section).
    delete m_patWatch;
    m_patWatch = nullptr;
    // A PAT that no longer names the program leaves the program as it is.
    if (!found || (pmtPid == m_pids.pmtPid && program == m_program)) return;
    MVLOGW("[LIVE] " MV_CID_FMT " program changed in the PAT: program(%u -> %u), PMT PID(%u -> %u), "
           "learning the new program",
           MV_CID_ARGS(m_cid), static_cast<unsigned>(m_program), static_cast<unsigned>(program),
           static_cast<unsigned>(m_pids.pmtPid), static_cast<unsigned>(pmtPid));
    ForgetProgram(false);
    m_pids.pmtPid = pmtPid;
    m_program = program;
    // The generated PAT names another program map now: a new version tells players so.
    m_patVersion = static_cast<uint8_t>((m_patVersion + 1) & 0x1F);
    MvDVBCreatePAT(m_generatedPat, program, pmtPid, m_patVersion);
    m_hasGeneratedPat = true;
}

// Raw packets of the table being assembled are kept apart, so they replace the stored PMT only
// when the new program is adopted.
void TSSSegmenter::WatchPmt(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    const bool start = p.payload_unit_start_indicator != 0;
    MvCollectSectionPackets(m_pmtWatchPackets, x->raw, start);
    if (!HasPayload(p)) return;
    if (m_pmtWatch == nullptr) m_pmtWatch = new MvDVBPMT;
    if (!m_pmtWatch->AddData(start, p.payload, MvGatherablePayload(p)) || !m_pmtWatch->Ready()) return;
    // The unique_ptr deletes the completed table on every early return; it survives only when
    // adopted through release.
    std::unique_ptr<MvDVBPMT> pmt(m_pmtWatch);
    m_pmtWatch = nullptr;
    // One PID may carry the PMT sections of several programs: only this program's count.
    const MvBuffer& section = pmt->m_buffer;
    const size_t length = static_cast<size_t>(section.GetLength());
    // The first byte is taken as the pointer field and skipped with the bytes it counts; the
    // program number then sits at bytes 3 and 4 of the section, so with a pointer of 0 it is read
    // from buffer bytes 4 and 5.
    const size_t at = length > 0 ? 1u + section.GetData()[0] : 0;
    if (at + 5 <= length) {
        const uint8_t* d = section.GetData() + at;
        const uint16_t number = static_cast<uint16_t>((d[3] << 8) | d[4]);
        // With no program chosen (0), any program number is accepted.
        if (m_program != 0 && number != m_program) return;
    }
    HSCPIDData pids;
    pids.pmtPid = m_pids.pmtPid;
    MvVideoCodecs codecs;
    MvLearnProgram(*pmt, pids, codecs);
    // Learned into scratch PIDs and codecs; an unchanged shape leaves the running program
    // untouched.
    if (MvShapeOfProgram(*pmt, pids) == m_shape) return;
    MVLOGW("[LIVE] " MV_CID_FMT " program changed in the PMT: PMT PID(%u) version(%u -> %u), %s -> %s, "
           "learning the new program",
           MV_CID_ARGS(m_cid), static_cast<unsigned>(m_pids.pmtPid), static_cast<unsigned>(m_shape.version),
           static_cast<unsigned>(pmt->GetVersion()), m_pids.description.c_str(),
           MvDescribeProgram(pids).c_str());
    // The PMT PID is kept, the watched table and its packets are adopted, and the program is
    // learned from them.
    ForgetProgram(true);
    delete m_pmt;
    m_pmt = pmt.release();
    m_pmtStored.m_length = 0;
    m_pmtStored.Add(m_pmtWatchPackets.GetData(), m_pmtWatchPackets.GetLength());
    LearnProgram();
}

// A started GOP holding data or records is pushed whole without opening a next one; otherwise the
// open GOP is released. Then all program state is reset, the next GOP opened is marked as a break,
// and it counts as started only if it opens at a key frame.
void TSSSegmenter::ForgetProgram(bool keepPmtPid) {
    if (m_gop != nullptr) {
        if (m_started && (m_gop->dataSize > 0 || m_records.Slots() > 0)) {
            // The GOP began at a key frame of the old program: it is whole up to here.
            CloseGop(kCloseProgramChange, false);
        } else {
            // Dropped as an incomplete GOP is skipped: a later one reuses its number.
            if (m_gop->spare32 & kHSCGopFlagDiscontinuity) m_discontinuity = true;
            // A number is handed back only after an earlier GOP has been closed or skipped.
            if (m_hadGop) --m_nextGopId;
            ReleaseGop();
            InitRecord();
        }
    }
    // Audio being collected or shelved belongs to the old program.
    DiscardAudioStates();
    const uint16_t pmtPid = m_pids.pmtPid;
    m_pids = HSCPIDData();
    if (keepPmtPid) m_pids.pmtPid = pmtPid;
    m_codecs = MvVideoCodecs();
    m_kfMode = 0;
    m_shape = MvProgramShape();
    memset(m_roles, 0, sizeof(m_roles));
    // Counters restart, so the first packet on each PID of the new program is not flagged.
    memset(m_cc, -1, sizeof(m_cc));
    m_pmtLearned = false;
    m_pmtStored.m_length = 0;
    delete m_pmt;
    m_pmt = new MvDVBPMT;
    delete m_pmtWatch;
    m_pmtWatch = nullptr;
    m_ecmStored.m_length = 0;
    m_ecmAcc.m_length = 0;
    m_ecmAccumulating = false;
    m_kfPendingPacket = nullptr;
    RecountQueued();
    m_frames = 0;
    m_gopCCErrors = 0;
    m_started = false;
    m_resumeAtKey = true;
    m_discontinuity = true;
    ++m_counters.programChanges;
}

// Decides whether the packet starts a key frame and counts frames at unit starts. A random-access
// flag under HSC_CHANNEL_RPROGRAM fixes mode 2, after which only that flag makes key frames. A key
// frame in a GOP with data closes it if started, or skips it.
void TSSSegmenter::HandleVideo(const MvDVBTSPacketX* x) {
    const MvDVBTSPacket& p = x->packet;
    const bool start = p.payload_unit_start_indicator != 0;
    bool key = false;
    int criterion = MV_KF_RAI;
    if ((m_flags & HSC_CHANNEL_RPROGRAM) && p.random_access_indicator) {
        m_kfMode = 2;
        if (start) ++m_frames;
        key = true;
    } else if (start) {
        ++m_frames;
        if (m_kfMode != 2) {
            // When no decision was made for this packet in Process, as during Flush, it is forced
            // now.
            if (m_kfPendingPacket != x) EvaluateHeadKeyFrame(true);
            key = m_kfPendingKey;
            criterion = m_kfPendingCriterion;
            m_kfMode = m_kfPendingState;
        }
    }
    if (m_gop == nullptr) {
        OpenGop();
        // After a program change the GOP opened at a key frame is whole: it is not skipped.
        if (m_resumeAtKey) {
            m_started = key;
            m_resumeAtKey = false;
        }
    }
    // The size check keeps the key frame that opens a GOP from closing that same, still empty,
    // GOP.
    if (key && m_gop->dataSize != 0) {
        // Until a skip or a resume at a key frame marks it started, a GOP did not begin at a key
        // frame and is skipped instead of stored.
        if (m_started)
            CloseGop(criterion);
        else
            SkipGop();
    }
}

void TSSSegmenter::InitRecord() { m_records.Next(m_lastRx); }

// Appends the current record to the GOP; a successful append, or no GOP, ends here. An overflow is
// counted and logged, and every other outcome also clears the sink's writing.
void TSSSegmenter::AppendRecord(bool closing) {
    const MvRecordAppend r = m_records.Append(m_gop, TSS_GOP_CAPACITY);
    if (r == MvRecordAppend::Appended || r == MvRecordAppend::NoGop) return;
    if (r == MvRecordAppend::Overflow) {
        ++m_counters.overflows;
        if (closing)
            MVLOGW("[LIVE] " MV_CID_FMT ", GOP(%u) overflow...", MV_CID_ARGS(m_cid),
                   static_cast<unsigned>(m_gop->gopId));
        else
            MVLOGW("[LIVE] " MV_CID_FMT " GOP(%u) overflow...", MV_CID_ARGS(m_cid),
                   static_cast<unsigned>(m_gop->gopId));
    }
    ClearWriting();
}

// The next record is started with the last receive time after the full one is appended.
void TSSSegmenter::CompleteRecord() {
    AppendRecord(false);
    InitRecord();
}

// Add returns true when the record needs completing, which appends it and starts another.
void TSSSegmenter::WritePacket(const uint8_t* raw, MvTSInfo info) {
    if (m_records.Add(m_gop, raw, info)) CompleteRecord();
}

// ---------------------------------------------------------------------------------------------
// GOPs.

void TSSSegmenter::OpenGop() {
    // With a patched PAT the generated packet heads the GOP; otherwise the received PAT and PMT
    // packets get the GOP number as continuity counter. A pending break moves onto this GOP.
    const bool patched = m_hasGeneratedPat && Conf()->PATCHPAT;
    if (!patched) {
        SetCC(m_patStored, m_nextGopId);
        SetCC(m_pmtStored, m_nextGopId);
    }
    MvBuffer generated;
    if (patched) generated.Add(m_generatedPat, MV_TS_PACKET_SIZE);
    m_gop = MvInitGOP(m_cid, nullptr, m_nextGopId, patched ? generated : m_patStored, m_pmtStored,
                      m_ecmStored, m_pids, TSS_GOP_CAPACITY);
    m_records.NewGop();
    if (m_discontinuity) {
        m_gop->spare32 |= kHSCGopFlagDiscontinuity;
        m_discontinuity = false;
    }
}

// The GOP is handed to HSCGopDropUnshared and the member cleared so it is not reused.
void TSSSegmenter::ReleaseGop() {
    // A GOP that was never pushed has no other holder.
    HSCGopDropUnshared(m_gop);
    m_gop = nullptr;
}

// Gathers up to 64 payload bytes from the GOP's first video unit, using only entries whose whole
// packet lies within dataSize and stopping at the next unit start. ok is false when nothing is
// gathered or the PES header does not parse; without the PTS flag the result is 0.
uint64_t TSSSegmenter::FirstVideoPts(bool& ok) const {
    uint8_t head[64];
    int n = 0;
    bool first = true;
    for (const MvTSInfo& e : m_gop->tsInfos) {
        if ((e.flags & MV_TSINFO_VIDEO) == 0) continue;
        if (static_cast<uint64_t>(e.packetOffset) + MV_TS_PACKET_SIZE > m_gop->dataSize) continue;
        if (!first && (e.flags & MV_TSINFO_PUSI)) break;
        first = false;
        // An offset beyond the packet is read as the bare 4-byte header.
        const int at = e.payloadOffset > MV_TS_PACKET_SIZE ? 4 : e.payloadOffset;
        int len = MV_TS_PACKET_SIZE - at;
        // The copy is capped at the room left: offset 4 allows 184 bytes, but at most 64 fit.
        if (len > static_cast<int>(sizeof(head)) - n) len = static_cast<int>(sizeof(head)) - n;
        if (len > 0) memcpy(head + n, m_gop->data + e.packetOffset + at, static_cast<size_t>(len));
        n += len;
        // A PES header's time stamps lie within its first 19 bytes.
        if (n >= static_cast<int>(sizeof(head))) break;
    }
    MvDVBPESHdr hdr;
    ok = n > 0 && MvDVBParsePES(head, n, &hdr, true);
    if (!ok) return 0;
    return (hdr.PTS_DTS_flags & 0x02) ? hdr.PTS : 0;
}

// Polls the primary for the GOP nearest this PTS, 10 attempts per second of ABRWAITTIME with 100
// ms pauses (3 gives 30), and accepts one within ABRTHRESHOLDMS, negative taken as 0. A wait below
// 1 makes no attempt and discards the GOP. A match gives this GOP the primary's number, and
// numbering continues after it.
bool TSSSegmenter::MatchPrimary(HSCGop* gop) {
    const ITGMainConf* conf = Conf();
    const int wait = conf->ABRWAITTIME.load(std::memory_order_relaxed);
    const uint64_t threshold =
        static_cast<uint64_t>(std::max<int32_t>(0, conf->ABRTHRESHOLDMS.load(std::memory_order_relaxed)));
    const int attempts = wait < 1 ? 0 : wait * 10;
    uint64_t match = 0;
    uint64_t distance = UINT64_MAX;
    for (int i = 0; i < attempts; ++i) {
        // Only GOPs of the primary's current epoch above the last one taken: after an encoder
        // restart the PTS values of older GOPs come round again, and their numbers are recorded.
        const uint64_t answer =
            m_sink != nullptr ? m_sink->PrimaryGopForPts(gop->pts, 90000, m_lastMatched, distance) : 0;
        if (answer != 0 && distance <= threshold) {
            match = answer;
            break;
        }
        if (i + 1 < attempts && m_sink != nullptr) m_sink->Pause(100);
    }
    if (match == 0) {
        char repeat[64];
        if (LogDue(kTSSLogNoPrimary, repeat))
            MVLOGE("[LIVE] " MV_CID_FMT " no matching GOP in primary CID for PTS(%u) after ~%d second(s) of "
                   "waiting, diff%u), discarding GOP%s",
                   MV_CID_ARGS(m_cid), static_cast<unsigned>(gop->pts), wait, static_cast<unsigned>(distance),
                   repeat);
        return false;
    }
    if (Verbose() && match != gop->gopId)
        MVLOGI("[LIVE] " MV_CID_FMT " GOP(%u) patched to primary CID GOP(%u)", MV_CID_ARGS(m_cid),
               static_cast<unsigned>(gop->gopId), static_cast<unsigned>(match));
    gop->gopId = match;
    m_nextGopId = match + 1;
    m_lastMatched = match;
    return true;
}

// Compares each GOP's PTS with the previous one. A step back, or a jump beyond the last GOP step
// plus TSS_PTS_JUMP_TICKS, opens a new epoch and returns true; otherwise a forward step becomes
// the new GOP length. A PTS of 0 changes nothing.
bool TSSSegmenter::FollowPts(HSCGop* gop) {
    const uint64_t pts = gop->pts;
    if (pts == 0) return false;  // unreadable: nothing to compare with
    bool broke = false;
    if (m_ptsKnown) {
        // Forward distance modulo 2^33: a wrap is a small step forward, a step back is more
        // than half the range forward.
        const uint64_t d = (pts - m_lastPts) & (TSS_PTS_MODULO - 1);
        const bool back = d >= TSS_PTS_MODULO / 2;
        if (back || d > m_lastGopTicks + TSS_PTS_JUMP_TICKS) {
            broke = true;
            ++m_ptsEpoch;
            ++m_counters.ptsEpochs;
            m_lastGopTicks = 0;
            if (!m_extraBitrate) {
                MVLOGI("[LIVE] " MV_CID_FMT " PTS %s from (%llu) to (%llu), extra bitrates align anew "
                       "from GOP(%u)",
                       MV_CID_ARGS(m_cid), back ? "stepped back" : "jumped forward",
                       static_cast<unsigned long long>(m_lastPts), static_cast<unsigned long long>(pts),
                       static_cast<unsigned>(gop->gopId));
                // Only a primary announces the new epoch to the sink, with this GOP's number as
                // its first.
                if (m_sink != nullptr) m_sink->StartPtsEpoch(gop->gopId);
            }
        } else if (d > 0) {
            m_lastGopTicks = d;
        }
    }
    m_lastPts = pts;
    m_ptsKnown = true;
    return broke;
}

void TSSSegmenter::CloseGop(int criterion, bool openNext) {
    HSCGop* gop = m_gop;
    if (m_records.Slots() > 0) {
        AppendRecord(true);
        InitRecord();
    }
    gop->closedSize = gop->dataSize;

    bool ok = false;
    const uint64_t pts = FirstVideoPts(ok);
    if (ok) {
        // Keeps the low 33 bits with bit 0 cleared: 180001 becomes 180000.
        gop->pts = pts & 0x1FFFFFFFEull;
    } else {
        char repeat[64];
        if (LogDue(kTSSLogVideoPes, repeat))
            MVLOGE("[LIVE] " MV_CID_FMT " error parsing first video PES, discarding GOP(%u)%s",
                   MV_CID_ARGS(m_cid), static_cast<unsigned>(gop->gopId), repeat);
    }
    // A PTS step back or jump: this GOP is the first after the break.
    if (FollowPts(gop)) gop->spare32 |= kHSCGopFlagDiscontinuity;

    bool keep = true;
    // A substream GOP without a readable PTS is dropped without waiting for the primary.
    if (m_extraBitrate) keep = gop->pts != 0 && MatchPrimary(gop);

    // Cleared first: a kept GOP passes to the sink and must not stay reachable as the open GOP.
    m_gop = nullptr;
    if (keep) {
        gop->ReMap();
        if (Verbose()) {
            char when[64];
            MvTimeToStrR(when, gop->startTime);
            MVLOGI("[LIVE] " MV_CID_FMT " GOP(%u), size(%d), time(%s), type(%d), Frames(%d), CCErrors(%d), "
                   "Finish Criteria(%d) added to storage...",
                   MV_CID_ARGS(m_cid), static_cast<unsigned>(gop->gopId), static_cast<int>(gop->dataSize),
                   when, m_kfMode, m_frames, m_gopCCErrors, criterion);
        }
        ++m_counters.gopsClosed;
        if (gop->spare32 & kHSCGopFlagDiscontinuity) ++m_counters.discontinuities;
        if (m_sink != nullptr)
            m_sink->PushGop(gop);
        else
            HSCGopDropUnshared(gop);
    } else {
        ++m_counters.gopsDropped;
        // The break it followed is marked on the next GOP instead.
        if (gop->spare32 & kHSCGopFlagDiscontinuity) m_discontinuity = true;
        HSCGopDropUnshared(gop);
    }
    m_frames = 0;
    m_gopCCErrors = 0;
    m_hadGop = true;
    // ForgetProgram passes false, leaving no GOP open until the next video packet opens one.
    if (openNext) OpenGop();
}

// Empties and releases the open GOP, restarts audio states, marks the segmenter started so the GOP
// opened next, beginning at this key frame, is kept, and opens it.
void TSSSegmenter::SkipGop() {
    // The first skip comes once per start; later ones come with every interruption.
    char repeat[64] = "";
    if (!m_hadGop || LogDue(kTSSLogSkipped, repeat))
        MVLOGI("[LIVE] " MV_CID_FMT " %s incomplete live GOP skipped...%s", MV_CID_ARGS(m_cid),
               m_hadGop ? "subsequent" : "first", repeat);
    if (m_hadGop) --m_nextGopId;
    // A break marked on the skipped GOP passes to the next one.
    if (m_gop->spare32 & kHSCGopFlagDiscontinuity) m_discontinuity = true;
    m_gop->dataSize = 0;
    m_gop->tsInfos.clear();
    InitRecord();
    DiscardAudioStates();
    CreateAudioStates();
    ReleaseGop();
    ++m_counters.gopsSkipped;
    m_frames = 0;
    m_gopCCErrors = 0;
    m_started = true;
    m_hadGop = true;
    OpenGop();
}
