// VOD ingest: listener, connection threads and the GOP assembly of pushed titles.
#include "vodingest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "cfg.h"
#include "cfg_iplist.h"
#include "gopcache.h"
#include "itg-threadcontrol.h"
#include "listeners_writer.h"
#include "mvdvbts_misc.h"
#include "mvgopref.h"
#include "mvlogger.h"
#include "mvservicecounters.h"
#include "mvsync.h"
#include "mvtcplistener.h"
#include "mvthread.h"
#include "mvtime.h"
#include "storagemgr.h"

namespace {

// Unparsable packets logged per title; a stream of garbage must not flood the log.
constexpr uint32_t kParseFailuresLogged = 100;
// Longest wait for the tool to close after the status word of a refused or ended title.
constexpr int kStatusLingerMs = 2000;

bool Verbose() { return ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed); }

// The log form of an ingest identifier: the stream id is always printed as 0.
#define VOD_CID_ARGS(cid) 0u, MvCIDSubStream(cid), MvCIDContent(cid)

std::atomic<uint32_t> g_active{0};

// Contents being ingested right now. A second connection for the same content is refused while
// the first runs: deleting the title under a running writer would interleave two recordings of
// one content on storage.
MvMutexSync& InProgressLock() {
    static MvMutexSync* lock = new MvMutexSync();
    return *lock;
}
std::set<tagMvCID>& InProgress() {
    static std::set<tagMvCID>* set = new std::set<tagMvCID>();
    return *set;
}

class ContentClaim {
public:
    explicit ContentClaim(tagMvCID cid) : m_cid(cid) {
        MvSyncGuard guard(InProgressLock());
        m_held = InProgress().insert(cid).second;
    }
    ~ContentClaim() {
        if (!m_held) return;
        MvSyncGuard guard(InProgressLock());
        InProgress().erase(m_cid);
    }
    ContentClaim(const ContentClaim&) = delete;
    ContentClaim& operator=(const ContentClaim&) = delete;
    bool Held() const { return m_held; }

private:
    tagMvCID m_cid;
    bool m_held = false;
};

