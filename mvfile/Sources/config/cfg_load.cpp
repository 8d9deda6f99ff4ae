// The configuration file loader: line reading and splitting, the key table with its value
// forms and checks, the CPU list parser and the address-to-interface lookup.
#include <memory>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "cfg.h"
#include "mvlogger.h"

namespace {

// The %4095 widths in ApplyAllowOrigins and ITGParseMask128 are tied to this size, so a change
// here must be made there too.
constexpr size_t kLineSize = 4096;  // a line holds at most 4095 characters
// The %511 widths in ApplyStorage, ApplyDatabase and ApplyV3Default and the length checks in
// HandleLine are tied to this size.
constexpr size_t kFieldSize = 512;  // key and value hold at most 511 characters
// Sizes each field of SplitColonFields and the interface-name buffer of ApplyWs. A field of 32 or
// more characters makes the split return -1, and the line is refused.
constexpr size_t kAddrSize = 32;    // address and port parts hold at most 31 characters

// Set through ITGSetCacheSizeCallback and read only by ApplyCacheSize, at reloads outside the
// check. Null means nobody is told of a new size.
std::atomic<void (*)(uint64_t)> g_cacheSizeCallback{nullptr};

// Built afresh for every line by ITGLoadConfigInto. key and value start as "" and are pointed by
// HandleLine at its own stack buffers, so they are valid only while the key's apply function runs.
struct LoadCtx {
    ITGMainConf& conf;
    bool initial;
    // Points into the loader's line buffer. ApplyAllowOrigins and ApplyCpus read it because value
    // stops at the first space.
    const char* line;   // the whole line, CR/LF removed
    const char* key;
    const char* value;  // the first space-free word after the key
    // Owned by the loader until the end of the file, when it is handed to MvIPMapSwap. The set is
    // new for each load, so addresses whose lines were removed are gone after the swap.
    MvIPMap* debugSet;  // the DEBUGSTB set being built
    ITGConfigReport* report = nullptr;  // strict problems go here (none at reloads)
    // Counts every line read, blank and comment lines included, starting at 1. Problem entries
    // carry it.
    int lineNo = 0;

