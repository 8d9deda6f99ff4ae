// The WebSocket service (see listener-ws.h): contexts, virtual hosts and their listening
// sockets, service threads, and the two protocols, whose connection side is in listener-ws_conn.
#include "listener-ws.h"

#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "cfg_access.h"
#include "cfg_iplist.h"
#include "listener-ws_conn.h"
#include "mvlogger.h"
#include "mvservicecounters.h"
#include "mvtcplistener.h"
#include "mvthread.h"

// Bound by reference to the WebSocket slot of the process-wide session counters: each
// MvWSUserContext adds one when it is constructed and removes it when it is destroyed, so the
// metric counts live connection contexts.
std::atomic<int64_t>& MvWSService::s_contexts =
    MvProcessServiceCounters().sessions[static_cast<int>(MvService::WS)];

// The relaxed load reads WSVERBOSE anew on every call, so a changed setting applies from the next
// check on; no other data is ordered by it.
int MvWSVerbose() { return ITGGetMainConf()->WSVERBOSE.load(std::memory_order_relaxed); }

MvWSService* MvWSService::Of(lws* wsi) {
    // Each context's user pointer is the MvWSThreadRecord that Create passed as info.user, so any
    // wsi leads to the service that owns its loop.
    auto* rec = static_cast<MvWSThreadRecord*>(lws_context_user(lws_get_context(wsi)));
    return rec ? rec->service : nullptr;
}

void MvWSRejectHttp(lws* wsi) {
    char peer[64] = {0};
    // The buffer starts zeroed, so a peer address that cannot be read is logged as an empty
    // string; callers return -1 so the library closes the connection.
    lws_get_peer_simple(wsi, peer, sizeof(peer));
    MVLOGW("[MVWS] Rejecting non-WS HTTP(S) request from client with IP(%s)", peer);
}

namespace {

// One header of the handshake as a "Name: value" line; empty when absent.
std::string HeaderLine(lws* wsi, lws_token_indexes token, const char* name) {
    const int n = lws_hdr_total_length(wsi, token);
    // An absent header or one longer than 8192 bytes gives an empty line, which MvWSAdmitHandshake
    // leaves out of the access check.
    if (n <= 0 || n > 8192) return std::string();
    std::string value(static_cast<size_t>(n) + 1, '\0');
    // The buffer holds n + 1 bytes for the terminator; the resize below trims the string at the
    // first NUL the copy wrote.
    if (lws_hdr_copy(wsi, &value[0], n + 1, token) < 0) return std::string();
    value.resize(strlen(value.c_str()));
    return std::string(name) + ": " + value;
}

// The request line with its query: "GET /path?a=1&b=2 HTTP/1.1".
std::string RequestLine(lws* wsi) {
    std::string line = "GET ";
    char piece[4096];
    if (lws_hdr_copy(wsi, piece, sizeof(piece), WSI_TOKEN_GET_URI) > 0) line += piece;
    // Query fragments are joined again in order, "?" before the first and "&" between the rest:
    // fragments "a=1" and "b=2" give "GET /path?a=1&b=2 HTTP/1.1". Each piece is cut to 4096 bytes
    // by the copy.
    for (int i = 0;; ++i) {
        const int n = lws_hdr_copy_fragment(wsi, piece, sizeof(piece), WSI_TOKEN_HTTP_URI_ARGS, i);
        if (n <= 0) break;
        line += i == 0 ? "?" : "&";
        line += piece;
    }
    return line + " HTTP/1.1";
}

}  // namespace