// A storage whose medium was opened and scanned at start-up has its I/O thread sets.
bool StorageLoaded(HSCStorageManager& mgr, uint16_t storageId) {
    if (storageId == 0) return false;
    MvSyncGuard guard(mgr.m_threadSetGuard);
    auto it = mgr.m_threadSets.find(storageId);
    return it != mgr.m_threadSets.end() && !it->second.empty();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GOP assembly

HSCVODAssembler::HSCVODAssembler(tagMvCID cid, const timespec& now, Sink sink, void* arg)
    : m_cid(cid), m_sink(sink), m_arg(arg) {
    m_records.Start(now, 0);
}

HSCVODAssembler::~HSCVODAssembler() { DropGop(); }

void HSCVODAssembler::Begin(uint64_t firstGop, const MvBuffer& pat, const MvBuffer& pmt,
                            const MvBuffer& ecm, const HSCPIDData& pids) {
    m_nextGop = firstGop;
    m_pat.Clean();
    m_pat.Add(&pat);
    m_pmt.Clean();
    m_pmt.Add(&pmt);
    m_ecm.Clean();
    m_ecm.Add(&ecm);
    m_pids = pids;
    m_pids.RebuildPidSet();
}

bool HSCVODAssembler::OpenGop(const timespec& time) {
    const MvTime start = MvTimeFromTimespec(time);
    if (m_lastGopTime != 0 && start < m_lastGopTime) {
        char now[24], before[24];
        MVLOGI("[VOD] CID(%u)(%u)(%u) GOP (%llu) time (%s) is before the previous GOP's (%s)",
               VOD_CID_ARGS(m_cid), static_cast<unsigned long long>(m_nextGop),
               MvTimeToStrR(now, start), MvTimeToStrR(before, m_lastGopTime));
        return false;
    }
    if (m_gop == nullptr) {
        m_gop = MvInitGOP(m_cid, nullptr, m_nextGop, m_pat, m_pmt, m_ecm, m_pids,
                          MV_GOP_CAPACITY_VOD);
    } else {
        // The working GOP of the previous one, emptied: what was handed on is a duplicate, and
        // the reservation with its pages already in place serves the next GOP.
        m_gop->gopId = m_nextGop++;
        m_gop->dataSize = 0;
        m_gop->closedSize = 0;
        m_gop->pts = 0;
        m_gop->tsInfos.clear();
    }
    m_gop->startTime = start;
    m_lastGopTime = start;
    m_records.NewGop();
    m_open = true;
    return true;
}

void HSCVODAssembler::DropGop() {
    HSCGopDropUnshared(m_gop);
    m_gop = nullptr;
    m_open = false;
}

void HSCVODAssembler::AppendRecord() {
    if (m_records.Slots() == 0) return;
    if (m_records.Append(m_gop, MV_GOP_CAPACITY_VOD) == MvRecordAppend::Overflow)
        MVLOGI("[VOD] CID(%u)(%u)(%u) GOP (%llu) overflow...", VOD_CID_ARGS(m_cid),
               static_cast<unsigned long long>(m_gop->gopId));
}

bool HSCVODAssembler::CloseGop() {
    m_gop->closedSize = m_gop->dataSize;
    HSCGop* copy = m_gop->Duplicate();
    if (m_verbose) {
        char when[24];
        MVLOGI("[VOD] CID(%u)(%u)(%u), GOP (%llu), size(%d), time(%s) added to storage...",
               VOD_CID_ARGS(m_cid), static_cast<unsigned long long>(copy->gopId),
               static_cast<int>(copy->dataSize), MvTimeToStrR(when, copy->startTime));
    }
    m_open = false;
    const bool taken = m_sink(m_arg, copy);
    if (!taken) {
        HSCGopDropUnshared(copy);
        return false;
    }
    if (m_pauseUs != 0) usleep(m_pauseUs);
    return true;
}

bool HSCVODAssembler::Packet(const uint8_t* packet, bool& newGop, const timespec& time) {
    const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    if (pid == kMvTSNullPID) return true;
    MvDVBTSPacket ts;
    if (packet[0] != kMvTSSyncByte || !MvDVBParseTS(packet, &ts)) {
        if (++m_parseFailures <= kParseFailuresLogged)
            MVLOGI("[VOD] TS parsing failed for CID(%u)(%u)(%u) (%d / %d)", VOD_CID_ARGS(m_cid),
                   MV_VOD_MSG_PAYLOAD, MV_VOD_MSG_PACKETS);
        return true;
    }

    MvTSInfo info;
    info.flags = ts.payload_unit_start_indicator ? MV_TSINFO_PUSI : 0;
    if (pid == m_pids.pcrPid) info.flags |= MV_TSINFO_PCR;
    if (pid == 0) {
        info.flags |= MV_TSINFO_PAT;
    } else if (pid == m_pids.pmtPid) {
        info.flags |= MV_TSINFO_PMT;
    } else if (pid == m_pids.videoPid) {
        info.flags |= MV_TSINFO_VIDEO;
    } else if (std::find(m_pids.audioPids.begin(), m_pids.audioPids.end(), pid) !=
               m_pids.audioPids.end()) {
        info.flags |= MV_TSINFO_AUDIO;
    }
    if (ts.payload_length > 184) {
        info.flags |= MV_TSINFO_BADPAYLOAD;
        info.payloadOffset = 4;
    } else {
        info.payloadOffset = static_cast<uint8_t>(MV_TS_PACKET_SIZE - ts.payload_length);
    }

    if (newGop && pid == m_pids.videoPid) {
        newGop = false;
        if (m_records.Slots() != 0) {
            AppendRecord();
            m_records.Next(time);
        }
        if (m_gop->dataSize != 0) {
            if (!CloseGop()) return false;
            if (!OpenGop(time)) return false;
        }
    }

    if (m_records.Add(m_gop, packet, info)) {
        AppendRecord();
        m_records.Next(time);
    }
    return true;
}

bool HSCVODAssembler::Message(const MvVodMessage& msg) {
    if (!m_open && !OpenGop(msg.time)) return false;
    if (m_verbose && msg.newGop) {
        char when[24];
        MVLOGI("[VOD] New GOP started GID(%llu), TIME(%s)",
               static_cast<unsigned long long>(m_nextGop),
               MvTimeToStrR(when, MvTimeFromTimespec(msg.time)));
    }
    bool newGop = msg.newGop;
    for (int i = 0; i < MV_VOD_MSG_PACKETS; ++i)
        if (!Packet(msg.packets + i * MV_TS_PACKET_SIZE, newGop, msg.time)) return false;
    return true;
}

bool HSCVODAssembler::Finish() {
    if (!m_open) return true;
    AppendRecord();
    if (m_gop->dataSize == 0) {
        m_open = false;
        return true;
    }
    return CloseGop();
}

// ---------------------------------------------------------------------------------------------
// Connection

uint32_t HSCVODActiveConnections() { return g_active.load(std::memory_order_relaxed); }

namespace {

// Waits until the retention monitor has returned the content's released blocks to the free
// pool. False when that did not happen within the setup's limit (or the manager terminates);
// the blocks then come back with a later monitor pass.
bool WaitReleased(HSCStorageManager& mgr, HSCCIDInfo* record, const HSCVODSetup& setup) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(setup.freeWaitMaxSecs);
    while (!record->WaitFreeAll()) {
        if (mgr.IsTerminating() || std::chrono::steady_clock::now() > limit) return false;
        usleep(setup.freeWaitUs);
    }
    return true;
}

// Reads the data messages through a buffer: one poll and one recv bring in as much of the stream
// as has arrived, instead of two time-limited receives (each a poll, an ioctl and a recv) per
// message. Each wait for more bytes is bounded by the time-out; a failure closes the socket.
class MessageReader {
public:
    MessageReader(MvTCPSock* sock, int32_t timeoutMs)
        : m_sock(sock), m_timeoutMs(timeoutMs), m_buf(kSize) {}

    // Makes n bytes (at most kSize) available at Data(); false when the connection fails first.
    bool Need(size_t n) {
        if (m_end - m_at >= n) return true;
        if (m_at != 0) {
            memmove(m_buf.data(), m_buf.data() + m_at, m_end - m_at);
            m_end -= m_at;
            m_at = 0;
        }
        while (m_end < n) {
            pollfd pfd{m_sock->GetSock(), POLLIN, 0};
            const int prc = poll(&pfd, 1, m_timeoutMs);
            if (prc < 0 && errno == EINTR) continue;
            if (prc <= 0) {
                m_sock->m_lastError = prc == 0 ? MV_SOCK_ERR_RECV_TIMEOUT : MV_SOCK_ERR_RECV_POLL;
                m_sock->Close();
                return false;
            }
            const int rc = m_sock->GenRecvSimple(m_buf.data() + m_end, static_cast<int>(kSize - m_end));
            if (rc < 0) return false;  // GenRecvSimple has closed the socket
            if (rc == 0) {
                m_sock->m_lastError = MV_SOCK_ERR_PEER_CLOSED;
                m_sock->Close();
                return false;
            }
            m_end += static_cast<size_t>(rc);
        }
        return true;
    }
    const uint8_t* Data() const { return m_buf.data() + m_at; }
    void Consume(size_t n) { m_at += n; }

    static constexpr size_t kSize = 64 * 1024;

private:
    MvTCPSock* m_sock;
    int32_t m_timeoutMs;
    std::vector<uint8_t> m_buf;
    size_t m_at = 0;
    size_t m_end = 0;
};

struct WriterLink {
    ITCTC* ctc = nullptr;
    tagMvCID cid = 0;
    const HSCWriterOutcome* outcome = nullptr;
};

// A title the writer has given up (no block for it) takes no more GOPs: the push ends there.
bool PushToWriter(void* arg, HSCGop* gop) {
    WriterLink* link = static_cast<WriterLink*>(arg);
    if (link->outcome != nullptr && link->outcome->lost.load(std::memory_order_acquire)) return false;
    return link->ctc->m_request->Push(link->cid, gop);
}

// Stops the writer and waits for its final reply. The queues are deleted once the writer has
// answered (its reply is the last thing it does with them).
// A complete title's stop request lets the writer describe the title's blocks on the medium.
// False when the final reply did not come (the writer's outcome is then not final).
bool StopWriter(std::unique_ptr<ITCTC> ctc, bool complete) {
    uint64_t command = 0;
    void* pointer = nullptr;
    if (ctc->m_request->Push(complete ? HSC_WRITER_STOP_COMPLETE : 0, nullptr) &&
        ctc->m_reply->Pop(command, pointer))
        return true;
    // A broken queue: the writer may still hold it, so it is left to the process.
    (void)ctc.release();
    MVLOGE("[VOD] Writer queue failure at the end of a title");
    return false;
}

// The last word to the tool: the status, then the connection is closed once the tool has
// closed its side (or after a short bounded wait), so that the status is not lost to a reset
// caused by data the tool was still sending.
void SendStatus(MvTCPSock& sock, uint32_t status) {
    if (!sock.IsOpen()) return;
    if (!sock.SendDWord(status)) return;
    shutdown(sock.GetSock(), SHUT_WR);
    uint8_t discard[4096];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusLingerMs);
    while (sock.IsOpen() && std::chrono::steady_clock::now() < limit) {
        pollfd pfd{sock.GetSock(), POLLIN, 0};
        const int rc = poll(&pfd, 1, 100);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        const ssize_t n = recv(sock.GetSock(), discard, sizeof(discard), 0);
        if (n <= 0) break;
    }
}

