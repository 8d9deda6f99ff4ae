// movrel-stb-probe: checks a channel the way a set-top box sees it. It connects to a box port,
// asks for the TCP information reply and the version part, plays the content (live edge, low
// latency, a time or a GOP number; mask, step and direction as given), reassembles the video
// and audio records of every whole GOP and writes their elementary-stream bytes to files, and
// prints per GOP what arrived and the zap times.
//
//   movrel-stb-probe <server:port> <content>[:<sub-stream>[:<stream id>]] [options]
//
// Exit status: 0 done, 1 bad command line, 3 no connection, 4 connection or protocol broken
// off, 5 fewer GOPs than asked for before the time-out.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cerrno>
#include <string>
#include <vector>

#include "mvbyteorder.h"
#include "mvcid.h"
#include "mvsock.h"
#include "mvsock_addr.h"
#include "mvtime.h"
#include "stbprobe.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitConnect = 3;
constexpr int kExitBroken = 4;
// Play returns this when reading stops at the deadline before the asked number of GOPs has been
// counted.
constexpr int kExitShort = 5;

// play is both the PLAY command and the template every other command copies (session, cid, mask,
// step, direction). upgradeSub -1 means no upgrade is sent. timeout is in seconds.
struct Options {
    const char* server = nullptr;
    MvOTTCMD play;
    uint32_t limit = 0;
    uint32_t gops = 10;
    uint32_t timeout = 20;
    bool infoOnly = false;
    bool ping = true;
    int upgradeSub = -1;
    uint32_t upgradeAfter = 0;
    const char* videoFile = nullptr;
    const char* audioFile = nullptr;
};

void PrintUsage() {
    printf(
        "Usage: movrel-stb-probe <server:port> <content>[:<sub-stream>[:<stream id>]] [options]\n"
        "  --live            play from the live edge (the default)\n"
        "  --ll              play from the live edge in low-latency mode\n"
        "  --time T          play from the time T (YYYY-MM-DD-HH-MM-SS, server local time)\n"
        "  --gop N           play from GOP number N\n"
        "  --mask HEX        parts wanted: bit k for part k of every GOP (default ffffffff)\n"
        "  --step N          GOPs per step (trick play when above 1; default 1)\n"
        "  --backward        play backward\n"
        "  --limit KBPS      rate limit sent before the play\n"
        "  --upgrade S@N     after N GOPs switch to sub-stream S from the next GOP\n"
        "  --session N       session key (default 1)\n"
        "  --gops N          stop after N GOPs (default 10)\n"
        "  --timeout S       give up after S seconds (default 20)\n"
        "  --no-ping         never report the playback position\n"
        "  --video FILE      write the video elementary stream of the whole GOPs to FILE\n"
        "  --audio FILE      write the audio elementary stream of the whole GOPs to FILE\n"
        "  --info            only ask for the TCP information and the version\n");
}

// Succeeds only when the whole non-empty text parses in the given base. Trailing characters,
// overflow (errno set) and a minus sign in the first character all fail; without that check
// strtoull would turn "-1" into UINT64_MAX. For example, "ff" in base 16 gives 255.
bool ParseU64(const char* text, uint64_t& out, int base = 10) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    out = strtoull(text, &end, base);
    return errno == 0 && *end == 0 && text[0] != '-';
}

// sscanf fills one to three numbers. A fourth match on %c means there is trailing text, and n > 3
// rejects it. Fields that are left out stay 0, so "12:1" gives content 12, sub-stream 1 and stream
// id 0. The limits keep the content to 32 bits, the sub-stream to 8 bits and the stream id to 24
// bits.
bool ParseContent(const char* text, uint64_t& cid) {
    unsigned long long content = 0, sub = 0, sid = 0;
    char tail = 0;
    const int n = sscanf(text, "%llu:%llu:%llu%c", &content, &sub, &sid, &tail);
    if (n < 1 || n > 3 || content > 0xFFFFFFFFull || sub > 0xFF || sid > 0xFFFFFF) return false;
    cid = MvCIDMake(static_cast<uint32_t>(content), static_cast<uint32_t>(sub),
                    static_cast<uint32_t>(sid));
    return true;
}

