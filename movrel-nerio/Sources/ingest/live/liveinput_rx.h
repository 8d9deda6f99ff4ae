// Reception of a live channel: the UDP socket (multicast group, or plain unicast for a source
// address outside 224.0.0.0/4), the receive call that returns each datagram with its kernel
// receive time and the socket's cumulative drop count, and the cut of a datagram into queued
// packet records. The key-frame finders that decide where a GOP begins are in mvmedia_kf.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>

#include "mvcommondata.h"
#include "mvdvbts_misc.h"
#include "mvlogger.h"
#include "mvsources.h"

// Datagram sizes. The segmenter receives in RTP mode into buffers of MV_STB_RTP_DATAGRAM bytes.
constexpr int MV_STB_RTP_DATAGRAM = 1328;    // 12-byte RTP header + 7 x 188
constexpr int MV_STB_PLAIN_DATAGRAM = 2632;  // 14 x 188
constexpr int MV_STB_REFUSED_MIN = 1317;     // 1317..1327: seven packets with a header below 12
constexpr int MV_STB_REFUSED_MAX = 1327;
constexpr int MV_STB_RCVBUF = 3145728;
constexpr int MV_STB_TIMEOUT_SEC = 2;

// One transport packet taken from a datagram, in the segmenter's packet queue. Allocated with
// malloc; release it with MvFreePacketX.
struct MvDVBTSPacketX {
    MvDVBTSPacket packet;  // parsed header; its pointers point into the datagram buffer
    int64_t rxSec;         // the datagram's receive time
    int64_t rxNsec;
    const uint8_t* raw;    // the packet's 188 bytes inside the datagram buffer
    uint8_t* buffer;       // the datagram buffer (malloc'ed)
    uint8_t ownsBuffer;    // true only on the last queued packet of a datagram
};

// Frees the record, and its datagram buffer when the record owns it.
void MvFreePacketX(MvDVBTSPacketX* p);

// Creates the receive socket: group address in network order (inet_addr of the source address),
// port in host order. A multicast address (224.0.0.0/4) is bound and joined on any interface;
// any other address is bound as given and received as unicast UDP. Each failure logs its error
// and closes the socket; returns the descriptor or -1.
int MvSTBCreateSocket(uint32_t group, uint16_t port);

// One recvmsg into buffer (at most capacity bytes). Returns the datagram length; 0 when the
// receive timed out (EAGAIN); the negative recvmsg result on any other failure. The receive time
// comes from the kernel time stamp (CLOCK_REALTIME now when none came) and is left untouched on
// failure; dropCount is updated when the kernel reports the socket's cumulative drop count.
// `truncated`, when given, tells whether the datagram was longer than capacity.
int MvAXReceiveStatic(int sock, timespec& rxTime, uint8_t* buffer, int capacity,
                      uint32_t& dropCount, bool* truncated = nullptr);

// Receives one datagram. length is set to 0 first. In RTP mode at most MV_STB_RTP_DATAGRAM bytes
// are received, otherwise at most MV_STB_PLAIN_DATAGRAM; never more than `capacity`, the size of
// buffer. timedOut is true exactly when nothing came within the socket's 2-second timeout.
// Returns true for a datagram of at least one byte that is accepted: in RTP mode its length is
// below 1317 or exactly 1328. A refused datagram (1317..1327 bytes, or one longer than the
// buffer) returns false with errno EMSGSIZE and its length in `length`.
bool MvSTBReceiveData(uint8_t* buffer, int& length, int sock, bool rtp, timespec& rxTime,
                      bool& timedOut, uint32_t& dropCount, int capacity = MV_STB_RTP_DATAGRAM);

// Nanoseconds of a time stamp, the unit of the reception log's rates.
inline int64_t MvSTBNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The log lines of one source's reception problems. A source that sends garbage repeats them
// for every datagram, so each kind has its own rate (MvLogRate): the first occurrence is logged
// at once, later ones at most once per interval, each line with the number of occurrences since
// the line before. Blocks that are not TS packets or cannot be parsed, and datagrams of a bad
// size: every 2 seconds; kernel drops: every second; other receive errors (each of which pauses
// the channel for 2 seconds): once a minute. A line for a single
// occurrence keeps the text it always had. Times are wall-clock nanoseconds (the datagrams'
// receive times). One owner: the channel's segmenter thread.
class MvSTBRxLog {
public:
    enum Kind : int { kNotTS, kParseFailed, kBadSize, kReceiveError, kDropped, kKindCount };

    MvSTBRxLog();