// Deletes whatever of an incomplete title is on storage.
void DeleteIncomplete(HSCStorageManager& mgr, tagMvCID cid, const HSCVODSetup& setup) {
    HSCCIDInfo* record = mgr.GetCIDInfoNOS(cid);
    if (record != nullptr) {
        MVLOGI("[VOD] VOD tool disconnected before completing content (%u)(%u)(%u), delete data",
               VOD_CID_ARGS(cid));
        uint64_t count = 0;
        record->ForceFreeAll(count);
        MVLOGI("[VOD] Content id (%u)(%u)(%u) - waiting for data to be deleted, (%u) blocks...",
               VOD_CID_ARGS(cid), static_cast<unsigned>(count));
        if (WaitReleased(mgr, record, setup))
            MVLOGI("[VOD] Content id (%u)(%u)(%u) - data released...", VOD_CID_ARGS(cid));
        else
            MVLOGI("[VOD] Content id (%u)(%u)(%u) - blocks still held after (%u) seconds, they "
                   "are released later", VOD_CID_ARGS(cid), setup.freeWaitMaxSecs);
        record->ResetInfo();
    }
    ITGRemoveContentGops(cid);
}

// What an accepted title header names: the content (its stream id dropped), the storage of the
// header, the storage the writer records on, and the manager that holds them.
struct VodTitle {
    tagMvCID cid = 0;
    uint32_t content = 0;
    uint16_t storageId = 0;
    uint16_t writerStorage = 0;
    HSCStorageManager* manager = nullptr;
};

