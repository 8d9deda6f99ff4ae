// Statistics monitor and SMON endpoint: the monitor thread rebuilds the report every 5 seconds,
// the listener accepts HTTP connections (at most ten new ones a second) and one reporter thread
// per connection answers each request with the current report.

#include "storagemgr_stats.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "gopcache.h"
#include "mvhttp.h"
#include "mvlogger.h"
#include "mvreadiness.h"
#include "mvservicecounters.h"
#include "mvsources.h"
#include "mvsync.h"
#include "mvthread.h"
#include "mvver.h"
#include "storagemgr_contents.h"
#include "storagemgr_holder.h"
#include "storagemgr_metrics.h"

namespace {

// Counts the reporter threads: the listener waits for a free slot before it accepts.
class ReporterSlots {
public:
    // Blocks the caller while m_busy has reached HSC_STATS_MAX_REPORTERS. The predicate form
    // re-checks after spurious wakeups. Each successful Acquire must be matched by exactly one
    // Release, or the slot is lost for good.
    void Acquire() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_freed.wait(lock, [this] { return m_busy < HSC_STATS_MAX_REPORTERS; });
        ++m_busy;
    }
    // The count drops under the lock, but the notify happens after the lock is released, so the
    // woken waiter does not immediately block on the mutex. The listener thread is the one that
    // calls Acquire, so waking one waiter per freed slot is enough.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_busy;
        }
        m_freed.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_busy = 0;
};
ReporterSlots g_reporterSlots;

// Guards g_report, which the monitor thread replaces and reporter threads copy.
MvMutexSync g_statsGuard;
std::string g_report;  // g_statsGuard
// Makes MvStartStorageManagerMonitor start its threads at most once per process.
std::atomic<bool> g_started{false};

