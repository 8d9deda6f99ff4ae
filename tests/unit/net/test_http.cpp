// HTTP pieces: the request reader's line limit, malformed and split input over loopback, and
// how its wait for a request ends (a table of outcomes, the idle limit over several requests,
// the verbose setting followed while waiting); the head bytes of a table of replies; a
// scatter-gather reply larger than the socket buffers that reaches the peer intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mvhttp.h"

namespace {

using mvtest::SockPair;

bool SendText(MvTCPSock& s, const std::string& t) {
    return s.GenSend(t.data(), static_cast<int>(t.size()));
}

// Waits for one request without pausing between steps; the idle limit bounds the wait.
MvHttpRequestEnd ReadRequest(MvHttpRequestReader& reader, MvTCPSock& sock) {
    MvHttpReadPolicy policy;
    policy.line.m_idlePause = 0;
    policy.idleMs = 5000;
    return reader.ReadRequest(sock, policy);
}

std::string Header(int n) { return "X-Header-" + std::to_string(n) + ": v\r\n"; }
std::string RequestOf(int lines) {
    std::string r = "GET /a HTTP/1.0\r\n";
    for (int i = 1; i < lines; ++i) r += Header(i);
    return r + "\r\n";
}

TEST(HttpRequestReader, CompleteRequestsAndTheirLines) {
    struct Case {
        const char* what;
        std::vector<std::string> segments;  // sent one after another
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one segment", {"GET / HTTP/1.0\r\nHost: a\r\n\r\n"}, {"GET / HTTP/1.0", "Host: a"}},
        {"split inside a line and inside CR LF",
         {"GET /x HT", "TP/1.0\r", "\nOrigin: o\r\n\r", "\n"},
         {"GET /x HTTP/1.0", "Origin: o"}},
        {"empty request", {"\r\n"}, {}},
        {"bare LF is no line end", {"GET /\nHost\r\n\r\n"}, {"GET /\nHost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SockPair p = SockPair::Make();
        ASSERT_TRUE(p.Ok());
        MvHttpRequestReader reader("127.0.0.1");
        for (const std::string& s : c.segments) {
            ASSERT_TRUE(SendText(*p.client, s));
            usleep(5000);
        }
        EXPECT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::Complete);
        EXPECT_EQ(reader.Lines(), c.lines);
        EXPECT_TRUE(p.server->IsOpen());
    }
}

// A second request sent with the first waits in the reader's buffer for Next.
TEST(HttpRequestReader, PipelinedRequestsComeOneAfterTheOther) {
    SockPair p = SockPair::Make();
    ASSERT_TRUE(p.Ok());
    MvHttpRequestReader reader("127.0.0.1");
    ASSERT_TRUE(SendText(*p.client, "GET /1 HTTP/1.0\r\n\r\nGET /2 HTTP/1.0\r\nA: b\r\n\r\n"));
    ASSERT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::Complete);
    EXPECT_EQ(reader.Lines(), std::vector<std::string>{"GET /1 HTTP/1.0"});
    reader.Next();
    ASSERT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::Complete);
    EXPECT_EQ(reader.Lines(), (std::vector<std::string>{"GET /2 HTTP/1.0", "A: b"}));
}

// 128 lines are a request; the 129th closes the connection with its log line. The count starts
// again with each request.
TEST(HttpRequestReader, MoreThan128LinesCloseTheConnection) {
    SockPair p = SockPair::Make();
    ASSERT_TRUE(p.Ok());
    MvHttpRequestReader reader("10.1.2.3");
    ASSERT_TRUE(SendText(*p.client, RequestOf(128)));
    ASSERT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::Complete);
    EXPECT_EQ(reader.Lines().size(), 128u);
    reader.Next();
    ASSERT_TRUE(SendText(*p.client, RequestOf(129)));
    testing::internal::CaptureStdout();
    const MvHttpRequestEnd r = ReadRequest(reader, *p.server);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, MvHttpRequestEnd::TooManyLines);
    EXPECT_FALSE(p.server->IsOpen());
    EXPECT_EQ(reader.Lines().size(), 128u);
    EXPECT_NE(log.find("[I] Too complicated HTTP request from source (10.1.2.3), closing "
                       "connection"),
              std::string::npos)
        << log;
}

