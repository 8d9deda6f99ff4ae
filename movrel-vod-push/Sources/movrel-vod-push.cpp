// movrel-vod-push: pushes a transport-stream file to the server's VOD ingest port as a VOD
// title. The file is cut into GOPs at video key frames, then streamed as the title header, the
// initial data, 7-packet data messages and the end message; the title is stored once the
// server has answered the end message with the status word "stored".
//
//   movrel-vod-push <file.ts> <server:port> <content id> [options]
//
// Exit status: 0 title stored, 1 bad command line, 2 unusable file, 3 no connection to the VOD
// ingest port, 4 transfer broken off (the server discards an incomplete title), 5 the server
// refused the title or did not store it.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mvbyteorder.h"
#include "mvlogger.h"
#include "mvsock.h"
#include "mvsock_addr.h"
#include "mvver.h"
#include "vodpush.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInput = 2;
constexpr int kExitConnect = 3;
constexpr int kExitTransfer = 4;
constexpr int kExitNotStored = 5;

constexpr uint64_t kDefaultStorage = 1;
constexpr uint64_t kDefaultFirstGop = 1;
constexpr uint64_t kDefaultTimeout = 30;
constexpr uint64_t kMaxTimeout = 3600;
constexpr double kTtyInterval = 0.2;   // seconds between updates of the progress line
constexpr double kLineInterval = 5.0;  // seconds between progress lines when not on a terminal

// ParseCommandLine range-checks each value before storing it. That is what allows the later
// narrowing casts of subStream, storage and timeout.
struct Options {
    const char* file = nullptr;
    const char* server = nullptr;
    uint32_t content = 0;
    uint64_t storage = kDefaultStorage;
    uint64_t firstGop = kDefaultFirstGop;
    uint64_t subStream = 0;
    uint64_t timeout = kDefaultTimeout;
    bool idr = false;
};

void PrintUsage() {
    printf(
        "Usage: movrel-vod-push <file.ts> <server:port> <content id> [options]\n"
        "\n"
        "Pushes an MPEG transport stream file to the VOD ingest port of a movrel-nerio server\n"
        "as a VOD title. The file is cut into GOPs at the video key frames of its first program.\n"
        "\n"
        "  <file.ts>          transport stream file (188-byte packets)\n"
        "  <server:port>      the server's VOD ingest address (VODINGEST), name or a.b.c.d\n"
        "  <content id>       VOD content number, 100000000 to 999999999\n"
        "\n"
        "Options:\n"
        "  --storage N        storage id to record the title on (1 to 65535, default 1)\n"
        "  --first-gop N      number of the title's first GOP (default 1)\n"
        "  --substream N      bitrate variant of the title (0 to 255, default 0)\n"
        "  --idr              H.264: IDR slices start GOPs too (as the server's IDR key)\n"
        "  --timeout S        give up when the server takes no data for S seconds\n"
        "                     (1 to 3600, default 30)\n"
        "  -h, --help         this text\n"
        "\n"
        "Exit status: 0 title stored, 1 bad command line, 2 unusable file,\n"
        "3 no connection to the VOD ingest port, 4 transfer broken off,\n"
        "5 the server refused the title or did not store it.\n");
}

[[noreturn]] void UsageError(const char* format, const char* arg) {
    // The function never returns. OptionValue can therefore read argv[i + 1] knowing it exists.
    MVLOGE(format, arg);
    MVLOGI("[VODPUSH] Use --help for the usage");
    exit(kExitUsage);
}

// Option value: "--name value" or "--name=value".
const char* OptionValue(int argc, char** argv, int& i, const char* name) {
    const size_t n = strlen(name);
    // For "--timeout=10", "10" is returned. For "--timeout 10", the next argument is returned and
    // i is advanced past it, so the loop does not take the value as a positional. "--timeout="
    // yields an empty value, which MvVodParseNumber rejects.
    if (argv[i][n] == '=') return argv[i] + n + 1;
    if (i + 1 >= argc) UsageError("[VODPUSH] Option %s needs a value", name);
    return argv[++i];
}

