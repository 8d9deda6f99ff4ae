// VOD ingest: the TCP listener on the VODINGEST address and one thread per connection that
// receives a title already cut into GOPs (title header, initial data, 7-packet data messages,
// end message; their wire format is in mvvodwire.h), rebuilds its GOPs and records them through
// a channel writer. A title already on storage is deleted before the new copy is written; a
// transfer that breaks off is deleted again, so storage holds only complete titles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "listeners_writer.h"
#include "mvbuffer.h"
#include "mvcommondata.h"
#include "mvmedia_record.h"
#include "mvsock.h"
#include "mvvodwire.h"

class HSCStorageManager;

constexpr size_t HSC_VOD_STACK = 256 * 1024;

// --- GOP assembly -----------------------------------------------------------------------------------
// Rebuilds the title's GOPs from the packets of the data messages: 1344-byte records of seven
// packets with their per-packet index, a new GOP at the first video packet of a message whose
// new-GOP flag is set. Closed GOPs are handed to `sink` as right-sized duplicates (refCount 0).
// Used by the connection thread; tests drive it directly.
class HSCVODAssembler {
public:
    // Takes a closed GOP: true when it now belongs to the sink; false when it could not be
    // taken (the assembler deletes it and the title cannot be completed).
    using Sink = bool (*)(void* arg, HSCGop* gop);

    // `cid` is the 40-bit identifier the GOPs carry; `now` the time of the first record.
    HSCVODAssembler(tagMvCID cid, const timespec& now, Sink sink, void* arg);
    HSCVODAssembler(const HSCVODAssembler&) = delete;
    HSCVODAssembler& operator=(const HSCVODAssembler&) = delete;
    virtual ~HSCVODAssembler();

    // Takes the initial data: first GOP number, tables and PID summary (its PID set built).
    void Begin(uint64_t firstGop, const MvBuffer& pat, const MvBuffer& pmt, const MvBuffer& ecm,
               const HSCPIDData& pids);
    // One data message. False when the title cannot be recorded whole: a GOP would start
    // before the previous GOP's start time (storage refuses GOPs going back in time), or the
    // sink refused a GOP.
    bool Message(const MvVodMessage& msg);
    // End of title: the current record and the open GOP are closed and handed on. False when
    // the sink refused the last GOP.
    bool Finish();

    // Pause after each GOP handed on (microseconds); 30000 in the server.
    uint32_t m_pauseUs = 30000;
    bool m_verbose = false;

private:
    bool OpenGop(const timespec& time);
    bool Packet(const uint8_t* packet, bool& newGop, const timespec& time);
    // Appends the current record to the open GOP when it holds packets; when the GOP is full
    // the record is dropped together with its index entries.
    void AppendRecord();
    // Hands the open GOP on as a right-sized duplicate; the working GOP is kept for the next.
    bool CloseGop();
    void DropGop();

    tagMvCID m_cid;
    Sink m_sink;
    void* m_arg;
    uint64_t m_nextGop = 0;
    MvBuffer m_pat, m_pmt, m_ecm;
    HSCPIDData m_pids;
    HSCGop* m_gop = nullptr;   // working GOP, reused from one GOP to the next
    bool m_open = false;       // m_gop is being filled
    MvTime m_lastGopTime = 0;  // start time of the newest GOP opened
    MvGopRecordBuilder m_records;  // RTP sequence from 0
    uint32_t m_parseFailures = 0;
};

// --- connection thread and listener -----------------------------------------------------------------
// How a connection ended.
enum class HSCVODOutcome {
    Refused,     // ended before a writer was started: storage untouched by this connection
    Complete,    // the whole title was recorded
    Incomplete,  // broke off after the writer started: what was written is deleted again
};

// What a connection thread works with. The server uses the defaults; tests shorten the waits
// and hand their own storage manager.
struct HSCVODSetup {
    HSCStorageManager* manager = nullptr;  // null: HSCGetChunkManager()
    int32_t receiveTimeoutMs = 60000;      // every receive; a silent peer ends the connection
    uint32_t gopPauseUs = 30000;           // pause after each GOP handed to the writer
    uint32_t freeWaitUs = 1000000;         // between WaitFreeAll calls
    uint32_t freeWaitMaxSecs = 600;        // longest wait for a content's blocks to be released
    uint32_t blockAttempts = HSC_WRITER_VOD_BLOCK_ATTEMPTS;  // the writer's 100 ms attempts at a free block
    // Called last by the thread, after the socket is deleted and any deletion finished.
    void (*onDone)(void* arg, HSCVODOutcome outcome) = nullptr;
    void* onDoneArg = nullptr;
};

// Starts HSCVODListener detached with a 256 KiB stack, bound to GENCPUS; false when it could
// not be started.
bool HSCStartV3VODListenerThread();
// Listener body (argument unused): binds the VODINGEST address and starts one connection thread
// per accepted connection.
void* HSCVODListener(void* unused);
// Starts HSCVODThread for the connection, detached with a 256 KiB stack and bound to GENCPUS;
// the thread owns the socket (closed here when the thread cannot be started).
bool HSCStartVODThread(std::unique_ptr<MvTCPSock> socket);
bool HSCStartVODThreadWith(std::unique_ptr<MvTCPSock> socket, const HSCVODSetup& setup);
// Connection thread body; the argument is the thread's parameters made by HSCStartVODThread.
void* HSCVODThread(void* params);
// Runs one connection on the calling thread (what HSCVODThread does); the socket is closed
// before any deletion of an incomplete title and before onDone.
HSCVODOutcome HSCVODServe(std::unique_ptr<MvTCPSock> socket, const HSCVODSetup& setup);

// Connections being served right now.
uint32_t HSCVODActiveConnections();
// Pushes since start-up are counted by outcome in MvProcessServiceCounters when their connection
// ends: stored whole; refused before their data (not a VOD id, no such storage, busy, no free
// block, the old copy held); broken off or not stored (nothing kept). Connections refused by the
// access lists are counted by MvAccessRefusedCount.
