// The set-top-box workers: each an event loop (epoll) on its own thread that runs its boxes'
// sessions as state machines. Commands are read when a socket is readable, parts written when it
// is writable, pauses kept on the loop's timerfd, and storage reads completed through their
// eventfd in the same loop: a loop never sleeps and never waits for a disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mvaffinity.h"
#include "ott_session.h"

// Where a box's bytes come from (a socket, or a test's script of reads).
class MvOTTByteSource {
public:
    virtual ~MvOTTByteSource() = default;
    // Bytes waiting to be read; -1 on failure.
    virtual int Waiting() = 0;
    // One read of at most n bytes: its count, 0 at the end of the stream, -1 with errno.
    virtual ssize_t Read(void* bytes, size_t n) = 0;
};

// Cuts a box's bytes into 34-byte commands. In the start phase a command may arrive in pieces
// and is collected across reads (the start time-out bounds the wait). In play only whole commands
// are taken, as they always were: bytes waiting that do not make a command end the session.
class MvOTTCommandReader {
public:
    enum class Got {
        kCommand,     // a whole command is in the buffer
        kMore,        // nothing more to read now
        kIncomplete,  // play: fewer bytes than a command wait (`waiting` says how many)
        kClosed,      // the box ended its side
        kError,       // the read failed (errno)
    };
    // The next command from `src`; `whole` in play.
    Got Next(MvOTTByteSource& src, bool whole, int& waiting);
    const uint8_t* Command() const { return m_cmd; }
    // Bytes of the command being collected.
    size_t Have() const { return m_have; }

private:
    uint8_t m_cmd[MV_OTT_CMD_BYTES] = {};
    size_t m_have = 0;
};

// The link of a session on a loop: sends do not block. What the socket does not take at once
// waits in an output buffer, in order, until it is writable again; nothing new is built for the
// box until that buffer is empty.
class MvOTTLoopLink : public MvOTTLink {
public:
    explicit MvOTTLoopLink(MvTCPSock& sock) : m_sock(sock) {}
    bool Send(const void* bytes, int n) override;
    bool TcpInfo(tcp_info& out) override;
    bool OutputSize(int& size) override { return m_sock.GetOutputSize(size); }
    void SetNodelay(bool on) override { m_sock.SetNodelay(on); }
    void Close() override { m_sock.Close(); }
    bool IsOpen() const override { return m_sock.IsOpen(); }
    int Error() const override { return m_error != 0 ? m_error : m_sock.GetError(); }
    int Fd() const override { return m_sock.GetSock(); }

    // Writes what waits; false (the link closed) on failure. `progress` when bytes went out.
    bool Flush(bool& progress);
    size_t Queued() const { return m_out.size() - m_outAt; }
    // The most a box may leave waiting here: a burst of parts and a few status parts. A box that
    // asks for more (versions it does not read) is closed instead of growing the buffer.
    static constexpr size_t kQueueLimit = 1u << 20;

private:
    bool Fail(int error);
    MvTCPSock& m_sock;
    std::vector<uint8_t> m_out;  // grows only
    size_t m_outAt = 0;
    int m_error = 0;
};

struct MvOTTLoopSettings {
    int workers = 2;
    bool bindCpus = false;
    MvMask128 cpus;
    static MvOTTLoopSettings FromConfig();  // OTTWORKERS, SNDCPUS
};

class MvOTTWorker;

// The worker loops of the service. New boxes are handed to the loop with the fewest.
class MvOTTWorkers {
public:
    explicit MvOTTWorkers(const MvOTTLoopSettings& settings);
    ~MvOTTWorkers();  // stops and joins the loops; their boxes are closed
    MvOTTWorkers(const MvOTTWorkers&) = delete;
    MvOTTWorkers& operator=(const MvOTTWorkers&) = delete;

    // Creates the loops and starts their threads; false (logged) when one cannot be made.
    bool Start();
    // Hands an accepted box to a loop; false (the connection closed with the record) when the
    // loops are not running.
    bool Hand(std::unique_ptr<MvOTTStartRecord> record);
    int Count() const { return static_cast<int>(m_workers.size()); }
    // Boxes on the loops now.
    int64_t Boxes() const;

private:
    MvOTTLoopSettings m_settings;
    std::vector<std::unique_ptr<MvOTTWorker>> m_workers;
};

// The process-wide loops, started with the listener.
MvOTTWorkers& MvOTTProcessWorkers();
