#include "mvsock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "mvbyteorder.h"
#include "mvlogger.h"

namespace {
// Largest text SendString/SendStr can describe with their 2-byte length.
constexpr size_t kMaxTypedLength = 65535;
// Typed values up to this size go out in one send, so the length word and the text do not
// travel as two small segments.
constexpr size_t kTypedStackBuffer = 512;
}  // namespace

// What sets the two directions of the whole-buffer loop apart: the call, the readiness awaited
// when timed, and the error recorded for each way it can end early.
struct MvTCPSock::Direction {
    bool sending;
    short pollEvents;  // awaited, with POLLERR, before each call of a timed transfer
    int pollFailed;    // recorded when poll fails
    int timedOut;      // recorded when poll times out
    int zero;          // recorded when the call returns 0, untimed
    int zeroTimed;     // the same, timed
};

const MvTCPSock::Direction MvTCPSock::kSending = {.sending = true,
                                                  .pollEvents = POLLOUT,
                                                  .pollFailed = MV_SOCK_ERR_SEND_POLL,
                                                  .timedOut = MV_SOCK_ERR_SEND_TIMEOUT,
                                                  .zero = MV_SOCK_ERR_SEND_ZERO,
                                                  .zeroTimed = MV_SOCK_ERR_SEND_TIMEOUT};
const MvTCPSock::Direction MvTCPSock::kReceiving = {.sending = false,
                                                    .pollEvents = POLLIN,
                                                    .pollFailed = MV_SOCK_ERR_RECV_POLL,
                                                    .timedOut = MV_SOCK_ERR_RECV_TIMEOUT,
                                                    .zero = MV_SOCK_ERR_PEER_CLOSED,
                                                    .zeroTimed = MV_SOCK_ERR_RECV_NOTHING};

MvTCPSock::MvTCPSock() = default;

MvTCPSock::MvTCPSock(const MvNetAddr& address) : m_bounds(address) {}

MvTCPSock::MvTCPSock(int sock) : m_sock(sock) { m_bounds.SetAddr(sock, false); }

MvTCPSock::~MvTCPSock() {
    if (IsOpen()) Close();
}

const MvNetAddr& MvTCPSock::GetBounds() const { return m_bounds; }

MvNetAddr MvTCPSock::GetPeer() const { return MvNetAddr(GetSock(), true); }

int MvTCPSock::GetSock() const { return m_sock.load(); }

bool MvTCPSock::IsOpen() const { return GetSock() >= 0; }

int MvTCPSock::SetSock(int sock) {
    const int old = m_sock.exchange(sock);
    m_bounds.SetAddr(sock, false);
    return old;
}

