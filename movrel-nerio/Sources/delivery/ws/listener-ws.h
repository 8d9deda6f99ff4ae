// The WebSocket service: browser players send JSON commands over "movrel-ws" (plain "ws-vhost",
// TLS "wss-vhost") and receive one binary message per GOP (or per fragment of it), at most
// WSBURSTMAX ahead of their acknowledgements. One library context per WSWORKERS thread shares the
// listening ports; GOPs come from the cache on the service thread and from storage through an
// asynchronous read whose completion descriptor enters that thread's loop. This unit is the
// service: contexts, virtual hosts, listening sockets, service threads and the raw descriptors
// adopted into the loops; each connection's state machine is in listener-ws_conn.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gopfetch.h"
#include "mvaffinity.h"

struct lws;
struct lws_context;
struct lws_vhost;

struct MvWSSettings {
    uint32_t wsIp = 0;    // address to bind, network order, 0 for all
    uint16_t wsPort = 0;
    uint32_t wssIp = 0;
    uint16_t wssPort = 0;
    std::string certFile, keyFile, caFile;
    int timeoutSec = 10;
    int64_t nogopDelayUs = 100000;  // WSNOGOPDELAYMS, compared in microseconds
    int getFragsMax = 10;           // only when the flood line is logged
    int workers = 1;
    uint8_t burstMax = 4;           // 1 to 255
    bool bindCpus = false;
    MvMask128 cpus;
};

// The settings of the configuration record: WSBURSTMAX outside 1..255 logs an error line and is
// clamped, WSWORKERS below 1 is taken as 1.
MvWSSettings MvWSSettingsFromConfig();

class MvWSService;

// What an adopted raw descriptor of a service loop stands for: a listening socket, or the
// completion descriptor of a connection's storage read (the user is then the connection).
struct MvWSRawUser {
    enum class Kind { kListener, kConnection };
    explicit MvWSRawUser(Kind k) : rawKind(k) {}
    Kind rawKind;
};

// A listening socket of one context (its own, bound with SO_REUSEPORT beside the other
// contexts' on the same address and port); its connections are handed to its virtual host.
struct MvWSListener : MvWSRawUser {
    MvWSListener() : MvWSRawUser(Kind::kListener) {}
    lws_vhost* vhost = nullptr;
    int fd = -1;
};

// One service thread and its library context.
struct MvWSThreadRecord {
    MvWSService* service = nullptr;
    lws_context* context = nullptr;
    std::vector<std::unique_ptr<MvWSListener>> listeners;
    pthread_t thread{};
    bool started = false;
    int index = 0;
};

// The service: contexts, virtual hosts and service threads.
class MvWSService {
public:
    MvWSService(const MvWSSettings& settings, HSCGopFetch fetch);
    ~MvWSService();
    MvWSService(const MvWSService&) = delete;
    MvWSService& operator=(const MvWSService&) = delete;

    // Creates the contexts with their virtual hosts; a failure is logged with its line and
    // false is returned (the server then ends). A WSS certificate or key that cannot be used is
    // logged and the service runs without the secure host.
    bool Create();
    // Starts the service threads; false when one cannot be started (logged).
    bool StartThreads();
    // Waits for the service threads (they run until Stop).
    void Join();
    // Stops the threads and destroys the contexts (tests and benchmarks).
    void Stop();

    // The service of the loop that runs `wsi`.
    static MvWSService* Of(lws* wsi);

    int ThreadCount() const { return static_cast<int>(m_threads.size()); }

    const MvWSSettings& Settings() const { return m_settings; }
    const HSCGopFetch& Fetch() const { return m_fetch; }
    bool Stopping() const { return m_stop.load(std::memory_order_acquire); }
    // Connections alive (contexts not yet freed): the WebSocket slot of the process-wide
    // service counters, published as metrics and read by the load tests.
    static std::atomic<int64_t>& s_contexts;

private:
    bool SecureFilesUsable();
    bool Listen(MvWSThreadRecord& rec, lws_vhost* vh, uint32_t ip, uint16_t port);
    MvWSSettings m_settings;
    HSCGopFetch m_fetch;
    std::vector<std::unique_ptr<MvWSThreadRecord>> m_threads;
    std::atomic<bool> m_stop{false};
};

// Adopts descriptor `fd` into the loop of `vhost` as a raw descriptor standing for `user`; its
// callbacks go to the "http-only" protocol. Null when refused (the library then closes `fd`).
lws* MvWSWatchDescriptor(lws_vhost* vhost, int fd, MvWSRawUser* user);
// The handshake of a "movrel-ws" connection passes ALLOWORIGINS (its Origin header) and, when
// the CAS key is set, the token (MVTOKEN in the URL query or a cookie), as HLS requests do; a
// refusal is logged (rate-limited) and the connection is closed.
bool MvWSAdmitHandshake(lws* wsi);
// Logs and refuses an HTTP request, or a WebSocket client that asked for no known protocol.
void MvWSRejectHttp(lws* wsi);
// WSVERBOSE as in force now.
int MvWSVerbose();

// The server's service: settings from the configuration, contexts, threads; returns only when
// the service has no thread. Set-up failures end the process with exit code 1.
void MvWebSocketService();
// Starts MvWebSocketService on a detached thread; a failure ends the process (exit code 1).
void HSCStartWebSocketThread();