bool MvWSAdmitHandshake(lws* wsi) {
    const MvAccessHttpRules rules = MvAccessHttpRules::FromConfig();
    // With no origin list and no token required, nothing can refuse the request, so the header
    // lines are never built.
    if (rules.allowOrigins.empty() && !rules.tokenRequired) return true;
    std::vector<std::string> lines;
    lines.push_back(RequestLine(wsi));
    // Taken by value so each non-empty line can be moved into `lines`.
    for (std::string h : {HeaderLine(wsi, WSI_TOKEN_ORIGIN, "Origin"),
                          HeaderLine(wsi, WSI_TOKEN_HTTP_COOKIE, "Cookie")})
        if (!h.empty()) lines.push_back(std::move(h));
    std::string origin;
    const MvAccessVerdict v = MvAccessCheckRequest(lines, rules, origin);
    if (v == MvAccessVerdict::kAllowed) return true;
    char peer[64] = {0};
    lws_get_peer_simple(wsi, peer, sizeof(peer));
    // An origin refusal logs the origin that was sent, or "none"; every other refusal verdict is
    // logged as a refused token.
    if (v == MvAccessVerdict::kOrigin) {
        const std::string why = "origin (" + (origin.empty() ? std::string("none") : origin) +
                                ") not allowed";
        MvAccessLogRefused(MvAccessPort::kWS, peer, MV_ACCESS_NO_CHANNEL, why.c_str());
    } else {
        MvAccessLogRefused(MvAccessPort::kWS, peer, MV_ACCESS_NO_CHANNEL, "token refused");
    }
    return false;
}

lws* MvWSWatchDescriptor(lws_vhost* vhost, int fd, MvWSRawUser* user) {
    lws_sock_file_fd_type u;
    u.filefd = fd;
    // The descriptor joins the loop as a raw file under "http-only"; setting the user afterwards
    // is what lets MvWSExternalEventLoopCallback tell listeners from storage reads by rawKind.
    lws* raw = lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, u, "http-only", nullptr);
    if (raw) lws_set_wsi_user(raw, user);
    return raw;
}

namespace {

// Connections taken from a listening socket per readable callback, so that a burst of them
// does not hold up the other connections of the loop.
constexpr int kAcceptBatch = 64;

// New connections of a listening socket go to its virtual host (which runs the TLS handshake of
// the secure one).
void AcceptAll(MvWSListener* l) {
    // At most kAcceptBatch connections per callback; any left in the queue keep the socket
    // readable, so the loop calls back again.
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An empty queue, an interrupted call or a connection the peer already dropped ends
            // the batch quietly; any other error is logged and also ends it.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                MVLOGE("[MVWS] Accept failed with code: %d", errno);
            return;
        }
        // A refused address is closed before the library or a context sees it.
        if (!MvAccessAdmit(MvAccessPort::kWS, peer.sin_addr.s_addr)) {
            // Room for the dotted address plus ":" and up to five port digits, giving a text like
            // "address:port" for the refusal log.
            char text[INET_ADDRSTRLEN + 8] = "";
            inet_ntop(AF_INET, &peer.sin_addr, text, INET_ADDRSTRLEN);
            const size_t n = strlen(text);
            snprintf(text + n, sizeof(text) - n, ":%u", static_cast<unsigned>(ntohs(peer.sin_port)));
            MvAccessLogRefused(MvAccessPort::kWS, text);
            close(fd);
            continue;
        }
        // A refused adoption closes the descriptor.
        lws_adopt_socket_vhost(l->vhost, fd);
    }
}

// The "http-only" protocol: the raw descriptors adopted into the loop (listening sockets and
// the completion descriptors of storage reads), and any client that asked for no known protocol.
int MvWSExternalEventLoopCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                                  size_t len) {
    (void)in;
    (void)len;
    switch (reason) {
        case LWS_CALLBACK_HTTP:
            MvWSRejectHttp(wsi);
            return -1;
        case LWS_CALLBACK_ESTABLISHED:
            // A WebSocket client that asked for no protocol lands here: only "movrel-ws" plays.
            MvWSRejectHttp(wsi);
            return -1;
        case LWS_CALLBACK_RAW_RX_FILE: {
            auto* raw = static_cast<MvWSRawUser*>(user);
            // A raw descriptor without a user is closed by returning -1.
            if (!raw) return -1;
            if (raw->rawKind == MvWSRawUser::Kind::kListener) {
                AcceptAll(static_cast<MvWSListener*>(raw));
                return 0;
            }
            // MvWSReadDone returns -1, so the adopted duplicate of the completion descriptor is
            // closed after one event.
            return MvWSReadDone(wsi, static_cast<MvWSUserContext*>(raw));
        }
        case LWS_CALLBACK_RAW_CLOSE_FILE:
            // Closed without completing (the context is being destroyed). A read completed
            // before has left its connection already (no user any more).
            if (user && static_cast<MvWSRawUser*>(user)->rawKind == MvWSRawUser::Kind::kConnection)
                MvWSReadClosed(wsi, static_cast<MvWSUserContext*>(static_cast<MvWSRawUser*>(user)));
            return 0;
        default:
            return 0;
    }
}