// Defaults (PLAY, session 1, all parts, live edge) are set before the options are read, and
// options apply left to right, so the last one given wins. Any bad option or value returns
// kExitUsage.
int ParseOptions(int argc, char** argv, Options& o) {
    if (argc < 3) return kExitUsage;
    o.server = argv[1];
    if (!ParseContent(argv[2], o.play.cid)) {
        fprintf(stderr, "Bad content: %s\n", argv[2]);
        return kExitUsage;
    }
    o.play.command = MV_OTT_CMD_PLAY;
    o.play.session = 1;
    o.play.mask = MV_OTT_MASK_ALL;
    o.play.value = MV_OTT_VALUE_LIVE;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        // Parses the next argument into v and consumes it (++i) only when parsing succeeds. When
        // parsing fails, or a range check after it fails, the chain goes on to the final else and
        // the option is reported as bad.
        auto value = [&](int base = 10) {
            if (!ParseU64(next, v, base)) return false;
            ++i;
            return true;
        };
        // Bit 0 of flags goes with a time value: --time sets it, while --gop and the live modes
        // clear it. Bit 1 is set only by --ll; --live clears both bits.
        if (a == "--live") {
            o.play.value = MV_OTT_VALUE_LIVE;
            o.play.flags &= ~3u;
        } else if (a == "--ll") {
            o.play.value = MV_OTT_VALUE_LIVE;
            o.play.flags = (o.play.flags & ~1u) | 2u;
        } else if (a == "--time" && next != nullptr) {
            // A time that does not parse comes back as 0 and is rejected, so the time 0 itself
            // cannot be asked for.
            const MvTime t = MvTimeFromStrNet(next);
            if (t == 0) {
                fprintf(stderr, "Bad time: %s\n", next);
                return kExitUsage;
            }
            o.play.value = t;
            o.play.flags |= 1u;
            ++i;
        } else if (a == "--gop" && value()) {
            o.play.value = v;
            o.play.flags &= ~1u;
        } else if (a == "--mask" && value(16) && v <= 0xFFFFFFFFull) {
            o.play.mask = static_cast<uint32_t>(v);
        } else if (a == "--step" && value() && v >= 1 && v <= 255) {
            o.play.step = static_cast<uint8_t>(v);
        } else if (a == "--backward") {
            // Direction 0 means backward, and any other value means forward. Handle uses this to
            // pick the GOP after an upgrade.
            o.play.direction = 0;
        } else if (a == "--limit" && value() && v <= 0xFFFFFFFFull) {
            o.limit = static_cast<uint32_t>(v);
        } else if (a == "--session" && value() && v <= 0xFFFFFFFFull) {
            o.play.session = static_cast<uint32_t>(v);
        } else if (a == "--gops" && value() && v >= 1 && v <= 1000000) {
            o.gops = static_cast<uint32_t>(v);
        } else if (a == "--timeout" && value() && v >= 1 && v <= 86400) {
            o.timeout = static_cast<uint32_t>(v);
        } else if (a == "--upgrade" && next != nullptr) {
            unsigned sub = 0, after = 0;
            char tail = 0;
            // Takes exactly "S@N" with nothing after it, where S is at most 255 and N is at least
            // 1. For example, "2@5" switches to sub-stream 2 once five GOPs have been counted.
            if (sscanf(next, "%u@%u%c", &sub, &after, &tail) != 2 || sub > 255 || after < 1) {
                fprintf(stderr, "Bad upgrade: %s\n", next);
                return kExitUsage;
            }
            o.upgradeSub = static_cast<int>(sub);
            o.upgradeAfter = after;
            ++i;
        } else if (a == "--no-ping") {
            o.ping = false;
        } else if (a == "--video" && next != nullptr) {
            // The path is taken as given, whatever it looks like.
            o.videoFile = argv[++i];
        } else if (a == "--audio" && next != nullptr) {
            o.audioFile = argv[++i];
        } else if (a == "--info") {
            o.infoOnly = true;
        } else {
            fprintf(stderr, "Bad option: %s\n", argv[i]);
            return kExitUsage;
        }
    }
    return kExitOk;
}

// Uses the monotonic clock, so the deadline and the zap times do not move when the wall clock is
// set. The result is in milliseconds with a fractional part.
double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs over one connection. TcpInfo has to come first, because it sets m_mss and sizes m_part, and
// every later read takes exactly m_mss bytes into m_part.
class Probe {
public:
    explicit Probe(const Options& o) : m_o(o) {}