// 1. Greeting. False when the tool has gone before it.
bool Greet(MvTCPSock& sock, bool verbose) {
    if (!sock.SendDWord(MV_VOD_READY)) {
        MVLOGI("[VOD] VOD tool disconnected before sending us anything");
        return false;
    }
    if (verbose) MVLOGI("[VOD] Sent ACk to tool");
    return true;
}

// 2. Title header: its bytes, decoded by the wire codec the push tool encodes them with.
bool ReceiveTitleHeader(MvTCPSock& sock, bool verbose, MvVodTitleHeader& header) {
    uint8_t bytes[MV_VOD_HEADER_SIZE];
    if (!sock.GenRecv(bytes, MV_VOD_HEADER_SIZE) ||
        !MvVodDecodeHeader(bytes, sizeof(bytes), header)) {
        MVLOGI("[VOD] VOD tool disconnected before sending content, storage and data size");
        return false;
    }
    if (verbose)
        MVLOGI("[VOD] Received initial info from client: CID((%llu) SID(%llu) GOPS(%u)",
               static_cast<unsigned long long>(header.cid),
               static_cast<unsigned long long>(header.storageId), header.gopCount);
    return true;
}

// 3. Only VOD numbers; the stream id is dropped. False (logged) when the title is refused.
bool AcceptTitle(const MvVodTitleHeader& header, const HSCVODSetup& setup, VodTitle& title) {
    if (!MvIsVOD(header.cid)) {
        MVLOGI("[VOD] Content id (%llu) is not a VOD content id",
               static_cast<unsigned long long>(header.cid));
        return false;
    }
    const tagMvCID cid = MvCIDContentAndSub(header.cid);
    title.cid = cid;
    title.content = MvCIDContent(cid);

    title.manager = setup.manager != nullptr ? setup.manager : HSCGetChunkManager();
    if (title.manager == nullptr) {
        MVLOGI("[VOD] Content id (%u)(%u)(%u) refused: no storage manager", VOD_CID_ARGS(cid));
        return false;
    }

    // The storage the writer records on: the one of the header for sub-stream 0; for a higher
    // sub-stream the one registered for the bare content number (its sub-stream 0, or the
    // default), so that all variants of a title stay together. A title for a storage that is
    // not loaded would only fill memory while the writer waits for blocks that never come.
    if (header.storageId == 0 || header.storageId > 0xFFFF) {
        MVLOGI("[VOD] Content id (%u)(%u)(%u) refused: storage (%llu) is not a storage id",
               VOD_CID_ARGS(cid), static_cast<unsigned long long>(header.storageId));
        return false;
    }
    title.storageId = static_cast<uint16_t>(header.storageId);
    title.writerStorage =
        MvCIDSubStream(cid) == 0 ? title.storageId : ITGGetStorageForContent(title.content);
    if (!StorageLoaded(*title.manager, title.writerStorage)) {
        MVLOGI("[VOD] Content id (%u)(%u)(%u) refused: storage (%u) is not loaded",
               VOD_CID_ARGS(cid), title.writerStorage);
        return false;
    }
    return true;
}

