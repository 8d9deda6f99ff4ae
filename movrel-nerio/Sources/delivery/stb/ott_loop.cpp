// The set-top-box worker loops (see ott_loop.h): per loop one epoll set, one timerfd for every
// pause and time-out of its boxes, one eventfd by which the listener hands over new boxes; per
// box its socket and, while a storage read is in flight, that read's completion descriptor.
#include "ott_loop.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "cfg.h"
#include "cfg_iplist.h"
#include "mvbyteorder.h"
#include "mvlogger.h"
#include "mvservicecounters.h"
#include "mvthread.h"
#include "ott_cmd.h"

namespace {

// Boxes open now: the set-top-box slot of the process-wide service counters (published as
// metrics, and the count OTTMAXCONN limits).
std::atomic<int64_t>& g_sessions = MvProcessServiceCounters().sessions[static_cast<int>(MvService::STB)];

constexpr int kSendBuffer = 524288;
constexpr int64_t kSecondUs = 1000000;
// Each start command has this long to arrive whole.
constexpr int64_t kStartTimeoutUs = 10 * kSecondUs;
// A box that takes no data for this long while parts wait for it is dropped, so that a box that
// stops reading frees its part buffer and the GOPs loaded for it.
constexpr int kStallTimeoutSec = 20;
// A session stalled for running 5 GOPs ahead waits for a ping; a box that never sends one is
// dropped after this long.
constexpr int kStalledTimeoutSec = 60;
// Work of one box per turn of its loop, so that one busy box does not hold up the others: the
// rest waits for the next turn.
constexpr int kCommandsPerTurn = 64;
constexpr int kStepsPerTurn = 8;
constexpr int kEvents = 256;
// Boxes freed by a loop after which the C library is asked to give the free heap pages back
// (at most once a second): a crowd of boxes that leaves does not keep its memory resident.
constexpr int kTrimAfterBoxes = 256;

int64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kSecondUs + ts.tv_nsec / 1000;
}

bool Retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

