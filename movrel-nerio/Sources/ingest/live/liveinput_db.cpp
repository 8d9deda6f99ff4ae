// Channel database loader and the comparison of a loaded channel list with the running one.
//
// Line grammar: "KEYWORD VALUE", where the keyword runs to the first space and the value from
// the next non-blank character to the next space or the end of the line. Lines longer than the
// buffers the format allows (1023 characters a line, 511 for keyword and value, 127 for each
// field) are refused as a whole instead of being cut, so a long line can neither overrun a
// buffer nor leave a tail that would be read as a line of its own.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cfg.h"
#include "liveinput.h"
#include "mvlogger.h"

namespace {

constexpr int kMaxLine = HSC_DB_LINE_SIZE - 1;
constexpr int kMaxField = HSC_DB_FIELD_SIZE - 1;

// Reads one line (without its '\n') into line. Returns false at the end of the file. `overlong`
// is set when the line held more than kMaxLine characters; line then keeps the first kMaxLine
// and the rest of the line has been read past.
bool ReadLine(FILE* f, char (&line)[HSC_DB_LINE_SIZE], int& length, bool& overlong) {
    length = 0;
    overlong = false;
    int c = getc(f);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc(f)) {
        if (length < kMaxLine)
            line[length++] = static_cast<char>(c);
        else
            overlong = true;
    }
    line[length] = '\0';
    return true;
}

// Copies [from, from + n) into out (holding cap bytes) with a terminator; false when it does not
// fit.
template <size_t N>
bool CopyField(char (&out)[N], const char* from, size_t n) {
    if (n >= N) return false;
    memcpy(out, from, n);
    out[n] = '\0';
    return true;
}

// Decimal number as the line format reads it: leading digits, anything after them ignored.
uint64_t Decimal(const char* text) { return strtoull(text, nullptr, 10); }

// SOURCE value: "id:ts2v3:address:port". False when it does not yield all three fields or a
// field does not fit its buffer, or the port is no UDP port number.
bool ParseSource(const char* value, ITGStream& src) {
    char id[HSC_DB_PROG_FIELD_SIZE];
    char address[HSC_DB_PROG_FIELD_SIZE];
    int portAt = -1;
    // The widths stop a longer field, and the literal that must follow it then fails to match.
    if (sscanf(value, "%127[^:]:ts2v3:%127[^:]:%n", id, address, &portAt) != 2 || portAt < 0)
        return false;
    const char* p = value + portAt;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char* end = nullptr;
    errno = 0;
    const long port = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || port < 0 || port > 65535) return false;
    src.id = static_cast<uint32_t>(Decimal(id));
    snprintf(src.address, sizeof(src.address), "%s", address);
    src.port = static_cast<int32_t>(port);
    return true;
}

// PROGRAM value: "STREAMID:SID:BID:CID:MINUTES_TO_KEEP:STORAGEID". The first five fields are
// non-empty runs without ':'; the sixth runs to the end of the value (or a CR). False when there
// are fewer than six fields or one is longer than 127 characters.
bool SplitProgram(const char* value, char (&fields)[6][HSC_DB_PROG_FIELD_SIZE]) {
    const char* p = value;
    for (int i = 0; i < 5; ++i) {
        const size_t n = strcspn(p, ":");
        if (n == 0 || p[n] != ':') return false;
        if (!CopyField(fields[i], p, n)) return false;
        p += n + 1;
    }
    const size_t n = strcspn(p, "\n\r");
    if (n == 0) return false;
    return CopyField(fields[5], p, n);
}

// A whole unsigned decimal number (nothing after the digits).
bool IsDecimal(const char* text) {
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    strtoull(text, &end, 10);
    return *end == '\0' && errno != ERANGE;
}

