// Fast channel change loading: the GOPs a box or WebSocket session needs next, from the GOP
// cache when the request is near the live edge, else from storage by a bulk read of the block
// (or a single-GOP read), synchronously for the box threads and split into start and completion
// for event loops. Built on the GOP-fetch path (gopfetch.h), which counts the record's counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gopfetch.h"
#include "mvcommondata.h"
#include "mvgopref.h"

class HSCCIDInfo;

// One client of the loader (a set-top box session or a WebSocket connection): who it is in the
// log, what it loads and how it may load it.
class MvFCCClient {
public:
    virtual ~MvFCCClient() = default;

    std::string name;        // the client in log lines ("STB(%s)")
    tagMvCID cid = 0;        // content being loaded
    int loadMode = 1;        // 1: cache runs and bulk reads allowed; other: single reads only
    bool noStorage = false;  // loading from storage is forbidden
    bool noCache = false;    // GOPs loaded by a single-GOP read stay out of the cache
};

// GOPs to serve next, each entry holding one reference; consumed from the front.
using MvGopList = std::vector<HSCGopRef>;
// Releases every reference and empties the list.
void MvGopsFree(MvGopList& list);

// Where the loader reads, and the settings it uses (CACHEDISTANCE, HLSSEGMENTGOPS, READCACHE and
// the free-memory test).
struct MvFCCEnv {
    HSCGopFetch fetch{nullptr};
    int32_t cacheDistance = 0;   // seconds from the live edge for a cache run; 0: no limit
    int32_t segmentGops = 13;    // GOPs per HLS segment, for that distance
    bool readCache = true;       // loaded GOPs are offered to the cache
    bool (*memoryOk)() = nullptr;  // enough free memory for a bulk read; null: always
    static MvFCCEnv Process();   // the process-wide manager, cache and configuration
};

// Units of the data MvGetFCCData loaded.
enum : int {
    MV_FCC_UNIT_CACHE = 1,
    MV_FCC_UNIT_STORAGE = 0,
    MV_FCC_UNIT_NOTYET = -1,
    MV_FCC_UNIT_NOSTORAGE = -2,
};

// Appends GOPs from `gop` on to `list`: a cache run of up to 16 GOPs (load mode 1, within
// CACHEDISTANCE of the edge); else, storage allowed, a bulk read of the block holding it (load
// mode 1 and memory enough) falling back to a single read when the bulk read fails, or a single
// read. True when at least one GOP was added. `unit`: MV_FCC_UNIT_*.
bool MvGetFCCData(MvFCCClient& client, HSCCIDInfo* record, uint64_t gop, MvGopList& list,
                  int& unit, bool verbose);
bool MvGetFCCData(const MvFCCEnv& env, MvFCCClient& client, HSCCIDInfo* record, uint64_t gop,
                  MvGopList& list, int& unit, bool verbose);

// MvGetFCCData in steps, for a session on an event loop: Start does all that needs no wait (the
// checks, the cache run) and queues the storage read when one is needed; its completion
// descriptor then joins the loop, and Complete takes the GOPs, or, after a failed bulk read,
// queues the single read that follows it. MvGetFCCData is Start and Complete in a row, so both
// write the same lines and count the same counters. It cannot move while a read is in flight.
class MvFCCLoad {
public:
    enum class Step { kLoaded, kNothing, kPending };

    MvFCCLoad() = default;
    MvFCCLoad(const MvFCCLoad&) = delete;
    MvFCCLoad& operator=(const MvFCCLoad&) = delete;

    // As MvGetFCCData; kPending: a read is queued (GetFD), the client and env must stay.
    Step Start(const MvFCCEnv& env, MvFCCClient& client, HSCCIDInfo* record, uint64_t gop,
               MvGopList& list, int& unit, bool verbose);
    // Takes the read's GOPs (waiting when it is not done yet: call it once GetFD is readable).
    Step Complete(MvGopList& list, int& unit);
    bool Pending() const { return m_read.InFlight(); }
    // The completion descriptor of the read in flight, -1 when none.
    int GetFD() const { return m_read.GetFD(); }
    // Drops the read in flight and what it brings; waits for it when it is not done yet.
    void Discard() { m_read.Discard(); }

private:
    Step StartSingle();

