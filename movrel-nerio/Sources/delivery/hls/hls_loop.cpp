// HLS worker loops: listening sockets, accept, and each connection's state machine (request,
// reply, TS data GOP by GOP, keep-alive).
#include "hls_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>

#include "cfg.h"
#include "hls_server.h"
#include "mvevloop.h"
#include "mvhttp.h"
#include "mvlogger.h"
#include "mvtcplistener.h"
#include "mvthread.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

namespace {

constexpr uint64_t kMissRetryMs = 10;     // a GOP not there yet is asked for again after this
constexpr int kMaxMisses = 501;           // ... this many times in a row, then the stream ends
constexpr size_t kReadChunk = 16384;      // bytes taken from the socket per recv
constexpr size_t kReadPerEvent = 65536;   // at most per readable event (others get their turn)
constexpr uint32_t kCacheRun = 8;         // GOPs taken from the cache at once
constexpr int kAcceptBatch = 64;          // connections accepted per readable event
constexpr uint64_t kListenRetryMs = 1000;
constexpr uint64_t kAcceptPauseMs = 100;  // after an accept failure (no descriptors left)
constexpr int kDeferAcceptSecs = 5;

int CpuCount(const MvMask128& m) {
    return __builtin_popcountll(m.low) + __builtin_popcountll(m.high);
}

}  // namespace

MvHLSSettings MvHLSSettingsFromConfig(int32_t listenerNumber, uint32_t ip, uint16_t port) {
    const ITGMainConf* conf = ITGGetMainConf();
    MvHLSSettings s;
    s.listenerNumber = listenerNumber;
    s.ip = ip;
    s.port = port;
    s.cpus = ITGGetCPUSet(ITGCpuSet::SNDCPUS);
    s.bindCpus = true;
    s.workers = conf->HLSWORKERS > 0 ? conf->HLSWORKERS : CpuCount(s.cpus);
    if (s.workers < 1) s.workers = 2;
    s.maxConnections = conf->HLSMAXCONNECTIONS > 0 ? conf->HLSMAXCONNECTIONS : MV_HLS_MAX_SESSIONS;
    return s;
}

class MvHLSConn;

// One worker: its loop, its listening socket and its connections.
class MvHLSWorker : public MvLoopHandler, public MvLoopTimer {
public:
    MvHLSWorker(MvHLSService& service, int index) : m_service(service), m_index(index) {
        const MvHLSSettings& s = service.Settings();
        snprintf(m_name, sizeof(m_name), "[HLS SERVER] HLS listener (%d) - Port: %d,",
                 s.listenerNumber, static_cast<int>(s.port));
        snprintf(m_listenPrefix, sizeof(m_listenPrefix), "%s ", m_name);
        snprintf(m_acceptFail, sizeof(m_acceptFail),
                 "[HLS SERVER] HLS listener (%d), accept failed with code: %%d", s.listenerNumber);
    }
    ~MvHLSWorker() override;

    MvEventLoop& Loop() { return m_loop; }
    MvHLSService& Service() { return m_service; }
    bool OpenListener(uint16_t port);
    uint16_t Port() const { return m_listener ? m_listener->Port() : 0; }
    bool StartThread();
    void StopThread();
    // Takes the connection out of the worker; the loop deletes it after the current events.
    void Retire(MvHLSConn* conn);

    void OnEvents(uint32_t events) override;  // the listening socket
    void OnTimer() override;                  // open again, or watch again after a failure

private:
    static void* ThreadBody(void* self);
    void Accept();

    MvHLSService& m_service;
    int m_index;
    MvEventLoop m_loop;
    std::unique_ptr<MvTCPListener> m_listener;
    uint16_t m_port = 0;
    std::unordered_map<MvHLSConn*, std::unique_ptr<MvHLSConn>> m_conns;
    pthread_t m_thread{};
    bool m_started = false;
    char m_name[96];
    char m_listenPrefix[100];
    char m_acceptFail[96];
};