class SocketSource : public MvOTTByteSource {
public:
    explicit SocketSource(int fd) : m_fd(fd) {}
    int Waiting() override {
        int n = 0;
        return ioctl(m_fd, FIONREAD, &n) == 0 ? n : -1;
    }
    ssize_t Read(void* bytes, size_t n) override { return recv(m_fd, bytes, n, 0); }

private:
    int m_fd;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands

MvOTTCommandReader::Got MvOTTCommandReader::Next(MvOTTByteSource& src, bool whole, int& waiting) {
    waiting = 0;
    if (whole && m_have == 0) {
        const int n = src.Waiting();
        if (n < 0) return Got::kError;
        if (n == 0) return Got::kMore;
        if (n < static_cast<int>(MV_OTT_CMD_BYTES)) {
            waiting = n;
            return Got::kIncomplete;
        }
    }
    while (m_have < MV_OTT_CMD_BYTES) {
        const ssize_t r = src.Read(m_cmd + m_have, MV_OTT_CMD_BYTES - m_have);
        if (r == 0) return Got::kClosed;
        if (r < 0) return Retry(errno) ? Got::kMore : Got::kError;
        m_have += static_cast<size_t>(r);
    }
    m_have = 0;
    return Got::kCommand;
}

// ---------------------------------------------------------------------------------------------
// The link

bool MvOTTLoopLink::Fail(int error) {
    m_error = error;
    m_sock.Close();
    m_out.clear();
    m_outAt = 0;
    return false;
}

bool MvOTTLoopLink::Send(const void* bytes, int n) {
    if (!m_sock.IsOpen() || n < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t left = static_cast<size_t>(n);
    if (Queued() == 0) {
        m_out.clear();
        m_outAt = 0;
        while (left > 0) {
            const ssize_t r = send(m_sock.GetSock(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                p += r;
                left -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return Fail(r < 0 ? errno : EPIPE);
        }
    }
    if (left == 0) return true;
    if (Queued() + left > kQueueLimit) return Fail(ENOBUFS);
    m_out.insert(m_out.end(), p, p + left);
    return true;
}

bool MvOTTLoopLink::Flush(bool& progress) {
    progress = false;
    while (Queued() > 0) {
        const ssize_t r = send(m_sock.GetSock(), m_out.data() + m_outAt, Queued(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            m_outAt += static_cast<size_t>(r);
            progress = true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return Fail(r < 0 ? errno : EPIPE);
    }
    if (Queued() == 0) {
        m_out.clear();
        m_outAt = 0;
    }
    return true;
}

bool MvOTTLoopLink::TcpInfo(tcp_info& out) {
    socklen_t len = sizeof(out);
    memset(&out, 0, sizeof(out));
    return getsockopt(m_sock.GetSock(), IPPROTO_TCP, TCP_INFO, &out, &len) == 0;
}

// ---------------------------------------------------------------------------------------------
// One loop

class MvOTTWorker {
public:
    explicit MvOTTWorker(int index) : m_index(index) {}
    ~MvOTTWorker();
    MvOTTWorker(const MvOTTWorker&) = delete;
    MvOTTWorker& operator=(const MvOTTWorker&) = delete;

    bool Create();
    bool StartThread(const MvOTTLoopSettings& settings);
    void Stop();
    bool Hand(std::unique_ptr<MvOTTStartRecord> record);
    int64_t Boxes() const { return m_boxes.load(std::memory_order_relaxed); }

private:
    struct Conn;
    // What an epoll event stands for.
    struct Item {
        enum class Kind { kSocket, kRead, kTimer, kWake } kind;
        Conn* conn;
    };
    enum class Phase { kStart, kPlay, kClosing };
    struct Conn {
        std::unique_ptr<MvOTTStartRecord> rec;  // the socket and the box's name
        std::unique_ptr<MvOTTLoopLink> link;
        std::unique_ptr<MvOTTSession> session;  // goes first: it holds the link
        MvOTTCommandReader reader;
        Phase phase = Phase::kStart;
        Item sockItem{Item::Kind::kSocket, nullptr};
        Item readItem{Item::Kind::kRead, nullptr};
        int64_t startDeadline = 0;
        int64_t lastActivity = 0;
        int64_t wakeAt = 0;    // a pause of the session ends then; 0: none
        int64_t timerKey = 0;  // its entry in the loop's timers; 0: none
        int watchedRead = -1;  // the storage read's descriptor in the epoll set
        bool readReady = false;
        bool outOn = false;
        bool ready = false;  // in the list of boxes with work left for the next turn
        bool dead = false;
        ~Conn() {
            session.reset();
            link.reset();
        }
    };

    static void* Body(void* arg);
    void Run();
    void TakeIncoming();
    void Adopt(std::unique_ptr<MvOTTStartRecord> record);
    void OnSocket(Conn& c, uint32_t events);
    void OnRead(Conn& c);
    void OnTimer();
    void Input(Conn& c);
    void Pump(Conn& c);
    void StartFailed(Conn& c);
    void End(Conn& c, bool logDisconnect);
    void Reschedule(Conn& c);
    void WatchRead(Conn& c);
    void SetOut(Conn& c, bool on);
    void ArmTimer();
    void Released();

    int m_index;
    int m_ep = -1;
    int m_timer = -1;
    int m_wake = -1;
    Item m_timerItem{Item::Kind::kTimer, nullptr};
    Item m_wakeItem{Item::Kind::kWake, nullptr};
    std::mutex m_lock;
    std::vector<std::unique_ptr<MvOTTStartRecord>> m_incoming;  // under m_lock
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_boxes{0};
    std::set<Conn*> m_conns;  // owned; freed by the loop
    std::set<std::pair<int64_t, Conn*>> m_timers;
    std::vector<Conn*> m_ready;
    std::vector<Conn*> m_dead;
    int64_t m_armedAt = 0;
    int m_freedSinceTrim = 0;
    int64_t m_lastTrim = 0;
    pthread_t m_thread{};
    bool m_started = false;
};

MvOTTWorker::~MvOTTWorker() {
    Stop();
    // The loop is gone: a read still in flight is waited for by its session's destructor.
    for (Conn* c : m_conns) {
        delete c;
        Released();
    }
    m_conns.clear();
    for (int fd : {m_ep, m_timer, m_wake})
        if (fd >= 0) close(fd);
}

void MvOTTWorker::Released() {
    m_boxes.fetch_sub(1, std::memory_order_relaxed);
    g_sessions.fetch_sub(1, std::memory_order_acq_rel);
}

bool MvOTTWorker::Create() {
    m_ep = epoll_create1(EPOLL_CLOEXEC);
    m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_ep < 0 || m_timer < 0 || m_wake < 0) {
        MVLOGE("[OTT] EPOLL error (%d)", errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &m_timerItem;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, m_timer, &ev) != 0) return false;
    ev.data.ptr = &m_wakeItem;
    return epoll_ctl(m_ep, EPOLL_CTL_ADD, m_wake, &ev) == 0;
}

void* MvOTTWorker::Body(void* arg) {
    static_cast<MvOTTWorker*>(arg)->Run();
    return nullptr;
}

bool MvOTTWorker::StartThread(const MvOTTLoopSettings& settings) {
    MvThreadAttrs attrs;
    attrs.detached = false;
    attrs.bindCpus = settings.bindCpus;
    attrs.cpus = settings.cpus;
    attrs.sched = MvThreadSched::Normal;
    attrs.schedName = "OTT";
    const int rc = MvThreadStart(Body, this, attrs, &m_thread);
    if (rc != 0) {
        MVLOGE("[OTT][%s] Thread start failed with code: %d", "MvOTTWorker", rc);
        return false;
    }
    m_started = true;
    return true;
}

void MvOTTWorker::Stop() {
    m_stop.store(true, std::memory_order_release);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }
    if (m_started) {
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
}

bool MvOTTWorker::Hand(std::unique_ptr<MvOTTStartRecord> record) {
    if (m_stop.load(std::memory_order_acquire)) return false;
    m_boxes.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_incoming.push_back(std::move(record));
    }
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
    return true;
}

void MvOTTWorker::TakeIncoming() {
    uint64_t count = 0;
    (void)!read(m_wake, &count, sizeof(count));
    std::vector<std::unique_ptr<MvOTTStartRecord>> incoming;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        incoming.swap(m_incoming);
    }
    for (auto& r : incoming) {
        try {
            Adopt(std::move(r));
        } catch (const std::exception&) {
            // Out of memory for the box's state: it is closed with its record.
            MVLOGE("[OTT-DBG] Exception in recovery thread...");
            Released();
        }
    }
}

void MvOTTWorker::Adopt(std::unique_ptr<MvOTTStartRecord> record) {
    ITGMainConf* conf = ITGGetMainConf();
    const bool verbose = conf->VERBOSE.load();
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.rec = std::move(record);
    MvTCPSock& sock = *c.rec->sock;
    const char* name = c.rec->name;
    if (verbose) MVLOGI("[OTT-DBG] STB with IP (%s) preparing connection... (main)", name);
    sock.SetHWKA();
    sock.SetBuffers(0, kSendBuffer);
    // Lingering off: a close does not wait for unsent parts of a box that is gone.
    sock.SetLinger(-1);
    sock.SetNB(true);
    c.link = std::make_unique<MvOTTLoopLink>(sock);
    tcp_info ti;
    if (!sock.IsOpen() || !c.link->TcpInfo(ti)) {
        MVLOGE("[OTT-DBG] Failed to determine send MSS for OTT STB with IP (%s) (%d)", name,
               sock.GetError());
        Released();
        return;
    }
    const uint32_t mss = MvOTTPartSize(ti.tcpi_snd_mss);
    if (verbose) MVLOGI("[OTT-DBG] STB with IP (%s) receiving initial data... (main)", name);

    MvOTTSessionDeps deps;
    deps.access = &MvCfgIPListsProcess();
    deps.peer = c.rec->peer;
    deps.asyncReads = true;
    c.session = std::make_unique<MvOTTSession>(*c.link, name, mss, deps);
    c.sockItem.conn = &c;
    c.readItem.conn = &c;
    const int64_t now = NowUs();
    c.startDeadline = now + kStartTimeoutUs;
    c.lastActivity = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c.sockItem;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, sock.GetSock(), &ev) != 0) {
        MVLOGE("[OTT] EPOLL error (%d)", errno);
        owned.reset();
        Released();
        return;
    }
    m_conns.insert(owned.get());
    owned.release();  // m_conns owns it now
    Reschedule(c);
}

void MvOTTWorker::SetOut(Conn& c, bool on) {
    // The link's descriptor, -1 once closed (a closed descriptor has left the epoll set).
    const int fd = c.link->Fd();
    if (c.outOn == on || fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = &c.sockItem;
    if (epoll_ctl(m_ep, EPOLL_CTL_MOD, fd, &ev) == 0) c.outOn = on;
}

void MvOTTWorker::WatchRead(Conn& c) {
    const int fd = c.session->ReadFD();
    if (fd < 0 || fd == c.watchedRead) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c.readItem;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
        c.watchedRead = fd;
        c.readReady = false;
    } else {
        // Cannot be watched: take it as done (completing it waits for the I/O thread).
        c.readReady = true;
        MVLOGE("[OTT] EPOLL error (%d)", errno);
    }
}

void MvOTTWorker::Reschedule(Conn& c) {
    int64_t due = 0;
    auto earliest = [&due](int64_t t) {
        if (t != 0 && (due == 0 || t < due)) due = t;
    };
    if (!c.dead) {
        if (c.phase == Phase::kStart) {
            earliest(c.startDeadline);
        } else if (c.phase == Phase::kPlay) {
            // While the socket has not taken what waits, the end of a pause changes nothing:
            // the box goes on when it is writable (or is dropped after the time-out).
            if (c.link->Queued() == 0) earliest(c.wakeAt);
            if (c.session->Stalled())
                earliest(c.lastActivity + kStalledTimeoutSec * kSecondUs);
            else if (c.link->Queued() > 0)
                earliest(c.lastActivity + kStallTimeoutSec * kSecondUs);
        }
    }
    if (due == c.timerKey) return;
    if (c.timerKey != 0) m_timers.erase({c.timerKey, &c});
    if (due != 0) m_timers.insert({due, &c});
    c.timerKey = due;
}

void MvOTTWorker::ArmTimer() {
    const int64_t due = m_timers.empty() ? 0 : m_timers.begin()->first;
    if (due == m_armedAt) return;
    itimerspec spec{};
    spec.it_value.tv_sec = due / kSecondUs;
    spec.it_value.tv_nsec = (due % kSecondUs) * 1000;
    if (timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) m_armedAt = due;
}

void MvOTTWorker::StartFailed(Conn& c) {
    if (ITGGetMainConf()->VERBOSE.load())
        MVLOGE("[OTT-DBG] STB with IP (%s) failed to initialize us (main) (%d)", c.rec->name,
               c.link->Error());
    End(c, false);
}

void MvOTTWorker::End(Conn& c, bool logDisconnect) {
    if (c.dead || c.phase == Phase::kClosing) return;
    if (logDisconnect && ITGGetMainConf()->VERBOSE.load())
        MVLOGI("[OTT-DBG] STB with IP (%s) disconnected, status code (%d)", c.rec->name,
               c.link->Error());
    if (c.link->Fd() >= 0) epoll_ctl(m_ep, EPOLL_CTL_DEL, c.link->Fd(), nullptr);
    c.outOn = false;
    c.rec->sock->Close();
    if (c.session->ReadFD() >= 0) {
        // The storage read must complete before its GOPs and its request can go: the box is
        // closed now, its state freed when the read's descriptor fires.
        c.phase = Phase::kClosing;
        WatchRead(c);
        if (c.readReady) c.dead = true;
    } else {
        c.dead = true;
    }
    if (c.dead) m_dead.push_back(&c);
    Reschedule(c);
}

void MvOTTWorker::OnRead(Conn& c) {
    if (c.watchedRead >= 0) epoll_ctl(m_ep, EPOLL_CTL_DEL, c.watchedRead, nullptr);
    c.watchedRead = -1;
    c.readReady = true;
    if (c.phase == Phase::kClosing) {
        c.dead = true;
        m_dead.push_back(&c);
        return;
    }
    Pump(c);
}

void MvOTTWorker::Input(Conn& c) {
    for (int k = 0; k < kCommandsPerTurn && !c.dead && c.phase != Phase::kClosing; ++k) {
        // A command may have closed the link (a failed send): its descriptor is not read again.
        if (!c.link->IsOpen()) return End(c, c.phase == Phase::kPlay);
        SocketSource src(c.link->Fd());
        int waiting = 0;
        const MvOTTCommandReader::Got got = c.reader.Next(src, c.phase == Phase::kPlay, waiting);
        if (got == MvOTTCommandReader::Got::kMore) return;
        const int64_t now = NowUs();
        c.lastActivity = now;
        if (c.phase == Phase::kStart) {
            if (got != MvOTTCommandReader::Got::kCommand) return StartFailed(c);
            switch (c.session->StartCommand(c.reader.Command())) {
                case MvOTTSession::StartResult::kPlay:
                    c.phase = Phase::kPlay;
                    c.wakeAt = 0;
                    break;
                case MvOTTSession::StartResult::kEnd:
                    return StartFailed(c);
                case MvOTTSession::StartResult::kMore:
                    c.startDeadline = now + kStartTimeoutUs;
                    break;
            }
            continue;
        }
        if (got == MvOTTCommandReader::Got::kIncomplete) {
            MVLOGI("[OTT-DBG] STB with IP (%s) sent us incomplete data, mask(0x%08x), session(%d), R(%d)/A(%d)",
                   c.rec->name, c.session->Mask(), static_cast<int>(c.session->Session()), waiting,
                   static_cast<int>(MV_OTT_CMD_BYTES));
            return End(c, true);
        }
        if (got != MvOTTCommandReader::Got::kCommand) return End(c, true);
        const uint32_t code = MvGetLE32(c.reader.Command());
        if (!c.session->PlayCommand(c.reader.Command())) return End(c, true);
        // A new position is served at once, not after the pause the old one asked for.
        if (code == MV_OTT_CMD_PLAY || code == MV_OTT_CMD_UPGRADE ||
            code == MV_OTT_CMD_DOWNGRADE || code == MV_OTT_CMD_PAUSE)
            c.wakeAt = 0;
    }
}

void MvOTTWorker::Pump(Conn& c) {
    for (int i = 0; i < kStepsPerTurn; ++i) {
        if (c.dead || c.phase == Phase::kClosing) return;
        const int64_t now = NowUs();
        bool progress = false;
        if (!c.link->Flush(progress)) return End(c, c.phase == Phase::kPlay);
        if (progress) c.lastActivity = now;
        if (c.link->Queued() > 0) {
            SetOut(c, true);
            return Reschedule(c);
        }
        SetOut(c, false);
        if (c.phase != Phase::kPlay) return Reschedule(c);
        if (!c.link->IsOpen()) return End(c, true);
        if (c.session->Stalled()) return Reschedule(c);
        if (c.session->ReadFD() >= 0 && !c.readReady) {
            WatchRead(c);
            if (!c.readReady) return Reschedule(c);
        }
        if (c.wakeAt > now) return Reschedule(c);
        c.wakeAt = 0;
        bool alive = true;
        const uint32_t pause = c.session->SendStep(alive);
        c.readReady = false;
        if (!alive || !c.link->IsOpen()) {
            // Whatever the step queued last (a not-ready part) goes with the close.
            bool ignored = false;
            c.link->Flush(ignored);
            return End(c, true);
        }
        if (pause > 0) c.wakeAt = now + pause;
    }
    // Work left: after the other boxes of the loop have had theirs.
    if (!c.ready) {
        c.ready = true;
        m_ready.push_back(&c);
    }
    Reschedule(c);
}

void MvOTTWorker::OnSocket(Conn& c, uint32_t events) {
    if (c.phase == Phase::kPlay) {
        if (events & (EPOLLHUP | EPOLLRDHUP)) return End(c, true);
        if (events & EPOLLERR) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(c.link->Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
            MVLOGE("[OTT-DBG] Error on socket, errno %d", err);
            return End(c, true);
        }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Input(c);
    Pump(c);
}

void MvOTTWorker::OnTimer() {
    uint64_t expirations = 0;
    (void)!read(m_timer, &expirations, sizeof(expirations));
    m_armedAt = 0;
    const int64_t now = NowUs();
    // The boxes due now, taken out first: what they do may set their next deadline.
    std::vector<Conn*> due;
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        due.push_back(m_timers.begin()->second);
        due.back()->timerKey = 0;
        m_timers.erase(m_timers.begin());
    }
    for (Conn* box : due) {
        Conn& c = *box;
        if (c.dead) continue;
        try {
            if (c.phase == Phase::kStart) {
                if (now >= c.startDeadline) {
                    StartFailed(c);
                    continue;
                }
            } else if (c.phase == Phase::kPlay) {
                const int64_t idle = now - c.lastActivity;
                if (c.session->Stalled()) {
                    if (idle >= kStalledTimeoutSec * kSecondUs) {
                        MVLOGW("[OTT-DBG] STB with IP (%s) sent no ping for %d s while stalled, closing",
                               c.rec->name, kStalledTimeoutSec);
                        End(c, true);
                        continue;
                    }
                } else if (c.link->Queued() > 0 && idle >= kStallTimeoutSec * kSecondUs) {
                    MVLOGW("[OTT-DBG] STB with IP (%s) took no data for %d s, closing", c.rec->name,
                           kStallTimeoutSec);
                    End(c, true);
                    continue;
                }
            }
            Pump(c);
        } catch (const std::exception&) {
            MVLOGE("[OTT-DBG] Exception in recovery thread...");
            End(c, c.phase == Phase::kPlay);
        }
    }
}

void MvOTTWorker::Run() {
    std::unique_ptr<epoll_event[]> events(new epoll_event[kEvents]);
    while (!m_stop.load(std::memory_order_acquire)) {
        int timeoutMs = m_ready.empty() ? -1 : 0;
        if (timeoutMs < 0 && m_freedSinceTrim >= kTrimAfterBoxes)  // a trim is due in a while
            timeoutMs = static_cast<int>(
                std::clamp<int64_t>((m_lastTrim + kSecondUs - NowUs()) / 1000 + 1, 1, 1000));
        const int n = epoll_wait(m_ep, events.get(), kEvents, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            MVLOGE("[OTT] EPOLL error (%d)", errno);
            break;
        }
        for (int k = 0; k < n; ++k) {
            const Item& item = *static_cast<Item*>(events[k].data.ptr);
            if (item.kind == Item::Kind::kWake) {
                TakeIncoming();
                continue;
            }
            if (item.kind == Item::Kind::kTimer) {
                OnTimer();
                continue;
            }
            Conn& c = *item.conn;
            if (c.dead) continue;
            try {
                if (item.kind == Item::Kind::kRead)
                    OnRead(c);
                else if (c.phase != Phase::kClosing)
                    OnSocket(c, events[k].events);
            } catch (const std::exception&) {
                MVLOGE("[OTT-DBG] Exception in recovery thread...");
                End(c, c.phase == Phase::kPlay);
            }
        }
        std::vector<Conn*> ready;
        ready.swap(m_ready);
        for (Conn* c : ready) {
            c->ready = false;
            if (c->dead) continue;
            try {
                Pump(*c);
            } catch (const std::exception&) {
                MVLOGE("[OTT-DBG] Exception in recovery thread...");
                End(*c, c->phase == Phase::kPlay);
            }
        }
        for (Conn* c : m_dead) {
            if (c->timerKey != 0) m_timers.erase({c->timerKey, c});
            m_conns.erase(c);
            delete c;
            Released();
            ++m_freedSinceTrim;
        }
        m_dead.clear();
        if (m_freedSinceTrim >= kTrimAfterBoxes) {
            const int64_t now = NowUs();
            if (now - m_lastTrim >= kSecondUs) {
                malloc_trim(0);
                m_lastTrim = now;
                m_freedSinceTrim = 0;
            }
        }
        ArmTimer();
    }
}

// ---------------------------------------------------------------------------------------------
// The loops of the service

MvOTTLoopSettings MvOTTLoopSettings::FromConfig() {
    ITGMainConf* conf = ITGGetMainConf();
    MvOTTLoopSettings s;
    s.workers = std::max(conf->OTTWORKERS, 1);
    s.bindCpus = true;
    s.cpus = ITGGetCPUSet(ITGCpuSet::SNDCPUS);
    return s;
}

MvOTTWorkers::MvOTTWorkers(const MvOTTLoopSettings& settings) : m_settings(settings) {}

MvOTTWorkers::~MvOTTWorkers() { m_workers.clear(); }

bool MvOTTWorkers::Start() {
    MVLOGI("[OTT] Starting with worker loops: %d", m_settings.workers);
    for (int i = 0; i < m_settings.workers; ++i) {
        auto w = std::make_unique<MvOTTWorker>(i);
        if (!w->Create() || !w->StartThread(m_settings)) return false;
        m_workers.push_back(std::move(w));
    }
    return true;
}

bool MvOTTWorkers::Hand(std::unique_ptr<MvOTTStartRecord> record) {
    MvOTTWorker* best = nullptr;
    for (auto& w : m_workers)
        if (best == nullptr || w->Boxes() < best->Boxes()) best = w.get();
    return best != nullptr && best->Hand(std::move(record));
}

int64_t MvOTTWorkers::Boxes() const {
    int64_t n = 0;
    for (const auto& w : m_workers) n += w->Boxes();
    return n;
}

MvOTTWorkers& MvOTTProcessWorkers() {
    static MvOTTWorkers* workers = new MvOTTWorkers(MvOTTLoopSettings::FromConfig());  // process-long
    return *workers;
}

bool MvStartOTTSession(std::unique_ptr<MvOTTStartRecord> record) {
    const int cap = std::max(ITGGetMainConf()->OTTMAXCONN.load(std::memory_order_relaxed), 1);
    if (g_sessions.fetch_add(1, std::memory_order_acq_rel) >= cap) {
        g_sessions.fetch_sub(1, std::memory_order_acq_rel);
        MVLOGE("[OTT] STB (%s) refused: %d sessions are running", record->name, cap);
        return false;
    }
    // The loop the box goes to counts it down again when it leaves.
    if (!MvOTTProcessWorkers().Hand(std::move(record))) {
        g_sessions.fetch_sub(1, std::memory_order_acq_rel);
        MVLOGE("[OTT][%s] Thread start failed with code: %d", "MvOTTListenerThread", ESRCH);
        return false;
    }
    return true;
}
