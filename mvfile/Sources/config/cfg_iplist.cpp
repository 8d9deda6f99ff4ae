// Allow list, deny list, per-channel IP filters and the VOD allow list: reading their files, the
// loader thread, the admission rule of every port and the log of refusals.
#include "cfg_iplist.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mvlogger.h"
#include "mvthread.h"

namespace {

constexpr unsigned kReloadSecs = 60;

// Dotted IPv4 only (four decimal parts), in network byte order.
bool ParseDotted(const char* text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    out = a.s_addr;
    return true;
}

// A mask is a run of one bits from the top: its complement plus one is a power of two (or 0).
bool ContiguousMask(uint32_t maskNet) {
    const uint32_t inverse = ~ntohl(maskNet);
    return (inverse & (inverse + 1)) == 0;
}

// One "IP" value: "address/mask", both dotted IPv4, the mask contiguous.
bool ParseRange(const char* value, uint32_t& address, uint32_t& mask) {
    char a[128] = {0};
    char m[128] = {0};
    if (strlen(value) >= sizeof(a)) return false;
    if (sscanf(value, "%127[^ /]/%127[^ ]", a, m) != 2) return false;
    return ParseDotted(a, address) && ParseDotted(m, mask) && ContiguousMask(mask);
}

}  // namespace

bool MvCfgIPLists::Check(uint32_t address, uint64_t channel) const {
    MvSyncGuard g(m_guard);
    if (m_allow && m_allow->count(address) != 0) return true;
    if (m_deny && m_deny->count(address) != 0) return false;
    if (!m_filters) return true;
    for (const auto& f : *m_filters) {
        if (f->channels.count(channel) == 0) continue;
        for (const auto& [net, mask] : f->ranges)
            if ((address & mask) == net) return true;
    }
    return false;
}

bool MvCfgIPLists::Admit(MvAccessPort port, uint32_t address) const {
    MvSyncGuard g(m_guard);
    if (port == MvAccessPort::kVOD && m_vodRequired) return m_vod && m_vod->count(address) != 0;
    if (m_allow && m_allow->count(address) != 0) return true;
    return !(m_deny && m_deny->count(address) != 0);
}

bool MvCfgIPLists::Admit(MvAccessPort port, uint32_t address, uint64_t channel) const {
    if (port == MvAccessPort::kVOD) return Admit(port, address);
    return Check(address, channel);
}

void MvCfgIPLists::Install(std::unique_ptr<MvCfgIPFilterList> filters,
                           std::unique_ptr<MvIPMap> allow, std::unique_ptr<MvIPMap> deny,
                           std::unique_ptr<MvIPMap> vod) {
    // Swapped in under the lock; what was replaced is freed by these locals' destructors after
    // the guard below has been released.
    {
        MvSyncGuard g(m_guard);
        if (filters) m_filters.swap(filters);
        if (allow) m_allow.swap(allow);
        if (deny) m_deny.swap(deny);
        if (vod) m_vod.swap(vod);
    }
}

void MvCfgIPLists::RequireVodList() {
    MvSyncGuard g(m_guard);
    m_vodRequired = true;
}

MvCfgIPLists& MvCfgIPListsProcess() {
    static MvCfgIPLists* lists = new MvCfgIPLists();  // lives as long as the process
    return *lists;
}

bool MvAccessAdmit(MvAccessPort port, uint32_t address) {
    return MvCfgIPListsProcess().Admit(port, address);
}

bool MvAccessAdmit(MvAccessPort port, uint32_t address, uint64_t channel) {
    return MvCfgIPListsProcess().Admit(port, address, channel);
}

bool MvCfgIPListCheck(uint32_t address, uint64_t channel) {
    return MvAccessAdmit(MvAccessPort::kHLS, address, channel);
}

const char* MvAccessPortTag(MvAccessPort port) {
    switch (port) {
        case MvAccessPort::kHLS: return "HLS";
        case MvAccessPort::kSTB: return "OTT";
        case MvAccessPort::kWS: return "MVWS";
        case MvAccessPort::kVOD: return "VOD";
    }
    return "ACCESS";
}

bool MvAccessRefusalLog::Due(MvAccessPort port, uint64_t nowMs, uint64_t& skipped) {
    MvLogRate& rate = m_rates[static_cast<size_t>(port) & 3u];
    MvSyncGuard g(m_guard);
    rate.Count();
    uint64_t count = 0;
    if (!rate.Due(static_cast<int64_t>(nowMs) * 1000000, count)) return false;
    skipped = count - 1;  // the refusals left out before this one
    return true;
}

namespace {
std::atomic<uint64_t> g_refusedCount[4];
}  // namespace

