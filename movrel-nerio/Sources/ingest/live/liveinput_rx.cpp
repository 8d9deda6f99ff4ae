// UDP reception of live channels and the cut of datagrams into queued packet records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "liveinput_rx.h"
#include "mvlogger.h"

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

// Each queued record of a datagram points into the same buffer, and only the one with ownsBuffer
// set frees it. Free that record only after every other record of the same datagram, or their raw
// and packet pointers are left pointing at released memory.
void MvFreePacketX(MvDVBTSPacketX* p) {
    if (p == nullptr) return;
    if (p->ownsBuffer) free(p->buffer);
    free(p);
}

namespace {

// Closes the half-configured descriptor and gives the -1 that MvSTBCreateSocket returns, so each
// failed step ends in one return.
int FailSocket(int fd) {
    close(fd);
    return -1;
}

}  // namespace

bool MvSTBIsMulticast(uint32_t group) { return (ntohl(group) & 0xF0000000u) == 0xE0000000u; }

int MvSTBCreateSocket(uint32_t group, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        MVLOGE("BAD SOCKET (%d): %d", fd, errno);
        return -1;
    }
    // The same value 1 switches on each of the boolean options set below.
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        MVLOGE("Can not set REUSE parameters");
        return FailSocket(fd);
    }
    int rcvbuf = MV_STB_RCVBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
        MVLOGE("Can not set UDP socket buffer size");
        return FailSocket(fd);
    }
    socklen_t len = sizeof(rcvbuf);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) {
        MVLOGE("Can not get UDP socket buffer size");
        return FailSocket(fd);
    }
    // With this option set, recvmsg delivers an SCM_TIMESTAMPNS control message, which
    // MvAXReceiveStatic copies into rxTime.
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0) {
        MVLOGE("Can not set SO_TIMESTAMP");
        return FailSocket(fd);
    }
    // Bound to the group itself, the socket receives only that group's datagrams on the port.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = group;
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        MVLOGE("Can not bind UDP socket");
        return FailSocket(fd);
    }
    // A source address outside 224.0.0.0/4 is a unicast stream sent to this host: bound to
    // that address and port, nothing to join.
    if (MvSTBIsMulticast(group)) {
        ip_mreq mreq = {};
        mreq.imr_multiaddr.s_addr = group;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            MVLOGE("Can not join multicast, errno(%d)", errno);
            return FailSocket(fd);
        }
    }
    // After MV_STB_TIMEOUT_SEC seconds without a datagram, recvmsg fails with EAGAIN.
    // MvAXReceiveStatic turns that into 0, which callers read as a time-out.
    timeval tv = {};
    tv.tv_sec = MV_STB_TIMEOUT_SEC;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        MVLOGE("Can not set SO_RCVTIMEO");
        return FailSocket(fd);
    }
    // This makes the kernel attach the socket's cumulative drop count to each datagram as a
    // control message.
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)) != 0) {
        MVLOGE("Can not set SO_RXQ_OVFL");
        return FailSocket(fd);
    }
    return fd;
}

int MvAXReceiveStatic(int sock, timespec& rxTime, uint8_t* buffer, int capacity,
                      uint32_t& dropCount, bool* truncated) {
    if (truncated != nullptr) *truncated = false;
    // A negative capacity is clamped to 0, so the cast to size_t below cannot produce a huge
    // length.
    if (capacity < 0) capacity = 0;
    alignas(cmsghdr) uint8_t control[4096];
    iovec iov = {buffer, static_cast<size_t>(capacity)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sock, &msg, 0);
    // A zero-length datagram also returns 0 here, so MvSTBReceiveData treats it the same way as a
    // time-out.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return static_cast<int>(n);
    }
    // MSG_TRUNC means the datagram was longer than capacity and the bytes beyond it are lost.
    if (truncated != nullptr) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    bool stamped = false;
    if (msg.msg_controllen >= 16) {
        // Each control message is copied out with memcpy because CMSG_DATA gives no alignment
        // guarantee for timespec or uint32_t.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                memcpy(&rxTime, CMSG_DATA(c), sizeof(timespec));
                stamped = true;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                       c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                // dropCount changes only when this message arrives. Otherwise the caller's last
                // value stays, and MvSTBCheckDrops sees no change.
                memcpy(&dropCount, CMSG_DATA(c), sizeof(uint32_t));
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                MVLOGE("[LIVE] IP receive error!");
            }
        }
    }
    // Without a kernel time stamp, the time of this call stands in, so rxTime is always set for a
    // received datagram.
    if (!stamped) clock_gettime(CLOCK_REALTIME, &rxTime);
    return static_cast<int>(n);
}