// 4. A title already on storage is deleted first. False when its blocks were not released in
// time (the title is refused).
bool DeleteOldTitle(const VodTitle& title, const HSCVODSetup& setup) {
    HSCStorageManager& mgr = *title.manager;
    const uint32_t content = title.content;
    HSCCIDInfo* old = mgr.GetCIDInfoNOS(title.cid);
    if (old == nullptr) return true;
    MVLOGI("[VOD] Content id (%u) already exists on storage (%llu), deleting any data if exist",
           content, static_cast<unsigned long long>(old->GetStorageID()));
    uint64_t count = 0;
    old->ForceFreeAll(count);
    MVLOGI("[VOD] Content id (%u) - waiting for data to be deleted, (%u) blocks...", content,
           static_cast<unsigned>(count));
    if (!WaitReleased(mgr, old, setup)) {
        MVLOGI("[VOD] Content id (%u) - blocks still held after (%u) seconds, title refused",
               content, setup.freeWaitMaxSecs);
        return false;
    }
    MVLOGI("[VOD] Content id (%u) - data released, relocating to new storage (%llu)...",
           content, static_cast<unsigned long long>(title.writerStorage));
    old->m_storageId.store(title.writerStorage, std::memory_order_relaxed);
    old->ResetInfo();
    ITGRemoveContentGops(title.cid);
    return true;
}

// A title needs a free block: VOD titles recycle none, so without one nothing of it could be
// stored. False (logged) when the storage has none now.
bool HasFreeBlock(const VodTitle& title) {
    if (title.manager->CIDGetFreeCountForStorage(title.writerStorage) != 0) return true;
    MVLOGW("[VOD] Content id (%u)(%u)(%u) refused: no free block on storage (%u)",
           VOD_CID_ARGS(title.cid), title.writerStorage);
    return false;
}

