// TCP listener: the listening socket set-up, the listener's log lines for it, and the accept loop.
#include "mvtcplistener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "mvlogger.h"
#include "mvreadiness.h"

MvListenResult MvOpenListenSocket(uint32_t ip, uint16_t port, const MvListenOptions& options) {
    MvListenResult r;
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        r.failed = MvListenStep::Socket;
        r.error = errno;
        return r;
    }
    // errno is saved before close so that close cannot overwrite it, and every failure after
    // socket() closes the descriptor.
    auto failed = [&](MvListenStep step) {
        r.failed = step;
        r.error = errno;
        close(fd);
        return r;
    };
    // SO_REUSEADDR lets a restarted service bind its port again while old connections on it are
    // still in TIME_WAIT.
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return failed(MvListenStep::ReuseAddr);
    if (options.reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
        return failed(MvListenStep::ReusePort);
    // The receive buffer is set before bind and listen, while the socket is not yet accepting
    // anything.
    if (options.receiveBuffer) {
        const int size = *options.receiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
            return failed(MvListenStep::ReceiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    // Only the port needs converting; ip arrives already in network byte order.
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return failed(MvListenStep::Bind);
    if (listen(fd, options.backlog) != 0) return failed(MvListenStep::Listen);
    // The result is ignored: the listener still works without deferred accept.
    if (options.deferAcceptSecs > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &options.deferAcceptSecs,
                   sizeof(options.deferAcceptSecs));
    // Every service listens through here: the port's expected listener (if any) is up.
    MvProcessReadiness().ListenerUp(port);
    // A descriptor is returned only once every step has succeeded.
    r.fd = fd;
    return r;
}

MvTCPListener::MvTCPListener(const MvTCPListenerSetup& setup) : m_setup(setup) {}

MvTCPListener::~MvTCPListener() {
    // exchange takes the descriptor and leaves -1 in its place, so it is closed at most once.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

bool MvTCPListener::Open(uint32_t ip, uint16_t port) {
    MvListenOptions options;
    // The setup's receiveBuffer is a plain int, so Open always asks for SO_RCVBUF; with the
    // setup's default that is 102400 bytes.
    options.receiveBuffer = m_setup.receiveBuffer;
    options.backlog = m_setup.backlog;
    options.reusePort = m_setup.reusePort;
    options.nonBlocking = m_setup.nonBlocking;
    options.deferAcceptSecs = m_setup.deferAcceptSecs;
    const MvListenResult r = MvOpenListenSocket(ip, port, options);
    const char* name = m_setup.name;
    // The Listen line uses listenPrefix with no space before "Listen", unlike the other lines,
    // which use name.
    switch (r.failed) {
        case MvListenStep::None:
            break;
        case MvListenStep::Socket:
            MVLOGI("%s socket : %d", name, r.error);
            return false;
        case MvListenStep::ReuseAddr:
            MVLOGI("%s SetSockOpt SO_REUSEADDR: %d", name, r.error);
            return false;
        case MvListenStep::ReceiveBuffer:
            MVLOGI("%s SetSockOpt SO_RCVBUF: %d", name, r.error);
            return false;
        case MvListenStep::Bind:
            MVLOGI("%s Bind: %d", name, r.error);
            return false;
        case MvListenStep::Listen:
            MVLOGI("%sListen: %d", m_setup.listenPrefix, r.error);
            return false;
        case MvListenStep::ReusePort:
            MVLOGI("%s SetSockOpt SO_REUSEPORT: %d", name, r.error);
            return false;
    }
    // Opening again replaces the previous listening socket and closes it.
    const int old = m_fd.exchange(r.fd);
    if (old >= 0) close(old);
    return true;
}

uint16_t MvTCPListener::Port() const {
    const int fd = m_fd.load();
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // getsockname returns the port actually bound, which is the kernel's choice when Open was
    // given 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void MvTCPListener::Run(const Handoff& handoff) {
    // The descriptor is read once, so with -1 the loop never starts. Because fd does not change,
    // the only way out of the loop is the m_stop check after a failed accept.
    const int fd = m_fd.load();
    while (fd >= 0) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const int conn = accept4(fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (conn < 0) {
            const int err = errno;
            // m_stop is checked only when accept fails, so Stop depends on shutdown making the
            // blocked accept return an error.
            if (m_stop.load()) break;
            if (m_setup.quietTransientAccept && (err == EINTR || err == ECONNABORTED)) continue;
            MVLOGE(m_setup.acceptFailFormat, err);
            usleep(m_setup.pauseAfterFailureUs);
            continue;
        }
        // With nothrow new, a failed allocation yields null rather than an exception; the accepted
        // descriptor is then closed.
        std::unique_ptr<MvTCPSock> sock(new (std::nothrow) MvTCPSock(conn));
        if (!sock) {
            close(conn);
            usleep(m_setup.pauseAfterFailureUs);
            continue;
        }
        // accept gives both values in network order; the port is converted because MvNetAddr keeps
        // ports in host order.
        const MvNetAddr peer(static_cast<uint32_t>(from.sin_addr.s_addr), ntohs(from.sin_port));
        // The handoff runs on the accepting thread and takes ownership of the socket, so a slow
        // handoff delays the next accept.
        handoff(std::move(sock), peer);
        if (m_setup.pauseAfterConnectionUs > 0) usleep(m_setup.pauseAfterConnectionUs);
    }
}

void MvTCPListener::Stop() {
    // The flag is set before the shutdown, so the accept that fails because of it already sees
    // m_stop.
    m_stop.store(true);
    // A listening socket that is shut down fails its blocked accept at once. The descriptor
    // stays open until the destructor, so this never reaches a descriptor reused meanwhile.
    const int fd = m_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
