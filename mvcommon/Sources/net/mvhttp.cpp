// HTTP request reading and reply writing shared by the HTTP services.
#include "mvhttp.h"

#include <utility>

#include "mvlogger.h"
#include "mvtime.h"

// ---------------------------------------------------------------------------------------------
// Request

MvHttpRequestReader::MvHttpRequestReader(std::string source, int maxLines)
    : m_source(std::move(source)),
      m_maxLines(maxLines),
      m_lastInput(std::chrono::steady_clock::now()) {}

MvHttpRequestEnd MvHttpRequestReader::ReadRequest(MvTCPSock& sock, const MvHttpReadPolicy& policy) {
    // A copy, so the verbose flag can be refreshed before each step without touching the caller's
    // policy.
    MvReadSockParams params = policy.line;
    const auto idle = std::chrono::milliseconds(policy.idleMs);
    while (sock.IsOpen()) {
        if (policy.verbose != nullptr)
            params.m_verbose = policy.verbose->load(std::memory_order_relaxed);
        const MvHttpRead step = Step(sock, params);
        // Step records why the connection ended, for example TooManyLines or LineTooLong.
        if (step == MvHttpRead::Closed) return m_closedBy;
        const auto now = std::chrono::steady_clock::now();
        // The idle clock restarts only when bytes arrived, so time spent waiting across several
        // requests on one connection adds up.
        if (m_progressed) m_lastInput = now;
        if (step == MvHttpRead::Complete) return MvHttpRequestEnd::Complete;
        // Only a Waiting step can time out; a step that collected a line loops again at once.
        if (step == MvHttpRead::Waiting && now - m_lastInput > idle) {
            sock.Close();
            return MvHttpRequestEnd::TimedOut;
        }
    }
    // Reached when the socket was closed before the first step or by the step that just ran.
    return MvHttpRequestEnd::Closed;
}

MvHttpRead MvHttpRequestReader::Step(MvTCPSock& sock, const MvReadSockParams& params) {
    const int before = m_buffer.GetLength();
    const MvLineRead read = MvReadSocketLineStep(m_buffer, m_line, sock, &params);
    const bool got = read == MvLineRead::Line;
    // Progress means either a whole line was taken or the buffer grew with part of one.
    m_progressed = got || m_buffer.GetLength() != before;
    // Set on every step; the too-many-lines branch below overrides it.
    m_closedBy = read == MvLineRead::TooLong ? MvHttpRequestEnd::LineTooLong
                                             : MvHttpRequestEnd::Closed;
    // Checked before the line itself, so a line that arrives together with the close is thrown
    // away.
    if (!sock.IsOpen()) return MvHttpRead::Closed;
    if (!got) return MvHttpRead::Waiting;
    // The empty line ends the request; if it comes first, Complete is returned with no lines at
    // all.
    if (m_line.empty()) return MvHttpRead::Complete;
    // With maxLines 128, 128 lines are kept and the 129th non-empty line closes the connection.
    if (static_cast<int>(m_lines.size()) >= m_maxLines) {
        MVLOGI("Too complicated HTTP request from source (%s), closing connection",
               m_source.c_str());
        sock.Close();
        m_closedBy = MvHttpRequestEnd::TooManyLines;
        return MvHttpRead::Closed;
    }
    m_lines.push_back(m_line);
    return MvHttpRead::Line;
}

MvHttpParse MvHttpRequestParser::Parse() {
    for (;;) {
        const size_t end = m_buffer.find("\r\n", m_pos);
        if (end == std::string::npos) {
            // No line end is in sight: with maxLine 8192, 8193 pending bytes without CR LF count
            // as too long.
            if (Pending() > m_maxLine) return MvHttpParse::LineTooLong;
            // Compact once the taken part is the larger one: the buffer stays near one request.
            if (m_pos > 0 && m_pos >= m_buffer.size() / 2) {
                m_buffer.erase(0, m_pos);
                m_pos = 0;
            }
            return MvHttpParse::NeedMore;
        }
        // Measured without the CR LF, so a line of exactly maxLine bytes passes.
        if (end - m_pos > m_maxLine) return MvHttpParse::LineTooLong;
        const size_t begin = m_pos;
        m_pos = end + 2;
        // The empty line: when bytes of a next request follow, they stay in place from m_pos.
        if (end == begin) {
            if (m_pos == m_buffer.size()) {
                m_buffer.clear();
                m_pos = 0;
            }
            return MvHttpParse::Complete;
        }
        // The check comes after m_pos has moved past the line, so the offending line is consumed.
        if (static_cast<int>(m_lines.size()) >= m_maxLines) return MvHttpParse::TooManyLines;
        m_lines.emplace_back(m_buffer, begin, end - begin);
    }
}

namespace {

// ASCII only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Lower(s[i]) != Lower(prefix[i])) return false;
    return true;
}

bool ContainsNoCase(std::string_view s, std::string_view what) {
    // The sum form of the bound never wraps when what is longer than s; the loop then runs zero
    // times.
    for (size_t i = 0; i + what.size() <= s.size(); ++i)
        if (StartsWithNoCase(s.substr(i), what)) return true;
    return false;
}

}  // namespace