// One connection: reads a request, answers it, streams TS data, and waits for the next request
// when the connection is kept.
class MvHLSConn : public MvLoopTimer, public MvLoopRetired {
public:
    MvHLSConn(MvHLSWorker& worker, int fd);
    ~MvHLSConn() override;
    void Begin();

private:
    enum class Phase {
        kRequest,  // waiting for (the rest of) a request
        kWrite,    // a reply or a GOP is being written
        kGop,      // waiting for a GOP: a storage read, or the retry timer
        kClosed,   // the socket is closed; only a storage read in flight keeps the object
    };
    struct SocketWatch : MvLoopHandler {
        MvHLSConn* conn = nullptr;
        void OnEvents(uint32_t events) override { conn->OnSocket(events); }
    };
    struct ReadWatch : MvLoopHandler {
        MvHLSConn* conn = nullptr;
        void OnEvents(uint32_t) override { conn->OnReadDone(); }
    };

    void OnSocket(uint32_t events);
    void OnReadDone();
    void OnTimer() override;

    void ReadRequest();
    void Dispatch();
    void StartReply();
    void Write();
    void Written();
    void EndReply();
    void StartStream();
    void NextGop();
    void SendGop();
    void Miss();
    // The outcome of a storage read of GOP m_next: send it, end the range, or ask again.
    void ReadResult(HSCFetchResult result, std::vector<HSCGopRef> got);
    // Logs why GOP m_next cannot be served and ends the range (406 before the first byte).
    void Unservable(const char* why);
    void FailStream();
    void WaitForRequest(bool idle);
    void Watch(uint32_t events);
    void Close();

    MvHLSWorker& m_worker;
    MvEventLoop& m_loop;
    int m_fd;
    std::unique_ptr<ITGHLSSession> m_session;
    SocketWatch m_socketWatch;
    ReadWatch m_readWatch;
    uint32_t m_watched = 0;
    Phase m_phase = Phase::kRequest;
    bool m_idle = false;        // waiting for a kept connection's next request
    bool m_peerClosed = false;  // the peer sent its FIN: no request follows
    MvHttpRequestParser m_parser;

    // The reply being written: its head and body pieces, or the head and pieces of a GOP.
    MvHttpResponse m_reply;
    std::string m_head;
    std::vector<iovec> m_iov;
    size_t m_iovAt = 0;

    // TS data.
    bool m_stream = false;
    bool m_headSent = false;
    bool m_lastGop = false;
    uint64_t m_next = 0;  // the GOP wanted next
    uint64_t m_sent = 0;  // body bytes queued so far
    int m_misses = 0;
    HSCCIDUserRef m_record;
    std::vector<HSCGopRef> m_gops;  // front: the GOP being written; then a cache run
    HSCAsyncFetch m_async;
    bool m_readWatched = false;
};

// --- worker ----------------------------------------------------------------------------------------

MvHLSWorker::~MvHLSWorker() {
    StopThread();
    m_conns.clear();
    m_loop.Cancel(*this);
}

bool MvHLSWorker::OpenListener(uint16_t port) {
    m_port = port;
    MvTCPListenerSetup setup;
    setup.name = m_name;
    setup.listenPrefix = m_listenPrefix;
    setup.backlog = 128;
    setup.receiveBuffer = 102400;
    setup.acceptFailFormat = m_acceptFail;
    setup.reusePort = true;
    setup.nonBlocking = true;
    setup.deferAcceptSecs = kDeferAcceptSecs;
    auto listener = std::make_unique<MvTCPListener>(setup);
    if (!listener->Open(m_service.Settings().ip, port)) {
        m_loop.Arm(*this, kListenRetryMs);
        return false;
    }
    m_listener = std::move(listener);
    m_loop.Watch(m_listener->Fd(), EPOLLIN, this);
    return true;
}

void MvHLSWorker::OnTimer() {
    if (!m_listener) {
        OpenListener(m_port);
        return;
    }
    m_loop.Watch(m_listener->Fd(), EPOLLIN, this);  // after an accept failure
}

void MvHLSWorker::OnEvents(uint32_t) { Accept(); }