    // In the check, Fatal returns instead of exiting, and side effects on the running server are
    // skipped: the log flush switch, the cache size callback and the address set swap.
    bool CheckOnly() const { return report != nullptr && report->checkOnly; }
};

// Adds a problem of the current line to the report (when there is one).
void Problem(LoadCtx& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Does nothing without a report. The message is cut at 1023 characters, then passed through "%s"
// so a '%' in the text is not read as a conversion.
void Problem(LoadCtx& c, const char* format, ...) {
    if (c.report == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    c.report->Add(c.report->configPath, c.lineNo, "%s", text);
}

// A whole decimal integer (optional sign, nothing after the digits, within 64 bits).
bool IsWholeNumber(const char* text, long long& out) {
    // errno is cleared because strtoll sets ERANGE on overflow but leaves it untouched otherwise.
    // Examples: "12" and "+12" pass; "12x" fails on the trailing x; "" fails because end equals
    // text.
    char* end = nullptr;
    errno = 0;
    out = strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno != ERANGE;
}

// No error check here. "abc" reads as 0 and "12x" as 12; the strict checks in HandleLine are what
// report such values.
long ReadLong(const char* text) { return strtol(text, nullptr, 10); }
// Any non-zero number turns the flag on, so "2" is on, while "yes" reads as 0 and is off.
bool ReadFlag(const char* text) { return strtol(text, nullptr, 10) != 0; }

// The strict range of a number; reported, not enforced (the caller keeps its documented rule).
void CheckRange(LoadCtx& c, long long v, long long lo, long long hi) {
    // Only adds a problem; the value is still applied by the caller.
    if (v < lo || v > hi) Problem(c, "%s: %lld is out of range %lld-%lld", c.key, v, lo, hi);
}

// Reads one line into buf (at most cap - 1 characters kept, zero-terminated, LF dropped).
// Returns false at end of file with nothing read. 'tooLong' is set when the line had more
// than cap - 1 characters before its trailing CRs.
bool ReadLine(FILE* f, char* buf, size_t cap, bool& tooLong) {
    // Example with cap 4096: 4095 characters followed by "\r\r\n" gives tooLong false, because CRs
    // past the buffer are dropped silently. 4096 ordinary characters give tooLong true.
    size_t len = 0;
    bool any = false;
    tooLong = false;
    int ch;
    while ((ch = getc(f)) != EOF) {
        // Set by any character, LF included, so an empty line or a last line without LF still
        // returns true.
        any = true;
        if (ch == '\n') break;
        // Keeps one byte free so the terminator always fits. CRs inside the buffer are kept here
        // and stripped by the loader.
        if (len < cap - 1) {
            buf[len++] = (char)ch;
        } else if (ch != '\r') {
            tooLong = true;  // characters beyond the buffer that are not line-end CRs
        }
    }
    buf[len] = '\0';
    return any;
}

// Splits a value the way sscanf does with "%[^:]:...:%[^ \r\n]" holding 'count' conversions,
// into 32-byte fields. Returns the number of fields converted, or -1 when a field would not
// fit its buffer.
int SplitColonFields(const char* s, int count, char out[][kAddrSize]) {
    for (int i = 0; i < count; ++i) {
        const bool last = (i == count - 1);
        size_t len = strcspn(s, last ? " \r\n" : ":");
        // An empty field ends the split, and the count of fields filled so far is returned.
        if (len == 0) return i;
        if (len >= kAddrSize) return -1;
        memcpy(out[i], s, len);
        out[i][len] = '\0';
        s += len;
        if (!last) {
            if (*s != ':') return i + 1;
            ++s;
        }
    }
    return count;
}

// The strict checks of a listener's address and port (and port count).
void CheckListen(LoadCtx& c, const char* addr, const char* port, const char* count = nullptr) {
    // Only reports; the callers store the values anyway. When the port is not a number, p stays 0
    // for the count check.
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) != 1)
        Problem(c, "%s: '%s' is not an IPv4 address", c.key, addr);
    long long p = 0;
    if (!IsWholeNumber(port, p))
        Problem(c, "%s: port '%s' is not a number", c.key, port);
    else
        CheckRange(c, p, 1, 65535);
    if (count != nullptr) {
        long long n = 0;
        if (!IsWholeNumber(count, n))
            Problem(c, "%s: port count '%s' is not a number", c.key, count);
        else if (n < 1 || p + n - 1 > 65535)
            Problem(c, "%s: port count %lld does not fit after port %lld", c.key, n, p);
    }
}

// The address text is cut to fit b.addr. The port is the low 16 bits of the number, so 65536 is
// stored as 0.
void SetBlock(tagITGListenAddr& b, const char* addr, const char* port) {
    snprintf(b.addr, sizeof(b.addr), "%s", addr);
    b.ip = inet_addr(b.addr);
    b.port = (uint16_t)strtol(port, nullptr, 10);
}

// The line is skipped and the block keeps its previous value, at start-up as at reloads; nothing
// exits here.
void RefuseLong(LoadCtx& c) {
    MVLOGE("[CFG] %s value has an address or port longer than %d characters, line skipped", c.key,
           (int)kAddrSize - 1);
    Problem(c, "%s: address or port longer than %d characters", c.key, (int)kAddrSize - 1);
}

// A line that ends the server at start-up; the configuration check reports it instead.
// Returns only in the check.
void Fatal(LoadCtx& c, const char* problem) {
    // Outside the check the process exits with status 2 right away. Callers log their message
    // before calling, since nothing is logged here.
    if (c.CheckOnly()) {
        Problem(c, "%s", problem);
        return;
    }
    exit(2);
}

// The buffer allows for a key and a value of up to 511 characters each in the message.
void FatalPair(LoadCtx& c) {
    if (!c.CheckOnly())
        MVLOGE("[CFG] FATAL: Invalid %s keyword: '%s'. Supply '%s address:port' pair", c.key,
               c.value, c.key);
    char text[1200];
    snprintf(text, sizeof(text), "%s: '%s' is not ADDRESS:PORT (the server would not start)",
             c.key, c.value);
    Fatal(c, text);
}

// HLS, VODINGEST, MONITOR.
void ApplyAddrPair(LoadCtx& c, tagITGListenAddr& b) {
    char f[2][kAddrSize];
    // A return of -1 refuses the line and keeps the previous block. Any count other than 2 ends
    // the server at start-up.
    int n = SplitColonFields(c.value, 2, f);
    if (n < 0) return RefuseLong(c);
    if (n != 2) return FatalPair(c);
    CheckListen(c, f[0], f[1]);
    // Runs even when CheckListen reported problems, so a value like "abc:80" is stored with the ip
    // that inet_addr gives for non-address text.
    SetBlock(b, f[0], f[1]);
}

// CAS is a switch: a non-zero port makes HLS requests carry a token. Nothing is contacted.
void ApplyCas(LoadCtx& c) {
    char f[2][kAddrSize];
    // "host" and "host:" both split into one field and get port 80. A value starting with ':'
    // splits into none and leaves CAS unchanged.
    int n = SplitColonFields(c.value, 2, f);
    if (n < 0) return RefuseLong(c);
    if (n == 1) SetBlock(c.conf.CAS, f[0], "80");
    else if (n == 2) SetBlock(c.conf.CAS, f[0], f[1]);
    else Problem(c, "%s: '%s' is not ADDRESS or ADDRESS:PORT, line ignored", c.key, c.value);
    // A lone address has no port to check.
    if (n == 2) {
        long long p = 0;
        if (!IsWholeNumber(f[1], p)) Problem(c, "%s: port '%s' is not a number", c.key, f[1]);
        else CheckRange(c, p, 0, 65535);
    }
}

void ApplyOttmp(LoadCtx& c) {
    char f[3][kAddrSize];
    int n = SplitColonFields(c.value, 3, f);
    if (n < 0) return RefuseLong(c);
    if (n != 2 && n != 3) {
        if (!c.CheckOnly())
            MVLOGE("[CFG] FATAL: Invalid %s keyword: '%s'. Supply '%s address:port' or "
                   "'%s address:port:portcount'",
                   c.key, c.value, c.key, c.key);
        char text[1200];
        snprintf(text, sizeof(text),
                 "%s: '%s' is not ADDRESS:PORT or ADDRESS:PORT:COUNT (the server would not start)",
                 c.key, c.value);
        return Fatal(c, text);
    }
    CheckListen(c, f[0], f[1], n == 3 ? f[2] : nullptr);
    SetBlock(c.conf.OTTMP, f[0], f[1]);
    c.conf.OTTMP.portCount = (n == 3) ? (uint16_t)strtol(f[2], nullptr, 10) : 1;
}

// WS, WSS: the address is kept as the name of the interface that carries it.
void ApplyWs(LoadCtx& c, tagITGListenAddr& b) {
    char f[2][kAddrSize];
    int n = SplitColonFields(c.value, 2, f);
    if (n < 0) return RefuseLong(c);
    if (n != 2) return FatalPair(c);
    CheckListen(c, f[0], f[1]);
    char text[kAddrSize];
    if (strcmp(f[0], "0.0.0.0") == 0) {
        text[0] = '\0';
    } else {
        snprintf(text, sizeof(text), "%s", f[0]);
        // Replaces the address text with the interface name in place. Fails when no IPv4 interface
        // that is up carries the address, or when the interface list cannot be read.
        if (!ip_to_iface(text, sizeof(text))) {
            // The check records the problem and stores nothing; a real start exits through
            // FatalPair.
            if (c.CheckOnly()) {
                Problem(c, "%s: no local interface carries %s (the server would not start)",
                        c.key, f[0]);
                return;
            }
            return FatalPair(c);
        }
    }
    SetBlock(b, text, f[1]);
    // SetBlock set ip from the interface name, which is not an address, so the given address
    // overwrites it.
    b.ip = inet_addr(f[0]);  // the address given, which the listener binds
}

// Example: "3:/data" gives id 3 and path "/data". "%u" also accepts "-1" and "+3"; "-1" wraps to a
// large value and ends the server at the id check.
void ApplyStorage(LoadCtx& c) {
    unsigned id = 0;
    char path[kFieldSize];
    if (sscanf(c.value, "%u:%511[^:\n\r]", &id, path) < 2) {
        if (!c.CheckOnly()) {
            MVLOGE("[CFG] Invalid STORAGE keyword (%s %s)", c.key, c.value);
            MVLOGE("[CFG] Use: STORAGE ID:PATH");
        }
        return Fatal(c, "STORAGE: the value is not ID:PATH (the server would not start)");
    }
    if (id == 0) {
        if (!c.CheckOnly()) MVLOGE("[CFG] Storage ID should be positive number");
        return Fatal(c, "STORAGE: id 0 (ids start at 1; the server would not start)");
    }
    // A larger id would silently alias a smaller one once cut to 16 bits.
    if (id > 65535) {
        if (!c.CheckOnly()) MVLOGE("[CFG] Storage ID should be at most 65535 (%s)", c.value);
        return Fatal(c, "STORAGE: id above 65535 (the server would not start)");
    }
    {
        // Reports what %u accepted but is not plain digits and a colon, such as "+3:/x". The path
        // of "1:/a:b" is only "/a", and the second check names that.
        const size_t idLen = strspn(c.value, "0123456789");
        if (idLen == 0 || c.value[idLen] != ':')
            Problem(c, "STORAGE: id of '%s' is not a number", c.value);
        if (strchr(c.value + idLen + 1, ':') != nullptr)
            Problem(c, "STORAGE: the path of '%s' ends at its second ':'", c.value);
    }
    // On a duplicate id the first entry stays. The duplicate is logged and reported, but it is not
    // fatal.
    auto [it, added] = c.conf.STORAGE.try_emplace((uint16_t)id);
    if (!added) {
        MVLOGE("[CFG] Storage IDs should be unique");
        Problem(c, "STORAGE: id %u is already configured, line ignored", id);
        return;
    }
    it->second.id = (uint16_t)id;
    it->second.path = path;
    // Keyed per id, so each storage line keeps its own line number for later reports.
    if (c.report != nullptr) c.report->keyLines["STORAGE " + std::to_string(id)] = c.lineNo;
}

void ApplyAllowOrigins(LoadCtx& c) {
    // The rest of the line after the key, spaces included, up to a byte 0xC2 or 0xAC.
    char text[kLineSize];
    // %*[^ ] skips the key and the space directive skips the spaces after it. The text is then
    // read from the whole line, spaces included, because the value would stop at the first space.
    if (sscanf(c.line, "%*[^ ] %4095[^\xC2\xAC]", text) == 1)
        c.conf.SetString(ITGConfString::ALLOWORIGINS, text);
}

void ApplyDatabase(LoadCtx& c) {
    char path[kFieldSize];
    // Only a FILE: prefix is accepted. "FILE:" with nothing after it does not convert, and the
    // previous database stays.
    if (sscanf(c.value, "FILE:%511s", path) == 1) {
        c.conf.SetString(ITGConfString::DATABASE, path);
    } else {
        MVLOGI("[CFG] Unsupported database (%s)", c.value);
        Problem(c, "DATABASE: '%s' is not FILE:PATH, line ignored", c.value);
    }
}

void ApplyXml(LoadCtx& c) {
    // The value is used as the path itself, relative to the working directory when not absolute.
    // On failure the previous XML stays.
    FILE* f = fopen(c.value, "rb");
    if (f == nullptr) {
        const int err = errno;
        MVLOGI("[CFG] Could not open XML file (%s)", c.value);
        Problem(c, "XML: file '%s' cannot be read (%s)", c.value, strerror(err));
        return;
    }
    // Pieces of 31 bytes, each taken as a C string: bytes from a zero byte to the end of its
    // piece are not kept.
    std::string doc;
    char piece[32];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece) - 1, f)) > 0) {
        piece[n] = '\0';
        doc.append(piece);
    }
    fclose(f);
    int size = (int)doc.size();
    // Replaces the whole document, even when the file is empty.
    c.conf.SetString(ITGConfString::XML, std::move(doc));
    MVLOGI("[CFG] Loaded XML from (%s), sized (%d)", c.value, size);
}