bool MvHttpWantsKeepAlive(const std::vector<std::string>& lines) {
    if (lines.empty()) return false;
    static constexpr std::string_view kHttp11 = " HTTP/1.1";
    const std::string& first = lines[0];
    // Case-sensitive match on the end of the request line only; any other version starts from
    // false.
    const bool http11 = first.size() >= kHttp11.size() &&
                        first.compare(first.size() - kHttp11.size(), kHttp11.size(), kHttp11) == 0;
    bool keep = http11;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (!StartsWithNoCase(lines[i], "Connection:")) continue;
        // Skips the 11 characters of "Connection:"; the value may keep its leading blanks, which
        // the substring match ignores.
        const std::string_view value = std::string_view(lines[i]).substr(11);
        // A close anywhere wins over keep-alive, even over one in an earlier header.
        if (ContainsNoCase(value, "close")) return false;
        if (ContainsNoCase(value, "keep-alive")) keep = true;
    }
    return keep;
}

// ---------------------------------------------------------------------------------------------
// Response

MvHttpResponse::MvHttpResponse(std::string_view status) { Reset(status); }

void MvHttpResponse::Reset(std::string_view status) {
    m_text.assign(status);
    // The status line occupies m_text up to here; each entry's text is appended after it.
    m_statusEnd = m_text.size();
    m_entries.clear();
    m_body.clear();
    m_bodyLength = 0;
}

MvHttpResponse& MvHttpResponse::Header(std::string_view name, std::string_view value) {
    // Entries keep offsets rather than pointers, so m_text may reallocate while headers are added.
    const size_t begin = m_text.size();
    m_text.append(name).append(": ").append(value);
    m_entries.push_back({Kind::Text, begin, m_text.size(), 0});
    return *this;
}

MvHttpResponse& MvHttpResponse::Header(std::string_view name, uint64_t value) {
    return Header(name, std::to_string(value));
}

MvHttpResponse& MvHttpResponse::Line(std::string_view line) {
    const size_t begin = m_text.size();
    m_text.append(line);
    m_entries.push_back({Kind::Text, begin, m_text.size(), 0});
    return *this;
}

MvHttpResponse& MvHttpResponse::Date(std::string_view name, int offsetSeconds) {
    const size_t begin = m_text.size();
    m_text.append(name);
    m_entries.push_back({Kind::Date, begin, m_text.size(), offsetSeconds});
    return *this;
}

MvHttpResponse& MvHttpResponse::ContentLength() {
    // Holds no text: the length is computed when the head is built, so body pieces added later are
    // still counted.
    m_entries.push_back({Kind::ContentLength, 0, 0, 0});
    return *this;
}

MvHttpResponse& MvHttpResponse::BodyCopy(std::string text) {
    // Empty pieces are skipped, so Pieces yields no zero-length iovec.
    if (!text.empty()) {
        m_bodyLength += text.size();
        m_body.push_back(std::move(text));
    }
    return *this;
}

void MvHttpResponse::HeadInto(std::string& out, time_t now) const {
    out.clear();
    out.append(m_text, 0, m_statusEnd).append("\r\n");
    std::string date;
    for (const Entry& e : m_entries) {
        switch (e.kind) {
            case Kind::Text:
                out.append(m_text, e.begin, e.end - e.begin);
                break;
            case Kind::Date:
                // The date is computed per entry from the send time: an offset of 3600 gives a
                // date one hour after now.
                MvHTTPDateAt(date, now + e.offset);
                out.append(m_text, e.begin, e.end - e.begin).append(": ").append(date);
                break;
            case Kind::ContentLength:
                out.append("Content-Length: ").append(std::to_string(m_bodyLength));
                break;
        }
        out.append("\r\n");
    }
    out.append("\r\n");
}

std::string MvHttpResponse::Head(time_t now) const {
    std::string out;
    HeadInto(out, now);
    return out;
}

std::string MvHttpResponse::Text(time_t now) const {
    std::string out = Head(now);
    for (const std::string& piece : m_body) out.append(piece);
    return out;
}

uint64_t MvHttpResponse::Pieces(std::string& head, std::vector<iovec>& out, time_t now) {
    HeadInto(head, now);
    out.clear();
    // The head comes first and points into head's buffer, which must not change until the send
    // completes.
    out.push_back({head.data(), head.size()});
    for (std::string& piece : m_body) out.push_back({piece.data(), piece.size()});
    // The total the send must deliver: a 120-byte head with a 500-byte body gives 620.
    return head.size() + m_bodyLength;
}

bool MvHttpResponse::Send(MvTCPSock& sock, time_t now) {
    // Built into members, so the head and iovecs outlive the call to GenSendV and their memory is
    // reused by the next reply.
    const uint64_t total = Pieces(m_head, m_iov, now);
    return sock.GenSendV(m_iov.data(), m_iov.size(), static_cast<int64_t>(total));
}
