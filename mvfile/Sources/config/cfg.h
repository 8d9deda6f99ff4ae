// The server's configuration: the record ITGMainConf with its built-in defaults, the loader of
// the "KEY value" configuration file (initial load and the 5-second reload), the per-content
// storage and retention table, the free-memory check and the DEBUGSTB address set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mvaffinity.h"
#include "mvsync.h"
#include "mvtime.h"

// One configured storage medium (a STORAGE line).
class tagITGStorageInfo {
public:
    tagITGStorageInfo() = default;
    tagITGStorageInfo(const tagITGStorageInfo&) = delete;
    tagITGStorageInfo& operator=(const tagITGStorageInfo&) = delete;
    virtual ~tagITGStorageInfo() = default;

    uint16_t id = 0;
    std::string path;
    int descriptor = -1;  // set when the medium is opened at start-up
    // Request counters of the storage I/O threads, printed and cleared by the statistics
    // monitor: updates, info-only updates, writes, reads.
    std::atomic<uint64_t> countU{0};
    std::atomic<uint64_t> countI{0};
    std::atomic<uint64_t> countW{0};
    std::atomic<uint64_t> countR{0};
    // Lifetime twins of the four counters above, never cleared (the metrics endpoint's
    // counters), and other lifetime figures of the medium.
    std::atomic<uint64_t> totalU{0};
    std::atomic<uint64_t> totalI{0};
    std::atomic<uint64_t> totalW{0};
    std::atomic<uint64_t> totalR{0};
    std::atomic<uint64_t> checkpoints{0};  // checkpoints of live blocks written
    std::atomic<uint64_t> ioErrors{0};     // reads and writes the medium failed
    std::atomic<uint64_t> blocks{0};       // blocks of the medium, set when it is opened
};

// Storage and retention of one content (or of a content number, or the default entry).
class ITGV3Params {
public:
    ITGV3Params() = default;
    ITGV3Params(uint16_t s, uint64_t m) : storage(s), minutes(m) {}
    virtual ~ITGV3Params() = default;

    uint16_t storage = 1;
    uint64_t minutes = 0;
};

// One listener address block (HLS, VODINGEST, CAS, WS, WSS, OTTMP, MONITOR). Port 0 means the
// listener is not started. Fixed after the initial load.
class tagITGListenAddr {
public:
    virtual ~tagITGListenAddr() = default;

    char addr[32] = {0};   // address text (for WS/WSS the interface name, empty = all)
    uint32_t ip = 0;       // inet_addr of the text, network byte order
    uint16_t port = 0;     // host order
    uint16_t portCount = 1;
};

// The string settings that a reload may rewrite while other threads read them.
enum class ITGConfString { ALLOWORIGINS, CASPASS, DATABASE, XML };
// The four CPU sets.
enum class ITGCpuSet { GENCPUS, RCVCPUS, WRTCPUS, SNDCPUS };

// Key of the default entry of the per-content table.
constexpr uint64_t ITG_V3_DEFAULT_KEY = ~0ull;
// The built-in CASPASS.
extern const char* const ITG_DEFAULT_CASPASS;

// The configuration record. Each field is named after the key that sets it. Fields that a
// reload may change are atomics (relaxed, one store each), so readers on other threads take
// either the old or the new value; fields applied only at the initial load are plain and are
// written before any other thread starts. The strings a reload rewrites and the CPU sets (two
// words each) are private and read through the locked copy getters.
class ITGMainConf {
public:
    ITGMainConf();
    ITGMainConf(const ITGMainConf&) = delete;
    ITGMainConf& operator=(const ITGMainConf&) = delete;
    virtual ~ITGMainConf();

    // Flags.
    bool SCREENLOG = true;
    bool FILELOG = false;
    bool LOGENABLED = true;
    bool LOGJOURNAL = false;  // LOGTARGET journald: lines go to the journal, not to the screen
    std::atomic<bool> VERBOSE{false};
    std::atomic<bool> IDR{false};
    bool PATCHPAT = false;
    std::atomic<bool> PATPROGSONLY{true};

    std::atomic<int32_t> CACHEDISTANCE{0};  // seconds, 0 = no limit
    std::atomic<bool> LOGFLUSH{false};
    std::atomic<bool> SECONDFIELD{true};

    std::atomic<uint64_t> MINFREEMEM{16ull * 1048576};       // bytes
    std::atomic<uint64_t> MINFREEBLOCKMEM{24ull * 1048576};  // bytes
    std::atomic<int32_t> DEFERSECS{3};

    // Storage media by id (ascending).
    std::map<uint16_t, tagITGStorageInfo> STORAGE;