void MvHLSWorker::Accept() {
    const MvHLSSettings& s = m_service.Settings();
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int fd = accept4(m_listener->Fd(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return;
            MVLOGE(m_acceptFail, err);
            // A lasting failure (no descriptors left) must not spin the loop: pause watching.
            m_loop.Unwatch(m_listener->Fd());
            m_loop.Arm(*this, kAcceptPauseMs);
            return;
        }
        if (MvHLSSessionCount() >= s.maxConnections) {
            const MvNetAddr from(static_cast<uint32_t>(peer.sin_addr.s_addr), ntohs(peer.sin_port));
            MVLOGW("[HLS SERVER] Too many HLS clients (%d), closing connection from (%s)",
                   MvHLSSessionCount(), from.GetAddrFull());
            close(fd);
            continue;
        }
        auto conn = std::unique_ptr<MvHLSConn>(new (std::nothrow) MvHLSConn(*this, fd));
        if (!conn) {
            close(fd);
            continue;
        }
        MvHLSConn* raw = conn.get();
        m_conns.emplace(raw, std::move(conn));
        raw->Begin();
    }
}

void MvHLSWorker::Retire(MvHLSConn* conn) {
    auto it = m_conns.find(conn);
    if (it == m_conns.end()) return;
    std::unique_ptr<MvHLSConn> owned = std::move(it->second);
    m_conns.erase(it);
    m_loop.Retire(std::move(owned));
}

void* MvHLSWorker::ThreadBody(void* self) {
    static_cast<MvHLSWorker*>(self)->m_loop.Run();
    return nullptr;
}

bool MvHLSWorker::StartThread() {
    const MvHLSSettings& s = m_service.Settings();
    MvThreadAttrs attrs;
    attrs.detached = false;
    attrs.bindCpus = s.bindCpus && !s.cpus.IsEmpty();
    attrs.cpus = s.cpus;
    attrs.sched = MvThreadSched::Normal;
    attrs.schedName = "HLS SERVER";
    if (const int rc = MvThreadStart(&ThreadBody, this, attrs, &m_thread); rc != 0) {
        MVLOGE("[HLS SERVER] HLS listener (%d) could not be started (%d)", s.listenerNumber, rc);
        return false;
    }
    m_started = true;
    return true;
}

void MvHLSWorker::StopThread() {
    if (!m_started) return;
    m_loop.Stop();
    pthread_join(m_thread, nullptr);
    m_started = false;
}

// --- connection ------------------------------------------------------------------------------------

MvHLSConn::MvHLSConn(MvHLSWorker& worker, int fd)
    : m_worker(worker), m_loop(worker.Loop()), m_fd(fd) {
    m_session = std::make_unique<ITGHLSSession>(std::make_unique<MvTCPSock>(fd));
    m_socketWatch.conn = this;
    m_readWatch.conn = this;
}

MvHLSConn::~MvHLSConn() {
    if (m_readWatched) m_loop.Unwatch(m_async.GetFD());
    if (m_async.InFlight()) m_async.Discard();  // only when the service stops
    if (m_watched != 0 || m_phase != Phase::kClosed) m_loop.Unwatch(m_fd);
    m_gops.clear();
}

void MvHLSConn::Begin() {
    if (!m_loop.Watch(m_fd, EPOLLIN | EPOLLRDHUP, &m_socketWatch)) {
        Close();
        return;
    }
    m_watched = EPOLLIN | EPOLLRDHUP;
    WaitForRequest(false);
    // The request is usually there already (accept waited for it).
    ReadRequest();
}

void MvHLSConn::Watch(uint32_t events) {
    if (events == m_watched || m_phase == Phase::kClosed) return;
    if (m_loop.Change(m_fd, events, &m_socketWatch)) m_watched = events;
}

void MvHLSConn::WaitForRequest(bool idle) {
    m_phase = Phase::kRequest;
    m_idle = idle;
    Watch(EPOLLIN | EPOLLRDHUP);
    const int32_t keepSec = ITGGetMainConf()->HLSKEEPALIVESEC.load(std::memory_order_relaxed);
    m_loop.Arm(*this, idle ? static_cast<uint64_t>(keepSec > 0 ? keepSec : 1) * 1000u
                           : static_cast<uint64_t>(MV_HLS_REQUEST_MS));
}

void MvHLSConn::OnSocket(uint32_t events) {
    if (m_phase == Phase::kClosed) return;
    if (m_phase == Phase::kRequest) {
        ReadRequest();
        return;
    }
    if (events & (EPOLLERR | EPOLLHUP)) {
        Close();
        return;
    }
    if (m_phase == Phase::kWrite && (events & EPOLLOUT)) Write();
}

