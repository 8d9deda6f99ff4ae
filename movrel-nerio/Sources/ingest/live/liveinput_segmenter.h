// The live TS-to-GOP segmenter of one channel sub-stream: program selection from the PAT and
// PMT, PID filtering, continuity counting, the look-ahead that lets the key-frame finders see
// enough of a video PES, GOP cutting at key frames and whole-PES audio placement. The per-packet
// work lives in TSSSegmenter, which knows neither sockets nor threads: the segmenter thread
// (TSSReceiverThread) feeds it datagrams and hands the closed GOPs to the channel writer through
// a TSSGopSink; tests feed it packets and catch the GOPs with their own sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include "liveinput_rx.h"
#include "mvbuffer.h"
#include "mvcommondata.h"
#include "mvdvbts_pat.h"
#include "mvdvbts_pmt.h"
#include "mvlogger.h"
#include "mvmedia_kf.h"
#include "mvmedia_pmt.h"
#include "mvmedia_record.h"

class ITGMainConf;

// Sizes of the segmenter.
constexpr uint32_t TSS_GOP_CAPACITY = MV_GOP_CAPACITY_LIVE;     // 8 MiB
constexpr uint32_t TSS_AUDIO_FIT_LIMIT = TSS_GOP_CAPACITY - 1;  // 8388607
constexpr int TSS_AUDIO_PES_MAX = 65534;       // PES bytes of one audio PES
// Packets of one audio PES being collected. Packets without payload add nothing to the PES
// bytes, so the byte limit alone would not bound them.
constexpr int TSS_AUDIO_PES_PACKETS_MAX = 1024;
constexpr int64_t TSS_LOOKAHEAD_SPAN_NS = 1001000000;  // 1.001 s
// PTS of the first video PES, modulo 2^33 (90 kHz).
constexpr uint64_t TSS_PTS_MODULO = 1ull << 33;
// A GOP whose PTS lies more than this beyond the PTS expected after the GOP before it (that one's
// PTS plus its duration) follows a jump of the encoder's clock; a wrap at 2^33 is no jump.
constexpr uint64_t TSS_PTS_JUMP_TICKS = 60ull * 90000;
// Silence between two packets longer than the last GOP's duration, and at least this long,
// breaks the stream.
constexpr int64_t TSS_SILENCE_FLOOR_NS = 1000000000;

// Where a closed GOP goes, and what an extra bitrate asks of its primary stream.
class TSSGopSink {
public:
    virtual ~TSSGopSink() = default;
    // Takes the GOP (refCount 0): it belongs to the sink from now on.
    virtual void PushGop(HSCGop* gop) = 0;
    // The primary stream's GOP of its current PTS epoch, numbered above `above`, whose PTS is
    // nearest to `pts` within `tolerance` (90 kHz); 0 when none. `distance` receives the PTS
    // difference.
    virtual uint64_t PrimaryGopForPts(uint64_t pts, uint64_t tolerance, uint64_t above,
                                      uint64_t& distance) {
        (void)pts;
        (void)tolerance;
        (void)above;
        distance = UINT64_MAX;
        return 0;
    }
    // The primary stream's PTS stepped back or jumped: a new alignment epoch starts at GOP
    // `firstGop` (extra bitrates match only GOPs of the current epoch).
    virtual void StartPtsEpoch(uint64_t firstGop) { (void)firstGop; }
    // Clears the content's writing-status flag (1 -> 0).
    virtual void ClearWriting() {}
    // Waits between two attempts of the extra-bitrate match.
    virtual void Pause(int milliseconds);
};

// Counters of what happened, for the thread's statistics and for tests.
struct TSSCounters {
    uint64_t packets = 0;         // packets handled
    uint64_t gopsClosed = 0;      // pushed to the sink
    uint64_t gopsSkipped = 0;
    uint64_t gopsDropped = 0;     // extra bitrate GOPs without a primary match
    uint64_t ccErrors = 0;
    uint64_t overflows = 0;
    uint64_t audioDropped = 0;    // audio PES (or shelves) refused
    uint64_t bytes = 0;           // datagram bytes received
    uint64_t datagramsDropped = 0;  // by the kernel, from the socket's cumulative drop count
    uint64_t ptsEpochs = 0;       // PTS steps back or jumps (new alignment epochs)
    uint64_t programChanges = 0;  // programs learnt anew while running
    uint64_t discontinuities = 0; // GOPs marked with kHSCGopFlagDiscontinuity
};

