/*
 * Reads a socket line by line through a buffer the caller keeps between calls, and undoes URL
 * percent escapes. MvReadSocketLineStep asks how many bytes are waiting, appends up to m_readSize
 * of them to the buffer's tail, then looks for the first CR LF and cuts that line off the front;
 * bytes after it stay for the next call. MvReadSocketLine folds the step's result into a bool.
 * MvURLDecode relies on MvURLIsHex and MvURLCharToNumber to turn each %XX into one byte.
 */
#include "mvsockreader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "mvlogger.h"

// A function-local static: it is built on the first call and shared by every caller that passes no
// params.
const MvReadSockParams& MvReadSockDefaultParams() {
    static const MvReadSockParams defaults;
    return defaults;
}

MvLineRead MvReadSocketLineStep(MvBuffer& buffer, std::string& line, MvTCPSock& sock,
                                const MvReadSockParams* params) {
    const MvReadSockParams& p = params != nullptr ? *params : MvReadSockDefaultParams();

    int waiting = 0;
    if (!sock.GetInputSize(waiting)) return MvLineRead::Closed;
    bool readNothing = false;
    // With nothing waiting, CheckConnect tells an idle peer from a closed one; readNothing later
    // allows the idle pause.
    if (waiting <= 0) {
        if (!sock.CheckConnect()) return MvLineRead::Closed;
        readNothing = true;
    } else {
        // Clamped to at least 1 byte: waiting 5000 with m_readSize 1024 reads 1024, and m_readSize
        // 0 reads 1.
        const int want = std::min(waiting, std::max(p.m_readSize, 1));
        // Receive straight into the buffer's free tail.
        const int64_t needed = static_cast<int64_t>(buffer.m_length) + want + 1;
        // The size is capped before the cast to int, and a failed allocation closes the socket.
        if (needed > INT32_MAX / 2 || !buffer.Allocate(static_cast<int>(needed))) {
            sock.Close();
            return MvLineRead::Closed;
        }
        if (!sock.GenRecv(buffer.m_data + buffer.m_length, want)) return MvLineRead::Closed;
        buffer.m_length += want;
    }

    line.clear();
    // The limit is checked before the scan, so a buffer longer than m_maxLine is refused even when
    // it already holds a CR LF.
    if (buffer.m_length > p.m_maxLine) {
        if (p.m_verbose)
            MVLOGI("HTTP line length from source (%s) is too long, closing connection",
                   sock.GetPeer().GetAddrIP());
        buffer.Clean();
        sock.Close();
        return MvLineRead::TooLong;
    }

    const uint8_t* data = buffer.m_data;
    // Stopping at length - 1 keeps data[i + 1] in range; a lone CR at the end waits for the next
    // call.
    for (int i = 0; i + 1 < buffer.m_length; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            line.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(i));
            buffer.Remove(0, i + 2, nullptr);
            if (p.m_verbose) MVLOGD("--> New line (%s)", line.c_str());
            return MvLineRead::Line;
        }
    }

    // Only a call that received nothing pauses, so a call that got bytes but no full line returns
    // at once.
    if (p.m_idlePause > 0 && line.empty() && readNothing) usleep(100000);
    return MvLineRead::Waiting;
}

bool MvReadSocketLine(MvBuffer& buffer, std::string& line, MvTCPSock& sock,
                      const MvReadSockParams* params) {
    return MvReadSocketLineStep(buffer, line, sock, params) == MvLineRead::Line;
}

bool MvURLIsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int MvURLCharToNumber(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "a%2Fb" becomes "a/b"; an incomplete or non-hex escape such as "%4" at the end or "%zz" is
// copied unchanged.
void MvURLDecode(std::string& s) {
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '%' && i + 2 < n && MvURLIsHex(s[i + 1]) && MvURLIsHex(s[i + 2])) {
            out.push_back(static_cast<char>(MvURLCharToNumber(s[i + 1]) * 16 + MvURLCharToNumber(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    s.swap(out);
}