    // A 188-byte block that does not start with 0x47: block `index` of `n` after rounding the
    // datagram down to `rounded` bytes.
    void NotTS(tagMvCID cid, int64_t nowNs, int rounded, int n, int index);
    // A block whose header cannot be parsed, in a datagram of `length` bytes and `n` blocks.
    void ParseFailed(tagMvCID cid, int64_t nowNs, int length, int n);
    // A datagram refused for its size ("receive error (90)...").
    void BadSize(tagMvCID cid, int64_t nowNs);
    // A receive that failed with `err` (other than a time-out or a bad size).
    void ReceiveError(tagMvCID cid, int64_t nowNs, int err);
    // `count` datagrams dropped by the kernel; a line names all dropped since the line before.
    void Dropped(tagMvCID cid, int64_t nowNs, uint32_t count);
    // Logs every kind whose occurrences wait for a line and are due at `nowNs`: called while
    // the source is quiet, so that the last count of a burst is not held back.
    void Flush(tagMvCID cid, int64_t nowNs);
    // Occurrences of `kind` so far (for kDropped: datagrams).
    uint64_t Total(Kind kind) const { return m_total[kind]; }

private:
    void Occurred(Kind kind, tagMvCID cid, int64_t nowNs, uint64_t amount);
    void Line(Kind kind, tagMvCID cid, uint64_t count);

    MvLogRate m_rate[kKindCount];
    uint64_t m_total[kKindCount] = {};
    // What the next line of each kind says: the newest occurrence's details.
    int m_notTSRounded = 0, m_notTSBlocks = 0, m_notTSIndex = 0;
    int m_parseLength = 0, m_parseBlocks = 0;
    int m_error = 0;
    uint64_t m_droppedSince = 0;
};

// Logs "[LIVE] CID(..) dropped (%u) UDP datagrams" when the cumulative drop count has moved on
// since `lastSeen` (counted modulo 2^32) and remembers it. True when datagrams were dropped.
// With `log` the line goes through the source's rate (at `nowNs`), else it is logged at once.
bool MvSTBCheckDrops(tagMvCID cid, uint32_t dropCount, uint32_t& lastSeen, MvSTBRxLog* log = nullptr,
                     int64_t nowNs = 0);

// Cuts one received datagram into packet records appended to `queue`. h = length mod 188 bytes
// of header (12 for RTP, 0 for plain UDP) are skipped and the following 188-byte blocks become
// records: blocks not starting with 0x47 are logged and skipped, null packets are skipped
// silently, blocks that fail to parse are logged and skipped. The buffer (malloc'ed, `capacity`
// bytes) is owned by the last queued record, or freed at once when nothing was queued; a length
// outside 1..capacity queues nothing. Returns the number of records queued; `problems` receives
// the count of non-TS and unparsable blocks (each one clears the content's writing status).
// With `log` their lines go through the source's rates, else each is logged at once.
int MvSTBQueueDatagram(tagMvCID cid, uint8_t* buffer, int capacity, int length,
                       const timespec& rxTime, std::deque<MvDVBTSPacketX*>& queue,
                       int* problems = nullptr, MvSTBRxLog* log = nullptr);

// Drops the socket's membership of the multicast group (network order) and joins it again, so
// that the switches and routers on the way hear a fresh report: a membership lost upstream
// comes back. True when the group is joined; false with errno set when the join failed.
bool MvSTBRejoin(int sock, uint32_t group);
// Whether an address (network order) is a multicast group (224.0.0.0/4).
bool MvSTBIsMulticast(uint32_t group);

// The silence of one source, decided on a monotonic clock in milliseconds so that it runs on a
// test's clock as well as on the receive thread's. A silence starts at the first receive that
// comes back empty (nothing within the socket's 2-second time-out) and lasts until the next
// datagram; its length counts from the newest datagram (or from the start when nothing ever
// came). While it lasts the group is joined again after `rejoinAfterMs`, then after twice that,
// four times, ... at most every minute (or every `rejoinAfterMs` when that is longer), and a
// line is due every minute.
class MvSTBSourceWatch {
public:
    enum Action : int {
        kNone = 0,
        kSilenceStarted = 1,  // log that the source went quiet
        kSilenceGoesOn = 2,   // log the silence's length (once a minute)
        kDataReturned = 4,    // log that data came back after SilenceMs()
        kRejoin = 8,          // drop and join the group again
    };
    static constexpr int64_t kReportEveryMs = 60000;
    static constexpr int64_t kRejoinSlowestMs = 60000;

    explicit MvSTBSourceWatch(int64_t startMs) : m_lastDataMs(startMs) {}

    // A datagram at `nowMs`: kDataReturned when it ends a silence.
    int OnDatagram(int64_t nowMs);
    // A receive that brought nothing (time-out or failure) at `nowMs`. `rejoinAfterMs` 0 means
    // no rejoin (a unicast source, or rejoining switched off). Returns the actions due.
    int OnQuiet(int64_t nowMs, int64_t rejoinAfterMs);

    MvSourceState State() const;
    bool Silent() const { return m_silent; }
    // Length of the silence going on at `nowMs`, or of the one the last datagram ended.
    int64_t SilenceMs(int64_t nowMs) const { return m_silent ? nowMs - m_lastDataMs : m_endedSilenceMs; }
    // Rejoins asked for since the silence began.
    uint32_t Rejoins() const { return m_rejoins; }

private:
    bool m_everReceived = false;
    bool m_silent = false;
    int64_t m_lastDataMs;  // newest datagram, or the start
    int64_t m_endedSilenceMs = 0;
    int64_t m_nextReportMs = 0;
    bool m_rejoinPlanned = false;
    int64_t m_nextRejoinMs = 0;
    int64_t m_rejoinIntervalMs = 0;
    uint32_t m_rejoins = 0;
};