void ApplyCacheSize(LoadCtx& c) {
    char* end = nullptr;
    errno = 0;
    // Examples: "512m" gives 512 × 1048576 = 536870912 bytes. "10kb" stores 10240 but is reported
    // for the trailing b. "2x" stores 2 and is reported. "abc" stores 0 and is reported, since
    // only negative and overflowing values are refused.
    long long n = strtoll(c.value, &end, 10);
    uint64_t mult = 1;
    switch (*end) {
        case 'k': case 'K': mult = 1024ull; break;
        case 'm': case 'M': mult = 1048576ull; break;
        case 'g': case 'G': mult = 1073741824ull; break;
        default: break;
    }
    // Refuses a product that would pass 64 bits: with g, any n above UINT64_MAX / 1073741824.
    const bool refused = n < 0 || errno == ERANGE || (uint64_t)n > UINT64_MAX / mult;
    // Strictly: digits, then at most one suffix letter and nothing more.
    if (end == c.value || !isdigit((unsigned char)c.value[0]) ||
        end[mult == 1 ? 0 : 1] != '\0' || refused)
        Problem(c, "CACHESIZE: '%s' is not a size (bytes, or a number with k, m or g)", c.value);
    if (refused) {
        MVLOGE("[CFG] Invalid CACHESIZE value (%s), keeping %llu bytes", c.value,
               (unsigned long long)c.conf.CACHESIZE.load());
        return;
    }
    uint64_t size = (uint64_t)n * mult;
    c.conf.CACHESIZE.exchange(size);
    // Not called at the first load or in the check; only a reload tells the callback of the new
    // size.
    if (!c.initial && !c.CheckOnly()) {
        void (*fn)(uint64_t) = g_cacheSizeCallback.load();
        if (fn != nullptr) fn(size);
    }
}

void ApplyV3Default(LoadCtx& c) {
    char storage[kFieldSize], minutes[kFieldSize];
    // Example: "1:30" gives storage "1" and minutes "30". The literal | after the second field is
    // not needed for the count of 2.
    if (sscanf(c.value, "%511[^:]:%511[^: ]|", storage, minutes) != 2) {
        MVLOGE("[CFG] Invalid V3DEFAULT keyword (%s %s)", c.key, c.value);
        Problem(c, "V3DEFAULT: '%s' is not STORAGE:MINUTES, line ignored", c.value);
        return;
    }
    long long strictStorage = 0, strictMinutes = 0;
    if (!IsWholeNumber(storage, strictStorage) || strictStorage < 1 || strictStorage > 65535)
        Problem(c, "V3DEFAULT: storage '%s' is not a storage id (1-65535)", storage);
    if (!IsWholeNumber(minutes, strictMinutes))
        Problem(c, "V3DEFAULT: minutes '%s' is not a number", minutes);
    else if (strictMinutes < 10)
        Problem(c, "V3DEFAULT: %lld minutes is below 10 and is raised to 10", strictMinutes);
    // Text that is not a number, such as "auto", reads as 0 and so becomes 10 below.
    uint64_t m = (uint64_t)strtoll(minutes, nullptr, 10);
    if (m < 10) {
        MVLOGW("[CFG] Warning, V3DEFAULT time parameter is defaulted to 10, auto is not "
               "supported anymore");
        m = 10;
    }
    c.conf.SetTimeAndStorageForContent(ITG_V3_DEFAULT_KEY,
                                       (uint16_t)strtoll(storage, nullptr, 10), m, true);
}