// 5. Writer: started and told the content and its storage. Null when the title is refused (a
// writer that has answered has ended by then).
std::unique_ptr<ITCTC> StartTitleWriter(const VodTitle& title, const HSCVODSetup& setup,
                                        HSCWriterOutcome* outcome) {
    const tagMvCID cid = title.cid;
    ITGSetTimeAndStorageForContent(cid, title.storageId, 0, true);
    auto ctc = std::make_unique<ITCTC>();
    HSCWriterSetup writerSetup;
    writerSetup.manager = setup.manager;
    writerSetup.vodBlockAttempts = setup.blockAttempts;
    if (!HSCStartWriterThreadWith(ctc.get(), writerSetup)) return nullptr;
    uint64_t command = 0;
    void* reply = nullptr;
    if (!ctc->m_request->Push(cid, outcome) || !ctc->m_request->Push(title.writerStorage, nullptr) ||
        !ctc->m_reply->Pop(command, reply)) {
        // The writer may still be reading the queues: they are left to the process.
        (void)ctc.release();
        MVLOGE("[VOD] Writer queue failure at the start of content (%u)(%u)(%u)",
               VOD_CID_ARGS(cid));
        return nullptr;
    }
    if (reply == nullptr) {
        // Another writer holds the content; its recording is not this connection's to delete.
        // The writer has ended after its answer.
        MVLOGI("[VOD] Content id (%u)(%u)(%u) is being written by another writer, title refused",
               VOD_CID_ARGS(cid));
        return nullptr;
    }
    return ctc;
}

// The initial data of a title: its first GOP number, tables and PID data.
struct InitialData {
    uint64_t firstGop = 0;
    MvBuffer pat, pmt, ecm, pidData;
    HSCPIDData pids;
};

// 6. Initial data. False (logged) when the tool went away first or the data is invalid.
bool ReceiveInitialData(MvTCPSock& sock, tagMvCID cid, bool verbose, InitialData& in,
                        uint32_t& status) {
    status = MV_VOD_STATUS_INVALID;
    if (verbose) MVLOGI("[VOD] Waiting for initial data...");
    const bool received = sock.RecvQWord(in.firstGop) &&
                          MvRecvBuffer(&sock, in.pat, MV_VOD_MAX_TABLE) &&
                          MvRecvBuffer(&sock, in.pmt, MV_VOD_MAX_TABLE) &&
                          MvRecvBuffer(&sock, in.ecm, MV_VOD_MAX_TABLE) &&
                          MvRecvBuffer(&sock, in.pidData, MV_VOD_MAX_PIDDATA);
    if (!received) {
        MVLOGI("[VOD] VOD tool disconnected before sending pidinfo");
        return false;
    }
    if (verbose)
        MVLOGI("[VOD] Received initial data: GOPID(%llu) PAT(%u) PMT(%u) ECM(%u) PIDDATA(%u)",
               static_cast<unsigned long long>(in.firstGop), in.pat.GetLength(),
               in.pmt.GetLength(), in.ecm.GetLength(), in.pidData.GetLength());
    const char* invalid = nullptr;
    if (in.firstGop == 0)
        invalid = "first GOP number 0";
    else if (!MvVodCheckTable(in.pat) || !MvVodCheckTable(in.pmt) || !MvVodCheckTable(in.ecm))
        invalid = "tables are not whole transport packets";
    else if (!MvVodDecodePidData(in.pidData.GetData(),
                                  static_cast<size_t>(in.pidData.GetLength()), in.pids))
        invalid = "PID data does not match its counts";
    if (invalid != nullptr) {
        MVLOGI("[VOD] Content id (%u)(%u)(%u) initial data refused: %s", VOD_CID_ARGS(cid),
               invalid);
        return false;
    }
    return true;
}

