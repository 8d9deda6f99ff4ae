// One WebSocket connection of the service (listener-ws.h) on its service loop: the state machine
// that takes the client's commands, loads the GOPs (from the cache, or from storage through a read
// whose completion descriptor joins the loop), sends them frame by frame and paces the client by
// timers and acknowledgements.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gopfetch.h"
#include "listener-ws.h"
#include "listener-ws_msg.h"
#include "mvgopref.h"
#include "ott_fcc.h"
#include "storagemgr_cid.h"

// Where the GOP of HSCGetWSData comes from, or why there is none.
enum class MvWSGopFrom {
    kList,     // the connection's GOP list (a storage read fills it), or nothing was looked up
    kCache,    // the GOP cache
    kNotYet,   // not recorded yet
    kStorage,  // not in the cache: a storage read was queued, refused or failed
};

// One WebSocket connection. Created when the connection is established (LWS_CALLBACK_ESTABLISHED)
// and ended by MvWSUserContextDestroy, the one place that frees it, when the connection closes
// (LWS_CALLBACK_CLOSED). A storage read whose completion descriptor is still in the loop then
// keeps the context (orphaned) until that descriptor leaves the loop, which ends it through the
// same function: the I/O thread fills the read in place, and waiting for it at the close would
// stall every connection of the loop.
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
    uint32_t peerAddr = 0;  // IPv4, network order (the channel filter's); 0 when not IPv4
    int fd = -1;
    lws* wsi = nullptr;  // the connection, null once it closed
    MvWSService* service = nullptr;

    // Storage read.
    MvReaderState readerStatus = MvReaderState::kIdle;
    HSCAsyncFetch async;
    lws* readWsi = nullptr;        // the adopted completion descriptor, while it is in the loop
    HSCCIDUserRef record;          // the content played: this connection counts as one user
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

    // The context of the connection `wsi` of `service`; null when memory runs out.
    static MvWSUserContext* Create(MvWSService* service, lws* wsi);
    MvWSUserContext(const MvWSUserContext&) = delete;
    MvWSUserContext& operator=(const MvWSUserContext&) = delete;

private:
    MvWSUserContext();
    ~MvWSUserContext();
    friend void MvWSUserContextDestroy(MvWSUserContext* ctx);
};

// The connection of `ctx` is gone: what it loaded and was sending is dropped, and the context is
// freed, unless its storage read is still in the loop (it is then freed when the read leaves it).
void MvWSUserContextDestroy(MvWSUserContext* ctx);

// The connection's link to its context, in the per-connection memory the library allocates
// (zeroed) for the "movrel-ws" protocol.
struct MvWSSessionData {
    MvWSUserContext* ctx;
};

// The callback of the "movrel-ws" protocol: the connection's life, its messages, writable
// callbacks and timers.
int MvWSServiceCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// The adopted completion descriptor of the connection's storage read is readable: the read's GOPs
// become the connection's list (or are dropped after a new play). Returns -1: the library closes
// the descriptor.
int MvWSReadDone(lws* raw, MvWSUserContext* ctx);
// The descriptor closed without completing (its loop is being destroyed): the read is discarded.
void MvWSReadClosed(lws* raw, MvWSUserContext* ctx);

// The next GOP for the connection, or nothing: from its GOP list when the list starts at the
// command's value, else from the cache; a cache miss of a recorded GOP queues an asynchronous
// storage read (reader state kReading). `from` tells where the GOP came from, or why
// there is none.
HSCGop* HSCGetWSData(MvWSUserContext* ctx, MvWSGopFrom& from);

// Wall clock in microseconds.
uint64_t MvWSTimeUsec();