// Appends printf-style text to `out`.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats first into a 512-byte stack buffer. A result of n >= 512 characters was truncated there,
// so the text is formatted again into a heap buffer of n+1 bytes. A 700-character result therefore
// appends 700 characters. The second pass needs the va_copy because a va_list cannot be reused
// after vsnprintf has consumed it. An encoding error (n < 0) appends nothing.
void Appendf(std::string& out, const char* format, ...) {
    char stack[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(stack, sizeof(stack), format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(stack)) {
        out.append(stack, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, again);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

// The returned std::string is built before the local buffer goes out of scope, so callers may hold
// the result past this call.
std::string TimeText(MvTime t) {
    char text[32];
    return MvTimeToStrR(text, t);
}

// Reads a content counter and subtracts what was read, so that increments made meanwhile stay
// for the next interval.
uint64_t TakeCounter(std::atomic<uint64_t>& c) {
    // Load and then subtract, instead of exchange(0), so that increments landing in between
    // survive. For example, if 10 is read, another thread adds 3 (making 13), and then 10 is
    // subtracted, 3 remain for the next interval.
    const uint64_t v = c.load(std::memory_order_relaxed);
    c.fetch_sub(v, std::memory_order_relaxed);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Report

namespace {

// The section of the live sources (STATSSOURCES): every configured channel sub-stream from its
// start, a source that never sent included. Four lines per source.
void AppendSources(std::string& r, const std::vector<MvSourceRow>& sources, int64_t nowMs) {
    r += "================== Sources ==================\n";
    for (const MvSourceRow& s : sources) {
        Appendf(r, "Source (%" PRIu64 ") : (%u)(%u)(%u) %s:%u %s\n", s.cid, MvCIDStreamId(s.cid),
                MvCIDSubStream(s.cid), MvCIDContent(s.cid), s.address.c_str(), static_cast<unsigned>(s.port),
                s.multicast ? "multicast" : "unicast");
        // A silent source counts from its newest datagram, and a source that never sent counts
        // from the channel's start. A receiving source does not print this time.
        const int64_t since = s.state == MvSourceState::Silent ? s.lastDatagramMs : s.startedMs;
        // Epoch milliseconds split into a timespec: 12345 ms becomes {12 s, 345000000 ns}.
        const MvTime sinceTime = MvTimeFromTimespec(timespec{since / 1000, (since % 1000) * 1000000});
        if (s.state == MvSourceState::Receiving)
            r += "    State: receiving\n";
        else
            Appendf(r, "    State: %s since %s (%" PRId64 " sec)\n",
                    s.state == MvSourceState::Never ? "never received" : "silent", TimeText(sinceTime).c_str(),
                    s.SilenceMs(nowMs) / 1000);
        Appendf(r, "    Datagrams: %" PRIu64 ", Refused: %" PRIu64 ", Invalid packets: %" PRIu64 "\n", s.datagrams,
                s.refused, s.invalidPackets);
        Appendf(r, "    Rejoins: %" PRIu64 "\n", s.rejoins);
    }
}

}  // namespace

// Reading resets state: the storage per-interval counts are exchanged with 0 and the content
// counters are taken. Each call therefore reports only what happened since the previous call, and
// any second caller would split the counts with the monitor thread.
std::string HSCBuildStatisticsReport(HSCStorageManager* mgr,
                                     std::map<uint16_t, tagITGStorageInfo>& storages,
                                     const HSCStatsHeader& header) {
    std::string r;
    r.reserve(4096);
    Appendf(r, "Movrel Nerio Media server %s statistics from (%s) to (%s)\n", header.version.c_str(),
            header.intervalStart.c_str(), header.intervalEnd.c_str());
    r += "================== Startup ==================\n";
    Appendf(r, "Started at: %s\n", TimeText(header.startTime).c_str());
    r += "================== Cache ==================\n";
    Appendf(r, "Cache size: %" PRIu64 "\n", header.cacheSize);
    r += "================== Users ==================\n";
    Appendf(r, "LL queue length: %" PRIu64 "\n", header.requestCount);
    r += "================== Storage ==================\n";
    for (auto& [id, s] : storages) {
        // exchange(0) empties the interval counts while leaving the total* atomics that the
        // metrics read untouched.
        const uint64_t u = s.countU.exchange(0, std::memory_order_relaxed);
        const uint64_t i = s.countI.exchange(0, std::memory_order_relaxed);
        const uint64_t w = s.countW.exchange(0, std::memory_order_relaxed);
        const uint64_t rd = s.countR.exchange(0, std::memory_order_relaxed);
        // Without a manager, the free-block figure is printed as 0.
        const uint64_t freeBlocks = mgr != nullptr ? mgr->CIDGetFreeCountForStorage(id) : 0;
        Appendf(r,
                "Storage(%u): U(%" PRIu64 "), I(%" PRIu64 "), W(%" PRIu64 "), R(%" PRIu64
                "), FreeBlocks(%" PRIu64 "), Util(0), MaxUtil(0)\n",
                static_cast<unsigned>(id), u, i, w, rd, freeBlocks);
        // Only while the medium refuses writes: a healthy storage's lines are as they were.
        const MvWriteHealth& health = HSCStorageWriteHealth(id);
        const int64_t now = MvMonotonicMs();
        // Prints whole seconds since the failure episode began: an episode that started 12500 ms
        // ago prints 12.
        if (health.Degraded(now))
            Appendf(r,
                    "Storage(%u): DEGRADED, writes failing for (%" PRId64 ") sec, write errors (%" PRIu64
                    "), errno (%d)\n",
                    static_cast<unsigned>(id), (now - health.EpisodeStartMs()) / 1000,
                    health.Failures(), health.LastErrno());
    }
    r += "================== Channel Input / Output ==================\n";

    std::vector<HSCCIDInfo*> records;
    // With no manager, the channel section keeps its heading but lists no channels.
    if (mgr != nullptr) mgr->GetAllCID(records);
    for (HSCCIDInfo* c : records) {
        // Pool records are skipped before their counters are taken, so their counters keep
        // accumulating.
        if (c->IsPool()) continue;
        // The counters of every record are taken, printed or not, so each interval starts at 0.
        const uint64_t diskSave = TakeCounter(c->m_diskSave);
        const uint64_t loadPartial = TakeCounter(c->m_diskLoadPartial);
        const uint64_t loadFull = TakeCounter(c->m_diskLoadFull);
        const uint64_t cacheLoad = TakeCounter(c->m_cacheLoad);
        const uint64_t infoWorks = TakeCounter(c->m_infoWorks);
        const uint64_t miss = TakeCounter(c->m_miss);
        const tagMvCID cid = c->GetCID();
        const uint64_t lastGOP = c->m_lastGOP.load(std::memory_order_relaxed);
        // Unlisted records have already had their counters taken above. They are reset each
        // interval but never printed.
        if (!c->IsListed()) continue;

        Appendf(r, "Channel (%" PRIu64 ") : (%u)(%u)(%u)\n", static_cast<uint64_t>(cid),
                MvCIDStreamId(cid), MvCIDSubStream(cid), MvCIDContent(cid));
        Appendf(r, "    Active users: %" PRIu64 "\n", c->m_users.load(std::memory_order_relaxed));
        Appendf(r, "    Used storage: %u\n", static_cast<unsigned>(ITGGetStorageForContent(cid)));
        Appendf(r, "    Time to write: %" PRIu64 " sec\n", ITGGetTimeForContent(cid) * 60);
        Appendf(r, "    Last received time: %s\n",
                TimeText(c->m_lastGOPTime.load(std::memory_order_relaxed)).c_str());
        Appendf(r, "    Last received GOP: %" PRIu64 "\n", lastGOP);
        Appendf(r, "    Start time on storage: %s\n",
                TimeText(c->m_startTimeOnStorage.load(std::memory_order_relaxed)).c_str());
        Appendf(r, "    End time on storage: %s\n",
                TimeText(c->m_endTimeOnStorage.load(std::memory_order_relaxed)).c_str());
        Appendf(r, "    HLS window size (if applicable): %d\n",
                c->m_segmentDuration.load(std::memory_order_relaxed));
        Appendf(r, "    Bitrate: %" PRIu64 " bits/s\n", c->m_bitrate.load(std::memory_order_relaxed));
        // Only a writing status of exactly 1 prints 1. Every other status prints 0.
        Appendf(r, "    Writing: %d\n", c->GetWritingStatus() == 1 ? 1 : 0);
        Appendf(r,
                "    R/W statistics: DiskSave(%" PRIu64 ")/DiskLoadPartial(%" PRIu64
                ")/DiskLoadFull(%" PRIu64 ")/CacheLoad(%" PRIu64 ")/InfoWorks(%" PRIu64
                ")/Miss(%" PRIu64 ")\n",
                diskSave, loadPartial, loadFull, cacheLoad, infoWorks, miss);
    }
    // The sources section is appended only when the caller supplied a snapshot, which the monitor
    // does when STATSSOURCES is set.
    if (header.sources != nullptr) AppendSources(r, *header.sources, header.nowMs);
    return r;
}

namespace {

// Every answer of the endpoint: the status line, then Server, Content-Type, Date and
// Content-Length, then the body.
void FillReply(MvHttpResponse& reply, std::string_view status, std::string_view contentType,
               std::string body, const std::string& version) {
    // Reset before the headers are added, so a response object reused across requests on one
    // connection carries nothing over from the last reply.
    reply.Reset(status);
    reply.Header("Server", "SMON " + version)
        .Header("Content-Type", contentType)
        .Date("Date")
        .ContentLength()
        .BodyCopy(std::move(body));
}

}  // namespace

void HSCBuildStatisticsReply(MvHttpResponse& reply, std::string report,
                             const std::string& version) {
    FillReply(reply, "HTTP/1.1 200 OK", "text/plain", std::move(report), version);
}

// The path runs from the first space to the next space or '?'. For example, "GET /metrics?x=1
// HTTP/1.1" gives /metrics, while "GET /metrics/ HTTP/1.1" falls back to Report. Matching is exact
// and case-sensitive. The method is not checked, and a line without a space gets the report.
HSCStatsResource HSCStatsResourceFor(const std::string& requestLine) {
    // "METHOD SP path[?query] SP version"
    const size_t start = requestLine.find(' ');
    if (start == std::string::npos) return HSCStatsResource::Report;
    const size_t end = requestLine.find_first_of(" ?", start + 1);
    const std::string path =
        requestLine.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (path == "/metrics") return HSCStatsResource::Metrics;
    if (path == "/health") return HSCStatsResource::Health;
    if (path == "/contents.json") return HSCStatsResource::Contents;
    return HSCStatsResource::Report;
}

void HSCBuildMetricsReply(MvHttpResponse& reply, std::string text, const std::string& version) {
    FillReply(reply, "HTTP/1.1 200 OK", kMvMetricsContentType, std::move(text), version);
}

// Unlike the SMON report, the metrics are built from live state on each request. Their counters
// are lifetime totals, so scraping does not disturb the five-second report.
std::string HSCCurrentMetrics() {
    HSCMetricsInputs in;
    in.manager = HSCGetChunkManager();
    in.storages = &ITGGetMainConf()->STORAGE;
    in.cache = MvGopCache::ITGGetCache();
    in.services = &MvProcessServiceCounters();
    in.readiness = &MvProcessReadiness();
    in.sources = &MvProcessSources();
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // CLOCK_REALTIME converted to epoch milliseconds: seconds times 1000 plus nanoseconds over
    // 1000000.
    in.nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    in.scanned = MvStorageInitialized();
    in.version = MvGetVersion();
    in.now = MvTimeNow();
    in.startTime = MvCfgGetStartTime();
    in.requestCount = HSCPriorityHolderCount();
    return HSCBuildMetrics(in);
}

std::string HSCCurrentContents() {
    HSCContentsSnapshot snapshot;
    HSCStorageManager* manager = HSCGetChunkManager();
    // Without a manager, or before the scan, the snapshot stays empty. The filter passed below
    // accepts every content id.
    if (manager != nullptr && MvStorageInitialized()) HSCSnapshotContents(manager[0], snapshot);
    return MvContentsJson(snapshot, [](uint32_t) { return true; }, std::string());
}

void HSCBuildContentsReply(MvHttpResponse& reply, std::string json, const std::string& version) {
    FillReply(reply, "HTTP/1.1 200 OK", "application/json", std::move(json), version);
}

// A ready process answers 200 with "ok\n". Otherwise it answers 503 with the readiness reasons as
// the body.
void HSCBuildHealthReply(MvHttpResponse& reply, bool ready, const std::string& reasons,
                         const std::string& version) {
    FillReply(reply, ready ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable", "text/plain",
              ready ? std::string("ok\n") : reasons, version);
}

// The copy is made under the lock, so a reader never sees a report half replaced.
void MvGetStorageManagerStatistics(std::string& out) {
    MvSyncGuard guard(g_statsGuard);
    out = g_report;
}

void MvSetStorageManagerStatistics(const std::string& report) {
    // The old report ends up in `copy`, which is destroyed after the guard is released. The old
    // memory is therefore also freed outside the lock.
    std::string copy(report);  // built outside the lock; the swap inside is constant-time
    MvSyncGuard guard(g_statsGuard);
    g_report.swap(copy);
}

// ---------------------------------------------------------------------------------------------
// Threads

bool MvStartStorageManagerMonitor() {
    // Later calls return true at once, whatever the first call's result was.
    if (g_started.exchange(true)) return true;
    bool ok = true;
    // Every thread of the endpoint is detached, with a 256 KiB stack, bound to GENCPUS.
    if (const int rc = MvThreadStartBound(&HSCStorageManagerMonitorThread, nullptr,
                                          ITGGetCPUSet(ITGCpuSet::GENCPUS), HSC_STATS_STACK);
        rc != 0) {
        MVLOGE("[STAT] Could not start the statistics monitor, error (%d)", rc);
        ok = false;
    }
    if (const int rc = MvThreadStartBound(&HSCStorageManagerListenerThread, nullptr,
                                          ITGGetCPUSet(ITGCpuSet::GENCPUS), HSC_STATS_STACK);
        rc != 0) {
        MVLOGE("[STAT] Could not start the statistics listener, error (%d)", rc);
        ok = false;
    }
    return ok;
}

// Polls once a second until the scan is over, then waits one more second before the first report.
// Each report's end date becomes the next one's start, so the intervals chain without gaps. This
// thread is the only caller of HSCBuildStatisticsReport shown, so the interval counters it resets
// belong to it alone.
void* HSCStorageManagerMonitorThread(void*) {
    while (!MvStorageInitialized()) sleep(1);
    sleep(1);
    std::string intervalStart;
    MvHTTPDate(intervalStart, 0);
    ITGMainConf* conf = ITGGetMainConf();
    for (;;) {
        MvMemUpdate();
        HSCStatsHeader header;
        header.version = MvGetVersion();
        header.intervalStart = intervalStart;
        MvHTTPDate(header.intervalEnd, 0);
        header.startTime = MvCfgGetStartTime();
        header.cacheSize = ITGGetCacheSize();
        header.requestCount = HSCPriorityHolderCount();
        std::vector<MvSourceRow> sources;
        // The flag is re-read every cycle, so switching STATSSOURCES takes effect at the next
        // report. `sources` lives until the report is built, which keeps header.sources valid.
        if (conf->STATSSOURCES.load(std::memory_order_relaxed)) {
            sources = MvProcessSources().Snapshot();
            header.sources = &sources;
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            header.nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        }
        // The storage map is filled at the initial load and never changes afterwards.
        MvSetStorageManagerStatistics(
            HSCBuildStatisticsReport(HSCGetChunkManager(), conf->STORAGE, header));
        // Each interval lasts about five seconds plus the time taken to build the report.
        intervalStart = header.intervalEnd;
        sleep(5);
    }
    return nullptr;
}

MvTCPListenerSetup HSCStatisticsListenerSetup() {
    MvTCPListenerSetup setup;
    setup.name = "HSCStorageManagerListenerThread";
    setup.acceptFailFormat = "Accept failed with code: %d";
    setup.pauseAfterConnectionUs = 100000;  // at most ten new connections a second
    return setup;
}

void HSCRunStatisticsListener(MvTCPListener& listener) {
    // The callback runs on the listener thread for each accepted connection. Taking a slot here,
    // before the thread starts, keeps the number of open reporter connections within the limit.
    listener.Run([](std::unique_ptr<MvTCPSock> sock, const MvNetAddr& peer) {
        MVLOGI("[STAT] New SM STAT connection from (%s)", peer.GetAddrFull());
        // Waits while HSC_STATS_MAX_REPORTERS connections are served; later clients wait in
        // the listen backlog meanwhile.
        g_reporterSlots.Acquire();
        if (const int rc = MvThreadStartBound(&HSCStorageManagerReporter, sock.get(),
                                              ITGGetCPUSet(ITGCpuSet::GENCPUS), HSC_STATS_STACK);
            rc != 0) {
            MVLOGE("[STAT] Could not start a statistics reporter, error (%d)", rc);
            // On a failed start the slot is given back, and the still-owning unique_ptr closes the
            // socket when the callback returns.
            g_reporterSlots.Release();
        } else {
            // release() only drops ownership. The reporter thread may already be using the
            // pointer, and it deletes the socket itself.
            sock.release();  // the reporter owns it now, and gives the slot back at its end
        }
    });
}

void* HSCStorageManagerListenerThread(void*) {
    const tagITGListenAddr& monitor = ITGGetMainConf()->MONITOR;
    MVLOGI("[STAT] Starting SM STAT listener on (%s:%d)...", monitor.addr,
           static_cast<int>(monitor.port));
    MvTCPListener listener(HSCStatisticsListenerSetup());
    // If the port cannot be opened, the thread simply ends and the endpoint serves nothing.
    if (listener.Open(monitor.ip, monitor.port)) HSCRunStatisticsListener(listener);
    return nullptr;
}

void HSCServeStatisticsConnection(MvTCPSock& sock, const HSCStatsConnLimits& limits) {
    MvHttpRequestReader reader(sock.GetPeer().GetAddrIP(), limits.maxLines);
    MVLOGI("[SMON] Starting operation with source (%s)", reader.Source().c_str());
    sock.SetHWKA();
    // Replies go out with a bounded wait: a client that stops reading loses its connection
    // instead of holding this thread.
    sock.SetTimed(true);
    sock.SetTimeOut(limits.sendTimeoutMs);

    const ITGMainConf* conf = ITGGetMainConf();
    MvHttpReadPolicy policy;
    policy.idleMs = limits.idleMs;
    policy.verbose = &conf->VERBOSE;
    MvHttpResponse reply;
    // One connection may carry many requests. The loop ends at the first read that is not
    // Complete, such as a close, the idle time-out or an oversized request. The reply object is
    // reused for each request.
    while (reader.ReadRequest(sock, policy) == MvHttpRequestEnd::Complete) {
        // A request with no lines at all also gets the report.
        const HSCStatsResource resource = reader.Lines().empty()
                                              ? HSCStatsResource::Report
                                              : HSCStatsResourceFor(reader.Lines().front());
        if (resource != HSCStatsResource::Report) {
            if (resource == HSCStatsResource::Metrics) {
                HSCBuildMetricsReply(reply, HSCCurrentMetrics(), MvGetVersion());
            } else if (resource == HSCStatsResource::Contents) {
                HSCBuildContentsReply(reply, HSCCurrentContents(), MvGetVersion());
            } else {
                const MvReadiness::Status st = MvProcessReadiness().Check();
                HSCBuildHealthReply(reply, st.ready, st.reasons, MvGetVersion());
            }
            reply.Send(sock);
            // Next() must follow each reply so that the reader moves on to the next request on the
            // connection.
            reader.Next();
            continue;
        }
        // The header block has ended: any other request gets the current report.
        std::string report;
        MvGetStorageManagerStatistics(report);
        HSCBuildStatisticsReply(reply, std::move(report), MvGetVersion());
        // One timestamp serves both the logged text and the sent Date header, so the logged reply
        // matches the bytes on the wire.
        const time_t when = time(nullptr);
        if (conf->VERBOSE.load(std::memory_order_relaxed))
            MVLOGI("[STAT] Replying: \n%s\n", reply.Text(when).c_str());
        reply.Send(sock, when);
        reader.Next();
    }
    MVLOGI("Finishing operation with source (%s)", reader.Source().c_str());
}

void* HSCStorageManagerReporter(void* arg) {
    {
        // The inner scope destroys the socket, closing it, before the slot is released. Open
        // reporter connections therefore never exceed the slot limit.
        const std::unique_ptr<MvTCPSock> sock(static_cast<MvTCPSock*>(arg));
        HSCServeStatisticsConnection(*sock);
    }
    g_reporterSlots.Release();  // taken by the listener that started this thread
    return nullptr;
}