void MvHLSConn::OnTimer() {
    switch (m_phase) {
        case Phase::kRequest:
            if (!m_idle)
                MVLOGI("[HLS SERVER] HLS client (%d), no request within %d ms, closing connection",
                       static_cast<int>(m_session->sessionId), MV_HLS_REQUEST_MS);
            Close();
            return;
        case Phase::kWrite:  // no room to send for the whole time-out
            Close();
            return;
        case Phase::kGop:
            NextGop();
            return;
        case Phase::kClosed:
            return;
    }
}

void MvHLSConn::ReadRequest() {
    char buffer[kReadChunk];
    size_t taken = 0;
    while (taken < kReadPerEvent) {
        const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            m_parser.Append(buffer, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            m_peerClosed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        Close();
        return;
    }
    const ITGMainConf* conf = ITGGetMainConf();
    switch (m_parser.Parse()) {
        case MvHttpParse::Complete:
            if (conf->VERBOSE.load(std::memory_order_relaxed))
                for (const std::string& line : m_parser.Lines()) MVLOGD("--> New line (%s)", line.c_str());
            Dispatch();
            return;
        case MvHttpParse::TooManyLines:
            MVLOGI("Too complicated HTTP request from source (%s), closing connection",
                   m_session->peerAddr.GetAddrIP());
            Close();
            return;
        case MvHttpParse::LineTooLong:
            if (conf->VERBOSE.load(std::memory_order_relaxed))
                MVLOGI("HTTP line length from source (%s) is too long, closing connection",
                       m_session->peerAddr.GetAddrIP());
            Close();
            return;
        case MvHttpParse::NeedMore:
            break;
    }
    if (m_peerClosed) {
        Close();
        return;
    }
    // The idle limit counts from the last byte taken; a kept connection's next request, once
    // begun, has the request time-out.
    if (taken > 0) WaitForRequest(false);
}

void MvHLSConn::Dispatch() {
    m_loop.Cancel(*this);
    const int32_t keepSec = ITGGetMainConf()->HLSKEEPALIVESEC.load(std::memory_order_relaxed);
    // Bytes after the request (a pipelined second request) are not served: the reply says
    // close and the connection ends after it.
    m_session->keepAlive = keepSec > 0 && !m_peerClosed && m_parser.Pending() == 0 &&
                           MvHttpWantsKeepAlive(m_parser.Lines());
    bool haveReply = false;
    m_session->Answer(m_parser.Lines(), m_reply, haveReply);
    m_parser.Next();
    if (m_session->streaming) {
        StartStream();
        return;
    }
    if (!haveReply) {
        Close();
        return;
    }
    StartReply();
}

void MvHLSConn::StartReply() {
    m_stream = false;
    m_reply.Pieces(m_head, m_iov, time(nullptr));
    m_iovAt = 0;
    m_phase = Phase::kWrite;
    Write();
}

void MvHLSConn::Write() {
    while (m_iovAt < m_iov.size()) {
        msghdr msg{};
        msg.msg_iov = &m_iov[m_iovAt];
        const size_t left = m_iov.size() - m_iovAt;
        msg.msg_iovlen = left < IOV_MAX ? left : IOV_MAX;
        const ssize_t n = sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Written when there is room again; given up when there is none for the time-out.
                Watch(EPOLLOUT);
                m_loop.Arm(*this, MV_HLS_REQUEST_MS);
                return;
            }
            Close();
            return;
        }
        size_t done = static_cast<size_t>(n);
        while (done > 0 && m_iovAt < m_iov.size()) {
            iovec& v = m_iov[m_iovAt];
            if (done >= v.iov_len) {
                done -= v.iov_len;
                ++m_iovAt;
            } else {
                v.iov_base = static_cast<uint8_t*>(v.iov_base) + done;
                v.iov_len -= done;
                done = 0;
            }
        }
        while (m_iovAt < m_iov.size() && m_iov[m_iovAt].iov_len == 0) ++m_iovAt;
    }
    m_loop.Cancel(*this);
    Written();
}