    int Run() {
        MvNetAddr addr;
        if (!addr.SetAddr(m_o.server)) {
            fprintf(stderr, "Bad server address: %s\n", m_o.server);
            return kExitUsage;
        }
        m_sock = std::make_unique<MvTCPSock>(addr);
        if (!m_sock->Open()) {
            fprintf(stderr, "No connection to %s (%d)\n", m_o.server, m_sock->GetError());
            return kExitConnect;
        }
        // One deadline covers the whole run: information, version and play. The socket time-out
        // gets the same length for the timed replies read next.
        m_deadline = NowMs() + m_o.timeout * 1000.0;
        m_sock->SetTimeOut(static_cast<int32_t>(m_o.timeout * 1000));
        m_sock->SetTimed(true);
        if (!TcpInfo() || !Version()) return kExitBroken;
        if (m_o.infoOnly) return kExitOk;
        // The rate limit is sent only when it is nonzero. It copies play's session and content and
        // goes out ahead of the PLAY command.
        if (m_o.limit != 0) {
            MvOTTCMD c = m_o.play;
            c.command = MV_OTT_CMD_LIMIT;
            c.value = m_o.limit;
            if (!Send(c)) return kExitBroken;
        }
        return Play();
    }

private:
    // Every command is encoded into the same fixed MV_OTT_CMD_SIZE bytes.
    bool Send(const MvOTTCMD& c) {
        uint8_t b[MV_OTT_CMD_SIZE];
        MvOTTCMDEncode(c, b);
        return m_sock->GenSend(b, static_cast<int>(sizeof(b)));
    }

    // The reply has a fixed size. Its values are 32-bit little-endian numbers at
    // MV_OTT_TCPINFO_OFF_VALUES + 4 x k, and only the state fields are single bytes. The part size
    // for the rest of the run is derived from snd_mss by MvOTTPartSize.
    bool TcpInfo() {
        MvOTTCMD c = m_o.play;
        c.command = MV_OTT_CMD_TCPINFO;
        uint8_t r[MV_OTT_TCPINFO_SIZE];
        if (!Send(c) || !m_sock->GenRecv(r, static_cast<int>(sizeof(r)))) {
            fprintf(stderr, "No TCP information reply (%d)\n", m_sock->GetError());
            return false;
        }
        auto u = [&](uint32_t k) { return MvGetLE32(r + MV_OTT_TCPINFO_OFF_VALUES + 4 * k); };
        const uint32_t sndMss = u(MV_OTT_TCPINFO_SND_MSS);
        m_mss = MvOTTPartSize(sndMss);
        printf("TCPINFO state=%u ca_state=%u snd_wscale=%u rcv_wscale=%u rto=%u snd_mss=%u rcv_mss=%u "
               "rtt=%u snd_cwnd=%u mss=%u\n",
               r[MV_OTT_TCPINFO_OFF_STATE], r[MV_OTT_TCPINFO_OFF_CA_STATE],
               r[MV_OTT_TCPINFO_OFF_SND_WSCALE], r[MV_OTT_TCPINFO_OFF_RCV_WSCALE],
               u(MV_OTT_TCPINFO_RTO), sndMss, u(MV_OTT_TCPINFO_RCV_MSS), u(MV_OTT_TCPINFO_RTT),
               u(MV_OTT_TCPINFO_SND_CWND), m_mss);
        // A part size below MV_OTT_MIN_MSS is rejected before any buffer is sized from it.
        if (m_mss < MV_OTT_MIN_MSS) {
            fprintf(stderr, "Unusable part size %u\n", m_mss);
            return false;
        }
        m_part.resize(m_mss);
        return true;
    }

    // The version reply is one whole part of m_mss bytes; it is accepted only when its header
    // decodes with the version type.
    bool Version() {
        MvOTTCMD c = m_o.play;
        c.command = MV_OTT_CMD_VERSION;
        const double sent = NowMs();
        if (!Send(c) || !m_sock->GenRecv(m_part.data(), static_cast<int>(m_mss))) {
            fprintf(stderr, "No version part (%d)\n", m_sock->GetError());
            return false;
        }
        MvOTTPartHeader h;
        if (!MvOTTPartHeaderDecode(m_part.data(), m_part.size(), h) || h.type != MV_OTT_PART_VERSION) {
            fprintf(stderr, "Not a version part (type %u)\n", h.type);
            return false;
        }
        printf("VERSION session=%u cid=%" PRIu64 " flags=%u\n", h.session, h.cid, h.flags);
        // The round trip of a request that loads nothing: the reference for the zap times.
        printf("VERSION-RTT %.3f ms\n", NowMs() - sent);
        return true;
    }