void ApplyMemMiB(LoadCtx& c, std::atomic<uint64_t>& field) {
    // Text that is not a number reads as 0 and is accepted. Example: 512 becomes 536870912 bytes;
    // 2048 is refused and the previous value stays.
    long mib = ReadLong(c.value);
    if (mib < 0 || mib > 2047) {
        MVLOGE("[CFG] %s should be in range 0-2047, keeping %llu MiB", c.key,
               (unsigned long long)(field.load() / 1048576));
        return;
    }
    field = (uint64_t)mib * 1048576;
}

void ApplyRange(LoadCtx& c, std::atomic<int32_t>& field, int lo, int hi) {
    int32_t v = (int32_t)ReadLong(c.value);
    // Unlike ApplyBounded, it logs and still stores a value out of range, e.g. BWMINOH 5 is kept
    // as 5.
    if (v < lo || v > hi) MVLOGE("[CFG] %s should be in range %d-%d", c.key, lo, hi);
    field = v;
}

// A value from lo to hi; anything else is refused and the previous value stays.
void ApplyBounded(LoadCtx& c, std::atomic<int32_t>& field, int lo, int hi) {
    // Compared as long before the cast, so a value past 32 bits cannot wrap into the range.
    const long v = ReadLong(c.value);
    if (v < lo || v > hi) {
        MVLOGE("[CFG] %s should be in range %d-%d", c.key, lo, hi);
        return;
    }
    field = static_cast<int32_t>(v);
}

// Seconds between checkpoints of a block being written: 0 (off) to one hour.
void ApplyCheckpointSecs(LoadCtx& c) { ApplyBounded(c, c.conf.CHECKPOINTSECS, 0, 3600); }

// HLS cache lifetime: 0 (off) to one year. A bad value is logged and the one in force stays.
void ApplyHlsCacheSecs(LoadCtx& c) {
    char* end = nullptr;
    const long v = strtol(c.value, &end, 10);
    while (end != nullptr && isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == c.value || *end != '\0' || v < 0 || v > 31536000) {
        MVLOGE("[CFG] %s should be in range %d-%d (%s), keeping %d", c.key, 0, 31536000, c.value,
               c.conf.HLSCACHESECS.load());
        return;
    }
    c.conf.HLSCACHESECS = static_cast<int32_t>(v);
}

// A flag that takes only 0 or 1; anything else is logged and the value in force stays.
void ApplyStrictFlag(LoadCtx& c, std::atomic<bool>& field) {
    char* end = nullptr;
    const long v = strtol(c.value, &end, 10);
    while (end != nullptr && isspace(static_cast<unsigned char>(*end))) ++end;
    // Only "0" and "1" pass, with optional trailing blanks. "2" or "yes" keeps the value in force.
    if (end == c.value || *end != '\0' || (v != 0 && v != 1)) {
        MVLOGE("[CFG] %s should be 0 or 1 (%s), keeping %d", c.key, c.value,
               field.load() ? 1 : 0);
        return;
    }
    field = v == 1;
}

void ApplySendParts(LoadCtx& c) {
    int32_t v = (int32_t)ReadLong(c.value);
    // Logs at start-up and on a change only, so a reload with the same value stays quiet. Nothing
    // here bounds the value; the strict check reports values below 1.
    if (c.initial || v != c.conf.SENDPARTS.load())
        MVLOGI("[CFG] Will send %d V3 parts at once", v);
    c.conf.SENDPARTS = v;
}

void ApplyAbrThreshold(LoadCtx& c) {
    long ms = ReadLong(c.value);
    // Keep the tick count inside 32 bits.
    if (ms > INT32_MAX / 90) ms = INT32_MAX / 90;
    // INT32_MIN / 90 truncates toward zero to -23860929, so the lowest stored value is
    // -2147483610.
    if (ms < INT32_MIN / 90) ms = INT32_MIN / 90;
    c.conf.ABRTHRESHOLDMS = (int32_t)(ms * 90);
}

void ApplyReaderSlots(LoadCtx& c) {
    int32_t v = (int32_t)ReadLong(c.value);
    // Zero, negative numbers and text that is not a number, which reads as 0, all become 1.
    if (v < 1) {
        MVLOGW("[CFG] READERSLOTS should be at least 1 (%s), using 1", c.value);
        v = 1;
    }
    c.conf.READERSLOTS = v;
}

void ApplyWsGetFragsMax(LoadCtx& c) {
    int32_t v = (int32_t)ReadLong(c.value);
    // Text that is not a number reads as 0 and is refused too; the previous value stays.
    if (v <= 0) {
        MVLOGE("[CFG] WSGETFRAGSMAX should be positive integer");
        return;
    }
    c.conf.WSGETFRAGSMAX = v;
}

// LOGTARGET: "default" (screen and files as SCREENLOG and FILELOG say) or "journald".
void ApplyLogTarget(LoadCtx& c) {
    // Exact, case-sensitive matches only; "Journald" keeps the previous target.
    if (strcmp(c.value, "journald") == 0) {
        c.conf.LOGJOURNAL = true;
    } else if (strcmp(c.value, "default") == 0) {
        c.conf.LOGJOURNAL = false;
    } else {
        MVLOGE("[CFG] LOGTARGET should be default or journald (%s), keeping %s", c.value,
               c.conf.LOGJOURNAL ? "journald" : "default");
        Problem(c, "LOGTARGET: '%s' is not default or journald", c.value);
    }
}