void MvTCPSock::Close() {
    const int sock = m_sock.exchange(-1);
    if (sock < 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

bool MvTCPSock::Fail(int error) {
    m_lastError = error;
    Close();
    return false;
}

bool MvTCPSock::OptionFailed(const char* message) {
    const int err = errno;
    m_lastError = err;
    MVLOGE(message, err);
    Close();
    return false;
}

bool MvTCPSock::SetIntOption(int level, int name, int value, const char* message) {
    if (setsockopt(GetSock(), level, name, &value, sizeof(value)) != 0) return OptionFailed(message);
    return true;
}

bool MvTCPSock::Open() {
    if (IsOpen()) {
        m_lastError = 0;
        MVLOGW("Trying to open already opened socket, ignored");
        return true;
    }
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        m_lastError = errno;
        MVLOGE("Can not open socket: %d", m_lastError);
        return false;
    }
    m_sock.store(sock);

    if (!SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1, "Can not set SO_REUSEADDR on socket: %d"))
        return false;
    // Lingering on with 0 seconds: closing resets the connection instead of a slow FIN.
    linger lg = {1, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0)
        return OptionFailed("Can not set SO_LINGER on socket: %d");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return OptionFailed("Can not set bind socket: %d");
    // One SYN retry: an unreachable peer fails in seconds, not minutes.
    if (!SetIntOption(IPPROTO_TCP, TCP_SYNCNT, 1, "Can not set TCP_SYNCNT on socket: %d"))
        return false;

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = m_bounds.GetAddr();
    remote.sin_port = htons(m_bounds.GetPort());
    if (connect(sock, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        if (errno != EINTR) return OptionFailed("Can not connect to remote socket: %d");
        // An interrupted connect goes on in the background: wait for its outcome.
        pollfd pfd = {sock, POLLOUT, 0};
        int rc;
        do {
            rc = poll(&pfd, 1, -1);
        } while (rc < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (rc < 0 || getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
            return OptionFailed("Can not connect to remote socket: %d");
        if (soError != 0) {
            errno = soError;
            return OptionFailed("Can not connect to remote socket: %d");
        }
    }
    m_lastError = 0;
    return true;
}

bool MvTCPSock::GenSend(const void* bytes, int n) {
    if (m_timed) return GenSendTimed(bytes, n, m_timeout);
    return Transfer(kSending, const_cast<void*>(bytes), n, std::nullopt);
}

bool MvTCPSock::GenSendTimed(const void* bytes, int n, int timeoutMs) {
    return Transfer(kSending, const_cast<void*>(bytes), n, timeoutMs);
}

bool MvTCPSock::GenRecv(void* bytes, int n) {
    if (m_timed) return GenRecvTimed(bytes, n, m_timeout);
    return Transfer(kReceiving, bytes, n, std::nullopt);
}

bool MvTCPSock::GenRecvTimed(void* bytes, int n, int timeoutMs) {
    return Transfer(kReceiving, bytes, n, timeoutMs);
}

// Untimed, each call moves at most the direction's chunk. Timed, each call first waits in poll
// for the socket to be ready; a timed receive then takes what is waiting (at most what is left)
// rather than a chunk, and a timed send never blocks in send() (MSG_DONTWAIT): poll reports room
// for some bytes, a blocking send of a whole chunk would wait for room for all of them, past the
// time-out and for ever when the peer stops reading. A send the kernel cannot take (EAGAIN)
// goes back to poll.
bool MvTCPSock::Transfer(const Direction& dir, void* bytes, int n, std::optional<int> timeoutMs) {
    if (n < 0 || (n > 0 && bytes == nullptr)) {
        m_lastError = EINVAL;
        return false;
    }
    auto* p = static_cast<uint8_t*>(bytes);
    int left = n;
    const int32_t chunkSetting = dir.sending ? m_sendChunk : m_recvChunk;
    const int chunk = chunkSetting > 0 ? chunkSetting : INT_MAX;
    while (left > 0) {
        int want = std::min(chunk, left);
        if (timeoutMs) {
            pollfd pfd = {GetSock(), static_cast<short>(dir.pollEvents | POLLERR), 0};
            const int prc = poll(&pfd, 1, *timeoutMs);
            if (prc < 0) {
                if (errno == EINTR) continue;
                return Fail(dir.pollFailed);
            }
            if (prc == 0) return Fail(dir.timedOut);
            if (!dir.sending) {
                int waiting = 0;
                if (!GetInputSize(waiting)) return false;
                // With nothing waiting, a one-byte receive tells a closed peer (0) from a reset
                // connection (its errno).
                want = waiting > 0 ? std::min(waiting, left) : 1;
            }
        }
        const size_t size = static_cast<size_t>(want);
        const int sendFlags = timeoutMs ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
        // The send direction only ever reads through p.
        const ssize_t rc = dir.sending ? send(GetSock(), p, size, sendFlags)
                                       : recv(GetSock(), p, size, MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR) continue;
            if (timeoutMs && dir.sending && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return Fail(errno);
        }
        if (rc == 0) return Fail(timeoutMs ? dir.zeroTimed : dir.zero);
        p += rc;
        left -= static_cast<int>(rc);
    }
    return true;
}

bool MvTCPSock::GenSend(const msghdr* header, int n) {
    if (header == nullptr || n < 0) {
        m_lastError = EINVAL;
        return false;
    }
    return SendList(*header, n, MSG_MORE, -1);
}

bool MvTCPSock::GenSendV(iovec* iov, size_t count, int64_t n) {
    if (n < 0 || (n > 0 && iov == nullptr)) {
        m_lastError = EINVAL;
        return false;
    }
    msghdr header{};
    header.msg_iov = iov;
    header.msg_iovlen = count;
    return SendList(header, n, 0, m_timed ? m_timeout : -1);
}

// The scatter list is walked in place: only the entry being sent part-way is changed, and
// it is put back as soon as it is done, so the caller gets its list back unchanged. A timed
// send never blocks in sendmsg (MSG_DONTWAIT): it waits for room in poll, with the time-out.
bool MvTCPSock::SendList(const msghdr& header, int64_t n, int flags, int timeoutMs) {
    if (n == 0) return true;
    msghdr msg = header;
    iovec* const iov = header.msg_iov;
    const size_t count = iov != nullptr ? header.msg_iovlen : 0;
    const bool timed = timeoutMs >= 0;
    if (timed) flags |= MSG_DONTWAIT;
    size_t index = 0;
    bool patched = false;
    iovec saved{};
    auto restore = [&]() {
        if (patched) iov[index] = saved;
        patched = false;
    };

    int64_t sent = 0;
    while (sent < n) {
        while (index < count && iov[index].iov_len == 0) ++index;
        if (index == count) {
            // The list holds fewer bytes than the caller announced.
            restore();
            MVLOGE("[DBG] Bogus!");
            return Fail(EINVAL);
        }
        if (timed) {
            pollfd pfd = {GetSock(), POLLOUT | POLLERR, 0};
            const int prc = poll(&pfd, 1, timeoutMs);
            if (prc < 0 && errno == EINTR) continue;
            if (prc <= 0) {
                restore();
                return Fail(prc == 0 ? MV_SOCK_ERR_SEND_TIMEOUT : MV_SOCK_ERR_SEND_POLL);
            }
        }
        msg.msg_iov = iov + index;
        msg.msg_iovlen = std::min<size_t>(count - index, IOV_MAX);
        const ssize_t rc = sendmsg(GetSock(), &msg, MSG_NOSIGNAL | flags);
        if (rc < 0) {
            if (errno == EINTR || (timed && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            const int err = errno;
            restore();
            return Fail(err);
        }
        if (rc == 0) {
            restore();
            return Fail(timed ? MV_SOCK_ERR_SEND_TIMEOUT : MV_SOCK_ERR_SEND_ZERO);
        }
        if (rc > n - sent) {
            // More went out than was asked for: the stream is out of step with the peer.
            restore();
            MVLOGE("[DBG] Bogus!");
            return Fail(EPROTO);
        }
        sent += rc;
        size_t advance = static_cast<size_t>(rc);
        while (advance > 0) {
            if (advance >= iov[index].iov_len) {
                advance -= iov[index].iov_len;
                restore();
                ++index;
            } else {
                if (!patched) {
                    saved = iov[index];
                    patched = true;
                }
                iov[index].iov_base = static_cast<uint8_t*>(iov[index].iov_base) + advance;
                iov[index].iov_len -= advance;
                advance = 0;
            }
        }
    }
    restore();
    return true;
}

int MvTCPSock::GenRecvSimple(void* bytes, int n) {
    ssize_t rc;
    do {
        rc = recv(GetSock(), bytes, n > 0 ? static_cast<size_t>(n) : 0, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) Fail(errno);
    return static_cast<int>(rc);
}

void MvTCPSock::SetTimeOut(int32_t ms) { m_timeout = ms; }
int32_t MvTCPSock::GetTimeOut() const { return m_timeout; }
void MvTCPSock::SetTimed(bool timed) { m_timed = timed; }
bool MvTCPSock::GetTimed() const { return m_timed; }
int MvTCPSock::GetError() const { return m_lastError; }

bool MvTCPSock::SetNodelay(bool on) {
    return SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "Can not set TCP_NODELAY on socket: %d");
}

bool MvTCPSock::SetCork(bool on) {
    return SetIntOption(IPPROTO_TCP, TCP_CORK, on ? 1 : 0, "Can not set TCP_CORK on socket: %d");
}

bool MvTCPSock::SetHWKA() {
    if (!IsOpen()) {
        m_lastError = EBADF;
        return false;
    }
    return SetIntOption(SOL_SOCKET, SO_KEEPALIVE, 1,
                        "Could not set SO_KEEPALIVE on incoming socket: %d") &&
           SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, 5,
                        "Could not set TCP_KEEPCNT on incoming socket: %d") &&
           SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, 30,
                        "Could not set TCP_KEEPIDLE on incoming socket: %d") &&
           SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, 5,
                        "Could not set TCP_KEEPINTVL on incoming socket: %d");
}

bool MvTCPSock::SetOTTBuffers() { return SetBuffers(16384, 16384); }

bool MvTCPSock::SetBuffers(int receive, int send) {
    if (receive > 0 &&
        !SetIntOption(SOL_SOCKET, SO_RCVBUF, receive, "Error setting receive buffer %d"))
        return false;
    if (send > 0 && !SetIntOption(SOL_SOCKET, SO_SNDBUF, send, "Error setting send buffer %d"))
        return false;
    return true;
}

bool MvTCPSock::SetNB(bool on) {
    const char* message = on ? "Can not set NOBLOCK on socket: %d" : "Can not set BLOCK on socket: %d";
    const int flags = fcntl(GetSock(), F_GETFL);
    if (flags < 0) return OptionFailed(message);
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(GetSock(), F_SETFL, wanted) != 0) return OptionFailed(message);
    return true;
}

bool MvTCPSock::SetLinger(int seconds) {
    linger lg{};
    lg.l_onoff = seconds < 0 ? 0 : 1;
    lg.l_linger = seconds < 0 ? 0 : seconds;
    if (setsockopt(GetSock(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0)
        return OptionFailed("Can not set SO_LINGER on socket: %d");
    return true;
}

bool MvTCPSock::CheckConnect() {
    // poll() skips a negative descriptor and would report a closed socket as alive.
    if (!IsOpen()) return false;
    pollfd pfd = {GetSock(), POLLRDHUP, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return true;
    if (rc > 0) return Fail(0);
    return Fail(errno);
}

bool MvTCPSock::GetInputSize(int& size) {
    int value = 0;
    if (ioctl(GetSock(), FIONREAD, &value) != 0) return OptionFailed("Can not FIONREAD on socket: %d");
    size = value;
    return true;
}

bool MvTCPSock::GetOutputSize(int& size) {
    int value = 0;
    if (ioctl(GetSock(), TIOCOUTQ, &value) != 0) return OptionFailed("Can not TIOCOUTQ on socket: %d");
    size = value;
    return true;
}

// Typed values: explicit little-endian encoding.

bool MvTCPSock::SendByte(uint8_t value) { return GenSend(&value, 1); }

bool MvTCPSock::SendWord(uint16_t value) {
    uint8_t b[2];
    MvPutLE16(b, value);
    return GenSend(b, 2);
}

bool MvTCPSock::SendDWord(uint32_t value) {
    uint8_t b[4];
    MvPutLE32(b, value);
    return GenSend(b, 4);
}

bool MvTCPSock::SendQWord(uint64_t value) {
    uint8_t b[8];
    MvPutLE64(b, value);
    return GenSend(b, 8);
}

bool MvTCPSock::SendBool(bool value) { return SendWord(value ? 1 : 0); }

// Sends the 2-byte length L and then L bytes of data; L must fit 16 bits.
static bool SendCounted(MvTCPSock& sock, const char* data, size_t length) {
    if (length > kMaxTypedLength) {
        sock.m_lastError = EMSGSIZE;
        return false;
    }
    if (length + 2 <= kTypedStackBuffer) {
        uint8_t b[kTypedStackBuffer];
        MvPutLE16(b, static_cast<uint16_t>(length));
        if (length > 0) memcpy(b + 2, data, length);
        return sock.GenSend(b, static_cast<int>(length + 2));
    }
    return sock.SendWord(static_cast<uint16_t>(length)) &&
           sock.GenSend(data, static_cast<int>(length));
}

bool MvTCPSock::SendString(const char* text) {
    if (text == nullptr) text = "";
    return SendCounted(*this, text, strlen(text) + 1);
}

bool MvTCPSock::SendStr(const std::string& text) { return SendCounted(*this, text.data(), text.size()); }

bool MvTCPSock::SendFloat(float value) {
    char text[64];  // "%f" of the largest float takes 47 characters
    snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return SendString(text);
}

bool MvTCPSock::RecvByte(uint8_t& value) { return GenRecv(&value, 1); }

bool MvTCPSock::RecvWord(uint16_t& value) {
    uint8_t b[2];
    if (!GenRecv(b, 2)) return false;
    value = MvGetLE16(b);
    return true;
}

bool MvTCPSock::RecvDWord(uint32_t& value) {
    uint8_t b[4];
    if (!GenRecv(b, 4)) return false;
    value = MvGetLE32(b);
    return true;
}

bool MvTCPSock::RecvQWord(uint64_t& value) {
    uint8_t b[8];
    if (!GenRecv(b, 8)) return false;
    value = MvGetLE64(b);
    return true;
}

bool MvTCPSock::RecvBool(bool& value) {
    uint16_t word;
    if (!RecvWord(word)) return false;
    value = word != 0;
    return true;
}

bool MvTCPSock::RecvString(char* buffer, int size) {
    uint16_t length;
    if (!RecvWord(length)) return false;
    if (length == 0) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return true;
    }
    // A text longer than the caller's buffer is refused; its bytes stay unread, so the
    // stream is out of step and the connection is closed.
    if (buffer == nullptr || length > size) return Fail(EMSGSIZE);
    if (!GenRecv(buffer, length)) return false;
    if (length < size)
        buffer[length] = '\0';
    else
        buffer[size - 1] = '\0';
    return true;
}

bool MvTCPSock::RecvFloat(float& value) {
    char text[kRecvFloatBuffer];
    if (!RecvString(text, sizeof(text))) return false;
    float parsed = 0.0f;
    value = sscanf(text, "%f", &parsed) == 1 ? parsed : 0.0f;
    return true;
}

bool MvTCPSock::RecvStr(std::string& text) {
    uint16_t length;
    if (!RecvWord(length)) return false;
    text.assign(length, '\0');
    if (length > 0 && !GenRecv(text.data(), length)) {
        text.clear();
        return false;
    }
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return true;
}
