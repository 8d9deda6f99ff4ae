// The accept side of a TCP service. MvOpenListenSocket sets up a listening IPv4 socket and
// says which step failed, so that every service logs it in its own words; MvTCPListener opens
// one through it, then accepts in a loop and hands every connection on as an owned MvTCPSock
// (accept failures pause and retry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mvsock.h"
#include "mvsock_addr.h"

// The steps of a listening socket's set-up, in the order they are taken.
enum class MvListenStep {
    None,           // nothing failed
    Socket,         // socket()
    ReuseAddr,      // SO_REUSEADDR 1
    ReusePort,      // SO_REUSEPORT 1, when asked
    ReceiveBuffer,  // SO_RCVBUF, when asked
    Bind,
    Listen,
};

struct MvListenOptions {
    std::optional<int> receiveBuffer;  // SO_RCVBUF, set when given
    bool reusePort = false;            // SO_REUSEPORT: several sockets share the port
    bool nonBlocking = false;          // the listening socket does not block in accept
    int backlog = 128;
    // TCP_DEFER_ACCEPT: a connection is handed to accept only once its first bytes came (or
    // after about this many seconds); 0 leaves the option off. A failure to set it is ignored
    // (the listener works without it).
    int deferAcceptSecs = 0;
};

struct MvListenResult {
    int fd = -1;                               // the listening socket (close-on-exec), or -1
    MvListenStep failed = MvListenStep::None;  // the step that failed when fd is -1
    int error = 0;                             // its errno
};

// Socket, options, bind to `ip` (network byte order) and `port`, listen. Logs nothing; on a
// failure the socket is closed and the result names the step and its errno.
MvListenResult MvOpenListenSocket(uint32_t ip, uint16_t port, const MvListenOptions& options);

struct MvTCPListenerSetup {
    // Set-up failures are logged (information level) as "<name> socket : <errno>", "<name>
    // SetSockOpt SO_REUSEADDR: <errno>", "<name> SetSockOpt SO_RCVBUF: <errno>", "<name> Bind:
    // <errno>" and "<listenPrefix>Listen: <errno>".
    const char* name = "";
    const char* listenPrefix = "";
    int backlog = 128;
    int receiveBuffer = 102400;
    // Logged at error level with errno when an accept fails (then the loop pauses and retries).
    const char* acceptFailFormat = "Accept failed with code: %d";
    // EINTR and ECONNABORTED are retried at once, without a line.
    bool quietTransientAccept = false;
    // Pause after each connection handed on (limits the rate of new connections), and after
    // an accept failure (a lasting one, such as no descriptors left, must not spin the thread).
    uint32_t pauseAfterConnectionUs = 0;
    uint32_t pauseAfterFailureUs = 100000;
    // Options of the listening socket for a listener whose descriptor an event loop watches
    // (Fd) in place of Run: several loops on one port, accept without blocking, and accept
    // deferred until the request's first bytes came.
    bool reusePort = false;
    bool nonBlocking = false;
    int deferAcceptSecs = 0;
};

class MvTCPListener {
public:
    // Takes each accepted connection; `peer` is the address accept reported.
    using Handoff = std::function<void(std::unique_ptr<MvTCPSock> sock, const MvNetAddr& peer)>;

    explicit MvTCPListener(const MvTCPListenerSetup& setup);
    MvTCPListener(const MvTCPListener&) = delete;
    MvTCPListener& operator=(const MvTCPListener&) = delete;
    ~MvTCPListener();

    // Socket, options, bind to `ip` (network byte order) and `port`, listen. False after
    // logging the step that failed; the socket is then closed.
    bool Open(uint32_t ip, uint16_t port);
    // The bound port (the one the kernel chose when Open was given 0); 0 when not open.
    uint16_t Port() const;
    bool IsOpen() const { return m_fd.load() >= 0; }
    // The listening descriptor (-1 when not open); it stays owned by the listener.
    int Fd() const { return m_fd.load(); }

    // Accepts until Stop (at once when Open failed). The listening socket is closed by the
    // destructor.
    void Run(const Handoff& handoff);
    // Ends Run from another thread: the blocked accept is woken and the loop returns.
    void Stop();

private:
    MvTCPListenerSetup m_setup;
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_stop{false};
};