void ApplyCpus(LoadCtx& c, ITGCpuSet which) {
    std::vector<std::string> problems;
    // Gets the whole line because ITGParseMask128 skips the key itself.
    MvMask128 mask = ITGParseMask128(c.line, &problems);
    for (const std::string& p : problems) Problem(c, "%s: %s", c.key, p.c_str());
    // An empty set would make every thread started afterwards fail to bind and end the
    // process, so the previous set stays.
    if (mask.IsEmpty()) {
        MVLOGW("[CFG] %s keeps its previous CPU set", c.key);
        return;
    }
    MvMask128 old = c.conf.GetCPUSet(which);
    c.conf.SetCPUSet(which, mask);
    // Logs at start-up, or at a reload only when the set changed.
    if (c.initial || !(old == mask))
        MVLOGI("[CFG] %s 0x%016llx,%016llx", c.key, (unsigned long long)mask.high,
               (unsigned long long)mask.low);
}

// What the strict check asks of a value before the key's own rule applies it: a whole
// integer within [lo, hi], a whole decimal number above 0, or nothing (the key checks itself).
enum class ITGValueKind { Own, Integer, Decimal };
// Used as the top of the strict range for keys stored as 32-bit integers, so larger values are
// reported.
constexpr long long kNoMax = INT32_MAX;

// Keys with reload false are skipped at reloads without a problem. lo and hi count only when kind
// is Integer.
struct KeyDef {
    const char* name;
    bool reload;  // applied at reloads too
    void (*apply)(LoadCtx&);
    ITGValueKind kind = ITGValueKind::Own;
    long long lo = 0;
    long long hi = 0;
};

// Expands to four initializers (apply, kind, lo, hi), so an entry using it must not add MV_RANGE.
// MV_INT and MV_STR give only apply.
#define MV_FLAG(field) \
    [](LoadCtx& c) { c.conf.field = ReadFlag(c.value); }, ITGValueKind::Integer, 0, 1
#define MV_INT(field) [](LoadCtx& c) { c.conf.field = (int32_t)ReadLong(c.value); }
#define MV_STR(field) [](LoadCtx& c) { c.conf.field = c.value; }
#define MV_RANGE(lo, hi) ITGValueKind::Integer, (lo), (hi)

