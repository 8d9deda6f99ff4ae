// The HLS server: its listener thread, one session thread per connection that reads one
// HTTP/1.0 request, checks origin, token and access lists, answers with the cross-domain
// policy, a playlist or the TS data of a GOP range streamed straight from GOP memory.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hls_playlist.h"
#include "hls_reader.h"
#include "mvcommondata.h"
#include "mvsock.h"
#include "mvsock_addr.h"
#include "mvtcplistener.h"

// Sessions alive at once; a connection beyond this is closed at once (a connect flood must not
// exhaust threads or memory).
constexpr int MV_HLS_MAX_SESSIONS = 4096;
// A connection that has not completed its request within this time is closed.
constexpr int MV_HLS_REQUEST_MS = 60000;

// Sessions alive now, and sessions ever started.
int MvHLSSessionCount();

class ITGHLSSession {
public:
    explicit ITGHLSSession(std::unique_ptr<MvTCPSock> sock);
    virtual ~ITGHLSSession();
    ITGHLSSession(const ITGHLSSession&) = delete;
    ITGHLSSession& operator=(const ITGHLSSession&) = delete;

    void RequestHandler();
    // Builds the reply of `requestLine` into `out` (left empty when there is nothing to send).
    void HandleRequest(const std::string& requestLine, MvHttpResponse& out, const std::string& token,
                       const std::string& tokenQuery, bool& haveReply);
    bool ValidateHLS(const std::string& requestLine);
    bool ValidateURL();
    bool ValidateToken(const std::string& token) const;
    void SenderHandler();

    std::unique_ptr<MvTCPSock> sock;
    MvNetAddr peerAddr;
    MvNetAddr localAddr;
    uint64_t sessionId = 0;
    bool streaming = false;
    std::string requestLine;
    tagMvCID cid = 0;
    uint64_t startGop = 0;
    uint64_t endGop = 0;
    int32_t mode = MV_HLS_NONE;
    bool live = false;
    bool event = false;       // START playlist of a channel
    bool endPending = false;  // its END is not recorded yet
    uint64_t length = 0;
    bool originAllowed = false;
    std::string origin;
    // Starts the session's reader thread (replaced by tests).
    HSCReaderClient::Starter startReader = HSCStartReaderThread;

private:
    // GET or HEAD of /contents.json.
    void ContentsReply(MvHttpResponse& out, const std::string& tokenQuery, bool withBody,
                       const MvHLSReplyStyle& style);
    // How the TS data reply is cached (set with the request).
    MvHLSReplyStyle m_style;
    // Sends one GOP with its tables; false when the connection failed.
    bool SendGop(const HSCGop& gop, uint64_t& sent);
    std::vector<iovec> m_iov;  // reused from GOP to GOP
};

// Starts a detached session thread for the connection; false (connection closed) when it
// cannot be started or too many sessions are alive.
bool MvHLSSessionStart(std::unique_ptr<MvTCPSock> sock);
void* ITGHLSSessionThread(void* session);

// Listener parameters.
struct ITGHLSListenerParams {
    int32_t listenerNumber = 1;
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
};
bool ITGInitHLSServer(int32_t listenerNumber, uint32_t address, uint16_t port);
void* ITGHLSListenerThread(void* params);
