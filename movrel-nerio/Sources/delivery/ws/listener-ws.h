// The WebSocket service: browser players send JSON commands over "movrel-ws" (plain "ws-vhost",
// TLS "wss-vhost") and receive one binary message per GOP (or per fragment of it), at most
// WSBURSTMAX ahead of their acknowledgements. One library context per WSWORKERS thread shares the
// listening ports; GOPs come from the cache on the service thread and from storage through an
// asynchronous read whose completion descriptor enters that thread's loop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gopfetch.h"
#include "listener-ws_msg.h"
#include "mvaffinity.h"
#include "mvgopref.h"

struct lws;
struct lws_context;
class HSCCIDInfo;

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
struct lws_vhost;

// What an adopted raw descriptor of a service loop stands for.
struct MvWSRawUser {
    enum Kind : int { kListener = 1, kRead = 3 };
    explicit MvWSRawUser(Kind k) : rawKind(k) {}
    Kind rawKind;
};

// A listening socket of one context (its own, bound with SO_REUSEPORT beside the other
// contexts' on the same address and port); its connections are handed to its virtual host.
struct MvWSListener : MvWSRawUser {
    MvWSListener() : MvWSRawUser(kListener) {}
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

// A read of the storage for one connection, from queueing to completion.
enum MvWSReaderStatus : int {
    MV_WS_READ_IDLE = 0,
    MV_WS_READ_QUEUED = 1,
    MV_WS_READ_MISSING = 2,
    MV_WS_READ_FAILED = 4,     // refused or failed
    MV_WS_READ_WATCHED = 5,    // its completion descriptor is in the service loop
    MV_WS_READ_DISCARD = -1,   // a new play or bitrate arrived: drop what it brings
    MV_WS_READ_ORPHAN = -2,    // the connection is gone: the context is freed at completion
};

// One WebSocket connection, owned by its connection until it closes, then by its storage read
// while one is in flight.
struct MvWSUserContext : MvWSRawUser {
    MvWSClientState st;
    std::vector<HSCGopRef> gops;  // GOPs to send, from the front

    // VOD: filled on the first message and refreshed while a time is not yet valid.
    uint64_t vodLast = 0;
    MvTime vodStart = 0, vodEnd = 0;
    int32_t vodDuration = 0;

    uint64_t lastNogopUs = 0;  // wall clock of the last "nogop", 0 none
    uint32_t heldBack = 0;     // get-fragment requests held back since then

    char peer[32] = {0};
    int fd = -1;
    lws* wsi = nullptr;
    MvWSService* service = nullptr;

    // Storage read.
    int readerStatus = MV_WS_READ_IDLE;
    HSCAsyncFetch async;
    std::vector<HSCGopRef> readList;
    lws* readWsi = nullptr;       // the adopted completion descriptor
    uint64_t readGop = 0;
    HSCCIDInfo* record = nullptr;  // held: its user count includes this connection
    bool retryPending = false;     // a refused read is tried again on a timer

    // The message being sent, one frame per writable callback.
    HSCGopRef sending;
    uint32_t fragOffset = 0, fragLength = 0, fragDone = 0;
    uint8_t sendingType = MV_WS_PKT_DATA;
    bool sendingStale = false;  // a play or bitrate came while it was being sent
    std::unique_ptr<uint8_t[]> buf;  // LWS_PRE + prefix + one frame of payload
    size_t prefixLength = 0;

    // A client message arriving in several frames.
    std::string rx;
    bool rxOverflow = false;

    MvWSUserContext();
    ~MvWSUserContext();
    MvWSUserContext(const MvWSUserContext&) = delete;
    MvWSUserContext& operator=(const MvWSUserContext&) = delete;
    void ReleaseRecord();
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

    bool HasSecureHost() const { return m_secure; }
    int ThreadCount() const { return static_cast<int>(m_threads.size()); }

    const MvWSSettings& Settings() const { return m_settings; }
    const HSCGopFetch& Fetch() const { return m_fetch; }
    bool Stopping() const { return m_stop.load(std::memory_order_acquire); }
    // Connections alive (contexts not yet freed), for the load tests.
    static std::atomic<int64_t> s_contexts;

private:
    bool SecureFilesUsable();
    bool Listen(MvWSThreadRecord& rec, lws_vhost* vh, uint32_t ip, uint16_t port);
    MvWSSettings m_settings;
    HSCGopFetch m_fetch;
    std::vector<std::unique_ptr<MvWSThreadRecord>> m_threads;
    bool m_secure = false;
    std::atomic<bool> m_stop{false};
};

// The next GOP for the connection, or nothing: from its GOP list when the list starts at the
// command's value, else from the cache; a cache miss of a recorded GOP queues an asynchronous
// storage read (reader status MV_WS_READ_QUEUED). `unit`: 1 cache, 0 storage, -1 not recorded
// yet, -2 storage needed.
HSCGop* HSCGetWSData(MvWSUserContext* ctx, int& unit);

// The server's service: settings from the configuration, contexts, threads; returns only when
// the service has no thread. Set-up failures end the process with exit code 1.
void MvWebSocketService();
// Starts MvWebSocketService on a detached thread; a failure ends the process (exit code 1).
void HSCStartWebSocketThread();
// Wall clock in microseconds.
uint64_t MvWSTimeUsec();