// FindKey walks this table in order with a case-sensitive compare, so a repeated name would hide
// its later entry. Entries without a kind get Own, and HandleLine runs no generic check for them.
const KeyDef kKeys[] = {
    {"SCREENLOG", false, MV_FLAG(SCREENLOG)},
    {"FILELOG", false, MV_FLAG(FILELOG)},
    {"LOGENABLED", false, MV_FLAG(LOGENABLED)},
    {"LOGFLUSH", true,
     [](LoadCtx& c) {
         bool on = ReadFlag(c.value);
         c.conf.LOGFLUSH = on;
         // Also switches the running logger's flushing at once, except in the check.
         if (!c.CheckOnly()) MvLogSetFlush(on);
     },
     MV_RANGE(0, 1)},
    {"LOGTARGET", false, ApplyLogTarget},
    {"VERBOSE", true, MV_FLAG(VERBOSE)},
    {"ID", false, MV_INT(ID), MV_RANGE(INT32_MIN, kNoMax)},
    {"STORAGE", false, ApplyStorage},
    {"DATABASE", true, ApplyDatabase},
    {"XML", true, ApplyXml},
    {"CACHESIZE", true, ApplyCacheSize},
    {"READCACHE", true, MV_FLAG(READCACHE)},
    {"CACHEDISTANCE", true, MV_INT(CACHEDISTANCE), MV_RANGE(0, kNoMax)},
    {"MINFREEMEM", true, [](LoadCtx& c) { ApplyMemMiB(c, c.conf.MINFREEMEM); },
     MV_RANGE(0, 2047)},
    {"MINFREEBLOCKMEM", true, [](LoadCtx& c) { ApplyMemMiB(c, c.conf.MINFREEBLOCKMEM); },
     MV_RANGE(0, 2047)},
    {"DEFERSECS", true, MV_INT(DEFERSECS), MV_RANGE(0, kNoMax)},
    {"READERSLOTS", false, ApplyReaderSlots, MV_RANGE(1, kNoMax)},
    {"BULKWRITE", true, MV_FLAG(BULKWRITE)},
    {"CHECKPOINTSECS", true, ApplyCheckpointSecs, MV_RANGE(0, 3600)},
    {"SYNCDATA", true, MV_FLAG(SYNCDATA)},
    {"SYNCBUFFERS", true, MV_FLAG(SYNCBUFFERS)},
    {"SECONDFIELD", true, MV_FLAG(SECONDFIELD)},
    {"IDR", true, MV_FLAG(IDR)},
    {"PATCHPAT", false, MV_FLAG(PATCHPAT)},
    {"PATPROGSONLY", true, MV_FLAG(PATPROGSONLY)},
    {"ABRTHRESHOLDMS", true, ApplyAbrThreshold, MV_RANGE(0, INT32_MAX / 90)},
    {"ABRWAITTIME", true, MV_INT(ABRWAITTIME), MV_RANGE(0, kNoMax)},
    {"RCVTIMEOUT", true, [](LoadCtx& c) { ApplyBounded(c, c.conf.RCVTIMEOUT, 0, 3600); },
     MV_RANGE(0, 3600)},
    {"STATSSOURCES", true, MV_FLAG(STATSSOURCES)},
    {"NOGOP", true, MV_FLAG(NOGOP)},
    {"WAITPING", true, MV_FLAG(WAITPING)},
    {"WAITBUFFER", true, MV_FLAG(WAITBUFFER)},
    {"BWMINOH", true, [](LoadCtx& c) { ApplyRange(c, c.conf.BWMINOH, 10, 30); },
     MV_RANGE(10, 30)},
    {"BWMAXOH", true, [](LoadCtx& c) { ApplyRange(c, c.conf.BWMAXOH, 10, 60); },
     MV_RANGE(10, 60)},
    {"BWMAXLEN", true, [](LoadCtx& c) { ApplyRange(c, c.conf.BWMAXLEN, 10, 60); },
     MV_RANGE(10, 60)},
    {"SENDPARTS", true, ApplySendParts, MV_RANGE(1, kNoMax)},
    {"OTTWORKERS", false, MV_INT(OTTWORKERS), MV_RANGE(1, 256)},
    {"OTTMAXCONN", true, MV_INT(OTTMAXCONN), MV_RANGE(1, kNoMax)},
    {"SHIFTLL", true, MV_INT(SHIFTLL), MV_RANGE(0, kNoMax)},
    {"SHIFTHL", true, MV_INT(SHIFTHL), MV_RANGE(0, kNoMax)},
    {"HLSSEGMENTDURATION", false,
     [](LoadCtx& c) { c.conf.HLSSEGMENTDURATION = strtod(c.value, nullptr); },
     ITGValueKind::Decimal},
    {"HLSSEGMENTGOPS", false, MV_INT(HLSSEGMENTGOPS), MV_RANGE(1, kNoMax)},
    {"HLSSEGMENTCOUNT", false, MV_INT(HLSSEGMENTCOUNT), MV_RANGE(1, kNoMax)},
    {"HLSCACHESECS", true, ApplyHlsCacheSecs, MV_RANGE(0, 31536000)},
    {"HLSPROGRAMTIME", true, [](LoadCtx& c) { ApplyStrictFlag(c, c.conf.HLSPROGRAMTIME); },
     MV_RANGE(0, 1)},
    {"HLSWORKERS", false, MV_INT(HLSWORKERS), MV_RANGE(0, 256)},
    {"HLSMAXCONNECTIONS", false, MV_INT(HLSMAXCONNECTIONS), MV_RANGE(1, kNoMax)},
    {"HLSKEEPALIVESEC", true, MV_INT(HLSKEEPALIVESEC), MV_RANGE(0, 3600)},
    {"HLSONELINE", true, [](LoadCtx& c) { ApplyStrictFlag(c, c.conf.HLSONELINE); }, MV_RANGE(0, 1)},
    {"V3DEFAULT", false, ApplyV3Default},
    {"HLS", false, [](LoadCtx& c) { ApplyAddrPair(c, c.conf.HLS); }},
    {"VODINGEST", false, [](LoadCtx& c) { ApplyAddrPair(c, c.conf.VODINGEST); }},
    {"CAS", false, ApplyCas},
    {"OTTMP", false, ApplyOttmp},
    {"WS", false, [](LoadCtx& c) { ApplyWs(c, c.conf.WS); }},
    {"WSS", false, [](LoadCtx& c) { ApplyWs(c, c.conf.WSS); }},
    {"MONITOR", false, [](LoadCtx& c) { ApplyAddrPair(c, c.conf.MONITOR); }},
    {"CASMODE", true, MV_FLAG(CASMODE)},
    {"CASPASS", true, [](LoadCtx& c) { c.conf.SetString(ITGConfString::CASPASS, c.value); }},
    {"ALLOWORIGINS", true, ApplyAllowOrigins},
    {"IPFILTERFILE", false, MV_STR(IPFILTERFILE)},
    {"WHITELISTFILE", false, MV_STR(WHITELISTFILE)},
    {"BLACKLISTFILE", false, MV_STR(BLACKLISTFILE)},
    {"VODALLOW", false, MV_STR(VODALLOW)},
    {"DEBUGSTB", true,
     [](LoadCtx& c) {
         // Reports a bad address but still inserts it, under the value inet_addr returns for it.
         // Repeated lines set the same entry.
         in_addr a{};
         if (inet_pton(AF_INET, c.value, &a) != 1)
             Problem(c, "DEBUGSTB: '%s' is not an IPv4 address", c.value);
         (*c.debugSet)[inet_addr(c.value)] = true;
     }},
    {"WSSCERTFILE", false, MV_STR(WSSCERTFILE)},
    {"WSSKEYFILE", false, MV_STR(WSSKEYFILE)},
    {"WSSCAFILE", false, MV_STR(WSSCAFILE)},
    {"WSTIMEOUTSEC", false, MV_INT(WSTIMEOUTSEC), MV_RANGE(1, kNoMax)},
    {"WSNOGOPDELAYMS", false,
     [](LoadCtx& c) { c.conf.WSNOGOPDELAYMS = (int64_t)strtoll(c.value, nullptr, 10); },
     MV_RANGE(0, LLONG_MAX)},
    {"WSGETFRAGSMAX", false, ApplyWsGetFragsMax, MV_RANGE(1, kNoMax)},
    {"WSWORKERS", false, MV_INT(WSWORKERS), MV_RANGE(1, kNoMax)},
    {"WSBURSTMAX", false, MV_INT(WSBURSTMAX), MV_RANGE(1, 255)},
    {"WSVERBOSE", true, MV_INT(WSVERBOSE), MV_RANGE(0, kNoMax)},
    {"GENCPUS", true, [](LoadCtx& c) { ApplyCpus(c, ITGCpuSet::GENCPUS); }},
    {"RCVCPUS", true, [](LoadCtx& c) { ApplyCpus(c, ITGCpuSet::RCVCPUS); }},
    {"WRTCPUS", true, [](LoadCtx& c) { ApplyCpus(c, ITGCpuSet::WRTCPUS); }},
    {"SNDCPUS", true, [](LoadCtx& c) { ApplyCpus(c, ITGCpuSet::SNDCPUS); }},
    {"STACKSIZE", true,
     [](LoadCtx& c) { c.conf.STACKSIZE = (uint64_t)(int64_t)ReadLong(c.value); }, MV_RANGE(1, kNoMax)},
};

#undef MV_FLAG
#undef MV_INT
#undef MV_STR
#undef MV_RANGE

// Returns a pointer into the static table, valid for the whole run; null for an unknown key.
const KeyDef* FindKey(const char* key) {
    for (const KeyDef& k : kKeys)
        if (strcmp(k.name, key) == 0) return &k;
    return nullptr;
}

