// The HLS server's requests: a session per connection checks origin, token and access lists of
// each request and answers with the cross-domain policy, a playlist, or the head of the TS data
// of a GOP range whose body goes out straight from GOP memory (MvHLSGopPieces). The connections
// run on the event loops of hls_loop.h.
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

// Default of HLSMAXCONNECTIONS: connections open at once; one beyond is closed at accept (a
// connect flood must not exhaust descriptors or memory).
constexpr int MV_HLS_MAX_SESSIONS = 4096;
// A connection that has not completed its request within this time is closed; a reply that
// cannot send for this long is given up.
constexpr int MV_HLS_REQUEST_MS = 60000;

// Sessions alive now, and sessions ever started.
int MvHLSSessionCount();

class ITGHLSSession {
public:
    explicit ITGHLSSession(std::unique_ptr<MvTCPSock> sock);
    virtual ~ITGHLSSession();
    ITGHLSSession(const ITGHLSSession&) = delete;
    ITGHLSSession& operator=(const ITGHLSSession&) = delete;

    // Answers one complete request (`lines`: request line first): origin check and its log
    // line, token, then HandleRequest. `haveReply` says whether `out` is to be sent; `streaming`
    // set means the TS data of startGop..endGop follows (its head from DataHead). Neither: the
    // connection is closed without a reply.
    void Answer(const std::vector<std::string>& lines, MvHttpResponse& out, bool& haveReply);
    // The head of the TS data reply of the request being streamed.
    void DataHead(MvHttpResponse& out) const;
    // The 406 refusal in the style of the request being answered.
    void Refusal406(MvHttpResponse& out) const;
    // Forgets the answered request before the next one on the same connection.
    void NextRequest();
    // Builds the reply of `requestLine` into `out` (left empty when there is nothing to send).
    void HandleRequest(const std::string& requestLine, MvHttpResponse& out, const std::string& token,
                       const std::string& tokenQuery, bool& haveReply);
    bool ValidateHLS(const std::string& requestLine);
    bool ValidateURL();
    bool ValidateToken(const std::string& token) const;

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
    // The connection stays open for another request after this reply (set by the connection
    // before Answer: HLSKEEPALIVESEC on, asked for by the request, nothing pipelined).
    bool keepAlive = false;

private:
    // GET or HEAD of /contents.json.
    void ContentsReply(MvHttpResponse& out, const std::string& tokenQuery, bool withBody,
                       const MvHLSReplyStyle& style);
    // How the reply of the request is cached and whether its connection stays (set with the
    // request).
    MvHLSReplyStyle m_style;
    // Whether the connection's "connected to" and "disconnected from" lines are written.
    bool m_logConnection = true;
};

// The TS data of one GOP as pieces of GOP memory appended to `out`, at most `room` bytes (the
// rest of the announced Content-Length): its PAT and PMT (or two null packets), then its packet
// slots with the PAT and PMT PIDs nulled; tables of more than two packets go out whole in place
// of as many of the GOP's null packets. Packets contiguous in GOP memory (a record's seven) are
// one piece. Returns the bytes appended.
uint64_t MvHLSGopPieces(const HSCGop& gop, uint64_t room, std::vector<iovec>& out);

// Starts the HLS service on the configured worker loops (hls_loop.h). Returns true.
bool ITGInitHLSServer(int32_t listenerNumber, uint32_t address, uint16_t port);