uint64_t MvAccessRefusedCount(MvAccessPort port) {
    return g_refusedCount[static_cast<size_t>(port) & 3u].load(std::memory_order_relaxed);
}

void MvAccessLogRefused(MvAccessPort port, const char* peer, uint64_t channel,
                        const char* reason) {
    g_refusedCount[static_cast<size_t>(port) & 3u].fetch_add(1, std::memory_order_relaxed);
    static MvAccessRefusalLog* limiter = new MvAccessRefusalLog();  // lives as long as the process
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nowMs =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    uint64_t skipped = 0;
    if (!limiter->Due(port, nowMs, skipped)) return;
    char what[64] = "";
    if (channel != MV_ACCESS_NO_CHANNEL)
        snprintf(what, sizeof(what), " to channel (%llu)", static_cast<unsigned long long>(channel));
    char more[96] = "";
    if (skipped != 0)
        snprintf(more, sizeof(more), " (%llu more refused since the last line)",
                 static_cast<unsigned long long>(skipped));
    MVLOGW("[%s] Access refused for IP(%s)%s%s%s, connection closed%s", MvAccessPortTag(port),
           peer, what, reason ? ": " : "", reason ? reason : "", more);
}

std::unique_ptr<MvIPMap> MvCfgReadIPList(const char* path) {
    FILE* f = fopen(path, "rt");
    if (f == nullptr) return nullptr;
    auto set = std::make_unique<MvIPMap>();
    const bool verbose = ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed);
    char line[4095];
    int count = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        if (len == 0 || line[0] == '#') continue;
        ++count;
        const in_addr_t a = inet_addr(line);
        if (a == INADDR_NONE) {
            MVLOGW("[LRDR] File(%s), line(%d) - invalid address(%s)", path, count, line);
            continue;
        }
        if (verbose) MVLOGW("[LRDR] File(%s), line(%d) - parsed address(%s)", path, count, line);
        (*set)[a] = true;
    }
    fclose(f);
    return set;
}

bool MvCfgIPFilterLoadData(const char* path, std::string& out) {
    MVLOGI("[CFGIPFLT] Opening JSON file (%s)", path);
    FILE* f = fopen(path, "rt");
    if (f == nullptr) {
        MVLOGE("[CFGIPFLT] Could not open JSON file %s", path);
        return false;
    }
    MVLOGI("[CFGIPFLT] Reading JSON file (%s) into memory...", path);
    char piece[512];
    while (fgets(piece, sizeof(piece), f) != nullptr) out.append(piece);
    fclose(f);
    return !out.empty();
}

bool MvCfgParseFilter(tagMvCfgIPFilter& filter, json_object* array) {
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_object)) continue;
        json_object_object_foreach(element, key, value) {
            const char* text = json_object_get_string(value);
            if (text == nullptr) text = "";
            if (strcmp(key, "CHANNEL") == 0) {
                filter.channels.insert(static_cast<uint64_t>(strtoll(text, nullptr, 10)));
            } else if (strcmp(key, "IP") == 0) {
                uint32_t address = 0, mask = 0;
                if (!ParseRange(text, address, mask)) {
                    MVLOGI("[CFGIPFLT] Bad ip values (%s)", text);
                    return false;
                }
                filter.ranges.emplace_back(address, mask);
            } else {
                MVLOGI("[CFGIPFLT] Unknown FILTER key (%s)", key);
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<MvCfgIPFilterList> MvCfgParseFilterFile(const std::string& text) {
    MVLOGI("[CFGIPFLT] Parsing JSON data...");
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) return nullptr;
    json_object* doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    json_tokener_error err = json_tokener_get_error(tok);
    if (doc == nullptr && err == json_tokener_success) err = json_tokener_continue;
    if (err != json_tokener_success) {
        MVLOGE("[CFGIPFLT] JSON data parsing error: (%d) at position (%d)", static_cast<int>(err),
               static_cast<int>(json_tokener_get_parse_end(tok)));
        json_object_put(doc);
        json_tokener_free(tok);
        return nullptr;
    }
    json_tokener_free(tok);
    MVLOGI("[CFGIPFLT] JSON token released...");
    // The document is released on every way out.
    std::unique_ptr<json_object, int (*)(json_object*)> hold(doc, json_object_put);

    json_object* list = nullptr;
    if (!json_object_is_type(doc, json_type_object) ||
        !json_object_object_get_ex(doc, "FILTERLIST", &list)) {
        MVLOGE("[CFGIPFLT] JSON data - no FILTERLIST object");
        return nullptr;
    }
    if (!json_object_is_type(list, json_type_array)) {
        MVLOGE("[CFGIPFLT] JSON data - FILTERLIST is not an array");
        return nullptr;
    }
    auto filters = std::make_unique<MvCfgIPFilterList>();
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object* entry = json_object_array_get_idx(list, i);
        if (entry == nullptr) {
            MVLOGE("[CFGIPFLT] JSON data - entry is null in FILTERLIST (%d)", static_cast<int>(i));
            return nullptr;
        }
        if (!json_object_is_type(entry, json_type_object)) {
            MVLOGE("[CFGIPFLT] JSON data - ENTRY is not an object");
            return nullptr;
        }
        json_object* filter = nullptr;
        if (!json_object_object_get_ex(entry, "FILTER", &filter)) {
            MVLOGE("[CFGIPFLT] JSON data - No FILTER object");
            return nullptr;
        }
        if (!json_object_is_type(filter, json_type_array)) {
            MVLOGI("[CFGIPFLT]     FILTER object is not an array...");
            return nullptr;
        }
        filters->push_back(std::make_unique<tagMvCfgIPFilter>());
        if (!MvCfgParseFilter(*filters->back(), filter)) return nullptr;
    }
    return filters;
}