// One line without its CR/LF: split into key and value the way sscanf("%[^ ] %[^ ]") does
// (only a space ends the key), then apply.
void HandleLine(LoadCtx& c) {
    // Example: "CACHESIZE  512m  # note" gives key "CACHESIZE" and value "512m", and the rest is
    // ignored. "KEY\tVAL" becomes one key with no value, since only a space ends the key, and it
    // is reported.
    const char* line = c.line;
    size_t klen = strcspn(line, " ");
    const char* v = line + klen;
    while (*v != '\0' && isspace((unsigned char)*v)) ++v;
    size_t vlen = strcspn(v, " ");
    if (klen == 0 || vlen == 0) {
        MVLOGE("[CFG] Skipping invalid CFG line(%s)", line);
        Problem(c, "'%.60s' is not KEY VALUE (one space between, no tab), line ignored", line);
        return;
    }
    // Checked before copying, because key and value are fixed 512-byte buffers.
    if (klen >= kFieldSize) {
        MVLOGE("[CFG] Key '%.40s...' is longer than %d characters, line skipped", line,
               (int)kFieldSize - 1);
        Problem(c, "key longer than %d characters, line ignored", (int)kFieldSize - 1);
        return;
    }
    char key[kFieldSize], value[kFieldSize];
    memcpy(key, line, klen);
    key[klen] = '\0';
    // Set before the value's length check so that message can name the key.
    c.key = key;
    if (vlen >= kFieldSize) {
        MVLOGE("[CFG] Value of %s is longer than %d characters, line skipped", key,
               (int)kFieldSize - 1);
        Problem(c, "%s: value longer than %d characters, line ignored", key, (int)kFieldSize - 1);
        return;
    }
    memcpy(value, v, vlen);
    value[vlen] = '\0';
    c.value = value;
    if (key[0] == '#') return;

    const KeyDef* def = FindKey(key);
    // Unknown keys are reported whenever there is a report. Known keys that cannot reload are
    // dropped quietly at reloads. The warning is logged only at start-up.
    if (def == nullptr || (!c.initial && !def->reload)) {
        if (c.initial) MVLOGW("Invalid keyword in file '%s'", key);
        if (def == nullptr) Problem(c, "unknown key '%s'", key);
        return;
    }
    // These generic checks only report; apply runs whatever they find. The key's line is recorded
    // before that, so later problems can point at it.
    if (c.report != nullptr) {
        c.report->keyLines[key] = c.lineNo;
        if (def->kind == ITGValueKind::Integer) {
            long long n = 0;
            if (!IsWholeNumber(value, n))
                Problem(c, "%s: '%s' is not a number", key, value);
            else
                CheckRange(c, n, def->lo, def->hi);
        } else if (def->kind == ITGValueKind::Decimal) {
            char* end = nullptr;
            const double d = strtod(value, &end);
            // The whole value must be a number, and "not above 0" also catches NaN.
            if (end == value || *end != '\0')
                Problem(c, "%s: '%s' is not a number", key, value);
            else if (!(d > 0))
                Problem(c, "%s: %s is not above 0", key, value);
        }
    }
    // Writes straight into the live conf, one line at a time as the file is read.
    def->apply(c);
}

}  // namespace

// Passing null turns the notification off.
void ITGSetCacheSizeCallback(void (*fn)(uint64_t)) { g_cacheSizeCallback.store(fn); }

void ITGConfigReport::Add(const std::string& file, int line, const char* format, ...) {
    char text[1200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string entry = file;
    if (line > 0) entry += ":" + std::to_string(line);
    entry += ": ";
    entry += text;
    m_problems.push_back(std::move(entry));
}

// Returns 0 for a key never seen, which Add then prints without a line. A repeated key keeps its
// last line.
int ITGConfigReport::LineOf(const std::string& key) const {
    auto it = keyLines.find(key);
    return it == keyLines.end() ? 0 : it->second;
}

// Returns false only when the file cannot be opened. Bad lines are logged or reported but do not
// fail the load, and keys absent from the file keep their previous values in conf.
bool ITGLoadConfigInto(ITGMainConf& conf, const char* path, bool initial,
                       ITGConfigReport* report) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        const int err = errno;
        MVLOGE("Could not open config file '%s'", path);
        if (report != nullptr) report->Add(path, 0, "cannot be read (%s)", strerror(err));
        return false;
    }
    if (report != nullptr) report->configPath = path;
    auto debugSet = std::make_unique<MvIPMap>();
    char line[kLineSize];
    bool tooLong = false;
    int lineNo = 0;
    // A line that is too long is still read to its end, so the following line starts cleanly.
    while (ReadLine(f, line, sizeof(line), tooLong)) {
        ++lineNo;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = '\0';
        // value and key start as "" so Problem can print the key safely before HandleLine sets it.
        LoadCtx ctx{conf, initial, line, "", "", debugSet.get(), report, lineNo};
        if (tooLong) {
            char key[33];
            // Only the first 32 characters of the key are logged.
            snprintf(key, sizeof(key), "%.*s", (int)strcspn(line, " "), line);
            MVLOGE("[CFG] Line of %s is longer than %d characters, line skipped", key,
                   (int)kLineSize - 1);
            Problem(ctx, "line longer than %d characters, ignored", (int)kLineSize - 1);
            continue;
        }
        // Only a '#' in the first column marks a comment. A line of spaces reaches HandleLine and
        // is reported there.
        if (len == 0 || line[0] == '#') continue;
        HandleLine(ctx);
    }
    // The check reads into its own record and leaves the server's address set alone.
    if (report == nullptr || !report->checkOnly) MvIPMapSwap(debugSet.release());
    fclose(f);
    return true;
}

// Port 0 means the listener is not configured. CAS is not listed. The last port is clamped to
// 65535, so port 65000 with count 1000 ends at 65535.
std::vector<ITGListenerConf> ITGConfiguredListeners(const ITGMainConf& conf) {
    const std::tuple<const char*, const char*, const tagITGListenAddr*> all[] = {
        {"VODINGEST", "vod", &conf.VODINGEST}, {"HLS", "hls", &conf.HLS},
        {"OTTMP", "stb", &conf.OTTMP},         {"WS", "ws", &conf.WS},
        {"WSS", "wss", &conf.WSS},             {"MONITOR", "monitor", &conf.MONITOR},
    };
    std::vector<ITGListenerConf> out;
    for (const auto& [key, service, l] : all) {
        if (l->port == 0 || l->portCount == 0) continue;
        // Summed in 32 bits so a port plus its count cannot wrap before the clamp.
        const uint32_t last = std::min<uint32_t>(65535u, uint32_t{l->port} + l->portCount - 1);
        out.push_back({key, service, l->ip, l->port, static_cast<uint16_t>(last)});
    }
    return out;
}

