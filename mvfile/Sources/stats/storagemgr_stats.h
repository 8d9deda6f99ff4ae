// Statistics monitor and its plain-text HTTP endpoint ("SMON"): a report of the GOP cache, the
// storage requests, every storage's request counters and free blocks and every content's
// recording state and I/O counters, rebuilt every 5 seconds (counters are read and cleared per
// rebuild) and served to any HTTP client that connects to the MONITOR address.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cfg.h"
#include "mvhttp.h"
#include "mvsock.h"
#include "mvsources.h"
#include "mvtcplistener.h"
#include "mvtime.h"
#include "storagemgr.h"

constexpr size_t HSC_STATS_STACK = 256 * 1024;
// Reporter threads (connections served) at most at a time; the listener accepts the next
// connection only when one has ended, and the kernel's backlog holds the others meanwhile.
constexpr int HSC_STATS_MAX_REPORTERS = 256;

// The report's inputs other than the manager and the storages.
struct HSCStatsHeader {
    std::string version;        // program version text
    std::string intervalStart;  // HTTP date of the previous rebuild
    std::string intervalEnd;    // HTTP date of this rebuild
    MvTime startTime = 0;       // server start time
    uint64_t cacheSize = 0;     // GOP cache size in bytes
    uint64_t requestCount = 0;  // storage requests in existence
    // With STATSSOURCES on: the configured live sources, printed in a section after the
    // contents (none when null, the report's fixed format).
    const std::vector<MvSourceRow>* sources = nullptr;
    int64_t nowMs = 0;  // wall clock, for the silence of each source
};

// Builds the report. Reads and clears the U, I, W, R counters of every storage of `storages`
// (ascending id) and the six counters of every content record of `mgr` (pools excluded); prints
// a content only when its last GOP is non-zero or it is VOD. `mgr` may be null (no contents, no
// free blocks). With `header.sources`, a section of the live sources follows the contents. Retention and storage of each content come from the process-wide configuration.
std::string HSCBuildStatisticsReport(HSCStorageManager* mgr,
                                     std::map<uint16_t, tagITGStorageInfo>& storages,
                                     const HSCStatsHeader& header);

// Fills `reply` with the HTTP reply that carries `report`: status line, Server, Content-Type,
// Date and Content-Length headers, empty line, body.
void HSCBuildStatisticsReply(MvHttpResponse& reply, std::string report,
                             const std::string& version);

// Which answer a request gets, from its request line: "/metrics", "/health" and
// "/contents.json" (the path without a query) get their own; anything else, as always, the
// report.
enum class HSCStatsResource { Report, Metrics, Health, Contents };
HSCStatsResource HSCStatsResourceFor(const std::string& requestLine);

// Fills `reply` with the metrics text: status 200, Server, Content-Type (text format 0.0.4),
// Date and Content-Length headers, then the text.
void HSCBuildMetricsReply(MvHttpResponse& reply, std::string text, const std::string& version);
// The metrics text of this moment, from the process-wide counters.
std::string HSCCurrentMetrics();
// Fills `reply` with the health answer: 200 with "ok\n" when `ready`, else 503 with the
// reasons (one a line).
void HSCBuildHealthReply(MvHttpResponse& reply, bool ready, const std::string& reasons,
                         const std::string& version);

// The contents list of every recorded content (the operator's view: no access list applies),
// as JSON; an empty list before the scan of the media is over.
std::string HSCCurrentContents();
// Fills `reply` with the contents list: status 200, Server, Content-Type application/json,
// Date and Content-Length headers, then the text.
void HSCBuildContentsReply(MvHttpResponse& reply, std::string json, const std::string& version);

// The current report: copied and replaced as a whole under the statistics mutex.
void MvGetStorageManagerStatistics(std::string& out);
void MvSetStorageManagerStatistics(const std::string& report);

// Starts HSCStorageManagerMonitorThread and HSCStorageManagerListenerThread, detached with 256 KiB
// stacks (once per process; later calls do nothing and return true). False when a thread
// cannot be started. The server calls it before the start-up scan of the media, so that
// /health can say that the scan is in progress; the monitor builds its first report only once
// the scan is over (until then the report is empty).
bool MvStartStorageManagerMonitor();

// Thread bodies (argument unused, except the reporter's: an MvTCPSock* that it owns and deletes).
void* HSCStorageManagerMonitorThread(void* unused);
void* HSCStorageManagerListenerThread(void* unused);
void* HSCStorageManagerReporter(void* sock);

// Bounds of one reporter connection.
struct HSCStatsConnLimits {
    int maxLines = 128;         // header lines of one request; more closes the connection
    int idleMs = 60000;         // a connection that sends nothing this long is closed
    int sendTimeoutMs = 10000;  // a reply the client does not take this long closes it
};

// Serves one connection until it is closed: every request whose header block ends (an empty
// line) gets the current report; the connection stays open for further requests.
void HSCServeStatisticsConnection(MvTCPSock& sock,
                                  const HSCStatsConnLimits& limits = HSCStatsConnLimits());

// The endpoint's listener: SO_REUSEADDR 1, SO_RCVBUF 102400, backlog 128, its own log names,
// and a pause of 100 ms after each accepted connection.
MvTCPListenerSetup HSCStatisticsListenerSetup();
// Accept loop on an opened listener: each connection gets a detached reporter thread. Runs until
// the listener is stopped.
void HSCRunStatisticsListener(MvTCPListener& listener);