bool IsOption(const char* arg, const char* name) {
    const size_t n = strlen(name);
    // The name must be followed by the end of the text or by '='. "--storagex" then falls through
    // to the unknown-option error.
    return strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

void ParseNumberOption(const char* name, const char* text, uint64_t min, uint64_t max,
                       uint64_t& value) {
    // Empty, non-numeric, overflowing or out-of-range text ends the process with status 1. The
    // value is quoted only up to 64 characters.
    if (!MvVodParseNumber(text, min, max, value)) {
        char what[160];
        snprintf(what, sizeof(what), "%s %.64s", name, text);
        MVLOGE("[VODPUSH] Invalid value: %s (expected %" PRIu64 " to %" PRIu64 ")", what, min, max);
        MVLOGI("[VODPUSH] Use --help for the usage");
        exit(kExitUsage);
    }
}

Options ParseCommandLine(int argc, char** argv) {
    // Options and positionals may be mixed in any order. A repeated option keeps its last value.
    Options o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Help exits 0 at once, before later arguments are checked.
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            PrintUsage();
            exit(kExitOk);
        } else if (IsOption(a, "--storage")) {
            ParseNumberOption("--storage", OptionValue(argc, argv, i, "--storage"), 1, UINT16_MAX,
                              o.storage);
        } else if (IsOption(a, "--first-gop")) {
            ParseNumberOption("--first-gop", OptionValue(argc, argv, i, "--first-gop"), 1,
                              INT64_MAX, o.firstGop);
        } else if (IsOption(a, "--substream")) {
            ParseNumberOption("--substream", OptionValue(argc, argv, i, "--substream"), 0, 255,
                              o.subStream);
        } else if (IsOption(a, "--timeout")) {
            ParseNumberOption("--timeout", OptionValue(argc, argv, i, "--timeout"), 1, kMaxTimeout,
                              o.timeout);
        } else if (strcmp(a, "--idr") == 0) {
            o.idr = true;
        } else if (strcmp(a, "--") == 0) {
            // Everything after "--" is positional, so a file name starting with '-' can be given.
            for (++i; i < argc; ++i) positional.push_back(argv[i]);
        } else if (a[0] == '-' && a[1] != '\0') {
            UsageError("[VODPUSH] Unknown option %s", a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) {
        MVLOGE("[VODPUSH] Expected a file, a server address and a content id");
        MVLOGI("[VODPUSH] Use --help for the usage");
        exit(kExitUsage);
    }
    o.file = positional[0];
    o.server = positional[1];
    if (!MvVodParseContentId(positional[2], o.content)) {
        MVLOGE("[VODPUSH] Content id (%.64s) is not a VOD content id: VOD titles are numbered "
               "100000000 to 999999999",
               positional[2]);
        exit(kExitUsage);
    }
    return o;
}

// "host:port" with a host name or dotted address; false (with the reason) otherwise.
bool ResolveServer(const char* text, MvNetAddr& address, std::string& why) {
    // The last colon separates the port, so "box:7000" gives host "box" and port 7000. A missing
    // colon, an empty host or a port outside 1 to 65535 is refused.
    const char* colon = strrchr(text, ':');
    uint64_t port = 0;
    if (colon == nullptr || colon == text || !MvVodParseNumber(colon + 1, 1, 65535, port)) {
        why = "expected host:port with a port from 1 to 65535";
        return false;
    }
    const std::string host(text, static_cast<size_t>(colon - text));
    addrinfo hints{};
    // Only IPv4 addresses are requested, which makes the cast of ai_addr to sockaddr_in valid.
    // Only the first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // main tells a resolution failure (status 3) from a malformed address (status 1) by the
        // leading "cannot resolve", so this text must keep that prefix.
        why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address.SetAddr(in->sin_addr.s_addr, static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

// A monotonic clock keeps rates and intervals unaffected by changes of the wall clock.
double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a socket failure means for the operator.
std::string SocketFailure(const MvTCPSock& sock, uint64_t timeout) {
    // Errors 0 and the peer-closed codes read as a closed connection. Positive values are taken as
    // errno codes, and anything else is shown as a number.
    const int err = sock.GetError();
    char text[200];
    switch (err) {
        case MV_SOCK_ERR_SEND_TIMEOUT:
            snprintf(text, sizeof(text), "the server took no data for %" PRIu64 " s (write time-out)",
                     timeout);
            return text;
        case MV_SOCK_ERR_RECV_TIMEOUT:
            snprintf(text, sizeof(text), "no answer from the server for %" PRIu64 " s", timeout);
            return text;
        case 0:
        case MV_SOCK_ERR_PEER_CLOSED:
        case MV_SOCK_ERR_RECV_NOTHING:
        case MV_SOCK_ERR_SEND_ZERO:
            return "the server closed the connection";
        case EPIPE:
        case ECONNRESET:
            snprintf(text, sizeof(text), "the server closed the connection (%s)", strerror(err));
            return text;
        default:
            if (err > 0) return strerror(err);
            snprintf(text, sizeof(text), "socket error %d", err);
            return text;
    }
}

// Progress of the transfer: one line rewritten in place on a terminal, a plain line every few
// seconds otherwise.
class Progress {
public:
    Progress(uint64_t total, double start)
        : m_total(total), m_start(start), m_tty(isatty(1) != 0), m_lastShown(start) {}

    void Update(uint64_t gops, uint64_t bytes, bool last) {
        const double now = Now();
        // Updates are throttled to one per 0.2 s on a terminal and one per 5 s otherwise. The
        // final update always passes. Because m_lastShown starts at start, the first line appears
        // one interval in.
        if (!last && now - m_lastShown < (m_tty ? kTtyInterval : kLineInterval)) return;
        m_lastShown = now;
        // Elapsed time is floored at a microsecond so the rates never divide by zero. With no GOPs
        // planned, the percentage reads 100.
        const double elapsed = now - m_start > 1e-6 ? now - m_start : 1e-6;
        char text[200];
        snprintf(text, sizeof(text), "Sent %" PRIu64 "/%" PRIu64 " GOPs (%.0f%%), %.1f GOP/s, %.2f Mbit/s",
                 gops, m_total, m_total > 0 ? 100.0 * static_cast<double>(gops) / static_cast<double>(m_total) : 100.0,
                 static_cast<double>(gops) / elapsed, static_cast<double>(bytes) * 8.0 / elapsed / 1e6);
        if (m_tty) {
            // \r returns to the start of the line, and \33[K clears what a longer earlier line
            // left. m_open records that a newline is owed before other output.
            printf("\r%s\33[K", text);
            fflush(stdout);
            m_open = true;
            if (last) EndLine();
        } else if (!last) {
            MVLOGI("[VODPUSH] %s", text);
        }
    }

    // Ends the rewritten line before any other output.
    void EndLine() {
        // With no open line nothing is printed, so this can be called before any message.
        if (!m_open) return;
        fputc('\n', stdout);
        fflush(stdout);
        m_open = false;
    }

private:
    uint64_t m_total;
    double m_start;
    bool m_tty;
    double m_lastShown;
    bool m_open = false;
};

// The file's bytes, mapped read-only.
class MappedFile {
public:
    ~MappedFile() {
        // Each resource is released only if it was obtained, which also covers a failed Open.
        if (m_data != nullptr) munmap(m_data, m_length);
        if (m_fd >= 0) close(m_fd);
    }
    bool Open(const char* path, std::string& why) {
        m_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            why = strerror(errno);
            return false;
        }
        struct stat st {};
        if (fstat(m_fd, &st) != 0) {
            why = strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "not a regular file";
            return false;
        }
        m_length = static_cast<size_t>(st.st_size);
        // An empty file succeeds without a mapping, leaving Data() null. MvVodScan rejects length
        // 0 before touching the data.
        if (m_length == 0) return true;
        void* p = mmap(nullptr, m_length, PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (p == MAP_FAILED) {
            why = strerror(errno);
            return false;
        }
        m_data = static_cast<uint8_t*>(p);
        // The hint suits the single front-to-back read of the scan and of the sending.
        madvise(m_data, m_length, MADV_SEQUENTIAL);
        return true;
    }
    const uint8_t* Data() const { return m_data; }
    size_t Length() const { return m_length; }

private:
    int m_fd = -1;
    uint8_t* m_data = nullptr;
    size_t m_length = 0;
};

std::string PidList(const std::vector<uint16_t>& pids) {
    // Joins the PIDs with commas: {256, 257} gives "256,257".
    if (pids.empty()) return "none";
    std::string s;
    for (uint16_t p : pids) {
        if (!s.empty()) s += ",";
        s += std::to_string(p);
    }
    return s;
}

// The server's status word, when it has sent one: during the transfer it comes only when the
// server ends the title early (a refusal), so it is looked for without waiting.
bool StatusWaiting(MvTCPSock& sock, uint32_t& status) {
    int waiting = 0;
    // The word is read only when all 4 bytes are already buffered, so the check never blocks the
    // transfer. A partly arrived word is left for a later check.
    if (!sock.IsOpen() || !sock.GetInputSize(waiting) || waiting < 4) return false;
    return sock.RecvDWord(status);
}

// After the end message: the server answers with its status word once it has stored the last
// GOP (or found that it could not). False, with the reason, when no status comes within the
// time-out or the connection fails first.
bool WaitStatus(MvTCPSock& sock, uint64_t timeout, uint32_t& status, std::string& why) {
    // Half-closing the write side tells the server no more data follows while its answer can still
    // be read. The wait is the whole time-out in milliseconds, at most 3600000, which fits an int.
    shutdown(sock.GetSock(), SHUT_WR);
    uint8_t word[4];
    if (sock.GenRecvTimed(word, 4, static_cast<int>(timeout * 1000))) {
        // The status word is little-endian.
        status = MvGetLE32(word);
        return true;
    }
    const int err = sock.GetError();
    if (err == MV_SOCK_ERR_RECV_TIMEOUT) {
        char text[160];
        snprintf(text, sizeof(text),
                 "the server did not confirm the title within %" PRIu64 " s after its end",
                 timeout);
        why = text;
    } else if (err == 0 || err == MV_SOCK_ERR_PEER_CLOSED || err == MV_SOCK_ERR_RECV_NOTHING) {
        why = "the server closed the connection without telling whether the title is stored";
    } else {
        why = SocketFailure(sock, timeout);
    }
    return false;
}

[[noreturn]] void NotStored(uint32_t content, uint32_t status, uint64_t sent, uint64_t total) {
    // Exits with status 5, giving the GOPs sent so far and the server's status both in words and
    // as a number.
    MVLOGE("[VODPUSH] Title %u not stored after %" PRIu64 " of %" PRIu64 " GOPs: the server "
           "answered %s (status %u)",
           content, sent, total, MvVodStatusText(status), status);
    exit(kExitNotStored);
}

[[noreturn]] void TransferFailed(Progress& progress, const std::string& why, uint64_t sent,
                                 uint64_t total) {
    // Any progress line is ended first, so the error starts on its own line. The process then
    // exits with status 4.
    progress.EndLine();
    MVLOGE("[VODPUSH] Transfer failed after %" PRIu64 " of %" PRIu64 " GOPs: %s", sent, total,
           why.c_str());
    MVLOGE("[VODPUSH] The title is incomplete; the server discards it");
    exit(kExitTransfer);
}

}  // namespace

int main(int argc, char** argv) {
    MvSetFlavour(MvFlavour::Tool);
    MvLogInit(true, false, "");
    // Progress lines must come out as they are written when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const Options o = ParseCommandLine(argc, argv);
    MVLOGI("[VODPUSH] movrel-vod-push %s", MvGetVersion());

    MvNetAddr server;
    std::string why;
    // The address is resolved before the file is read, so a bad address is reported without
    // scanning the file.
    if (!ResolveServer(o.server, server, why)) {
        MVLOGE("[VODPUSH] Invalid server address (%.200s): %s", o.server, why.c_str());
        return why.rfind("cannot resolve", 0) == 0 ? kExitConnect : kExitUsage;
    }

    // The file.
    MappedFile file;
    if (!file.Open(o.file, why)) {
        MVLOGE("[VODPUSH] Cannot read %s: %s", o.file, why.c_str());
        return kExitInput;
    }
    MvVodTitle title;
    MvVodScanOptions scanOptions;
    scanOptions.idr = o.idr;
    // The whole mapped file is scanned once. Every later step works from the title this fills:
    // PIDs, tables, GOP spans and time offsets.
    const MvVodScanResult scanned = MvVodScan(file.Data(), file.Length(), scanOptions, title, why);
    if (scanned != MvVodScanResult::Ok) {
        MVLOGE("[VODPUSH] Cannot push %s: %s%s%s", o.file, MvVodScanResultText(scanned),
               why.empty() ? "" : ": ", why.c_str());
        return kExitInput;
    }
    const HSCPIDData& pids = title.pids;
    // H.264 is checked first, then HEVC. Any other video is labelled MPEG-2.
    const char* codec = title.codecs.h264 ? "H.264" : title.codecs.hevc ? "HEVC" : "MPEG-2";
    MVLOGI("[VODPUSH] File %s: %" PRIu64 " packets, program %u, PMT PID %u, video PID %u (%s), "
           "PCR PID %u, audio PIDs %s",
           o.file, title.filePackets, title.programNumber, pids.pmtPid, pids.videoPid, codec,
           pids.pcrPid, PidList(pids.audioPids).c_str());
    if (title.trailingBytes != 0)
        MVLOGW("[VODPUSH] The file ends with %u bytes that are not a whole packet; they are left out",
               title.trailingBytes);
    if (title.badPackets != 0)
        MVLOGW("[VODPUSH] %" PRIu64 " packets cannot be parsed; they are left out", title.badPackets);
    const uint64_t gopCount = title.gops.size();
    const uint64_t messages = title.MessageCount();
    const tagMvCID cid = MvCIDMake(o.content, static_cast<uint32_t>(o.subStream), 0);
    std::vector<uint8_t> out;
    // The header and initial data are built before connecting so their size can enter the total.
    // out is then reused for each later message.
    MvVodEncodeHeader(out, cid, o.storage, static_cast<uint32_t>(gopCount));
    MvVodEncodeInitialData(out, o.firstGop, title.pat, title.pmt, title.ecm, title.pids);
    // Each GOP takes its packets / 7 rounded up, per GOP. GOPs of 15 and 7 packets give 3 + 1 = 4
    // data messages, plus the header part and one end message.
    const uint64_t totalBytes = out.size() + messages * MV_VOD_DATA_MSG_SIZE + MV_VOD_END_MSG_SIZE;
    MVLOGI("[VODPUSH] Title %u: %" PRIu64 " GOPs, %" PRIu64 " packets in %" PRIu64 " messages, "
           "%" PRIu64 " bytes (%" PRIu64 " packets before the first key frame and %" PRIu64
           " other packets left out)",
           o.content, gopCount, title.SentPackets(), messages, totalBytes, title.leadingPackets,
           title.skippedPackets);

    // The connection.
    MvTCPSock sock(server);
    if (!sock.Open()) {
        const int err = sock.GetError();
        MVLOGE("[VODPUSH] Cannot connect to %s: %s", server.GetAddrFull(),
               err > 0 ? strerror(err) : "socket error");
        return kExitConnect;
    }
    // The time-out, in milliseconds, then governs sends and receives, so a stalled server ends the
    // transfer with a time-out error.
    sock.SetTimed(true);
    sock.SetTimeOut(static_cast<int32_t>(o.timeout * 1000));
    MVLOGI("[VODPUSH] Connected to %s", server.GetAddrFull());
    uint32_t ready = 0;
    // The server speaks first: its 4-byte greeting must equal MV_VOD_READY before anything is
    // sent.
    if (!sock.RecvDWord(ready)) {
        const int err = sock.GetError();
        // A close or reset without a greeting points at the allow list. A time-out or other error
        // suggests a wrong port.
        const bool closed = err == 0 || err == MV_SOCK_ERR_PEER_CLOSED ||
                            err == MV_SOCK_ERR_RECV_NOTHING || err == ECONNRESET;
        MVLOGE("[VODPUSH] No greeting from %s: %s; %s", server.GetAddrFull(),
               SocketFailure(sock, o.timeout).c_str(),
               closed ? "is this address allowed to push (VODALLOW)?"
                      : "is it the server's VOD ingest port?");
        return kExitConnect;
    }
    if (ready != MV_VOD_READY) {
        MVLOGE("[VODPUSH] Unexpected greeting (%u) from %s; is it the server's VOD ingest port?",
               ready, server.GetAddrFull());
        return kExitConnect;
    }

    const double start = Now();
    Progress progress(gopCount, start);
    uint64_t bytes = 0;
    uint32_t status = 0;
    if (!sock.GenSend(out.data(), static_cast<int>(out.size()))) {
        // A status the server may have sent before closing is read first. A refusal is then
        // reported with status 5 instead of as a broken transfer with status 4.
        if (StatusWaiting(sock, status)) NotStored(o.content, status, 0, gopCount);
        TransferFailed(progress, SocketFailure(sock, o.timeout), 0, gopCount);
    }
    bytes += out.size();

    const timespec base = MvVodTimeBase();
    for (size_t g = 0; g < gopCount; ++g) {
        out.clear();
        // Messages are stamped with the fixed base plus the GOP's offset. The first GOP's offset
        // is 0, so it carries the base itself.
        MvVodEncodeGop(out, title, file.Data(), g, MvVodTimeAdd(base, title.gops[g].offsetNs));
        const bool sent = sock.GenSend(out.data(), static_cast<int>(out.size()));
        // A status during the transfer: the server has ended the title.
        if (StatusWaiting(sock, status)) {
            progress.EndLine();
            NotStored(o.content, status, g, gopCount);
        }
        // A failed CheckConnect ends the transfer just as a failed send does.
        if (!sent || !sock.CheckConnect())
            TransferFailed(progress, SocketFailure(sock, o.timeout), g, gopCount);
        bytes += out.size();
        progress.Update(g + 1, bytes, false);
    }
    out.clear();
    MvVodEncodeEnd(out);
    if (!sock.GenSend(out.data(), static_cast<int>(out.size()))) {
        if (StatusWaiting(sock, status)) NotStored(o.content, status, gopCount, gopCount);
        TransferFailed(progress, SocketFailure(sock, o.timeout), gopCount, gopCount);
    }
    bytes += out.size();
    // A status is awaited only after the end message. A time-out or close here is a failed
    // transfer, since storage is unconfirmed.
    if (!WaitStatus(sock, o.timeout, status, why)) TransferFailed(progress, why, gopCount, gopCount);
    // The forced final update ends the terminal line before the outcome is logged.
    progress.Update(gopCount, bytes, true);
    sock.Close();
    // Any status other than stored means exit status 5, even with every GOP sent.
    if (status != MV_VOD_STATUS_STORED) NotStored(o.content, status, gopCount, gopCount);

    // The elapsed time is floored as in Progress, so the rates stay finite.
    const double elapsed = Now() - start > 1e-6 ? Now() - start : 1e-6;
    MVLOGI("[VODPUSH] Title %u sent: %" PRIu64 " GOPs, %" PRIu64 " bytes in %.2f s (%.1f GOP/s, "
           "%.2f Mbit/s)",
           o.content, gopCount, bytes, elapsed, static_cast<double>(gopCount) / elapsed,
           static_cast<double>(bytes) * 8.0 / elapsed / 1e6);
    return kExitOk;
}
