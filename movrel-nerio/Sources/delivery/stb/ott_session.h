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

// Handed from the listener to the session thread, which owns it.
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

// MvOTTLink over an MvTCPSock.
class MvOTTSockLink : public MvOTTLink {
public:
    explicit MvOTTSockLink(MvTCPSock& sock) : m_sock(sock) {}
    bool Send(const void* bytes, int n) override { return m_sock.GenSend(bytes, n); }
    bool TcpInfo(tcp_info& out) override;
    bool OutputSize(int& size) override { return m_sock.GetOutputSize(size); }
    void SetNodelay(bool on) override { m_sock.SetNodelay(on); }
    void Close() override { m_sock.Close(); }
    bool IsOpen() const override { return m_sock.IsOpen(); }
    int Error() const override { return m_sock.GetError(); }
    int Fd() const override { return m_sock.GetSock(); }

private:
    MvTCPSock& m_sock;
};

constexpr size_t MV_OTT_CMD_BYTES = MV_OTT_CMD_SIZE;
constexpr size_t MV_OTT_TCPINFO_BYTES = MV_OTT_TCPINFO_SIZE;
constexpr int MV_OTT_START_COMMANDS = 5;
// Concurrent box sessions; a box beyond it is refused at accept.
constexpr int MV_OTT_MAX_SESSIONS = 2048;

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
    bool Paused() const;
    // The mask of the current command (the incomplete-data line names it).
    uint32_t Mask() const;
    uint32_t Session() const;

private:
    std::unique_ptr<MvOTTSessionState> m_s;
};

// The session thread's body: owns the start record (a MvOTTStartRecord*).
void* MvOTTSessionThread(void* startRecord);
// Starts a session thread for the record; false (the connection closed) when the session cap
// is reached or no thread can be started.
bool MvStartOTTSession(std::unique_ptr<MvOTTStartRecord> record);

// The accept loop over the OTTMP port range; never returns (returns at once when no epoll set
// can be made).
void MvOTTListenerThread();
bool MvStartOTTListenerThread();
