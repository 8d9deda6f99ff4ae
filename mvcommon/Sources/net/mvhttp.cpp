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
    MvReadSockParams params = policy.line;
    const auto idle = std::chrono::milliseconds(policy.idleMs);
    while (sock.IsOpen()) {
        if (policy.verbose != nullptr)
            params.m_verbose = policy.verbose->load(std::memory_order_relaxed);
        const MvHttpRead step = Step(sock, params);
        if (step == MvHttpRead::Closed) return m_closedBy;
        const auto now = std::chrono::steady_clock::now();
        if (m_progressed) m_lastInput = now;
        if (step == MvHttpRead::Complete) return MvHttpRequestEnd::Complete;
        if (step == MvHttpRead::Waiting && now - m_lastInput > idle) {
            sock.Close();
            return MvHttpRequestEnd::TimedOut;
        }
    }
    return MvHttpRequestEnd::Closed;
}

MvHttpRead MvHttpRequestReader::Step(MvTCPSock& sock, const MvReadSockParams& params) {
    const int before = m_buffer.GetLength();
    const MvLineRead read = MvReadSocketLineStep(m_buffer, m_line, sock, &params);
    const bool got = read == MvLineRead::Line;
    m_progressed = got || m_buffer.GetLength() != before;
    m_closedBy = read == MvLineRead::TooLong ? MvHttpRequestEnd::LineTooLong
                                             : MvHttpRequestEnd::Closed;
    if (!sock.IsOpen()) return MvHttpRead::Closed;
    if (!got) return MvHttpRead::Waiting;
    if (m_line.empty()) return MvHttpRead::Complete;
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

// ---------------------------------------------------------------------------------------------
// Response

MvHttpResponse::MvHttpResponse(std::string_view status) { Reset(status); }

void MvHttpResponse::Reset(std::string_view status) {
    m_text.assign(status);
    m_statusEnd = m_text.size();
    m_entries.clear();
    m_body.clear();
    m_bodyLength = 0;
}

MvHttpResponse& MvHttpResponse::Header(std::string_view name, std::string_view value) {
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
    m_entries.push_back({Kind::ContentLength, 0, 0, 0});
    return *this;
}

MvHttpResponse& MvHttpResponse::BodyCopy(std::string text) {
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

bool MvHttpResponse::Send(MvTCPSock& sock, time_t now) {
    HeadInto(m_head, now);
    m_iov.clear();
    m_iov.push_back({m_head.data(), m_head.size()});
    for (std::string& piece : m_body) m_iov.push_back({piece.data(), piece.size()});
    const int64_t total = static_cast<int64_t>(m_head.size() + m_bodyLength);
    return sock.GenSendV(m_iov.data(), m_iov.size(), total);
}