void MvCfgIPFilterLoadPass(MvCfgIPLists& lists, const std::string& filterFile,
                           const std::string& allowFile, const std::string& denyFile,
                           const std::string& vodFile) {
    std::unique_ptr<MvCfgIPFilterList> filters;
    if (!filterFile.empty()) {
        std::string text;
        if (MvCfgIPFilterLoadData(filterFile.c_str(), text)) filters = MvCfgParseFilterFile(text);
    }
    std::unique_ptr<MvIPMap> allow;
    if (!allowFile.empty()) allow = MvCfgReadIPList(allowFile.c_str());
    std::unique_ptr<MvIPMap> deny;
    if (!denyFile.empty()) deny = MvCfgReadIPList(denyFile.c_str());
    std::unique_ptr<MvIPMap> vod;
    if (!vodFile.empty()) {
        lists.RequireVodList();
        vod = MvCfgReadIPList(vodFile.c_str());
        if (!vod)
            MVLOGE("[CFGIPFLT] Could not open VOD allow list %s: VOD ingest keeps the list it had "
                   "(none: every push is refused)", vodFile.c_str());
    }
    if (filters) MVLOGI("[CFGIPFLT] Replacing existing JSON data...");
    lists.Install(std::move(filters), std::move(allow), std::move(deny), std::move(vod));
}

namespace {

// Wakes the loader before its 60 seconds are up (a reload asked for by SIGHUP). Created once
// and never destroyed: the loader still waits on it while the process exits, and destroying a
// condition variable that has a waiter blocks.
struct ITGLoaderWake {
    std::mutex guard;
    std::condition_variable wake;
    bool asked = false;
};

ITGLoaderWake& LoaderWake() {
    static ITGLoaderWake* w = new ITGLoaderWake();
    return *w;
}

}  // namespace

void MvCfgIPFilterReloadNow() {
    ITGLoaderWake& w = LoaderWake();
    {
        std::lock_guard<std::mutex> g(w.guard);
        w.asked = true;
    }
    w.wake.notify_all();
}

void* MvCfgIPFilterLoaderThread(void*) {
    const ITGMainConf* conf = ITGGetMainConf();  // the file names are fixed at start-up
    for (;;) {
        MvCfgIPFilterLoadPass(MvCfgIPListsProcess(), conf->IPFILTERFILE, conf->WHITELISTFILE,
                              conf->BLACKLISTFILE, conf->VODALLOW);
        ITGLoaderWake& w = LoaderWake();
        std::unique_lock<std::mutex> lock(w.guard);
        w.wake.wait_for(lock, std::chrono::seconds(kReloadSecs), [&w] { return w.asked; });
        w.asked = false;
    }
    return nullptr;
}

bool MvCfgStartIPFilterLoader() {
    const ITGMainConf* conf = ITGGetMainConf();
    if (conf->IPFILTERFILE.empty() && conf->WHITELISTFILE.empty() && conf->BLACKLISTFILE.empty() &&
        conf->VODALLOW.empty())
        return true;
    // Required before the first pass: no push gets in while the list is being read.
    if (!conf->VODALLOW.empty()) MvCfgIPListsProcess().RequireVodList();
    MvThreadAttrs attrs;  // detached, the usual stack, the starter's CPU set
    if (const int rc = MvThreadStart(&MvCfgIPFilterLoaderThread, nullptr, attrs); rc != 0) {
        MVLOGE("[CFGIPFLT] Could not start IP filter thread (%d)", rc);
        return false;
    }
    return true;
}