void MvHLSConn::Written() {
    if (!m_stream) {
        EndReply();
        return;
    }
    if (!m_gops.empty()) m_gops.erase(m_gops.begin());  // its bytes are out
    if (m_lastGop) {
        m_stream = false;
        // A range cut short (fewer bytes than announced) cannot keep its connection.
        if (m_sent < m_session->length) {
            Close();
            return;
        }
        EndReply();
        return;
    }
    NextGop();
}

void MvHLSConn::EndReply() {
    m_gops.clear();
    m_record.Reset();
    if (!m_session->keepAlive || m_peerClosed) {
        Close();
        return;
    }
    m_session->NextRequest();
    WaitForRequest(true);
    if (m_parser.Pending() > 0) ReadRequest();
}

void MvHLSConn::StartStream() {
    m_stream = true;
    m_headSent = false;
    m_lastGop = false;
    m_sent = 0;
    m_misses = 0;
    m_next = m_session->startGop;
    m_gops.clear();
    HSCStorageManager* manager = HSCGetChunkManager();
    HSCCIDInfo* record = manager != nullptr ? manager->GetCIDInfoNOS(m_session->cid) : nullptr;
    if (record == nullptr) {
        // Without the content there is no data to send: the request fails.
        FailStream();
        return;
    }
    m_record.Reset(record);
    Watch(0);  // nothing is read while the data goes out
    NextGop();
}

void MvHLSConn::NextGop() {
    m_phase = Phase::kGop;
    if (!m_gops.empty()) {
        SendGop();
        return;
    }
    const HSCGopFetch& fetch = m_worker.Service().Fetch();
    HSCFetchRequest req;
    req.gopNumber = m_next;
    const uint64_t left = m_session->endGop >= m_next ? m_session->endGop - m_next + 1 : 1;
    req.cacheRun = left < kCacheRun ? static_cast<uint32_t>(left) : kCacheRun;
    req.storage = HSCFetchStorage::kNone;
    req.countMiss = false;  // storage may still answer
    if (fetch.Fetch(m_record.get(), req, m_gops) == HSCFetchResult::kCache && !m_gops.empty()) {
        SendGop();
        return;
    }
    m_gops.clear();
    HSCFetchRequest read = req;
    read.cacheRun = 0;
    read.storage = HSCFetchStorage::kSingle;
    read.cacheAdd = HSCFetchCacheAdd::kAdd;
    read.countMiss = true;
    const HSCFetchResult started = fetch.StartAsync(m_record.get(), read, m_async);
    if (started == HSCFetchResult::kPending && m_loop.Watch(m_async.GetFD(), EPOLLIN, &m_readWatch)) {
        m_readWatched = true;
        Watch(0);  // nothing to write until the GOP is there
        return;
    }
    if (m_async.InFlight()) {
        // Not watchable (the kernel refused): wait for it here rather than leak it.
        std::vector<HSCGopRef> got;
        ReadResult(m_async.Finish(got), got);
        return;
    }
    ReadResult(started, {});
}

void MvHLSConn::OnReadDone() {
    m_loop.Unwatch(m_async.GetFD());
    m_readWatched = false;
    std::vector<HSCGopRef> got;
    const HSCFetchResult result = m_async.Finish(got);
    if (m_phase == Phase::kClosed) {
        m_worker.Retire(this);  // the connection went while its read was in flight
        return;
    }
    ReadResult(result, std::move(got));
}

void MvHLSConn::ReadResult(HSCFetchResult result, std::vector<HSCGopRef> got) {
    if (result == HSCFetchResult::kStorage && !got.empty() && got.front()->startTime != 0) {
        m_gops = std::move(got);
        SendGop();
        return;
    }
    // A GOP that is recorded but cannot be loaded (a failed read, a record of another GOP or
    // content) will not come by asking again: the range ends there.
    if (result == HSCFetchResult::kFailed || result == HSCFetchResult::kMissing) {
        Unservable("cannot be served");
        return;
    }
    Miss();
}

void MvHLSConn::Unservable(const char* why) {
    const ITGHLSSession& s = *m_session;
    MVLOGW("[HLS] " MV_CID_FMT " GOP(%llu) %s: data of GOP(%llu)-(%llu) ends after %llu of %llu bytes",
           MV_CID_ARGS(s.cid), static_cast<unsigned long long>(m_next), why,
           static_cast<unsigned long long>(s.startGop), static_cast<unsigned long long>(s.endGop),
           static_cast<unsigned long long>(m_sent), static_cast<unsigned long long>(s.length));
    FailStream();
}