bool MvSTBReceiveData(uint8_t* buffer, int& length, int sock, bool rtp, timespec& rxTime,
                      bool& timedOut, uint32_t& dropCount, int capacity) {
    length = 0;
    timedOut = false;
    // The mode picks the room, then capacity limits it. For example, in plain mode with the
    // default capacity of 1328, the room is 1328 rather than 2632.
    int room = rtp ? MV_STB_RTP_DATAGRAM : MV_STB_PLAIN_DATAGRAM;
    if (capacity < room) room = capacity;
    bool truncated = false;
    const int n = MvAXReceiveStatic(sock, rxTime, buffer, room, dropCount, &truncated);
    if (n == 0) {
        timedOut = true;
        return false;
    }
    if (n < 0) return false;
    // length is set before the refusal checks, so a refused datagram still reports its size.
    length = n;
    // A datagram that did not fit is refused rather than cut into misaligned packets; so are
    // seven packets behind a header shorter than the 12 bytes of RTP.
    if (truncated || (rtp && n >= MV_STB_REFUSED_MIN && n <= MV_STB_REFUSED_MAX)) {
        // EMSGSIZE lets the caller tell a refused size apart from other receive errors.
        errno = EMSGSIZE;
        return false;
    }
    return true;
}

bool MvSTBCheckDrops(tagMvCID cid, uint32_t dropCount, uint32_t& lastSeen, MvSTBRxLog* log,
                     int64_t nowNs) {
    // The kernel's count is cumulative and wraps at 2^32: any change is an increase.
    if (dropCount == lastSeen) return false;
    // Unsigned subtraction counts across the wrap. For example, with lastSeen 0xFFFFFFF0 and
    // dropCount 5, dropped is 21.
    const uint32_t dropped = dropCount - lastSeen;
    if (log != nullptr)
        log->Dropped(cid, nowNs, dropped);
    else
        MVLOGE("[LIVE] " MV_CID_FMT " dropped (%u) UDP datagrams", MV_CID_ARGS(cid), dropped);
    lastSeen = dropCount;
    return true;
}

int MvSTBQueueDatagram(tagMvCID cid, uint8_t* buffer, int capacity, int length,
                       const timespec& rxTime, std::deque<MvDVBTSPacketX*>& queue, int* problems,
                       MvSTBRxLog* log) {
    if (problems != nullptr) *problems = 0;
    // The caller has handed the buffer over, so it is freed even when nothing can be taken from
    // it.
    if (length <= 0 || length > capacity) {
        free(buffer);
        return 0;
    }
    // With 1328 bytes, h is 12, rounded is 1316 and n is 7. With 1316 bytes of plain UDP, h is 0
    // and n is 7. Any remainder is treated as a leading header.
    const int h = length % kMvTSPacketSize;
    const int rounded = length - h;
    const int n = rounded / kMvTSPacketSize;
    int bad = 0;
    MvDVBTSPacketX* last = nullptr;
    // The queue size is noted first so that the return value counts only records appended by this
    // call.
    const size_t first = queue.size();
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = buffer + h + i * kMvTSPacketSize;
        if (p[0] != kMvTSSyncByte) {
            if (log != nullptr)
                log->NotTS(cid, MvSTBNs(rxTime), rounded, n, i);
            else
                MVLOGW("[LIVE] " MV_CID_FMT " not a TS stream (%d / %d)(%d)", MV_CID_ARGS(cid), rounded, n, i);
            ++bad;
            continue;
        }
        // The PID is 13 bits: the low five bits of byte 1 followed by byte 2.
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        // Null packets carry no content and are not counted as problems.
        if (pid == kMvTSNullPID) continue;
        MvDVBTSPacketX* x = static_cast<MvDVBTSPacketX*>(malloc(sizeof(MvDVBTSPacketX)));
        if (x == nullptr) {
            ++bad;
            continue;
        }
        // The record is zeroed, so fields that MvDVBParseTS leaves unset start at zero.
        memset(x, 0, sizeof(*x));
        x->rxSec = rxTime.tv_sec;
        x->rxNsec = rxTime.tv_nsec;
        x->raw = p;
        x->buffer = buffer;
        // Only the last queued record takes ownership, after the loop. Earlier records only borrow
        // the buffer.
        x->ownsBuffer = 0;
        // On a parse failure only the record is freed; the buffer is still needed by records
        // already queued.
        if (!MvDVBParseTS(p, &x->packet)) {
            free(x);
            if (log != nullptr)
                log->ParseFailed(cid, MvSTBNs(rxTime), length, n);
            else
                MVLOGW("[LIVE] " MV_CID_FMT " TS parsing failed (%d / %d)", MV_CID_ARGS(cid), length, n);
            ++bad;
            continue;
        }
        queue.push_back(x);
        last = x;
    }
    if (problems != nullptr) *problems = bad;
    // No record took the buffer, so it has no owner and is released here.
    if (last == nullptr) {
        free(buffer);
        return 0;
    }
    // The owner is the newest record of this datagram, so a consumer that frees records in queue
    // order releases the buffer last.
    last->ownsBuffer = 1;
    return static_cast<int>(queue.size() - first);
}