// The strict problems of a channel line that was taken: fields that are not wholly numbers and
// values the server cannot use as written.
void CheckProgram(ITGConfigReport& report, const char* path, int lineNo,
                  char (&fields)[6][HSC_DB_PROG_FIELD_SIZE]) {
    static const char* const kNames[6] = {"STREAMID", "SID", "BID", "CID", "MINUTES_TO_KEEP",
                                          "STORAGEID"};
    bool numbers = true;
    for (int i = 0; i < 6; ++i) {
        if (IsDecimal(fields[i])) continue;
        report.Add(path, lineNo, "%s '%s' is not a number", kNames[i], fields[i]);
        numbers = false;
    }
    if (!numbers) return;
    if (Decimal(fields[2]) > HSC_MAX_STARTED_SUBSTREAM)
        report.Add(path, lineNo, "BID %s is above %u: the channel is never started", fields[2],
                   HSC_MAX_STARTED_SUBSTREAM);
    if (Decimal(fields[3]) >= 100000000ull)
        report.Add(path, lineNo, "CID %s is not a live channel number (below 100000000)",
                   fields[3]);
    if (Decimal(fields[5]) == 0 || Decimal(fields[5]) > 65535)
        report.Add(path, lineNo, "STORAGEID %s is not a storage id (1-65535)", fields[5]);
}

void InvalidSource(const char* value) { MVLOGI("[DB] Invalid SOURCE declaration (%s)", value); }

void InvalidProgram(const char* value) {
    MVLOGE("[DB] Invalid PROGRAM declaration (%s)", value);
    MVLOGE("[DB] Use '[R]PROGRAM STREAMID:SID:BID:CID:MINUTES_TO_KEEP:STORAGEID'");
}

}  // namespace

