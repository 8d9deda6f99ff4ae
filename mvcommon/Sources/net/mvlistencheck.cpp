/*
 * Reports the TCP ports this process is listening on, using only /proc. It first collects the
 * socket inodes behind this process's open descriptors from the /proc/self/fd links. It then reads
 * /proc/net/tcp and /proc/net/tcp6 line by line and parses each line with MvParseProcNetTcpLine.
 * It keeps the port of each LISTEN-state line whose inode is in that set, so sockets owned by
 * other processes never count.
 */
#include "mvlistencheck.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr unsigned kTcpListen = 0x0A;  // TCP_LISTEN in the kernel's state numbering

// Skips blanks, then takes the next blank-separated field.
std::string_view NextField(std::string_view& rest) {
    // When only blanks remain, rest is emptied and an empty field comes back; the line parser
    // takes that to mean there are too few fields.
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t\n");
    std::string_view field = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return field;
}

// Up to 16 hex digits cannot overflow 64 bits. max bounds the result; for example, the port text
// "1F90" gives 8080, which is within 0xFFFF.
bool ParseHex(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    if (v > max) return false;
    out = v;
    return true;
}

// The 19-digit limit keeps every accepted value below 10^19, which still fits in 64 bits.
bool ParseDec(std::string_view text, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

std::set<uint64_t> OwnSocketInodes() {
    std::set<uint64_t> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return inodes;
    while (dirent* e = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        char path[64];
        char target[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%.40s", e->d_name);
        // readlink does not add a terminator, so one byte of target is kept free for it.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        uint64_t inode = 0;
        // "socket:[12345]"
        std::string_view t(target, static_cast<size_t>(n));
        // A length above 9 leaves at least one digit between "socket:[" and "]". For example,
        // "socket:[12345]" has length 14, and substr(8, 5) gives "12345".
        if (t.size() > 9 && t.substr(0, 8) == "socket:[" && t.back() == ']' &&
            ParseDec(t.substr(8, t.size() - 9), inode))
            inodes.insert(inode);
    }
    closedir(dir);
    return inodes;
}
}  // namespace

bool MvParseProcNetTcpLine(std::string_view line, uint16_t& port, unsigned& state,
                           uint64_t& inode) {
    // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 12345 ..."
    //  sl  local        remote        st tx:rx             tr:when     retrnsmt uid tmo inode
    std::string_view rest = line;
    // The inode is the tenth field, so a line with fewer fields is refused. The heading line gets
    // this far but fails the ':' check on its first field.
    std::string_view fields[10];
    for (auto& f : fields) {
        f = NextField(rest);
        if (f.empty()) return false;
    }
    if (fields[0].back() != ':') return false;
    // The port is the hex text after the last colon of the local address.
    size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) return false;
    uint64_t p = 0, st = 0, ino = 0;
    if (!ParseHex(fields[1].substr(colon + 1), 0xFFFF, p) || !ParseHex(fields[3], 0xFF, st) ||
        !ParseDec(fields[9], ino))
        return false;
    // ParseHex's limits keep p within 16 bits and st within 8 bits, so these casts cannot cut off
    // any digits.
    port = static_cast<uint16_t>(p);
    state = static_cast<unsigned>(st);
    inode = ino;
    return true;
}

std::set<uint16_t> MvOwnListeningPorts() {
    std::set<uint16_t> ports;
    const std::set<uint64_t> inodes = OwnSocketInodes();
    // Without any socket inodes no line can match, so the tables are not read.
    if (inodes.empty()) return ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "re");
        // A table that cannot be opened is skipped, and the other table is still read.
        if (f == nullptr) continue;
        char line[1024];
        while (fgets(line, sizeof(line), f) != nullptr) {
            uint16_t port = 0;
            unsigned state = 0;
            uint64_t inode = 0;
            if (MvParseProcNetTcpLine(line, port, state, inode) && state == kTcpListen &&
                inodes.count(inode) != 0)
                ports.insert(port);
        }
        fclose(f);
    }
    return ports;
}