    // Reads one part; 1 read, 0 time-out, -1 broken.
    int ReadPart() {
        const double left = m_deadline - NowMs();
        if (left <= 0) return 0;
        pollfd p = {m_sock->GetSock(), POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left) + 1);
        if (rc == 0) return 0;
        if (rc < 0 && errno == EINTR) return ReadPart();
        if (rc < 0 || !m_sock->GenRecv(m_part.data(), static_cast<int>(m_mss))) return -1;
        return 1;
    }

    // Closes the GOP being assembled. A whole GOP has its records extracted into the output
    // streams, and the first one sets the first-GOP zap time measured from PLAY. A partial GOP is
    // printed but not written. Every started GOP counts in m_gops, and the assembler is reset for
    // the next one.
    void FinishGop() {
        if (!m_gop.Started()) return;
        const bool whole = m_gop.Whole();
        bool records = false;
        if (whole) {
            records = m_gop.Extract(m_video, m_audio, m_videoRecords, m_audioRecords);
            if (m_firstWholeMs < 0) m_firstWholeMs = NowMs() - m_playMs;
            ++m_whole;
        }
        // Prints "-" when the GOP carries no start time.
        char when[32] = "-";
        if (m_gop.StartTime() != 0) MvTimeToStrNet(when, m_gop.StartTime());
        const uint64_t cid = m_gop.Cid();
        printf("GOP %" PRIu64 " parts %u/%u bytes %u video %zu audio %zu lag %u cid %u:%u:%u time %s "
               "odd %u %s\n",
               m_gop.Gop(), m_gop.Received(), m_gop.Planned(), m_gop.Bytes(),
               m_gop.VideoPayload().size(), m_gop.AudioPayload().size(), m_gop.Lag(),
               MvCIDContent(cid), MvCIDSubStream(cid), MvCIDStreamId(cid), when, m_gop.OddParts(),
               whole ? (records ? "whole" : "broken-records") : "partial");
        ++m_gops;
        m_lastGop = m_gop.Gop();
        m_gop = StbGopAssembler();
    }

    // Reads parts until enough GOPs are counted, the deadline passes or the exchange breaks. The
    // status starts as kExitShort and becomes kExitOk only when the count is reached. Otherwise
    // the GOP still being assembled is closed, so its parts are printed too.
    int Play() {
        MvOTTCMD c = m_o.play;
        c.command = MV_OTT_CMD_PLAY;
        m_playMs = NowMs();
        if (!Send(c)) return kExitBroken;
        // From here on, waits are bounded by ReadPart's poll against the deadline.
        m_sock->SetTimed(false);
        int status = kExitShort;
        while (m_gops < m_o.gops) {
            const int rc = ReadPart();
            if (rc == 0) break;
            if (rc < 0) {
                fprintf(stderr, "Connection broken off (%d)\n", m_sock->GetError());
                status = kExitBroken;
                break;
            }
            if (!Handle(c)) {
                status = kExitBroken;
                break;
            }
        }
        if (m_gops >= m_o.gops) status = kExitOk;
        else FinishGop();
        // The zap line appears only if a part of the current session arrived. first-gop shows -1
        // when no GOP came whole.
        if (m_firstPartMs >= 0)
            printf("ZAP first-part %.3f ms first-gop %.3f ms\n", m_firstPartMs,
                   m_firstWholeMs >= 0 ? m_firstWholeMs : -1.0);
        printf("SUMMARY gops %u whole %u video-records %u audio-records %u video-bytes %zu "
               "audio-bytes %zu not-ready %u dummy %u stale %u\n",
               m_gops, m_whole, m_videoRecords, m_audioRecords, m_video.size(), m_audio.size(),
               m_notReady, m_dummy, m_stale);
        // The files are written even after a short or broken run. A write failure turns the status
        // into kExitBroken.
        if (!Write(m_o.videoFile, m_video) || !Write(m_o.audioFile, m_audio)) return kExitBroken;
        return status;
    }

    // A null path means the stream was not asked for. The fclose result is checked because
    // buffered data can still fail to reach the file at close.
    bool Write(const char* path, const std::string& bytes) {
        if (path == nullptr) return true;
        FILE* f = fopen(path, "wb");
        if (f == nullptr) {
            fprintf(stderr, "Cannot write %s\n", path);
            return false;
        }
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }

    // c is changed in place by an upgrade, so its new session key is what later parts are checked
    // against.
    bool Handle(MvOTTCMD& c) {
        MvOTTPartHeader h;
        if (!MvOTTPartHeaderDecode(m_part.data(), m_part.size(), h)) {
            fprintf(stderr, "Part without magic\n");
            return false;
        }
        // Parts of a command that has been replaced are still on their way: a new command
        // carries a new session key, and parts of the old one are dropped.
        if (h.session != c.session) {
            ++m_stale;
            return true;
        }
        // Every not-ready part is counted, but only the first three are printed. They do not set
        // the first-part time.
        if (h.type == MV_OTT_PART_NOTREADY) {
            if (++m_notReady <= 3) printf("NOTREADY %" PRIu64 " %" PRIu64 "\n", h.gop, h.time);
            return true;
        }
        // Version parts that arrive during play are ignored.
        if (h.type == MV_OTT_PART_VERSION) return true;
        if (m_firstPartMs < 0) m_firstPartMs = NowMs() - m_playMs;
        // A dummy part closes the GOP in progress.
        if (h.type == MV_OTT_PART_DUMMY) {
            ++m_dummy;
            printf("DUMMY lag %u\n", h.Lag());
            FinishGop();
            return true;
        }
        if (h.Mss() != m_mss) {
            fprintf(stderr, "Part of MSS %u, expected %u\n", h.Mss(), m_mss);
            return false;
        }
        // A part of another GOP closes the current one even if its last part never arrived, so
        // that GOP is reported with what did arrive.
        if (m_gop.Started() && h.gop != m_gop.Gop()) FinishGop();
        if (!m_gop.Started()) m_gop.Start(h);
        // The payload can take at most m_mss - MV_OTT_HEADER_SIZE bytes of the part.
        if (!m_gop.Add(h, m_part.data() + MV_OTT_HEADER_SIZE, m_mss - MV_OTT_HEADER_SIZE)) {
            fprintf(stderr, "Bad part %u of GOP %" PRIu64 " (type %u, payload %u)\n", h.index, h.gop,
                    h.type, h.payload);
            return false;
        }
        // A GOP counts as done only when a part flagged as last has been added.
        if (!m_gop.LastSeen()) return true;
        const uint64_t done = m_gop.Gop();
        FinishGop();
        if (m_o.ping) {
            MvOTTCMD p = c;
            p.command = MV_OTT_CMD_PING;
            p.value = done;
            if (!Send(p)) return false;
        }
        // Checked only after a GOP ended by its last part, using the count that FinishGop just
        // raised. The new command starts one GOP past done in the play direction: done + 1
        // forward, done - 1 backward. Clearing bit 0 marks the value as a GOP number, and the new
        // session key turns parts of the old play into stale ones.
        if (m_o.upgradeSub >= 0 && m_gops == m_o.upgradeAfter) {
            c.command = MV_OTT_CMD_UPGRADE;
            c.cid = MvCIDWithSubStream(c.cid, static_cast<uint32_t>(m_o.upgradeSub));
            c.value = c.direction != 0 ? done + 1 : done - 1;
            c.flags &= ~1u;
            ++c.session;
            printf("UPGRADE sub %d from GOP %" PRIu64 "\n", m_o.upgradeSub, c.value);
            if (!Send(c)) return false;
        }
        return true;
    }

    // The options are held by reference, so they must outlive the probe; main's Options does.
    const Options& m_o;
    std::unique_ptr<MvTCPSock> m_sock;
    uint32_t m_mss = 0;
    std::vector<uint8_t> m_part;
    double m_deadline = 0;
    double m_playMs = 0;
    // -1 means not measured yet; both zap times count milliseconds from the PLAY command.
    double m_firstPartMs = -1;
    double m_firstWholeMs = -1;
    StbGopAssembler m_gop;
    uint32_t m_gops = 0;
    uint32_t m_whole = 0;
    uint32_t m_notReady = 0;
    uint32_t m_dummy = 0;
    uint32_t m_stale = 0;
    uint64_t m_lastGop = 0;
    uint32_t m_videoRecords = 0;
    uint32_t m_audioRecords = 0;
    std::string m_video;
    std::string m_audio;
};

}  // namespace

// "-h" or "--help" as the first argument prints the usage and returns 0. Any parse failure prints
// the usage and returns 1.
int main(int argc, char** argv) {
    Options o;
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        PrintUsage();
        return kExitOk;
    }
    if (ParseOptions(argc, argv, o) != kExitOk) {
        PrintUsage();
        return kExitUsage;
    }
    // Line buffering makes each report line appear as soon as it is printed, even when stdout is a
    // pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Probe probe(o);
    return probe.Run();
}