// Per-packet and per-GOP messages that outside input can repeat without limit; each kind is
// logged at most once a second (in receive time), with the count since its last line.
enum TSSLogKind : int {
    kTSSLogPatNotReady = 0,
    kTSSLogPmtAdding,
    kTSSLogVideoPes,
    kTSSLogSkipped,
    kTSSLogNoPrimary,
    kTSSLogAudioParse,
    kTSSLogAudioFit,
    kTSSLogAudioSize,
    kTSSLogKinds
};

class TSSSegmenter {
public:
    // `conf` is read for VERBOSE, IDR, PATPROGSONLY, PATCHPAT, ABRTHRESHOLDMS and ABRWAITTIME
    // (the process-wide record when null). `flags` are the channel flags (HSC_CHANNEL_RPROGRAM).
    // `nextGopId` numbers the first GOP; the RTP sequence starts at its low 16 bits.
    TSSSegmenter(tagMvCID cid, uint64_t programNumber, uint32_t flags, uint64_t nextGopId,
                 TSSGopSink* sink, const ITGMainConf* conf = nullptr);
    TSSSegmenter(const TSSSegmenter&) = delete;
    TSSSegmenter& operator=(const TSSSegmenter&) = delete;
    // Frees the queued packets, the current GOP (never pushed) and the audio states.
    virtual ~TSSSegmenter();

    // Cuts one received datagram (malloc'ed buffer of `capacity` bytes, owned from now on) into
    // queued packets; logs dropped datagrams when `dropCount` moved on. Returns the number of
    // packets queued.
    int QueueDatagram(uint8_t* buffer, int capacity, int length, const timespec& rxTime,
                      uint32_t dropCount = 0);
    // Handles queued packets from the head while the look-ahead allows.
    void Process();
    // Handles every queued packet regardless of the look-ahead (end of a test input).
    void Flush();
    // A receive time-out or error: the GOP being filled will be skipped.
    void ReceiveFailed() { m_started = false; }
    // Stop: frees the queue, the current GOP and the audio states.
    void Shutdown();

    // --- inspection -------------------------------------------------------------------------
    const HSCPIDData& PidData() const { return m_pids; }
    const HSCGop* CurrentGop() const { return m_gop; }
    int KeyFrameMode() const { return m_kfMode; }
    const TSSCounters& Counters() const { return m_counters; }
    uint32_t PtsEpoch() const { return m_ptsEpoch; }
    // The log of the reception problems of the datagrams fed in (rated per kind).
    MvSTBRxLog& RxLog() { return m_rxLog; }
private:
    // Per-PID roles, for the packet path (a table lookup instead of the PID set's map).
    enum : uint8_t {
        kRoleProgram = 0x01,  // in the program's PID set
        kRoleAudio = 0x20,
    };

    const ITGMainConf* Conf() const;
    bool Verbose() const;
    void ClearWriting();

    // Look-ahead.
    bool LookAheadAllows() const;
    void CountQueued(const MvDVBTSPacketX* x, int direction);
    void RecountQueued();
    // Key-frame decision for the video unit start at the head of the queue: 1 decided (stored
    // in m_kfPending*), 0 more data is needed first.
    int EvaluateHeadKeyFrame(bool force);

    // Packet handling.
    void HandleHead();
    void HandlePacket(const MvDVBTSPacketX* x);
    void OnPat(const MvDVBTSPacketX* x);
    void OnPmt(const MvDVBTSPacketX* x);
    // The PMT PID and program number the PAT names for this channel; false when none.
    bool PickProgram(MvDVBPAT& pat, bool log, uint16_t& pmtPid, uint16_t& program) const;
    void SelectProgram();
    void LearnProgram();
    // Program changes while running: the PAT and the PMT are followed after the program was
    // learnt, each with its own assembler restarted after every complete table.
    void WatchPat(const MvDVBTSPacketX* x);
    void WatchPmt(const MvDVBTSPacketX* x);
    // Ends the GOP in progress (closed when it was started at a key frame, else dropped) and
    // forgets the program, keeping the PMT PID when `keepPmtPid`; the next GOP is marked as a
    // discontinuity.
    void ForgetProgram(bool keepPmtPid);
    void BuildRoles();
    void HandleVideo(const MvDVBTSPacketX* x);
    void WritePacket(const uint8_t* raw, MvTSInfo info);
    // Hands the current record to the GOP; an overflow is logged (once per GOP, in the words
    // of a closing GOP when `closing`) and clears the writing status.
    void AppendRecord(bool closing);
    void CompleteRecord();
    void InitRecord();