// 7-9. Data messages until the end message. True when the title ended with it and its last GOP
// was taken by the writer; otherwise `status` says why it ended (when the tool is still there
// to read it).
bool ReceiveMessages(MvTCPSock& sock, HSCVODAssembler& assembler, tagMvCID cid,
                     int32_t timeoutMs, uint32_t& status) {
    MessageReader reader(&sock, timeoutMs);
    status = MV_VOD_STATUS_STORAGE_FAILED;
    while (sock.IsOpen()) {
        if (!reader.Need(MV_VOD_FLAG_SIZE)) continue;
        if (MvVodDecodeFlag(reader.Data())) {  // end of title
            reader.Consume(MV_VOD_END_MSG_SIZE);
            return assembler.Finish();
        }
        if (!reader.Need(MV_VOD_DATA_MSG_SIZE)) continue;
        MvVodMessage msg;
        const bool valid =
            MvVodDecodeMessage(reader.Data() + MV_VOD_FLAG_SIZE, MV_VOD_MSG_REST_SIZE, msg);
        if (!valid) {
            MVLOGI("[VOD] Content id (%u)(%u)(%u) data message with an invalid time",
                   VOD_CID_ARGS(cid));
            status = MV_VOD_STATUS_INVALID;
            return false;
        }
        if (!assembler.Message(msg)) {  // the packets are copied by now
            status = MV_VOD_STATUS_INVALID;  // a GOP going back in time, unless storage gave up
            return false;
        }
        reader.Consume(MV_VOD_DATA_MSG_SIZE);
    }
    return false;
}

// Owns the connection: every return closes it, and the end of a title closes it before an
// incomplete title is deleted.
HSCVODOutcome Serve(std::unique_ptr<MvTCPSock> sock, const HSCVODSetup& setup) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        MVLOGE("clock_gettime : %d / %s / %d", errno, __FILE__, __LINE__);
        exit(1);
    }
    const bool verbose = Verbose();
    sock->SetTimed(true);
    sock->SetTimeOut(setup.receiveTimeoutMs);

    MvVodTitleHeader header;
    VodTitle title;
    if (!Greet(*sock, verbose) || !ReceiveTitleHeader(*sock, verbose, header))
        return HSCVODOutcome::Refused;
    // Refusals before the first data: the tool is told why, storage keeps what it had.
    auto refuse = [&](uint32_t status) {
        SendStatus(*sock, status);
        return HSCVODOutcome::Refused;
    };
    if (!AcceptTitle(header, setup, title)) return refuse(MV_VOD_STATUS_BAD_TITLE);
    ContentClaim claim(title.cid);
    if (!claim.Held()) {
        MVLOGI("[VOD] Content id (%u)(%u)(%u) refused: another connection is ingesting it",
               VOD_CID_ARGS(title.cid));
        return refuse(MV_VOD_STATUS_BUSY);
    }
    if (!DeleteOldTitle(title, setup)) return refuse(MV_VOD_STATUS_OLD_HELD);
    if (!HasFreeBlock(title)) return refuse(MV_VOD_STATUS_NO_SPACE);
    HSCWriterOutcome outcome;
    std::unique_ptr<ITCTC> ctc = StartTitleWriter(title, setup, &outcome);
    if (!ctc) return refuse(MV_VOD_STATUS_BUSY);

    // Initial data, then the data messages through the assembler to the writer.
    bool complete = false;
    uint32_t status = MV_VOD_STATUS_STORED;
    {
        InitialData initial;
        if (ReceiveInitialData(*sock, title.cid, verbose, initial, status)) {
            WriterLink link{ctc.get(), title.cid, &outcome};
            HSCVODAssembler assembler(title.cid, now, PushToWriter, &link);
            assembler.m_pauseUs = setup.gopPauseUs;
            assembler.m_verbose = verbose;
            assembler.Begin(initial.firstGop, initial.pat, initial.pmt, initial.ecm, initial.pids);
            complete = ReceiveMessages(*sock, assembler, title.cid, setup.receiveTimeoutMs, status);
        }
    }

    // 10. Finish: the title counts as stored only when the writer wrote every GOP of it.
    const bool answered = StopWriter(std::move(ctc), complete);
    bool stored = false;
    if (complete) {
        stored = answered && outcome.Stored();
        if (!stored) {
            MVLOGW("[VOD] Content id (%u)(%u)(%u) received whole but not stored: (%llu) of "
                   "(%llu) GOPs written", VOD_CID_ARGS(title.cid),
                   static_cast<unsigned long long>(outcome.written.load()),
                   static_cast<unsigned long long>(outcome.queued.load()));
            status = MV_VOD_STATUS_NOT_STORED;
        }
    } else if (outcome.lost.load()) {
        status = MV_VOD_STATUS_NOT_STORED;
    }
    if (stored) {
        SendStatus(*sock, MV_VOD_STATUS_STORED);
        sock.reset();
        return HSCVODOutcome::Complete;
    }
    SendStatus(*sock, status);
    sock.reset();
    DeleteIncomplete(*title.manager, title.cid, setup);
    return HSCVODOutcome::Incomplete;
}

