// HTTP/1.0 for the server's plain HTTP services: MvHttpRequestReader collects one request (the
// request line and header lines up to an empty line) through MvReadSocketLineStep, waiting for
// it within an idle limit, and MvHttpResponse builds a reply head and sends it with its body in
// one scatter-gather send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

#include "mvbuffer.h"
#include "mvsock.h"
#include "mvsockreader.h"

// Most lines one request may have; one more closes the connection.
constexpr int MV_HTTP_MAX_LINES = 128;

enum class MvHttpRead {
    Waiting,   // no complete line yet
    Line,      // a non-empty line was collected
    Complete,  // an empty line ended the request: Lines() holds it (possibly no line at all)
    Closed,    // the connection is gone: closed by the peer, failed, or closed by the reader
};

// How ReadRequest ended. Every end but Complete leaves the socket closed.
enum class MvHttpRequestEnd {
    Complete,      // an empty line ended the request: Lines() holds it
    Closed,        // closed by the peer, failed, or closed before
    TimedOut,      // nothing came for the idle limit; the reader closed the connection
    TooManyLines,  // more than maxLines lines; logged and closed by the reader
    LineTooLong,   // a line longer than the line reader keeps; closed by the reader
};

// How ReadRequest waits for a request.
struct MvHttpReadPolicy {
    MvReadSockParams line;  // the line reader's sizes, line limit and idle pause
    // A connection that sends nothing for longer than this is closed.
    int idleMs = 60000;
    // When given, read before each step into line.m_verbose, so that a reload of the setting
    // takes effect on a connection already waiting.
    const std::atomic<bool>* verbose = nullptr;
};

class MvHttpRequestReader {
public:
    // `source` names the client in the log lines. The idle time starts here.
    explicit MvHttpRequestReader(std::string source, int maxLines = MV_HTTP_MAX_LINES);

    // Steps until the request is complete or the connection ends, and says which. The idle
    // limit counts from the last byte taken from the socket, over all requests of the
    // connection, or from the reader's creation.
    MvHttpRequestEnd ReadRequest(MvTCPSock& sock, const MvHttpReadPolicy& policy);

    // Reads what is waiting and takes at most one line. A request of more than maxLines lines
    // logs "Too complicated HTTP request from source (<source>), closing connection" and
    // closes the socket; a line longer than the line reader keeps closes it too.
    MvHttpRead Step(MvTCPSock& sock, const MvReadSockParams& params);
    // The request line first, then the header lines, without their CR LF.
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Forgets the request; bytes of a following request stay buffered.
    void Next() { m_lines.clear(); }
    // Whether the last Step took bytes from the socket (an idle limit counts from there).
    bool Progressed() const { return m_progressed; }
    const std::string& Source() const { return m_source; }

private:
    std::string m_source;
    int m_maxLines;
    MvBuffer m_buffer;
    std::string m_line;
    std::vector<std::string> m_lines;
    bool m_progressed = false;
    // Why the last Step that returned Closed did so.
    MvHttpRequestEnd m_closedBy = MvHttpRequestEnd::Closed;
    std::chrono::steady_clock::time_point m_lastInput;
};

// What MvHttpRequestParser::Parse came to.
enum class MvHttpParse {
    NeedMore,      // no complete request yet
    Complete,      // an empty line ended the request: Lines() holds it (possibly no line)
    TooManyLines,  // more than maxLines lines
    LineTooLong,   // more than maxLine bytes without a line end
};

// One request's lines from bytes that arrive in any pieces, for a connection on an event loop:
// the caller appends what each read gave and parses; no socket, no wait. The limits are those of
// MvHttpRequestReader (a line longer than the line reader keeps, more than maxLines lines).
// Bytes after the request's empty line stay for the next request (keep-alive, pipelining).
class MvHttpRequestParser {
public:
    explicit MvHttpRequestParser(int maxLines = MV_HTTP_MAX_LINES, size_t maxLine = 8192)
        : m_maxLines(maxLines), m_maxLine(maxLine) {}
    void Append(const char* data, size_t n) { m_buffer.append(data, n); }
    // Takes lines until the request is complete, a limit is passed, or more bytes are needed.
    // After TooManyLines or LineTooLong the connection is to be closed.
    MvHttpParse Parse();
    // The request line first, then the header lines, without their CR LF.
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Forgets the completed request; bytes that followed it stay.
    void Next() { m_lines.clear(); }
    // Bytes appended and not yet taken into a line.
    size_t Pending() const { return m_buffer.size() - m_pos; }

private:
    int m_maxLines;
    size_t m_maxLine;
    std::string m_buffer;
    size_t m_pos = 0;  // first byte not taken
    std::vector<std::string> m_lines;
};

// Whether a request asks to keep its connection open after the reply: an HTTP/1.1 request
// unless a Connection header says close, an HTTP/1.0 one only when a Connection header says
// keep-alive (header names and the token in any case).
bool MvHttpWantsKeepAlive(const std::vector<std::string>& lines);

// A reply: status line, header lines in the order added, an empty line, then the body pieces
// (texts the reply keeps). Every line ends in CR LF.
class MvHttpResponse {
public:
    explicit MvHttpResponse(std::string_view status = "HTTP/1.0 200 OK");
    // Starts over with a new status line (the memory of the previous reply is kept for reuse).
    void Reset(std::string_view status);

    // "name: value".
    MvHttpResponse& Header(std::string_view name, std::string_view value);
    // "name: value" with value in unsigned decimal.
    MvHttpResponse& Header(std::string_view name, uint64_t value);
    // A header line taken byte for byte, for texts that are not "name: value" exactly.
    MvHttpResponse& Line(std::string_view line);
    // "name: " and the HTTP date of the reply's time plus offsetSeconds.
    MvHttpResponse& Date(std::string_view name, int offsetSeconds = 0);
    // "Content-Length: " and the byte length of the body pieces.
    MvHttpResponse& ContentLength();

    // A body piece the reply keeps a copy of.
    MvHttpResponse& BodyCopy(std::string text);

    // The head for a reply made at `now`: a pure function of what was added.
    void HeadInto(std::string& out, time_t now) const;
    std::string Head(time_t now) const;
    // Head and body as one text (for logs and tests).
    std::string Text(time_t now) const;

    // Sends head and body in one scatter-gather send, continuing partial sends (and waiting
    // at most the socket's time-out for room when it is timed). False when the connection
    // failed; the socket is then closed.
    bool Send(MvTCPSock& sock, time_t now);
    bool Send(MvTCPSock& sock) { return Send(sock, time(nullptr)); }
    // The pieces Send would send, for a sender that goes on when the socket is writable: the
    // head is built into `head`, and `out` gets the head and the body pieces (pointing into
    // `head` and into the reply, which must both stay unchanged while they are sent).
    uint64_t Pieces(std::string& head, std::vector<iovec>& out, time_t now);

private:
    enum class Kind : uint8_t { Text, Date, ContentLength };
    struct Entry {
        Kind kind;
        size_t begin, end;  // Text: the whole line in m_text; Date: the name
        int offset;         // Date: seconds added to the reply's time
    };
    std::string m_text;  // status line, then the texts of the entries
    size_t m_statusEnd = 0;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_body;  // the body pieces, in order
    uint64_t m_bodyLength = 0;
    std::string m_head;        // built by Send
    std::vector<iovec> m_iov;  // built by Send
};