    // GOPs.
    void OpenGop();
    // Closes the current GOP and, when `openNext`, opens the next one.
    void CloseGop(int criterion, bool openNext = true);
    // A new alignment epoch when `pts` (of the GOP being closed) stepped back or jumped from the
    // GOP before; true when it did.
    bool FollowPts(HSCGop* gop);
    // True when `kind` is due for a line; `repeat` then holds the suffix with the count of the
    // occurrences since the kind's last line ("" for the first).
    bool LogDue(TSSLogKind kind, char (&repeat)[64]);
    int64_t NowNs() const { return static_cast<int64_t>(m_lastRx.tv_sec) * 1000000000 + m_lastRx.tv_nsec; }
    void SkipGop();
    uint64_t FirstVideoPts(bool& ok) const;
    bool MatchPrimary(HSCGop* gop);
    void ReleaseGop();

    // Audio placement.
    void CreateAudioStates();
    void DiscardAudioStates();
    void HandleAudio(const MvDVBTSPacketX* x, MvTSInfo info);
    bool AudioFits(size_t packets) const;
    // Counts and logs an audio PES of `pid` dropped because its `packets` (`bytes`) do not fit
    // the GOP; `kind` is "" or "shelved " for one that waited for the GOP's third frame.
    void DropAudioTooBig(const char* kind, uint16_t pid, size_t bytes, size_t packets);
    void WriteAudioPackets(const MvBuffer& packets, std::vector<MvTSInfo>& index);
    void FinishAudioPes(MvAData* a);

    // Channel.
    const tagMvCID m_cid;
    const uint64_t m_programNumber;
    const uint32_t m_flags;
    TSSGopSink* m_sink;
    const ITGMainConf* m_conf;
    const bool m_extraBitrate;

    // Packet queue and look-ahead counters (video packets of the queue).
    std::deque<MvDVBTSPacketX*> m_queue;
    int m_queuedVideoStarts = 0;
    int m_queuedBytesSinceStart = 0;  // video payload from the last queued unit start on
    timespec m_lastRx = {0, 0};
    uint32_t m_lastDropCount = 0;
    bool m_dropCountKnown = false;
    MvSTBRxLog m_rxLog;

    // Key-frame decision made ahead for the head packet.
    const MvDVBTSPacketX* m_kfPendingPacket = nullptr;
    bool m_kfPendingKey = false;
    int m_kfPendingCriterion = 0;
    int m_kfPendingState = 0;
    std::vector<uint8_t> m_gather;

    // Tables.
    MvDVBPAT* m_pat;
    MvDVBPMT* m_pmt;
    MvDVBPAT* m_patWatch = nullptr;
    MvDVBPMT* m_pmtWatch = nullptr;
    MvBuffer m_pmtWatchPackets;
    MvProgramShape m_shape;        // of the program being recorded
    uint16_t m_program = 0;        // program number of the selected PAT entry
    uint8_t m_patVersion = 0;      // version of the generated PAT, advanced by each change
    HSCPIDData m_pids;
    bool m_pmtLearned = false;
    bool m_patDone = false;   // the PAT was parsed (program selected or not)
    MvBuffer m_patStored, m_patAcc;
    bool m_patAccumulating = false;
    MvBuffer m_pmtStored;
    MvBuffer m_ecmStored, m_ecmAcc;
    bool m_ecmAccumulating = false;
    bool m_hasGeneratedPat = false;
    uint8_t m_generatedPat[MV_TS_PACKET_SIZE];
    MvVideoCodecs m_codecs;
    int m_kfMode = 0;
    uint8_t m_roles[8192];
    int8_t m_cc[8192];

    // Audio states by PID.
    std::map<uint16_t, MvAData*> m_audio;

    // Current GOP and record.
    HSCGop* m_gop = nullptr;
    MvGopRecordBuilder m_records;
    uint64_t m_nextGopId;
    bool m_started = false;
    bool m_hadGop = false;
    bool m_resumeAtKey = false;     // after a program change the first key frame starts a GOP

    // Breaks in the stream: PTS epochs and silences mark the next GOP as a discontinuity.
    bool m_ptsKnown = false;
    uint64_t m_lastPts = 0;
    uint64_t m_lastGopTicks = 0;    // PTS distance of the last two GOPs of one epoch
    uint32_t m_ptsEpoch = 0;
    uint64_t m_lastMatched = 0;     // extra bitrate: the last primary GOP number taken
    int64_t m_lastPacketNs = -1;
    bool m_discontinuity = false;   // the next GOP opened is marked
    int m_frames = 0;
    int m_gopCCErrors = 0;
    // Continuity errors are logged at most once a second (in receive time), with the count of
    // the errors since the last line.
    void LogCCErrors(int64_t nowNs);
    MvLogRate m_ccRate;
    MvLogRate m_logRates[kTSSLogKinds];
    uint16_t m_ccPid = 0;
    int m_ccFrom = 0;
    int m_ccTo = 0;

    TSSCounters m_counters;
};
