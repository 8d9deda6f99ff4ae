// The request checks of the HTTP-based ports (HLS requests, WebSocket handshakes): the Origin
// header against ALLOWORIGINS and the MVTOKEN token against CASMODE and CASPASS when the CAS
// key is set. Pure text functions, so that both services apply the same rules to their lines.
#pragma once

#include <string>
#include <vector>

// The origin check of one header line: when the line is an Origin header (its name in any
// case), `origin` takes its value and the result tells whether one of the comma-separated
// `allowOrigins` equals it. A line of another header gives false and leaves `origin`.
bool MvAccessOriginAllowed(const std::string& line, const std::string& allowOrigins,
                           std::string& origin);
// The token: the first non-empty "MVTOKEN=%[^?&/; ]" value of the lines, request line first.
// `inRequestLine` tells whether it came from the request line.
std::string MvAccessFindToken(const std::vector<std::string>& lines, bool& inRequestLine);
// A token is valid when CASMODE is off and it equals CASPASS (an empty token matches an empty
// CASPASS); with CASMODE on no token is.
bool MvAccessTokenValid(const std::string& token, bool casMode, const std::string& casPass);

// The settings the checks use.
struct MvAccessHttpRules {
    std::string allowOrigins;  // empty: every origin
    bool tokenRequired = false;  // the CAS key gives a port
    bool casMode = true;
    std::string casPass;
    // The settings in force now (the reloadable ones as last loaded).
    static MvAccessHttpRules FromConfig();
};

enum class MvAccessVerdict { kAllowed, kOrigin, kToken };
// A WebSocket handshake: its request line (with the query) first, then its header lines.
// kOrigin when allowed origins are set and no Origin line names one of them (`origin` then
// holds the origin seen, or is empty); kToken when a token is required and the lines carry no
// valid one (in the query of the request line or in a Cookie line).
MvAccessVerdict MvAccessCheckRequest(const std::vector<std::string>& lines,
                                     const MvAccessHttpRules& rules, std::string& origin);