    int32_t ID = 0;
    std::atomic<bool> NOGOP{true};
    std::atomic<bool> WAITPING{false};
    std::atomic<bool> WAITBUFFER{false};
    std::atomic<bool> SYNCDATA{true};
    std::atomic<bool> SYNCBUFFERS{false};
    std::atomic<bool> BULKWRITE{true};
    // Seconds between checkpoints of a live block being written (0: none, the block reaches the
    // medium when its writer leaves it).
    std::atomic<int32_t> CHECKPOINTSECS{5};
    int32_t READERSLOTS = 32;
    std::atomic<int32_t> BWMINOH{20};
    std::atomic<int32_t> BWMAXOH{60};
    std::atomic<int32_t> BWMAXLEN{50};
    std::atomic<int32_t> SHIFTLL{5};
    std::atomic<int32_t> SHIFTHL{15};
    std::atomic<int32_t> SENDPARTS{32};
    // Set-top-box worker loops (each a thread running its boxes' sessions), and the boxes
    // served at once; one beyond is refused at accept.
    int32_t OTTWORKERS = 2;
    std::atomic<int32_t> OTTMAXCONN{2048};
    std::atomic<int32_t> ABRTHRESHOLDMS{0};  // 90 kHz ticks (milliseconds x 90)
    std::atomic<int32_t> ABRWAITTIME{1};
    // Seconds of silence after which a live source's multicast group is joined again (then
    // again at a slowing pace while it stays silent); 0: never.
    std::atomic<int32_t> RCVTIMEOUT{10};
    // The statistics report ends with a section of the live sources (off: its fixed format).
    std::atomic<bool> STATSSOURCES{false};

    std::atomic<uint64_t> CACHESIZE{64ull << 30};  // bytes
    std::atomic<bool> READCACHE{true};
    double HLSSEGMENTDURATION = 15.0;  // seconds
    int32_t HLSSEGMENTGOPS = 13;
    int32_t HLSSEGMENTCOUNT = 10;
    // Seconds HTTP caches may keep what never changes (0: every reply says no-cache, HTTP/1.0).
    std::atomic<int32_t> HLSCACHESECS{0};
    // Program date-time tags in media playlists (no PLAYLIST-TYPE:LIVE line then).
    std::atomic<bool> HLSPROGRAMTIME{false};
    // HLS worker loops (0: one per CPU of SNDCPUS, 2 when that set is empty).
    int32_t HLSWORKERS = 0;
    // Open HLS connections at once; one more is closed at accept.
    int32_t HLSMAXCONNECTIONS = 4096;
    // Seconds an HLS connection may wait for its next request (0: one request per connection).
    std::atomic<int32_t> HLSKEEPALIVESEC{0};
    // One information line per HLS request (its playback line); the connection lines with
    // VERBOSE only.
    std::atomic<bool> HLSONELINE{false};

    tagITGListenAddr HLS;
    tagITGListenAddr VODINGEST;
    tagITGListenAddr CAS;
    tagITGListenAddr WS;
    tagITGListenAddr WSS;
    tagITGListenAddr OTTMP;
    tagITGListenAddr MONITOR;

    std::atomic<bool> CASMODE{true};
    std::string IPFILTERFILE;
    std::string WHITELISTFILE;
    std::string BLACKLISTFILE;
    // Allow list of VOD ingest (a file of addresses like WHITELISTFILE); when set, only its
    // addresses may push titles.
    std::string VODALLOW;

    std::string WSSCERTFILE;
    std::string WSSKEYFILE;
    std::string WSSCAFILE;
    int64_t WSNOGOPDELAYMS = 100000;
    int32_t WSGETFRAGSMAX = 10;
    int32_t WSTIMEOUTSEC = 10;
    int32_t WSBURSTMAX = 4;
    int32_t WSWORKERS = 1;
    std::atomic<int32_t> WSVERBOSE{0};

    std::atomic<uint64_t> STACKSIZE{1};  // MiB

    // Per-content storage and retention table; the mutex is held for every lookup and insert.
    mutable MvMutexSync v3Guard;
    std::map<uint64_t, ITGV3Params> v3Params;

    // Locked copies of the strings a reload rewrites, and their setter (used by the loader).
    std::string GetString(ITGConfString which) const;
    void SetString(ITGConfString which, std::string value);
    MvMask128 GetCPUSet(ITGCpuSet which) const;
    void SetCPUSet(ITGCpuSet which, const MvMask128& mask);

    // Per-content lookups: full identifier, then its content number (low 32 bits), then the
    // default entry; storage 1 and 0 minutes when nothing matches.
    uint16_t GetStorageForContent(uint64_t cid) const;
    uint64_t GetTimeForContent(uint64_t cid) const;
    void SetTimeAndStorageForContent(uint64_t key, uint16_t storage, uint64_t minutes,
                                     bool overwrite);

private:
    mutable MvMutexSync m_guard;  // strings and CPU sets below
    std::string m_allowOrigins;
    std::string m_casPass;
    std::string m_database;
    std::string m_xml;
    MvMask128 m_cpus[4];
};