struct ThreadParams {
    std::unique_ptr<MvTCPSock> socket;
    HSCVODSetup setup;
};

}  // namespace

HSCVODOutcome HSCVODServe(std::unique_ptr<MvTCPSock> socket, const HSCVODSetup& setup) {
    g_active.fetch_add(1, std::memory_order_relaxed);
    const HSCVODOutcome outcome = Serve(std::move(socket), setup);
    g_active.fetch_sub(1, std::memory_order_relaxed);
    // Counted once the connection ends, by outcome, for the metrics.
    MvServiceCounters& counters = MvProcessServiceCounters();
    switch (outcome) {
        case HSCVODOutcome::Complete: counters.vodPushesStored.fetch_add(1, std::memory_order_relaxed); break;
        case HSCVODOutcome::Refused: counters.vodPushesRefused.fetch_add(1, std::memory_order_relaxed); break;
        case HSCVODOutcome::Incomplete: counters.vodPushesFailed.fetch_add(1, std::memory_order_relaxed); break;
    }
    if (setup.onDone != nullptr) setup.onDone(setup.onDoneArg, outcome);
    return outcome;
}

void* HSCVODThread(void* params) {
    std::unique_ptr<ThreadParams> p(static_cast<ThreadParams*>(params));
    HSCVODServe(std::move(p->socket), p->setup);
    return nullptr;
}

bool HSCStartVODThreadWith(std::unique_ptr<MvTCPSock> socket, const HSCVODSetup& setup) {
    std::unique_ptr<ThreadParams> params(new (std::nothrow) ThreadParams{std::move(socket), setup});
    // The connection threads, as the listener's: detached, 256 KiB stack, bound to GENCPUS.
    const int rc = params ? MvThreadStartBound(HSCVODThread, params.get(),
                                               ITGGetCPUSet(ITGCpuSet::GENCPUS), HSC_VOD_STACK)
                          : ENOMEM;
    if (rc != 0) {
        MVLOGE("[VOD] VOD connection thread creation error %d", rc);
        return false;  // the socket goes with the parameters
    }
    params.release();  // the thread owns them now
    return true;
}

bool HSCStartVODThread(std::unique_ptr<MvTCPSock> socket) {
    return HSCStartVODThreadWith(std::move(socket), HSCVODSetup{});
}

// ---------------------------------------------------------------------------------------------
// Listener

void* HSCVODListener(void* /*unused*/) {
    const tagITGListenAddr& where = ITGGetMainConf()->VODINGEST;
    MvTCPListenerSetup setup;
    setup.name = "HSCVODListener";
    setup.listenPrefix = "VODListener ";
    setup.acceptFailFormat = "[VOD] Accept failed: %d";
    setup.quietTransientAccept = true;
    MvTCPListener listener(setup);
    if (!listener.Open(where.ip, where.port)) return nullptr;
    listener.Run([](std::unique_ptr<MvTCPSock> sock, const MvNetAddr& peer) {
        // A refused address is closed here (the socket goes with `sock`), before any thread.
        if (!MvAccessAdmit(MvAccessPort::kVOD, peer.GetAddr())) {
            MvAccessLogRefused(MvAccessPort::kVOD, peer.GetAddrFull());
            return;
        }
        MVLOGI("VOD connection from IP (%s)", peer.GetAddrFull());
        sock->SetHWKA();  // a failure closes the socket: the thread then ends at its greeting
        HSCStartVODThread(std::move(sock));
    });
    return nullptr;
}

bool HSCStartV3VODListenerThread() {
    const int rc = MvThreadStartBound(HSCVODListener, nullptr, ITGGetCPUSet(ITGCpuSet::GENCPUS),
                                      HSC_VOD_STACK);
    if (rc != 0) MVLOGE("[VOD] VOD listener thread creation error %d", rc);
    return rc == 0;
}
