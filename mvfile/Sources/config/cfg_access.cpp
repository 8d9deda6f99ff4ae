// Origin and token checks of the HTTP-based ports (see cfg_access.h).
#include "cfg_access.h"

#include <cctype>
#include <cstring>

#include "cfg.h"

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// The first blank-delimited word of `s` from `from`.
std::string Word(const std::string& s, size_t from) {
    while (from < s.size() && isspace(static_cast<unsigned char>(s[from]))) ++from;
    size_t to = from;
    while (to < s.size() && !isspace(static_cast<unsigned char>(s[to]))) ++to;
    return s.substr(from, to - from);
}

}  // namespace

bool MvAccessOriginAllowed(const std::string& line, const std::string& allowOrigins,
                           std::string& origin) {
    if (!StartsWithNoCase(line, "origin:")) return false;
    const std::string value = Word(line, 7);
    if (value.empty()) return false;
    origin = value;
    size_t from = 0;
    for (;;) {
        const size_t comma = allowOrigins.find(',', from);
        const std::string piece =
            allowOrigins.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const std::string word = Word(piece, 0);
        if (!word.empty() && word == origin) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
}

std::string MvAccessFindToken(const std::vector<std::string>& lines, bool& inRequestLine) {
    inRequestLine = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find("MVTOKEN=");
        if (at == std::string::npos) continue;
        size_t from = at + 8;
        size_t to = from;
        while (to < lines[i].size() && strchr("?&/; ", lines[i][to]) == nullptr &&
               lines[i][to] != '\0' && to - from < 4095)
            ++to;
        if (to == from) continue;
        inRequestLine = i == 0;
        return lines[i].substr(from, to - from);
    }
    return std::string();
}

bool MvAccessTokenValid(const std::string& token, bool casMode, const std::string& casPass) {
    if (casMode) return false;
    return token == casPass;
}

MvAccessHttpRules MvAccessHttpRules::FromConfig() {
    const ITGMainConf* conf = ITGGetMainConf();
    MvAccessHttpRules r;
    r.allowOrigins = ITGGetConfString(ITGConfString::ALLOWORIGINS);
    r.tokenRequired = conf->CAS.port != 0;
    r.casMode = conf->CASMODE.load(std::memory_order_relaxed);
    r.casPass = ITGGetConfString(ITGConfString::CASPASS);
    return r;
}

MvAccessVerdict MvAccessCheckRequest(const std::vector<std::string>& lines,
                                     const MvAccessHttpRules& rules, std::string& origin) {
    origin.clear();
    if (!rules.allowOrigins.empty()) {
        bool allowed = false;
        for (const std::string& line : lines)
            if (MvAccessOriginAllowed(line, rules.allowOrigins, origin)) {
                allowed = true;
                break;
            }
        if (!allowed) return MvAccessVerdict::kOrigin;
    }
    if (rules.tokenRequired) {
        bool inRequestLine = false;
        const std::string token = MvAccessFindToken(lines, inRequestLine);
        if (!MvAccessTokenValid(token, rules.casMode, rules.casPass)) return MvAccessVerdict::kToken;
    }
    return MvAccessVerdict::kAllowed;
}