void MvHLSConn::Miss() {
    if (++m_misses >= kMaxMisses) {
        MVLOGI("Continuous GOP error: %llu", static_cast<unsigned long long>(m_next));
        FailStream();
        return;
    }
    m_phase = Phase::kGop;
    Watch(0);
    m_loop.Arm(*this, kMissRetryMs);
}

void MvHLSConn::FailStream() {
    m_gops.clear();
    m_record.Reset();
    if (m_headSent) {
        Close();  // the peer sees fewer bytes than Content-Length
        return;
    }
    // Nothing of the data went out: the request is refused rather than answered 200 with no
    // bytes, and the connection ends with it.
    m_session->keepAlive = false;
    m_session->Refusal406(m_reply);
    StartReply();
}

void MvHLSConn::SendGop() {
    const HSCGop& gop = *m_gops.front();
    const ITGHLSSession& s = *m_session;
    if (gop.gopId != m_next) {
        // Never another GOP's bytes in place of the one the range names.
        Unservable("answered by another GOP");
        return;
    }
    m_misses = 0;
    ++m_next;
    m_iov.clear();
    m_iovAt = 0;
    if (!m_headSent) {
        m_session->DataHead(m_reply);
        m_reply.Pieces(m_head, m_iov, time(nullptr));
        m_headSent = true;
    }
    m_sent += MvHLSGopPieces(gop, s.length > m_sent ? s.length - m_sent : 0, m_iov);
    // The range ends with its last GOP: nothing is waited for after it.
    m_lastGop = gop.gopId >= s.endGop || m_next > s.endGop;
    m_phase = Phase::kWrite;
    Write();
}

void MvHLSConn::Close() {
    if (m_phase == Phase::kClosed) return;
    m_phase = Phase::kClosed;
    m_loop.Cancel(*this);
    m_loop.Unwatch(m_fd);
    m_watched = 0;
    m_gops.clear();
    m_session.reset();  // closes the socket and logs the disconnection
    // A storage read in flight keeps the object until its completion arrives (a stalled disk
    // must not block the loop); OnReadDone retires it then.
    if (!m_readWatched) m_worker.Retire(this);
}

// --- service ---------------------------------------------------------------------------------------

MvHLSService::MvHLSService(const MvHLSSettings& settings, HSCGopFetch fetch)
    : m_settings(settings), m_fetch(fetch) {
    if (m_settings.workers < 1) m_settings.workers = 1;
}

MvHLSService::~MvHLSService() { Stop(); }

bool MvHLSService::Start() {
    uint16_t port = m_settings.port;
    for (int i = 0; i < m_settings.workers; ++i) {
        auto worker = std::make_unique<MvHLSWorker>(*this, i);
        if (!worker->Loop().Valid()) {
            MVLOGE("[HLS SERVER] HLS listener (%d) could not be started (%d)", m_settings.listenerNumber, errno);
            return false;
        }
        // Every loop listens on the same port; a port the kernel chose is shared by the others.
        if (worker->OpenListener(port) && port == 0) port = worker->Port();
        m_workers.push_back(std::move(worker));
    }
    for (auto& worker : m_workers)
        if (!worker->StartThread()) return false;
    return true;
}

void MvHLSService::Stop() {
    for (auto& worker : m_workers) worker->StopThread();
    m_workers.clear();
}

uint16_t MvHLSService::Port() const {
    for (const auto& worker : m_workers)
        if (const uint16_t p = worker->Port(); p != 0) return p;
    return 0;
}

bool ITGInitHLSServer(int32_t listenerNumber, uint32_t address, uint16_t port) {
    MVLOGI("[HLS SERVER] Creating listener structures...");
    const MvHLSSettings settings = MvHLSSettingsFromConfig(listenerNumber, address, port);
    MVLOGI("[HLS SERVER] Starting up listener thread...");
    MVLOGI("[HLS SERVER] HLS listener (%d), starting up...", listenerNumber);
    static MvHLSService* service = nullptr;  // lives as long as the process
    service = new MvHLSService(settings, HSCGopFetch::Process());
    service->Start();
    return true;
}