// "http-only" is first and takes the raw descriptors and unmatched clients; "movrel-ws" gets an
// MvWSSessionData per connection and a 256000-byte receive buffer; the all-null entry ends the
// list.
lws_protocols s_protocols[] = {
    {"http-only", MvWSExternalEventLoopCallback, 0, 0, 0, nullptr, 0},
    {"movrel-ws", MvWSServiceCallback, sizeof(MvWSSessionData), 256000, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void LibraryLog(int level, const char* line) {
    const size_t n = strlen(line);
    // One trailing newline is left out of the logged text; an ERR bit wins over WARN, and every
    // other level is logged as info.
    const int len = static_cast<int>(n && line[n - 1] == '\n' ? n - 1 : n);
    if (level & LLL_ERR)
        MVLOGE("[MVWS] library: %.*s", len, line);
    else if (level & LLL_WARN)
        MVLOGW("[MVWS] library: %.*s", len, line);
    else
        MVLOGI("[MVWS] library: %.*s", len, line);
}

void* MvWSWorkerThread(void* arg) {
    auto* rec = static_cast<MvWSThreadRecord*>(arg);
    // Stop sets the flag and then cancels the service, which wakes a loop blocked in lws_service
    // so the flag is seen; a negative return from lws_service also ends the thread.
    while (!rec->service->Stopping()) {
        if (lws_service(rec->context, 0) < 0) break;
    }
    return nullptr;
}

}  // namespace

// --- the service -----------------------------------------------------------------------------------

MvWSSettings MvWSSettingsFromConfig() {
    ITGMainConf* conf = ITGGetMainConf();
    MvWSSettings s;
    // An address that is no IPv4 address (INADDR_NONE) binds all.
    s.wsIp = conf->WS.ip == INADDR_NONE ? 0 : conf->WS.ip;
    s.wsPort = conf->WS.port;
    s.wssIp = conf->WSS.ip == INADDR_NONE ? 0 : conf->WSS.ip;
    s.wssPort = conf->WSS.port;
    s.certFile = conf->WSSCERTFILE;
    s.keyFile = conf->WSSKEYFILE;
    s.caFile = conf->WSSCAFILE;
    // A timeout of 0 or below falls back to 10 seconds.
    s.timeoutSec = conf->WSTIMEOUTSEC > 0 ? conf->WSTIMEOUTSEC : 10;
    s.nogopDelayUs = conf->WSNOGOPDELAYMS;
    s.getFragsMax = conf->WSGETFRAGSMAX;
    s.workers = conf->WSWORKERS > 0 ? conf->WSWORKERS : 1;
    int burst = conf->WSBURSTMAX;
    // Out-of-range values are clamped with an error line: 0 becomes 1, 300 becomes 255.
    if (burst < 1 || burst > 255) {
        const int kept = burst < 1 ? 1 : 255;
        MVLOGE("[MVWS] WSBURSTMAX (%d) is outside 1 to 255, using %d", burst, kept);
        burst = kept;
    }
    s.burstMax = static_cast<uint8_t>(burst);
    // Service threads are always pinned, to the SNDCPUS set.
    s.bindCpus = true;
    s.cpus = ITGGetCPUSet(ITGCpuSet::SNDCPUS);
    return s;
}

MvWSService::MvWSService(const MvWSSettings& settings, HSCGopFetch fetch)
    : m_settings(settings), m_fetch(fetch) {}

// Destroying the service stops its threads and destroys its contexts first.
MvWSService::~MvWSService() { Stop(); }

bool MvWSService::SecureFilesUsable() {
    // The certificate, key and optional CA are tried in a throwaway TLS context that the
    // unique_ptr frees; the first step that fails names `what`.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ssl(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const char* what = nullptr;
    if (!ssl)
        what = "no TLS context";
    else if (SSL_CTX_use_certificate_chain_file(ssl.get(), m_settings.certFile.c_str()) != 1)
        what = "certificate";
    else if (SSL_CTX_use_PrivateKey_file(ssl.get(), m_settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        what = "key";
    else if (SSL_CTX_check_private_key(ssl.get()) != 1)
        what = "key does not match the certificate";
    else if (!m_settings.caFile.empty() &&
             SSL_CTX_load_verify_locations(ssl.get(), m_settings.caFile.c_str(), nullptr) != 1)
        what = "CA file";
    if (!what) return true;
    char err[256] = "";
    // Only the oldest queued OpenSSL error is reported; clearing the queue keeps leftovers out of
    // later OpenSSL calls on this thread.
    ERR_error_string_n(ERR_get_error(), err, sizeof(err));
    ERR_clear_error();
    MVLOGE("[MVWS] Refusing to create WSS host: %s (%s, %s) cannot be used: %s", what,
           m_settings.certFile.c_str(), m_settings.keyFile.c_str(), err);
    return false;
}

bool MvWSService::Create() {
    const int verbose = MvWSVerbose();
    int levels = LLL_ERR;
    // Verbosity 0 or below keeps errors only, 1 to 9 add warnings and notices, 10 to 14 add info,
    // 15 and above add debug; for example 12 gives ERR|WARN|NOTICE|INFO.
    if (verbose > 0) levels = LLL_ERR | LLL_WARN | LLL_NOTICE;
    if (verbose >= 10) levels |= LLL_INFO;
    if (verbose > 14) levels |= LLL_DEBUG;
    lws_set_log_level(levels, LibraryLog);

    bool secure = false;
    // Whether the secure host is attempted is decided once, before any context exists; missing
    // file names leave it off.
    if (m_settings.wssPort != 0) {
        if (m_settings.certFile.empty() || m_settings.keyFile.empty())
            MVLOGE("[MVWS] Refusing to create WSS host: key and/or certificate has not been supplied");
        else
            secure = SecureFilesUsable();
    }
    for (int i = 0; i < m_settings.workers; ++i) {
        auto rec = std::make_unique<MvWSThreadRecord>();
        rec->service = this;
        rec->index = i;
        lws_context_creation_info info;
        memset(&info, 0, sizeof(info));
        // With explicit vhosts the context makes no default vhost, so the ones created below are
        // its only hosts; IPv6 is off because the sockets opened here are IPv4.
        info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_DISABLE_IPV6;
        if (secure) info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.count_threads = 1;
        info.user = rec.get();
        info.uid = -1;
        info.gid = -1;
        info.ka_time = 30;
        info.ka_probes = 5;
        info.ka_interval = 5;
        info.port = CONTEXT_PORT_NO_LISTEN;
        rec->context = lws_create_context(&info);
        // Records already pushed stay in m_threads and are released by Stop or the destructor; the
        // one being built is freed with `rec`.
        if (!rec->context) {
            MVLOGE("[MVWS] Context creation error");
            return false;
        }
        lws_context* context = rec->context;
        m_threads.push_back(std::move(rec));
        // Every context has its own listening sockets on the same ports; the kernel spreads
        // the connections over them.
        info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
        info.protocols = s_protocols;
        // The record lives on the heap, so this pointer stays valid while m_threads grows.
        MvWSThreadRecord* r = m_threads.back().get();
        // A port of 0 means no plain host.
        if (m_settings.wsPort != 0) {
            info.vhost_name = "ws-vhost";
            lws_vhost* vh = lws_create_vhost(context, &info);
            if (!vh || !Listen(*r, vh, m_settings.wsIp, m_settings.wsPort)) {
                MVLOGE("[MVWS] Failed to create non-SSL vhost");
                return false;
            }
        }
        if (secure) {
            info.vhost_name = "wss-vhost";
            info.ssl_cert_filepath = m_settings.certFile.c_str();
            info.ssl_private_key_filepath = m_settings.keyFile.c_str();
            info.ssl_ca_filepath = m_settings.caFile.empty() ? nullptr : m_settings.caFile.c_str();
            info.alpn = "http/1.1";
            lws_vhost* vh = lws_create_vhost(context, &info);
            if (!vh || !Listen(*r, vh, m_settings.wssIp, m_settings.wssPort)) {
                // A certificate or port problem of the secure host never stops the server.
                MVLOGE("[MVWS] Failed to create SSL vhost");
                // Once a context fails to set up the secure host, the later contexts skip it;
                // earlier contexts keep theirs.
                secure = false;
            }
        }
    }
    return true;
}

bool MvWSService::Listen(MvWSThreadRecord& rec, lws_vhost* vh, uint32_t ip, uint16_t port) {
    // Every context listens on the address and port with its own socket (SO_REUSEPORT): the
    // kernel spreads the connections over the loops.
    MvListenOptions options;
    // Non-blocking is required: AcceptAll keeps accepting until accept4 reports EAGAIN.
    options.nonBlocking = true;
    options.reusePort = true;
    const MvListenResult listening = MvOpenListenSocket(ip, port, options);
    const int fd = listening.fd;
    if (fd < 0) {
        char text[INET_ADDRSTRLEN] = "";
        // The address is in network order, as inet_ntop expects.
        inet_ntop(AF_INET, &ip, text, sizeof(text));
        MVLOGE("[MVWS] Cannot listen on %s:%u (%d)", text, port, listening.error);
        return false;
    }
    auto l = std::make_unique<MvWSListener>();
    l->vhost = vh;
    l->fd = fd;
    // On refusal the library has closed the descriptor and `l` is freed here; on success the
    // record keeps the listener alive, since the adopted wsi points to it.
    if (!MvWSWatchDescriptor(vh, fd, l.get())) return false;  // the descriptor is closed
    rec.listeners.push_back(std::move(l));
    return true;
}

bool MvWSService::StartThreads() {
    MVLOGI("[MVWS] Starting with service threads: %d", static_cast<int>(m_threads.size()));
    for (auto& rec : m_threads) {
        MvThreadAttrs attrs;
        // Threads stay joinable for Join; `started` is set only after a successful start, so Join
        // skips threads that never ran.
        attrs.detached = false;
        attrs.bindCpus = m_settings.bindCpus;
        attrs.cpus = m_settings.cpus;
        attrs.sched = MvThreadSched::Normal;
        attrs.schedName = "MVWS";
        if (MvThreadStart(MvWSWorkerThread, rec.get(), attrs, &rec->thread) != 0) {
            MVLOGE("[MVWS] Failed to start service thread");
            return false;
        }
        rec->started = true;
    }
    return true;
}

void MvWSService::Join() {
    for (auto it = m_threads.rbegin(); it != m_threads.rend(); ++it) {
        if ((*it)->started) {
            // Clearing `started` lets Stop, or a second Join, skip threads already joined.
            pthread_join((*it)->thread, nullptr);
            (*it)->started = false;
        }
    }
}

void MvWSService::Stop() {
    // The release store pairs with the acquire load in Stopping. Contexts are destroyed only after
    // their threads are joined, so no loop runs during destruction; listeners are freed last
    // because the raw descriptors still point to them while a context closes.
    m_stop.store(true, std::memory_order_release);
    for (auto& rec : m_threads)
        if (rec->context) lws_cancel_service(rec->context);
    Join();
    for (auto& rec : m_threads) {
        if (rec->context) lws_context_destroy(rec->context);
        rec->context = nullptr;
    }
    m_threads.clear();
}

void MvWebSocketService() {
    // The service is never deleted; Join returns only once every service thread has ended.
    static MvWSService* service = nullptr;  // lives as long as the process
    service = new MvWSService(MvWSSettingsFromConfig(), HSCGopFetch::Process());
    if (!service->Create()) exit(1);
    if (service->ThreadCount() < 1) return;
    if (!service->StartThreads()) exit(1);
    service->Join();
}

namespace {
void* WebSocketServiceThread(void*) {
    MvWebSocketService();
    return nullptr;
}
}  // namespace

void HSCStartWebSocketThread() {
    // A thread that cannot be started ends the process with exit code 1.
    const int rc = MvThreadStart(WebSocketServiceThread, nullptr, MvThreadAttrs{});
    if (rc != 0) {
        MVLOGE("[DBG][%s] Thread start failed with code: %d", "HSCStartWebSocketThread", rc);
        exit(1);
    }
}
