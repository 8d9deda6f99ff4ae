// The set-top-box listener: one listening socket per port of the OTTMP range, all watched by one
// epoll set on a real-time thread; every accepted box is handed to one of the worker loops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cfg.h"
#include "cfg_iplist.h"
#include "mvsock_addr.h"
#include "mvlogger.h"
#include "mvsock.h"
#include "mvtcplistener.h"
#include "mvthread.h"
#include "ott_loop.h"
#include "ott_session.h"

namespace {

constexpr int kEpollEvents = 10240;

// Opens and configures the listening socket of one port; -1 (logged) when a step fails, and the
// port is then skipped for good.
int OpenPort(uint32_t ip, uint16_t port, int deferSecs) {
    MvListenOptions options;
    options.receiveBuffer = 102400;
    options.backlog = 128;
    const MvListenResult r = MvOpenListenSocket(ip, port, options);
    switch (r.failed) {
        case MvListenStep::None:
            break;
        case MvListenStep::Socket:
            MVLOGE("[OTT][PORT=%d] Socket allocation: %d", port, r.error);
            return -1;
        case MvListenStep::ReuseAddr:
            MVLOGE("[OTT][PORT=%d] SetSockOpt/SO_REUSEADDR: %d", port, r.error);
            return -1;
        case MvListenStep::ReceiveBuffer:
            MVLOGE("[OTT][PORT=%d] SetSockOpt/SO_RCVBUF: %d", port, r.error);
            return -1;
        case MvListenStep::Bind:
            MVLOGE("[OTT][PORT=%d] Bind error: %d", port, r.error);
            return -1;
        case MvListenStep::Listen:
            MVLOGE("[OTT][PORT=%d] Listen error: %d", port, r.error);
            return -1;
        case MvListenStep::ReusePort:  // not asked for
            return -1;
    }
    if (deferSecs != 0 &&
        setsockopt(r.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSecs, sizeof(deferSecs)) != 0) {
        MVLOGE("SetSockOpt - defer: %d", errno);
        close(r.fd);
        return -1;
    }
    return r.fd;
}

void Accept(const MvOTTEPollHolder& holder, bool verbose) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(holder.sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        MVLOGE("[OTT][PORT=%d] Accept failed with code: %d", holder.port, errno);
        return;
    }
    // A refused box is closed here, before any session or thread exists for it.
    if (!MvAccessAdmit(MvAccessPort::kSTB, peer.sin_addr.s_addr)) {
        MvNetAddr who;
        who.SetAddr(peer.sin_addr.s_addr, ntohs(peer.sin_port));
        MvAccessLogRefused(MvAccessPort::kSTB, who.GetAddrFull());
        close(fd);
        return;
    }
    auto record = std::make_unique<MvOTTStartRecord>();
    record->peer = peer.sin_addr.s_addr;
    record->sock = std::make_unique<MvTCPSock>(fd);
    snprintf(record->name, sizeof(record->name), "%s", record->sock->GetPeer().GetAddrFull());
    if (verbose) MVLOGI("[OTT][PORT=%d] New STB (%s) is connected", holder.port, record->name);
    char name[sizeof(record->name)];
    memcpy(name, record->name, sizeof(name));
    // A refused start (the session cap, no loop) closes the connection with the record.
    if (!MvStartOTTSession(std::move(record))) return;
    if (verbose) MVLOGI("[OTT][PORT=%d] New STB (%s) is started", holder.port, name);
}

void* MvOTTListenerThreadBody(void* /*unused*/) {
    MvOTTListenerThread();
    return nullptr;
}

}  // namespace

void MvOTTListenerThread() {
    ITGMainConf* conf = ITGGetMainConf();
    const int ep = epoll_create(kEpollEvents);
    if (ep < 0) {
        MVLOGE("[OTT] EPOLL error (%d)", errno);
        return;
    }
    std::vector<std::unique_ptr<MvOTTEPollHolder>> holders;
    const tagITGListenAddr& where = conf->OTTMP;
    for (uint32_t i = 0; i < where.portCount; ++i) {
        const uint32_t port = static_cast<uint32_t>(where.port) + i;
        if (port > 65535) break;
        const int fd = OpenPort(where.ip, static_cast<uint16_t>(port), conf->DEFERSECS.load());
        if (fd < 0) continue;
        auto holder = std::make_unique<MvOTTEPollHolder>();
        holder->sock = fd;
        holder->port = static_cast<uint16_t>(port);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = holder.get();
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            MVLOGI("[OTT][PORT=%d] Error adding RTSP listener (%d)", port, errno);
            close(fd);
            continue;
        }
        holders.push_back(std::move(holder));
    }
    std::unique_ptr<epoll_event[]> events(new epoll_event[kEpollEvents]);
    for (;;) {
        const int n = epoll_wait(ep, events.get(), kEpollEvents, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            MVLOGE("[OTT] EPOLL error (%d)", errno);
            sleep(1);
            continue;
        }
        for (int k = 0; k < n; ++k)
            Accept(*static_cast<MvOTTEPollHolder*>(events[k].data.ptr), conf->VERBOSE.load());
    }
}

bool MvStartOTTListenerThread() {
    // The loops run before the first box can be accepted.
    if (!MvOTTProcessWorkers().Start()) return false;
    const MvThreadAttrs attrs =
        MvThreadRealtime(ITGGetCPUSet(ITGCpuSet::GENCPUS), 12, "OTT");
    const int rc = MvThreadStart(MvOTTListenerThreadBody, nullptr, attrs);
    if (rc != 0) MVLOGI("[DBG][%s] Thread start failed with code: %d", "MvStartOTTListenerThread", rc);
    return rc == 0;
}