void ITGCheckLoadedConfig(const ITGMainConf& conf, ITGConfigReport& report) {
    const std::string& cfg = report.configPath;
    // Files the server opens later: the access lists and the TLS files.
    const std::pair<const char*, const std::string*> files[] = {
        {"WHITELISTFILE", &conf.WHITELISTFILE}, {"BLACKLISTFILE", &conf.BLACKLISTFILE},
        {"IPFILTERFILE", &conf.IPFILTERFILE},   {"WSSCERTFILE", &conf.WSSCERTFILE},
        {"WSSKEYFILE", &conf.WSSKEYFILE},       {"WSSCAFILE", &conf.WSSCAFILE},
    };
    // Only paths that are set are tried, each by opening it for reading, so a file that exists but
    // cannot be read is reported too.
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        FILE* f = fopen(path->c_str(), "r");
        if (f == nullptr) {
            const int err = errno;
            report.Add(cfg, report.LineOf(key), "%s: file '%s' cannot be read (%s)", key,
                       path->c_str(), strerror(err));
            continue;
        }
        fclose(f);
    }

    // Listeners that would share a port: the same port on the same address, or on any
    // address when one of them listens on all of them.
    std::vector<ITGListenerConf> ranges = ITGConfiguredListeners(conf);
    // Reported at the later of the two lines.
    std::stable_sort(ranges.begin(), ranges.end(), [&](const ITGListenerConf& a, const ITGListenerConf& b) {
        return report.LineOf(a.key) < report.LineOf(b.key);
    });
    for (size_t i = 0; i < ranges.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const ITGListenerConf& a = ranges[j];
            const ITGListenerConf& b = ranges[i];
            const bool sameAddress = a.ip == b.ip || a.ip == 0 || b.ip == 0;
            // The port ranges overlap unless one ends before the other starts. With OTTMP
            // 9000-9003 and WS 9002, the port named is max(9000, 9002) = 9002.
            if (!sameAddress || b.first > a.last || a.first > b.last) continue;
            report.Add(cfg, report.LineOf(b.key), "%s: port %u is also used by %s (line %d)", b.key,
                       std::max(a.first, b.first), a.key, report.LineOf(a.key));
        }
    }
}

void ITGLogConfigReport(const ITGConfigReport& report) {
    // Each problem is logged as a warning, in the order it was added.
    for (const std::string& p : report.Problems()) MVLOGW("[CFG] %s", p.c_str());
}

// Same parse, but no problems are collected; errors only go to the log.
MvMask128 ObtainMask128(const char* line) { return ITGParseMask128(line, nullptr); }

// Example: "GENCPUS 0-3,8" sets bits 0-3 and 8 of low, giving 0x10f. "GENCPUS 64" sets bit 0 of
// high. "GENCPUS 3-1" is swapped to 1-3.
MvMask128 ITGParseMask128(const char* line, std::vector<std::string>* problems) {
    MvMask128 mask;
    char copy[256];
    // A copy of at most 255 characters, used only in log messages.
    snprintf(copy, sizeof(copy), "%s", line);
    char text[kLineSize];
    int scanned = 0;
    const char* rest = line + strcspn(line, " ");
    while (*rest != '\0' && isspace((unsigned char)*rest)) ++rest;
    // Reads only digits, commas, spaces and '-' after the key. %n marks where reading stopped, so
    // "GENCPUS 2,x" reads "2," and reports "x" as text after the list.
    if (sscanf(line, "%*[^ ] %4095[-01234567890, ]%n", text, &scanned) != 1) {
        // The value does not start like a CPU list: name it as the bad statement.
        if (*rest != '\0') {
            MVLOGE("Error in CPU mask '%s', statement '%.255s' is invalid", copy, rest);
            if (problems != nullptr) problems->push_back(std::string("'") + rest + "' is not a CPU list");
        }
    } else {
        // What follows the characters of a CPU list is not read at all; the strict check
        // names it.
        if (problems != nullptr && line[scanned] != '\0')
            problems->push_back(std::string("'") + (line + scanned) + "' after the CPU list");
        char* save = nullptr;
        for (char* piece = strtok_r(text, ",", &save); piece != nullptr;
             piece = strtok_r(nullptr, ",", &save)) {
            char a[9], b[9];
            unsigned long lo, hi;
            if (strchr(piece, '-') != nullptr) {
                // Spaces are allowed around the dash, as in "1 - 3". "0-" and "a-b" fail and set
                // nothing.
                if (sscanf(piece, " %8[0123456789] - %8[0123456789] ", a, b) != 2) {
                    MVLOGE("Error in CPU mask '%s', statement '%s' is invalid", copy, piece);
                    if (problems != nullptr)
                        problems->push_back(std::string("'") + piece + "' is not a CPU range");
                    continue;
                }
                lo = strtoul(a, nullptr, 10);
                hi = strtoul(b, nullptr, 10);
                if (lo > hi) std::swap(lo, hi);
            } else if (sscanf(piece, " %8[0123456789] ", a) == 1) {
                lo = hi = strtoul(a, nullptr, 10);
            } else {
                MVLOGE("Error in CPU mask '%s', statement '%s' is invalid", copy, piece);
                if (problems != nullptr)
                    problems->push_back(std::string("'") + piece + "' is not a CPU number");
                continue;
            }
            if (problems != nullptr && hi >= 128)
                problems->push_back(std::string("'") + piece + "' names CPUs above 127");
            // Stops at 127, so a range such as 120-200 sets only 120-127.
            for (unsigned long n = lo; n <= hi && n < 128; ++n) {
                if (n < 64) mask.low |= 1ull << n;
                else mask.high |= 1ull << (n - 64);
            }
        }
    }
    // Logged in every case. ApplyCpus then keeps the previous set.
    if (mask.IsEmpty()) {
        MVLOGE("Error in CPU mask, statement '%s' is invalid", copy);
        if (problems != nullptr) problems->push_back("the CPU list names no CPU");
    }
    return mask;
}

bool ip_to_iface(char* text, size_t size) {
    if (size == 0) {
        MVLOGE("[CFG] Buffer size should be greater than zero");
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // Entries without an address, interfaces that are down and families other than IPv4 are
        // skipped.
        if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 ||
            ifa->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in sin;
        // Copied rather than cast, so the sockaddr is read as a sockaddr_in without aliasing the
        // original.
        memcpy(&sin, ifa->ifa_addr, sizeof(sin));
        char rendered[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin.sin_addr, rendered, sizeof(rendered)) == nullptr) {
            MVLOGE("[CFG] Could not convert IPv4 address from binary to text form inside "
                   "'ip_to_iface()' function");
            // A conversion failure ends the search, and the function returns false.
            break;
        }
        if (strncmp(rendered, text, size) == 0) {
            // A name that would not fit is no match rather than a cut name.
            if (strlen(ifa->ifa_name) < size) {
                snprintf(text, size, "%s", ifa->ifa_name);
                found = true;
            }
            break;
        }
    }
    // Freed on every path after a successful getifaddrs, match or not.
    freeifaddrs(list);
    return found;
}