bool HSCDBLoadChannelsFrom(const char* path, std::vector<HSCCompleteChannel>& list, bool verbose,
                           ITGConfigReport* report) {
    list.clear();
    FILE* f = fopen(path, "rt");
    if (f == nullptr) {
        const int err = errno;
        MVLOGI("[DB] Could not open channel file (%s)", path);
        if (report != nullptr) report->Add(path, 0, "cannot be read (%s)", strerror(err));
        return false;
    }
    int lineNo = 0;
    // Adds a problem of the current line.
    auto problem = [&](const char* what, const char* text) {
        if (report != nullptr) report->Add(path, lineNo, "%s '%s'", what, text);
    };
    std::map<uint32_t, ITGStream> sources;
    char line[HSC_DB_LINE_SIZE];
    int length = 0;
    bool overlong = false;
    while (ReadLine(f, line, length, overlong)) {
        ++lineNo;
        if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        if (overlong && report != nullptr)
            report->Add(path, lineNo, "line longer than %d characters", kMaxLine);

        // Keyword: everything before the first space; value: from the next non-blank character
        // to the next space.
        const size_t kwLen = strcspn(line, " ");
        if (kwLen == 0 || line[kwLen] == '\0') {
            problem("not KEYWORD VALUE, line ignored:", line);
            continue;
        }
        const char* v = line + kwLen;
        while (isspace(static_cast<unsigned char>(*v))) ++v;
        const size_t valLen = strcspn(v, " \n");
        if (valLen == 0) {
            problem("not KEYWORD VALUE, line ignored:", line);
            continue;
        }

        // The keyword decides the kind of line; one too long for its buffer matches none.
        if (kwLen > static_cast<size_t>(kMaxField)) {
            if (report != nullptr)
                report->Add(path, lineNo, "keyword longer than %d characters, line ignored",
                            kMaxField);
            continue;
        }
        char keyword[HSC_DB_FIELD_SIZE];
        char value[HSC_DB_FIELD_SIZE];
        CopyField(keyword, line, kwLen);
        const bool fits = !overlong && valLen <= static_cast<size_t>(kMaxField);
        // An oversized value is shown cut to what the buffer holds.
        CopyField(value, v, valLen <= static_cast<size_t>(kMaxField) ? valLen : kMaxField);

        const bool isSource = strcmp(keyword, "SOURCE") == 0;
        const bool isProgram = strcmp(keyword, "PROGRAM") == 0;
        const bool isRProgram = strcmp(keyword, "RPROGRAM") == 0;
        if (isSource) {
            ITGStream src;
            if (!fits || !ParseSource(value, src)) {
                InvalidSource(value);
                problem("SOURCE is not ID:ts2v3:ADDRESS:PORT, line ignored:", value);
                continue;
            }
            if (report != nullptr) {
                char id[HSC_DB_PROG_FIELD_SIZE] = {0};
                sscanf(value, "%127[^:]", id);
                in_addr a{};
                if (!IsDecimal(id)) problem("SOURCE id is not a number:", id);
                if (inet_pton(AF_INET, src.address, &a) != 1)
                    problem("SOURCE address is not an IPv4 address:", src.address);
                const char* port = strrchr(value, ':') + 1;
                if (!IsDecimal(port)) problem("SOURCE port is not a number:", port);
            }
            sources[src.id] = src;
            if (verbose) MVLOGI("    [DB] Parsed source: (%d) = (%s:%d)", src.id, src.address, src.port);
        } else if (isProgram || isRProgram) {
            char fields[6][HSC_DB_PROG_FIELD_SIZE];
            if (!fits || !SplitProgram(value, fields)) {
                InvalidProgram(value);
                problem("not STREAMID:SID:BID:CID:MINUTES_TO_KEEP:STORAGEID, line ignored:", value);
                continue;
            }
            if (report != nullptr) CheckProgram(*report, path, lineNo, fields);
            const uint32_t streamId = static_cast<uint32_t>(Decimal(fields[0]));
            auto it = sources.find(streamId);
            if (it == sources.end()) {
                MVLOGI("[DB] Invalid SOURCE (%d)", streamId);
                problem("no SOURCE line before it has the STREAMID, line ignored:", fields[0]);
                continue;
            }
            HSCCompleteChannel ch;
            ch.cid = MvCIDMake(static_cast<uint32_t>(Decimal(fields[3])),
                               static_cast<uint32_t>(Decimal(fields[2]) & 0xFF), 0);
            ch.programNumber = Decimal(fields[1]);
            ch.storageId = Decimal(fields[5]);
            snprintf(ch.sourceAddress, sizeof(ch.sourceAddress), "%s", it->second.address);
            ch.sourcePort = static_cast<uint16_t>(it->second.port);
            ch.flags = isRProgram ? HSC_CHANNEL_RPROGRAM : 0;
            ch.minutesToKeep = static_cast<uint32_t>(Decimal(fields[4]));
            list.push_back(ch);
            if (verbose)
                MVLOGI("    [DB] Parsed program: source(%d) -> " MV_CID_FMT, streamId,
                       MV_CID_ARGS(ch.cid));
        }
        else if (strcmp(keyword, "DUMMY") != 0) {
            // Ignored, as documented; the check names it since it is most likely a typing error.
            problem("unknown keyword, line ignored:", keyword);
        }
    }
    fclose(f);
    return true;
}

bool HSCDBLoadChannels(std::vector<HSCCompleteChannel>& list) {
    const std::string path = ITGGetConfString(ITGConfString::DATABASE);
    return HSCDBLoadChannelsFrom(path.c_str(), list, ITGGetMainConf()->VERBOSE.load());
}

void HSCDetectAdded(const std::vector<HSCWriterControl*>& running,
                    std::vector<HSCCompleteChannel>& added,
                    const std::vector<HSCCompleteChannel>& loaded) {
    for (const HSCCompleteChannel& ch : loaded) {
        bool found = false;
        for (const HSCWriterControl* w : running) {
            if (w->cid == ch.cid) {
                found = true;
                break;
            }
        }
        if (!found) added.push_back(ch);
    }
}

void HSCDetectDeleted(std::vector<HSCWriterControl*>& running,
                      std::vector<HSCWriterControl*>& deleted,
                      const std::vector<HSCCompleteChannel>& loaded) {
    for (size_t i = running.size(); i-- > 0;) {
        bool found = false;
        for (const HSCCompleteChannel& ch : loaded) {
            if (ch.cid == running[i]->cid) {
                found = true;
                break;
            }
        }
        if (!found) {
            deleted.push_back(running[i]);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}