// The process-wide record: created once by ITGInitMainConf (later calls do nothing) and never
// freed. ITGGetMainConf creates it on first use if start-up has not done so yet.
void ITGInitMainConf();
ITGMainConf* ITGGetMainConf();

// Problems found in the configuration and the files it names, each as "file:line: problem"
// ("file: problem" when no line applies). The loader fills it line by line; the cross-checks
// (files, ports, channel list, media) add theirs. With checkOnly the loader works for the
// configuration check: a line that would end the server is reported instead, and nothing
// outside the given record is touched (log switches, the cache, the DEBUGSTB set).
class ITGConfigReport {
public:
    virtual ~ITGConfigReport() = default;

    void Add(const std::string& file, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    const std::vector<std::string>& Problems() const { return m_problems; }
    bool Clean() const { return m_problems.empty(); }
    // The line of the last occurrence of a key in the configuration file (0: absent).
    int LineOf(const std::string& key) const;

    bool checkOnly = false;
    std::string configPath;                // the configuration file being read
    std::map<std::string, int> keyLines;   // key -> line of its last occurrence

private:
    std::vector<std::string> m_problems;
};

// Loads the configuration file into the process-wide record (initial = start-up load, else a
// reload). Returns false only when the file cannot be opened. With a report, the values are
// also checked strictly and every problem is added to it; the values themselves are taken as
// documented.
bool ITGLoadConfig(const char* path, bool initial, ITGConfigReport* report = nullptr);
// The same on a given record (tests build their own records). With a report, the strict
// problems of each line are added to it.
bool ITGLoadConfigInto(ITGMainConf& conf, const char* path, bool initial,
                       ITGConfigReport* report = nullptr);
// One listener the configuration asks for: its key, the service name that readiness reasons
// use, its address (network order, 0 = all) and its port range (an OTTMP block opens portCount
// ports from its port on; ports past 65535 are left out).
struct ITGListenerConf {
    const char* key;
    const char* service;
    uint32_t ip;
    uint16_t first;
    uint16_t last;
};
// Every configured listener (port not 0, at least one port), in start-up order: VODINGEST, HLS,
// OTTMP, WS, WSS, MONITOR.
std::vector<ITGListenerConf> ITGConfiguredListeners(const ITGMainConf& conf);
// The checks of a loaded record that look beyond single lines: the files it names can be read
// (access lists, TLS files) and no two listeners share a port.
void ITGCheckLoadedConfig(const ITGMainConf& conf, ITGConfigReport& report);
// Logs every problem of the report as a warning.
void ITGLogConfigReport(const ITGConfigReport& report);

// Convenience readers of the process-wide record.
std::string ITGGetConfString(ITGConfString which);
MvMask128 ITGGetCPUSet(ITGCpuSet which);

// Per-content table of the process-wide record.
uint16_t ITGGetStorageForContent(uint64_t cid);
uint64_t ITGGetTimeForContent(uint64_t cid);
void ITGSetTimeAndStorageForContent(uint64_t key, uint16_t storage, uint64_t minutes,
                                    bool overwrite);

// Called with the new size whenever a reload reads CACHESIZE (the GOP cache registers it).
void ITGSetCacheSizeCallback(void (*fn)(uint64_t));

// Process start time, taken before main runs.
MvTime MvCfgGetStartTime();

// Free memory: MvMemUpdate reads "MemFree:" of /proc/meminfo (kB) into the process-wide
// figure; MvMemBlockOK tells whether there is enough free memory to load GOPs from storage.
void MvMemUpdate();
bool MvMemUpdateFrom(const char* path);  // the same from another file; false when unreadable
uint64_t MvMemGetFreeKB();               // 0 until the first reading
bool MvMemBlockOK();
// The decision of MvMemBlockOK for given figures.
bool MvMemBlockOKFor(uint64_t minFreeBlockBytes, uint64_t freeKB);

// CPU list of a whole configuration line ("GENCPUS 0-3,8"); empty set on error.
MvMask128 ObtainMask128(const char* line);
// The same, adding a text for each part of the list that is not taken to `problems` (when given).
MvMask128 ITGParseMask128(const char* line, std::vector<std::string>* problems);

// Replaces the IPv4 address text with the name of the local interface carrying it.
bool ip_to_iface(char* text, size_t size);

// DEBUGSTB address set: addresses (network byte order) mapped to true, guarded by g_gipmap.
typedef std::map<uint32_t, bool> MvIPMap;
extern MvIPMap* g_pIPMap;
extern MvMutexSync g_gipmap;
// Installs a new set (ownership passes) and frees the previous one outside the lock.
void MvIPMapSwap(MvIPMap* newSet);
bool MvIPMapExists(uint32_t ip);
