// One set-top-box session: the start phase (TCP information, version, limit, up to five
// commands), then the play loop that loads GOPs through the packetizer and sends them as
// MSS-sized parts, paced by the box's pings and the connection's TCP statistics. The session
// talks to its box through MvOTTLink so that its command handling runs without a socket too.
#pragma once

#include <netinet/tcp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mvottwire.h"
#include "mvsock.h"

class HSCStorageManager;
class MvCfgIPLists;
struct MvOTTLoadEnv;

// A listening socket of the OTTMP port range, registered with the listener's epoll set.
struct MvOTTEPollHolder {
    int32_t sock = -1;
    uint16_t port = 0;
};

// Handed from the listener to a worker loop, which owns it.
struct MvOTTStartRecord {
    std::unique_ptr<MvTCPSock> sock;
    char name[128] = {0};  // the peer's address and port, for log lines
    uint32_t peer = 0;     // the peer's IPv4 address, network order (the channel filter's)
};

// The connection as the session sees it.
class MvOTTLink {
public:
    virtual ~MvOTTLink() = default;
    // Sends all n bytes; false (and the link is closed) on failure.
    virtual bool Send(const void* bytes, int n) = 0;
    virtual bool TcpInfo(tcp_info& out) = 0;
    // Bytes in the socket's output queue, not yet taken by the box.
    virtual bool OutputSize(int& size) = 0;
    virtual void SetNodelay(bool on) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual int Error() const = 0;
    virtual int Fd() const = 0;
};

constexpr size_t MV_OTT_CMD_BYTES = MV_OTT_CMD_SIZE;
constexpr size_t MV_OTT_TCPINFO_BYTES = MV_OTT_TCPINFO_SIZE;
constexpr int MV_OTT_START_COMMANDS = 5;

// The pacing of one burst in low latency, from the content's bitrate (bits per second), the
// mask's share of the parts and the ramp, whose overhead share grows over BWMAXLEN GOPs.
struct MvOTTPaceInput {
    uint64_t bitrate = 0;
    uint32_t mask = 0;
    int32_t ramp = 0;
    int32_t minOh = 20, maxOh = 60, maxLen = 50;  // BWMINOH, BWMAXOH, BWMAXLEN
};
struct MvOTTPace {
    uint32_t pauseUs = 0;  // after the burst
    int32_t ramp = 0;      // the ramp from now on
    // Data unacknowledged while the last acknowledgement is older than the last data sent by
    // more than the round trip and 0.9 s: the connection is to be closed.
    bool purge = false;
    // More unacknowledged than the congestion window, or losses: the ramp restarts (and the
    // "Unacked purging" line is written).
    bool unacked = false;
};
// What the connection's TCP statistics `ti` say about the next burst.
MvOTTPace MvOTTPaceBurst(const tcp_info& ti, const MvOTTPaceInput& in);

// Encodes the 92-byte TCP information reply.
void MvOTTEncodeTcpInfo(const tcp_info& ti, uint8_t* out);

// Where a session resolves and loads: null members mean the process-wide storage manager and the
// loading settings in force at each call; tests and fuzzing give their own.
struct MvOTTSessionDeps {
    HSCStorageManager* manager = nullptr;
    const MvOTTLoadEnv* load = nullptr;
    // The access lists asked for the channel of every command that names the content to play
    // (play, upgrade, downgrade, pause): a refused one ends the session. Off when null; the
    // server gives the process-wide lists.
    const MvCfgIPLists* access = nullptr;
    uint32_t peer = 0;  // the box's IPv4 address, network order
    // True on an event loop: a storage read is left in flight (SendStep returns, ReadFD gives its
    // descriptor, and the next SendStep once it is readable takes its GOPs). False: SendStep
    // waits for the read.
    bool asyncReads = false;
};

class MvOTTSessionState;

class MvOTTSession {
public:
    // `mss` is the connection's send MSS (the part size is taken from it).
    MvOTTSession(MvOTTLink& link, const char* name, uint32_t mss, const MvOTTSessionDeps& deps);
    ~MvOTTSession();
    MvOTTSession(const MvOTTSession&) = delete;
    MvOTTSession& operator=(const MvOTTSession&) = delete;

    enum class StartResult { kMore, kPlay, kEnd };
    // One command of the start phase. kPlay: the play has been taken and the session plays;
    // kEnd also when the access lists refuse the channel of the play.
    StartResult StartCommand(const uint8_t* command);
    // One command during play. False ends the session (also when the access lists refuse the
    // channel the command names).
    bool PlayCommand(const uint8_t* command);
    // One sending step. Returns the pause in microseconds before the next poll (0: poll at
    // once); `alive` false ends the session.
    uint32_t SendStep(bool& alive);

    bool Stalled() const;
    // The completion descriptor of the storage read in flight, -1 when none.
    int ReadFD() const;
    bool Paused() const;
    // The mask of the current command (the incomplete-data line names it).
    uint32_t Mask() const;
    uint32_t Session() const;

private:
    std::unique_ptr<MvOTTSessionState> m_s;
};

// Hands the record to a worker loop (ott_loop.h); false (the connection closed) when OTTMAXCONN
// boxes are open already or no loop runs.
bool MvStartOTTSession(std::unique_ptr<MvOTTStartRecord> record);

// The accept loop over the OTTMP port range; never returns (returns at once when no epoll set
// can be made).
void MvOTTListenerThread();
bool MvStartOTTListenerThread();