    const MvFCCEnv* m_env = nullptr;
    MvFCCClient* m_client = nullptr;
    HSCCIDInfo* m_record = nullptr;
    uint64_t m_gop = 0;
    bool m_verbose = false;
    bool m_bulk = false;
    HSCAsyncFetch m_read;
};

// The state of a client's asynchronous GOP read, from its start to its answer. The loader below
// moves between the first four; an owner that watches the completion descriptor in its own event
// loop (the WebSocket service) also uses the last three. The numbers are those the log prints
// ("readerStatus(%d)->(%d)").
enum class MvReaderState : int {
    kIdle = 0,      // no read: the next one may start
    kReading = 1,   // queued on the storage I/O threads; its descriptor not watched yet
    kMissing = 2,   // no block holds the GOP, or there is no content record
    kFailed = 4,    // reservation refused, out of memory, or the read failed
    kWatched = 5,   // the completion descriptor is in the owner's event loop
    kDiscard = -1,  // a new request came while the read was in flight: drop what it brings
    kOrphan = -2,   // the owner is gone: whoever completes the read frees what the owner left
};
// The number of a state, as the log prints it.
constexpr int MvReaderStateNumber(MvReaderState state) { return static_cast<int>(state); }

// One asynchronous bulk read of a client. Owned by the client's connection; it cannot move while
// a read is in flight. Destroying it (or Discard) waits for a read in flight and gives its GOPs
// and the bulk reservation back.
class MvAsyncReaderContext {
public:
    MvAsyncReaderContext();
    virtual ~MvAsyncReaderContext();
    MvAsyncReaderContext(const MvAsyncReaderContext&) = delete;
    MvAsyncReaderContext& operator=(const MvAsyncReaderContext&) = delete;

    // Logs "[FCC SERVER] readerStatus(%d)->(%d)" and stores the status.
    void SetStatus(MvReaderState status);
    MvReaderState GetStatus() const { return m_status; }
    // The completion descriptor of the read in flight, -1 when none: readable when done.
    int GetFD() const { return m_read.GetFD(); }
    bool InFlight() const { return m_read.InFlight(); }
    // Drops a read in flight (its GOPs are released, nothing counted); status idle.
    void Discard();

    MvFCCClient client;
    HSCCIDInfo* record = nullptr;  // the content read; set by the caller
    MvFCCEnv env;                  // the process-wide one unless a caller sets another

private:
    friend MvReaderState MvGetFCCDataAsync(MvAsyncReaderContext&, MvGopList&, uint64_t, bool);
    friend MvReaderState MvFinishFCCDataAsync(MvAsyncReaderContext&, MvGopList&, uint64_t, bool);
    MvReaderState m_status = MvReaderState::kIdle;
    HSCAsyncFetch m_read;
};

// Starts a bulk read of the block holding `gopNumber` for the context's record. Returns the new
// status: kReading (watch GetFD, then call MvFinishFCCDataAsync), kMissing (no block holds it, or
// no record) or kFailed (reservation refused, out of memory). A read already in flight is
// discarded first. `list` is not touched.
MvReaderState MvGetFCCDataAsync(MvAsyncReaderContext& context, MvGopList& list,
                                uint64_t gopNumber, bool verbose);
// Completes the read (waiting when it is not done yet): appends the GOPs from `gopNumber` on to
// `list`, offers them to the cache as READCACHE says, gives the reservation back. Returns the
// new status: kIdle when GOPs were added, kFailed otherwise (also when nothing was in flight).
MvReaderState MvFinishFCCDataAsync(MvAsyncReaderContext& context, MvGopList& list,
                                   uint64_t gopNumber, bool verbose);
