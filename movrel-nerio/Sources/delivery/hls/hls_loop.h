// The HLS service on event loops: HLSWORKERS worker threads, each with its own listening socket
// on the HLS port (SO_REUSEPORT; accept deferred until the request's bytes came) and an epoll
// loop on which every connection is a state machine: the request is read when the socket is
// readable, the reply written when it is writable, GOPs come from the cache or from storage
// through an asynchronous read whose completion descriptor joins the loop, and every wait or
// time-out is a timer. No thread per connection, no sleep.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gopfetch.h"
#include "mvaffinity.h"

struct MvHLSSettings {
    int32_t listenerNumber = 1;  // in the log lines only
    uint32_t ip = 0;             // network byte order, 0 for all addresses
    uint16_t port = 0;           // 0: the kernel chooses (tests); every loop then shares it
    int workers = 2;
    int maxConnections = 4096;
    bool bindCpus = false;
    MvMask128 cpus;
};

// The settings of the configuration record: HLSWORKERS (0: the CPUs of SNDCPUS, 2 when that
// set is empty), HLSMAXCONNECTIONS, the workers bound to SNDCPUS.
MvHLSSettings MvHLSSettingsFromConfig(int32_t listenerNumber, uint32_t ip, uint16_t port);

class MvHLSWorker;

class MvHLSService {
public:
    MvHLSService(const MvHLSSettings& settings, HSCGopFetch fetch);
    ~MvHLSService();
    MvHLSService(const MvHLSService&) = delete;
    MvHLSService& operator=(const MvHLSService&) = delete;

    // Makes the loops, opens their listening sockets (one that cannot be opened is logged and
    // tried again every second on its loop) and starts the worker threads. False when a loop
    // or a thread could not be made (logged).
    bool Start();
    // Stops the workers and closes every connection (tests and benchmarks).
    void Stop();
    // The port the listeners are bound to (the kernel's choice when the settings said 0); 0
    // while none is open.
    uint16_t Port() const;
    int WorkerCount() const { return static_cast<int>(m_workers.size()); }

    const MvHLSSettings& Settings() const { return m_settings; }
    const HSCGopFetch& Fetch() const { return m_fetch; }

private:
    MvHLSSettings m_settings;
    HSCGopFetch m_fetch;
    std::vector<std::unique_ptr<MvHLSWorker>> m_workers;
};
