// Client admission on every port: the allow list, the deny list, the per-channel IP filters and
// the VOD ingest allow list, read from their files by a loader thread at start-up and every 60
// seconds and swapped in whole under one lock; the one admission rule every listener asks
// (MvAccessAdmit), and the rate-limited log line of a refused connection.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cfg.h"
#include "mvlogger.h"
#include "mvsync.h"

// One entry of the filter file: clients of any listed channel may play from any listed range.
class tagMvCfgIPFilter {
public:
    virtual ~tagMvCfgIPFilter() = default;
    std::set<uint64_t> channels;
    // (address, mask), both in network byte order, in file order.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
typedef std::vector<std::unique_ptr<tagMvCfgIPFilter>> MvCfgIPFilterList;

// The ports a client may be refused on.
enum class MvAccessPort { kHLS, kSTB, kWS, kVOD };
// The log tag of a port's lines ("HLS", "OTT", "MVWS", "VOD").
const char* MvAccessPortTag(MvAccessPort port);
// The channel argument of a refusal logged before any channel was named (at accept).
constexpr uint64_t MV_ACCESS_NO_CHANNEL = ~0ull;

// The sets in force. Each is absent until a good pass installed it; absent sets admit, but a
// configured VOD allow list that was never read admits nobody to VOD ingest.
class MvCfgIPLists {
public:
    // The decision for a channel: allow list first, then deny list, then the filters.
    bool Check(uint32_t address, uint64_t channel) const;
    // The one admission rule of every port:
    //  - VOD ingest with a VOD allow list configured: only its addresses (the viewers' lists do
    //    not apply: playing is not pushing); a channel means nothing there;
    //  - a connection being accepted (and VOD ingest without its own list): refused only when
    //    the deny list holds the address and the allow list does not (the filters name
    //    channels, so they wait for one);
    //  - with a channel (an HLS request, a play command): Check.
    bool Admit(MvAccessPort port, uint32_t address) const;
    bool Admit(MvAccessPort port, uint32_t address, uint64_t channel) const;
    // Installs what is given (null leaves that set as it is); the replaced sets are freed after
    // the lock is released.
    void Install(std::unique_ptr<MvCfgIPFilterList> filters, std::unique_ptr<MvIPMap> allow,
                 std::unique_ptr<MvIPMap> deny, std::unique_ptr<MvIPMap> vod = nullptr);
    // VOD ingest takes only the addresses of its own list from now on (VODALLOW is set).
    void RequireVodList();

private:
    mutable MvMutexSync m_guard;
    std::unique_ptr<MvIPMap> m_allow;
    std::unique_ptr<MvIPMap> m_deny;
    std::unique_ptr<MvCfgIPFilterList> m_filters;
    bool m_vodRequired = false;
    std::unique_ptr<MvIPMap> m_vod;
};

// The process-wide sets.
MvCfgIPLists& MvCfgIPListsProcess();
// The admission rule on the process-wide sets; every listener calls it.
bool MvAccessAdmit(MvAccessPort port, uint32_t address);
bool MvAccessAdmit(MvAccessPort port, uint32_t address, uint64_t channel);
// The HLS decision for a channel (MvAccessAdmit for the HLS port).
bool MvCfgIPListCheck(uint32_t address, uint64_t channel);

// Refusals are logged at most once a second per port, with the number left unlogged since the
// line before, so that a flood of refused connections costs no more than the refusals.
class MvAccessRefusalLog {
public:
    // True when a line is due at `nowMs` (a monotonic clock); `skipped` then holds the refusals
    // not logged since the last line.
    bool Due(MvAccessPort port, uint64_t nowMs, uint64_t& skipped);

private:
    MvMutexSync m_guard;
    MvLogRate m_rates[4];  // one second each
};
// Connections and commands refused by the access lists on `port` since start-up (monotonic, for
// the metrics); MvAccessLogRefused counts them, logged or not.
uint64_t MvAccessRefusedCount(MvAccessPort port);
// Logs the refusal of `peer` (address text) on `port`, for `channel` when one is named and with
// `reason` when given, through the process-wide limiter:
// "[OTT] Access refused for IP(10.0.0.9:40100), connection closed".
void MvAccessLogRefused(MvAccessPort port, const char* peer,
                        uint64_t channel = MV_ACCESS_NO_CHANNEL, const char* reason = nullptr);

// One list file; null when it cannot be opened.
std::unique_ptr<MvIPMap> MvCfgReadIPList(const char* path);
// The whole filter file into `out`; true when it is not empty.
bool MvCfgIPFilterLoadData(const char* path, std::string& out);
// Fills one filter from a "FILTER" array; false on the first bad member.
bool MvCfgParseFilter(tagMvCfgIPFilter& filter, json_object* array);
// The filter list of a filter file's text; null (after its message) when the file is refused.
std::unique_ptr<MvCfgIPFilterList> MvCfgParseFilterFile(const std::string& text);

// One pass of the loader: each configured file (empty name: not configured) is read on its
// own and installed when good; a file that fails leaves its previous set in force. A VOD allow
// list file makes the VOD list required (an unreadable one is logged: until it has been read
// once VOD ingest admits nobody).
void MvCfgIPFilterLoadPass(MvCfgIPLists& lists, const std::string& filterFile,
                           const std::string& allowFile, const std::string& denyFile,
                           const std::string& vodFile = std::string());
// The loader thread: a pass at once, then one 60 s after each pass ends, forever; a call of
// MvCfgIPFilterReloadNow makes the next pass start at once.
void* MvCfgIPFilterLoaderThread(void*);
void MvCfgIPFilterReloadNow();
// Starts the loader when any of the four file keys is set; false when it could not be started.
bool MvCfgStartIPFilterLoader();