// Builds the same membership request as MvSTBCreateSocket (the group on any interface), so the
// drop below matches the existing join.
bool MvSTBRejoin(int sock, uint32_t group) {
    ip_mreq mreq = {};
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    // Not being a member (a join that failed before) is no reason not to join now.
    (void)setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
    return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Reception log

MvSTBRxLog::MvSTBRxLog() {
    // docs/channels.md promises at most one line every 2 seconds for datagrams of a bad size.
    // Blocks that are not TS packets come with a wrong source, which also breaks continuity:
    // at one line every 2 seconds each, such a source costs about two lines a second together
    // with the continuity errors.
    m_rate[kBadSize] = MvLogRate(2000000000);
    m_rate[kNotTS] = MvLogRate(2000000000);
    m_rate[kParseFailed] = MvLogRate(2000000000);
    // Each other receive error pauses the channel for 2 seconds, and a socket that stays broken
    // fails every time: one line a minute says how often.
    m_rate[kReceiveError] = MvLogRate(60000000000);
}

// The details are stored before Occurred, so a line written now describes this occurrence.
void MvSTBRxLog::NotTS(tagMvCID cid, int64_t nowNs, int rounded, int n, int index) {
    m_notTSRounded = rounded;
    m_notTSBlocks = n;
    m_notTSIndex = index;
    Occurred(kNotTS, cid, nowNs, 1);
}

void MvSTBRxLog::ParseFailed(tagMvCID cid, int64_t nowNs, int length, int n) {
    m_parseLength = length;
    m_parseBlocks = n;
    Occurred(kParseFailed, cid, nowNs, 1);
}

void MvSTBRxLog::BadSize(tagMvCID cid, int64_t nowNs) { Occurred(kBadSize, cid, nowNs, 1); }

void MvSTBRxLog::ReceiveError(tagMvCID cid, int64_t nowNs, int err) {
    m_error = err;
    Occurred(kReceiveError, cid, nowNs, 1);
}

// Kernel drops are added to m_droppedSince, which the next kDropped line reports in full. Totals
// count datagrams, while the rate counts one occurrence per call.
void MvSTBRxLog::Dropped(tagMvCID cid, int64_t nowNs, uint32_t count) {
    m_droppedSince += count;
    Occurred(kDropped, cid, nowNs, count);
}

// The total grows by amount and the rate by one occurrence. A line is written only when the kind's
// rate reports it due, with the count it hands back.
void MvSTBRxLog::Occurred(Kind kind, tagMvCID cid, int64_t nowNs, uint64_t amount) {
    m_total[kind] += amount;
    m_rate[kind].Count();
    uint64_t count = 0;
    if (m_rate[kind].Due(nowNs, count)) Line(kind, cid, count);
}

// Lets out counts that have become due even when no new occurrence arrives to trigger Occurred.
void MvSTBRxLog::Flush(tagMvCID cid, int64_t nowNs) {
    for (int k = 0; k < kKindCount; ++k) {
        uint64_t count = 0;
        if (m_rate[k].Due(nowNs, count)) Line(static_cast<Kind>(k), cid, count);
    }
}

void MvSTBRxLog::Line(Kind kind, tagMvCID cid, uint64_t count) {
    // The count is widened to unsigned long long to match the %llu in the lines below.
    const unsigned long long more = count;
    switch (kind) {
        case kNotTS:
            if (count == 1)
                MVLOGW("[LIVE] " MV_CID_FMT " not a TS stream (%d / %d)(%d)", MV_CID_ARGS(cid), m_notTSRounded,
                       m_notTSBlocks, m_notTSIndex);
            else
                MVLOGW("[LIVE] " MV_CID_FMT " not a TS stream (%d / %d)(%d), %llu blocks since the last line",
                       MV_CID_ARGS(cid), m_notTSRounded, m_notTSBlocks, m_notTSIndex, more);
            break;
        case kParseFailed:
            if (count == 1)
                MVLOGW("[LIVE] " MV_CID_FMT " TS parsing failed (%d / %d)", MV_CID_ARGS(cid), m_parseLength,
                       m_parseBlocks);
            else
                MVLOGW("[LIVE] " MV_CID_FMT " TS parsing failed (%d / %d), %llu packets since the last line",
                       MV_CID_ARGS(cid), m_parseLength, m_parseBlocks, more);
            break;
        case kBadSize:
        case kReceiveError: {
            // A refused size is a receive error (EMSGSIZE) too, counted in datagrams.
            const int err = kind == kBadSize ? EMSGSIZE : m_error;
            if (count == 1)
                MVLOGW("[LIVE] " MV_CID_FMT " receive error (%d)...", MV_CID_ARGS(cid), err);
            else
                MVLOGW("[LIVE] " MV_CID_FMT " receive error (%d)..., %llu %s since the last line", MV_CID_ARGS(cid),
                       err, more, kind == kBadSize ? "datagrams" : "errors");
            break;
        }
        case kDropped:
            // The line reports every drop since the last kDropped line, capped to fit %u. The sum
            // then restarts at zero.
            MVLOGE("[LIVE] " MV_CID_FMT " dropped (%u) UDP datagrams", MV_CID_ARGS(cid),
                   static_cast<unsigned>(std::min<uint64_t>(m_droppedSince, UINT32_MAX)));
            m_droppedSince = 0;
            break;
        // kKindCount is only the array size, never a real kind.
        case kKindCount:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Silence of a source

int MvSTBSourceWatch::OnDatagram(int64_t nowMs) {
    int actions = kNone;
    if (m_silent) {
        // The ended silence is measured from the newest datagram before it, and clamped to 0 if
        // the clock reads earlier.
        m_endedSilenceMs = nowMs > m_lastDataMs ? nowMs - m_lastDataMs : 0;
        m_silent = false;
        actions |= kDataReturned;
    }
    m_everReceived = true;
    m_lastDataMs = nowMs;
    m_rejoinPlanned = false;
    // Clearing the rejoin state makes the next silence start its back-off from rejoinAfterMs
    // again.
    m_rejoins = 0;
    return actions;
}

int MvSTBSourceWatch::OnQuiet(int64_t nowMs, int64_t rejoinAfterMs) {
    int actions = kNone;
    if (!m_silent) {
        m_silent = true;
        m_rejoins = 0;
        m_rejoinPlanned = false;
        // The first report is due a minute after the last datagram, not after this call. For
        // example, with data at 10000 and a quiet call at 12000, the report is due at 70000.
        m_nextReportMs = m_lastDataMs + kReportEveryMs;
        actions |= kSilenceStarted;
    } else if (nowMs >= m_nextReportMs) {
        actions |= kSilenceGoesOn;
        // One line per minute of silence, however late this call comes.
        while (m_nextReportMs <= nowMs) m_nextReportMs += kReportEveryMs;
    }
    if (rejoinAfterMs <= 0) {
        m_rejoinPlanned = false;  // switched off (a reload may switch it on again)
        return actions;
    }
    if (!m_rejoinPlanned) {
        m_rejoinPlanned = true;
        // The first plan of a silence counts from the newest datagram. For example, with data at
        // 10000 and rejoinAfterMs 5000, the first rejoin is due at 15000.
        if (m_rejoins == 0) {
            m_rejoinIntervalMs = rejoinAfterMs;
            m_nextRejoinMs = m_lastDataMs + rejoinAfterMs;
        } else {
            m_nextRejoinMs = nowMs + m_rejoinIntervalMs;  // switched on again during the silence
        }
    }
    if (nowMs >= m_nextRejoinMs) {
        actions |= kRejoin;
        ++m_rejoins;
        // With rejoinAfterMs 5000, the intervals are 10000, 20000, 40000, and then 60000 from then
        // on. A rejoinAfterMs above a minute keeps its own value as the cap.
        m_rejoinIntervalMs = std::min(m_rejoinIntervalMs * 2, std::max(kRejoinSlowestMs, rejoinAfterMs));
        m_nextRejoinMs = nowMs + m_rejoinIntervalMs;
    }
    return actions;
}

MvSourceState MvSTBSourceWatch::State() const {
    // Never stays until the first datagram, however many quiet calls come before it.
    if (!m_everReceived) return MvSourceState::Never;
    return m_silent ? MvSourceState::Silent : MvSourceState::Receiving;
}