TEST(HttpRequestReader, OverlongLineAndPeerCloseEndTheRequest) {
    {
        SockPair p = SockPair::Make();
        ASSERT_TRUE(p.Ok());
        MvHttpRequestReader reader("127.0.0.1");
        ASSERT_TRUE(SendText(*p.client, "GET /" + std::string(9000, 'a')));
        EXPECT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::LineTooLong);
        EXPECT_FALSE(p.server->IsOpen());
    }
    {
        SockPair p = SockPair::Make();
        ASSERT_TRUE(p.Ok());
        MvHttpRequestReader reader("127.0.0.1");
        ASSERT_TRUE(SendText(*p.client, "GET / HTTP/1.0\r\nHost: a\r\n"));
        p.client->Close();
        // A header block cut off by the close is no request.
        EXPECT_EQ(ReadRequest(reader, *p.server), MvHttpRequestEnd::Closed);
    }
}

// How the wait for a request ends, with what the peer sent (and whether it then closed), a
// short idle limit and the usual pause while idle. Every end but Complete closes the socket.
TEST(HttpRequestReader, ReadRequestSaysHowTheWaitEnded) {
    struct Case {
        const char* what;
        std::vector<std::string> segments;  // sent 100 ms apart, before and while reading
        bool closeAfter;
        MvHttpRequestEnd end;
        size_t lines;  // lines taken when the wait ended
    };
    const Case cases[] = {
        {"complete", {"GET / HTTP/1.0\r\nHost: a\r\n\r\n"}, false, MvHttpRequestEnd::Complete, 2},
        // The last byte comes 400 ms after the first: each one restarts the idle time.
        {"trickling within the idle limit",
         {"GET / HT", "TP/1.0\r\n", "Host", ": a\r\n", "\r\n"}, false,
         MvHttpRequestEnd::Complete, 2},
        {"peer closes inside the header block", {"GET / HTTP/1.0\r\n"}, true,
         MvHttpRequestEnd::Closed, 1},
        {"silent peer", {}, false, MvHttpRequestEnd::TimedOut, 0},
        {"peer stops inside a line", {"GET / HTTP/1.0\r\nHo"}, false, MvHttpRequestEnd::TimedOut,
         1},
        {"too many lines", {RequestOf(5)}, false, MvHttpRequestEnd::TooManyLines, 4},
        {"line too long", {"GET /" + std::string(9000, 'a')}, false,
         MvHttpRequestEnd::LineTooLong, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SockPair p = SockPair::Make();
        ASSERT_TRUE(p.Ok());
        MvHttpRequestReader reader("127.0.0.1", 4);
        std::thread peer([&] {
            for (const std::string& s : c.segments) {
                if (!SendText(*p.client, s)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (c.closeAfter) p.client->Close();
        });
        MvHttpReadPolicy policy;
        policy.idleMs = 300;
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        const MvHttpRequestEnd end = reader.ReadRequest(*p.server, policy);
        const int64_t ms = mvtest::MsSince(t0);
        testing::internal::GetCapturedStdout();
        peer.join();
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(reader.Lines().size(), c.lines);
        EXPECT_EQ(p.server->IsOpen(), c.end == MvHttpRequestEnd::Complete);
        if (c.end == MvHttpRequestEnd::TimedOut) {
            // From the last byte taken (the last segment left 100 ms after the one before it),
            // not from the start of the wait.
            const int64_t lastInput =
                c.segments.empty() ? 0 : 100 * static_cast<int64_t>(c.segments.size() - 1);
            EXPECT_GE(ms, lastInput + 300 - 20);
            EXPECT_LT(ms, 3000);
        }
        if (c.end == MvHttpRequestEnd::TimedOut || c.end == MvHttpRequestEnd::LineTooLong) {
            EXPECT_TRUE(mvtest::WaitForHangup(*p.client));
        }
    }
}

// The idle limit counts over the requests of one connection: a wait that starts after the
// connection has been quiet for longer already ends at its first idle step. A socket closed
// before the wait ends it at once.
TEST(HttpRequestReader, IdleTimeCountsFromTheLastInputOfTheConnection) {
    SockPair p = SockPair::Make();
    ASSERT_TRUE(p.Ok());
    MvHttpRequestReader reader("127.0.0.1");
    MvHttpReadPolicy policy;
    policy.idleMs = 200;
    ASSERT_TRUE(SendText(*p.client, "GET / HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(reader.ReadRequest(*p.server, policy), MvHttpRequestEnd::Complete);
    reader.Next();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.ReadRequest(*p.server, policy), MvHttpRequestEnd::TimedOut);
    EXPECT_LT(mvtest::MsSince(t0), 190);  // one idle pause of 100 ms, not a fresh 200 ms
    EXPECT_FALSE(p.server->IsOpen());
    EXPECT_EQ(reader.ReadRequest(*p.server, policy), MvHttpRequestEnd::Closed);
}

// The verbose setting is read before every step, so that a change reaches a connection that is
// already waiting; without it the line reader's own setting stands.
TEST(HttpRequestReader, VerboseSettingIsFollowedWhileWaiting) {
    struct Case {
        const char* what;
        bool own;          // policy.line.m_verbose
        int followed;      // -1: no setting to follow; else its value
        bool logged;
    };
    const Case cases[] = {
        {"own setting on", true, -1, true},
        {"own setting off", false, -1, false},
        {"followed on overrides own off", false, 1, true},
        {"followed off overrides own on", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SockPair p = SockPair::Make();
        ASSERT_TRUE(p.Ok());
        MvHttpRequestReader reader("127.0.0.1");
        std::atomic<bool> setting{c.followed == 1};
        MvHttpReadPolicy policy;
        policy.line.m_idlePause = 0;
        policy.line.m_verbose = c.own;
        policy.idleMs = 5000;
        if (c.followed >= 0) policy.verbose = &setting;
        ASSERT_TRUE(SendText(*p.client, "GET /" + std::string(9000, 'a')));
        testing::internal::CaptureStdout();
        EXPECT_EQ(reader.ReadRequest(*p.server, policy), MvHttpRequestEnd::LineTooLong);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("HTTP line length from source (127.0.0.1) is too long") !=
                      std::string::npos,
                  c.logged)
            << log;
    }
}

// ---------------------------------------------------------------------------------------------
// Reply head

constexpr time_t kNow = 1709287200;  // Fri, 01 Mar 2024 10:00:00 GMT

TEST(HttpResponse, HeadBytes) {
    struct Case {
        const char* what;
        MvHttpResponse reply;
        std::string head;
    };
    std::vector<Case> cases;
    {
        MvHttpResponse r("HTTP/1.0 406 Not Acceptable");
        r.Header("Access-Control-Allow-Origin", "*");
        cases.push_back({"status and one header", std::move(r),
                         "HTTP/1.0 406 Not Acceptable\r\nAccess-Control-Allow-Origin: *\r\n\r\n"});
    }
    {
        MvHttpResponse r;
        r.Line("Content-Type:  text/x-cross-domain-policy")
            .Date("Date")
            .Date("Expires", 5)
            .ContentLength()
            .BodyCopy("<x/>");
        cases.push_back({"exact line, dates and length", std::move(r),
                         "HTTP/1.0 200 OK\r\nContent-Type:  text/x-cross-domain-policy\r\n"
                         "Date: Fri, 01 Mar 2024 10:00:00 GMT\r\n"
                         "Expires: Fri, 01 Mar 2024 10:00:05 GMT\r\nContent-Length: 4\r\n\r\n"});
    }
    {
        MvHttpResponse r;
        r.Header("Content-Length", uint64_t{18446744073709551615u})
            .Line("Access-Control-Allow-Origin: * ")
            .Line("Connection: close");
        cases.push_back({"number first, trailing blank kept, no body", std::move(r),
                         "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n"
                         "Access-Control-Allow-Origin: * \r\nConnection: close\r\n\r\n"});
    }
    {
        MvHttpResponse r("HTTP/1.1 200 OK");
        r.BodyCopy("abc").BodyCopy(std::string(5000, 'x')).BodyCopy("").ContentLength();
        cases.push_back({"length of all pieces, empty one ignored", std::move(r),
                         "HTTP/1.1 200 OK\r\nContent-Length: 5003\r\n\r\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.Head(kNow), c.head);
        EXPECT_EQ(c.reply.Head(kNow), c.reply.Head(kNow));  // building changes nothing
    }
    // Reset forgets everything but the new status line.
    MvHttpResponse r;
    r.Header("A", "b").BodyCopy("zz");
    r.Reset("HTTP/1.0 403 Forbidden");
    EXPECT_EQ(r.Text(kNow), "HTTP/1.0 403 Forbidden\r\n\r\n");
    r.ContentLength();  // the body length starts over too
    EXPECT_EQ(r.Text(kNow), "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Sending

// A reply of head and several body pieces, larger than the socket buffers on both sides: the
// peer reads exactly head + pieces, in order.
TEST(HttpResponse, ScatterGatherReplyLargerThanTheSocketBuffersArrivesIntact) {
    SockPair p = SockPair::Make();
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(p.server->SetBuffers(0, 16384));
    ASSERT_TRUE(p.client->SetBuffers(16384, 0));
    p.server->SetTimed(true);
    p.server->SetTimeOut(10000);

    const std::string first(100000, 'a');
    std::string middle(3u << 20, '\0');
    for (size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<char>(i * 7 + 1);
    const std::string last(70000, 'c');

    MvHttpResponse reply;
    reply.ContentLength().BodyCopy(first).BodyCopy(middle).BodyCopy(last);
    const std::string expected = reply.Head(kNow) + first + middle + last;

    std::string got;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (got.size() < expected.size()) {
            const int n = p.client->GenRecvSimple(buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            got.append(buf.data(), static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(reply.Send(*p.server, kNow));
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A peer that reads nothing: a timed reply gives up after the time-out and closes.
TEST(HttpResponse, TimedReplyToAPeerThatDoesNotReadFailsAndCloses) {
    SockPair p = SockPair::Make();
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(p.server->SetBuffers(0, 16384));
    ASSERT_TRUE(p.client->SetBuffers(16384, 0));
    p.server->SetTimed(true);
    p.server->SetTimeOut(200);
    MvHttpResponse reply;
    reply.BodyCopy(std::string(8u << 20, 'z'));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(reply.Send(*p.server, kNow));
    EXPECT_LT(mvtest::MsSince(t0), 5000);
    EXPECT_FALSE(p.server->IsOpen());
    EXPECT_EQ(p.server->GetError(), MV_SOCK_ERR_SEND_TIMEOUT);
}

}  // namespace

// --- the request parser of event-loop connections ---------------------------------------------

namespace {

// Feeds `text` in pieces of `step` bytes and parses after each; the result of the last parse
// and the lines of the first complete request.
MvHttpParse FeedInPieces(MvHttpRequestParser& p, const std::string& text, size_t step) {
    MvHttpParse r = MvHttpParse::NeedMore;
    for (size_t at = 0; at < text.size(); at += step) {
        p.Append(text.data() + at, std::min(step, text.size() - at));
        r = p.Parse();
        if (r != MvHttpParse::NeedMore) return r;
    }
    return r;
}

}  // namespace

TEST(HttpRequestParser, RequestSplitAnywhereGivesTheSameLines) {
    const std::string request = "GET /CHANNEL5/bitrates.m3u8 HTTP/1.0\r\nHost: a\r\nOrigin: b\r\n\r\n";
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, request.size()}) {
        SCOPED_TRACE(step);
        MvHttpRequestParser p;
        ASSERT_EQ(FeedInPieces(p, request, step), MvHttpParse::Complete);
        EXPECT_EQ(p.Lines(), (std::vector<std::string>{"GET /CHANNEL5/bitrates.m3u8 HTTP/1.0",
                                                       "Host: a", "Origin: b"}));
        EXPECT_EQ(p.Pending(), 0u);
    }
    // A CR at the end of one piece and its LF at the start of the next still end the line.
    MvHttpRequestParser p;
    p.Append("GET / HTTP/1.0\r", 15);
    EXPECT_EQ(p.Parse(), MvHttpParse::NeedMore);
    p.Append("\n\r\n", 3);
    EXPECT_EQ(p.Parse(), MvHttpParse::Complete);
    EXPECT_EQ(p.Lines(), std::vector<std::string>{"GET / HTTP/1.0"});
}

TEST(HttpRequestParser, FollowingBytesStayForTheNextRequest) {
    MvHttpRequestParser p;
    const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX: y\r\n\r\nGET /c";
    p.Append(two.data(), two.size());
    ASSERT_EQ(p.Parse(), MvHttpParse::Complete);
    EXPECT_EQ(p.Lines(), std::vector<std::string>{"GET /a HTTP/1.1"});
    EXPECT_EQ(p.Pending(), two.size() - 19);
    p.Next();
    ASSERT_EQ(p.Parse(), MvHttpParse::Complete);
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{"GET /b HTTP/1.1", "X: y"}));
    p.Next();
    EXPECT_EQ(p.Parse(), MvHttpParse::NeedMore);
    EXPECT_EQ(p.Pending(), 6u);
    // An empty line alone is a request of no lines (the server logs it as malformed).
    MvHttpRequestParser q;
    q.Append("\r\n", 2);
    EXPECT_EQ(q.Parse(), MvHttpParse::Complete);
    EXPECT_TRUE(q.Lines().empty());
}

TEST(HttpRequestParser, LimitsOfLinesAndLineLength) {
    struct Case {
        const char* name;
        std::string text;
        size_t step;
        MvHttpParse want;
    };
    const std::string h127 = [] {
        std::string s;
        for (int i = 0; i < 127; ++i) s += "X-A: b\r\n";
        return s;
    }();
    const std::vector<Case> cases = {
        {"128 lines are one request", "GET / HTTP/1.0\r\n" + h127 + "\r\n", 64, MvHttpParse::Complete},
        {"129 lines are too many", "GET / HTTP/1.0\r\n" + h127 + "X-B: c\r\n\r\n", 64,
         MvHttpParse::TooManyLines},
        {"8192 bytes without a line end wait", std::string(8192, 'a'), 1000, MvHttpParse::NeedMore},
        {"8193 bytes without a line end close", std::string(8193, 'a'), 1000, MvHttpParse::LineTooLong},
        {"a whole line of 8200 bytes closes", "GET /?" + std::string(8200, 'a') + " HTTP/1.0\r\n\r\n",
         100000, MvHttpParse::LineTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MvHttpRequestParser p;
        EXPECT_EQ(FeedInPieces(p, c.text, c.step), c.want);
    }
}

TEST(HttpKeepAlive, DecidedByVersionAndConnectionHeader) {
    struct Case {
        std::vector<std::string> lines;
        bool keep;
    };
    const std::vector<Case> cases = {
        {{"GET /a HTTP/1.1"}, true},
        {{"GET /a HTTP/1.1", "Connection: close"}, false},
        {{"GET /a HTTP/1.1", "connection: Close"}, false},
        {{"GET /a HTTP/1.1", "Connection: keep-alive, Upgrade"}, true},
        {{"GET /a HTTP/1.0"}, false},
        {{"GET /a HTTP/1.0", "Connection: Keep-Alive"}, true},
        {{"GET /a HTTP/1.0", "Host: x", "CONNECTION: keep-alive"}, true},
        {{"GET /a HTTP/1.0", "X-Connection: keep-alive"}, false},
        {{"GET /a"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.back());
        EXPECT_EQ(MvHttpWantsKeepAlive(c.lines), c.keep);
    }
}
