// The HLS service on its worker loops, driven over loopback without storage: requests that
// arrive in pieces, keep-alive (several requests, idle time-out, pipelining), the connection
// limit, a data request that cannot be served; and the TS pieces of a GOP against a byte-level
// reference on small GOP fixtures.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "hls_loop.h"
#include "hls_server.h"
#include "mvtest_conf.h"
#include "mvtest_log.h"

namespace {

// A client connection to 127.0.0.1:port whose reads give up after a bounded time.
class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Client() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connected() const { return m_connected; }
    bool Send(const std::string& s) {
        return ::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything until the server closes (bounded by the read time-out).
    std::string ReadAll() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // One reply: head up to the empty line, then Content-Length bytes (0 when absent).
    std::string ReadReply() {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos) {
            if (recv(m_fd, &c, 1, 0) != 1) return out;
            out.push_back(c);
        }
        size_t length = 0;
        const size_t at = out.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(out.substr(at + 16));
        for (size_t i = 0; i < length; ++i) {
            if (recv(m_fd, &c, 1, 0) != 1) return out;
            out.push_back(c);
        }
        return out;
    }
    // Whether the server closed the connection within `ms` (data read meanwhile is dropped).
    bool ClosedWithin(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[4096];
                const ssize_t n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class HlsLoopTest : public ::testing::Test {
protected:
    void StartService(int workers = 2, int maxConnections = 64) {
        MvHLSSettings s;
        s.ip = htonl(INADDR_LOOPBACK);
        s.port = 0;
        s.workers = workers;
        s.maxConnections = maxConnections;
        m_service = std::make_unique<MvHLSService>(s, HSCGopFetch(nullptr));
        ASSERT_TRUE(m_service->Start());
        m_port = m_service->Port();
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override { m_service.reset(); }

    std::unique_ptr<MvHLSService> m_service;
    uint16_t m_port = 0;
};

const std::string kCrossDomain = "GET /crossdomain.xml HTTP/1.0\r\nHost: a\r\n\r\n";

// The reply without its Date and Expires values, which follow the clock.
std::string WithoutDates(std::string reply) {
    for (const char* name : {"Date: ", "Expires: "}) {
        const size_t at = reply.find(name);
        if (at == std::string::npos) continue;
        const size_t end = reply.find("\r\n", at);
        reply.erase(at + strlen(name), end - at - strlen(name));
    }
    return reply;
}

TEST_F(HlsLoopTest, RequestInPiecesIsAnsweredOnceWholeAndTheConnectionCloses) {
    StartService();
    const std::string want =
        "HTTP/1.0 200 OK\r\nContent-Type:  text/x-cross-domain-policy\r\n"
        "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nDate: \r\nExpires: \r\n"
        "Server: Movrel Nerio Media Server\r\nContent-Length: 0\r\n\r\n";
    for (size_t step : {kCrossDomain.size(), size_t{1}, size_t{5}}) {
        SCOPED_TRACE(step);
        Client c(m_port);
        ASSERT_TRUE(c.Connected());
        for (size_t at = 0; at < kCrossDomain.size(); at += step) {
            ASSERT_TRUE(c.Send(kCrossDomain.substr(at, step)));
            if (step < kCrossDomain.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(WithoutDates(c.ReadAll()), want);
    }
}

TEST_F(HlsLoopTest, RefusedAndUnservableRequestsKeepTheirAnswers) {
    StartService();
    struct Case {
        const char* request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"GET /CHANNEL7/index.html HTTP/1.0\r\n\r\n", MV_HLS_406},
        // A data range storage cannot size (no content): 406, never a 200 without bytes.
        {"GET /CHANNEL7/BITRATE0/GOPSTART5/GOPEND9/data.ts HTTP/1.0\r\n\r\n", MV_HLS_406},
        {"POST /crossdomain.xml HTTP/1.0\r\n\r\n", ""},
        {"\r\n", ""},
    };
    std::string log = mvtest::CaptureLog([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            Client client(m_port);
            ASSERT_TRUE(client.Send(c.request));
            EXPECT_EQ(client.ReadAll(), c.reply);
        }
    });
    EXPECT_TRUE(mvtest::Has(log, "Malformed HLS request from source (127.0.0.1), closing connection"));
    EXPECT_FALSE(mvtest::Has(log, "Continuous GOP error"));
}

TEST_F(HlsLoopTest, KeptConnectionServesRequestsInOrderUntilItsIdleTimeOut) {
    mvtest::ScopedSetting keep(ITGGetMainConf()->HLSKEEPALIVESEC, 1);
    StartService();
    Client c(m_port);
    ASSERT_TRUE(c.Connected());
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"HEAD /crossdomain.xml HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"GET /CHANNEL7/index.html HTTP/1.1\r\n\r\n", "HTTP/1.0 406 Not Acceptable\r\n"},
        {"GET /crossdomain.xml HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
    };
    for (const auto& [request, status] : requests) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(c.Send(request));
        const std::string reply = c.ReadReply();
        EXPECT_EQ(reply.rfind(status, 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: keep-alive\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Content-Length: "), std::string::npos) << reply;
    }
    // Idle for longer than HLSKEEPALIVESEC: closed without a word.
    EXPECT_TRUE(c.ClosedWithin(3000));
    // A request that asks to close is answered as before and closes.
    Client d(m_port);
    ASSERT_TRUE(d.Send("GET /crossdomain.xml HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string reply = d.ReadAll();
    EXPECT_EQ(reply.find("Connection: keep-alive"), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
}

TEST_F(HlsLoopTest, PipelinedRequestGetsTheFirstAnswerThenTheClose) {
    mvtest::ScopedSetting keep(ITGGetMainConf()->HLSKEEPALIVESEC, 10);
    StartService();
    Client c(m_port);
    ASSERT_TRUE(c.Send("GET /crossdomain.xml HTTP/1.1\r\n\r\nGET /crossdomain.xml HTTP/1.1\r\n\r\n"));
    const std::string all = c.ReadAll();
    EXPECT_EQ(mvtest::CountOf(all, "HTTP/1.0 200 OK\r\n"), 1) << all;
    EXPECT_EQ(all.find("keep-alive"), std::string::npos) << all;
    // Off by default: an HTTP/1.1 request is answered and closed as the replies always did.
    mvtest::ScopedSetting off(ITGGetMainConf()->HLSKEEPALIVESEC, 0);
    Client d(m_port);
    ASSERT_TRUE(d.Send("GET /crossdomain.xml HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(WithoutDates(d.ReadAll()).find("Connection"), std::string::npos);
}

TEST_F(HlsLoopTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndLogged) {
    StartService(1, 3);
    std::vector<std::unique_ptr<Client>> open;
    std::string log = mvtest::CaptureLog([&] {
        // Accept waits for a connection's first bytes: each sends half a request.
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<Client>(m_port));
            ASSERT_TRUE(open.back()->Send("GET /cross"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Client extra(m_port);
        ASSERT_TRUE(extra.Send("GET /crossdomain.xml HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(extra.ReadAll(), "");
        // The half-open ones are still served when their requests complete.
        ASSERT_TRUE(open[0]->Send("domain.xml HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(open[0]->ReadAll().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    });
    EXPECT_TRUE(mvtest::Has(log, "[HLS SERVER] Too many HLS clients (3), closing connection from (127.0.0.1:"))
        << log;
}

TEST_F(HlsLoopTest, PeerThatClosesMidRequestIsDroppedWithoutAnAnswer) {
    StartService();
    std::string log = mvtest::CaptureLog([&] {
        Client c(m_port);
        ASSERT_TRUE(c.Send("GET /crossdomain.xml HTTP/1.0\r\nHo"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });  // the client's end closes here
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (MvHLSSessionCount() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(MvHLSSessionCount(), 0);
}

TEST_F(HlsLoopTest, OneInformationLinePerRequestWhenAsked) {
    StartService();
    struct Case {
        bool oneLine;
        bool keepAlive;
        int connected, playback, disconnected;  // lines for two requests
    };
    const std::vector<Case> cases = {
        {false, false, 2, 2, 2},
        {true, false, 0, 2, 0},
        {false, true, 1, 2, 1},
        {true, true, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oneLine ? "one line" : "three lines") + (c.keepAlive ? ", kept" : ""));
        mvtest::ScopedSetting one(ITGGetMainConf()->HLSONELINE, c.oneLine);
        mvtest::ScopedSetting keep(ITGGetMainConf()->HLSKEEPALIVESEC, c.keepAlive ? 5 : 0);
        const std::string log = mvtest::CaptureLog([&] {
            if (c.keepAlive) {
                Client k(m_port);
                for (int i = 0; i < 2; ++i) {
                    ASSERT_TRUE(k.Send("GET /crossdomain.xml HTTP/1.1\r\n\r\n"));
                    EXPECT_EQ(k.ReadReply().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
                }
            } else {
                for (int i = 0; i < 2; ++i) {
                    Client k(m_port);
                    ASSERT_TRUE(k.Send(kCrossDomain));
                    EXPECT_EQ(k.ReadAll().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
                }
            }
            // The server's side of the last connection is gone once the count is back at 0.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (c.keepAlive && MvHLSSessionCount() > 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        EXPECT_EQ(mvtest::CountOf(log, ") connected to ("), c.connected) << log;
        EXPECT_EQ(mvtest::CountOf(log, "[HLS] Info, playback from authorized source"), c.playback) << log;
        EXPECT_EQ(mvtest::CountOf(log, ") disconnected from ("), c.disconnected) << log;
    }
}

// --- the TS pieces of a GOP ---------------------------------------------------------------------

constexpr uint16_t kPmtPid = 0x1000;

void Packet(uint8_t* p, uint16_t pid, uint8_t fill) {
    memset(p, fill, MV_TS_PACKET_SIZE);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid & 0xFF);
}

// A GOP of records whose packets carry the PIDs of `pids` in order (seven per record), each
// packet filled with its own byte; PAT and PMT of `patPackets` and `pmtPackets` packets.
HSCGopRef MakeGop(const std::vector<uint16_t>& pids, int patPackets, int pmtPackets) {
    HSCGopRef gop = HSCGopRef::Adopt(new HSCGop());
    const size_t records = (pids.size() + MV_GOP_RECORD_PACKETS - 1) / MV_GOP_RECORD_PACKETS;
    gop->dataSize = static_cast<uint32_t>(records * MV_GOP_RECORD_SIZE);
    EXPECT_TRUE(gop->ReAlloc());
    gop->pmtPid = kPmtPid;
    for (size_t i = 0; i < pids.size(); ++i) {
        uint8_t* rec = gop->data + (i / MV_GOP_RECORD_PACKETS) * MV_GOP_RECORD_SIZE;
        memset(rec, 0xEE, MV_GOP_RECORD_HEADER_SIZE);  // must never be sent
        Packet(rec + MV_GOP_RECORD_HEADER_SIZE + (i % MV_GOP_RECORD_PACKETS) * MV_TS_PACKET_SIZE,
               pids[i], static_cast<uint8_t>(i + 1));
    }
    uint8_t p[MV_TS_PACKET_SIZE];
    for (int i = 0; i < patPackets; ++i) {
        Packet(p, 0, static_cast<uint8_t>(0xA0 + i));
        gop->patPackets.Add(p, MV_TS_PACKET_SIZE);
    }
    for (int i = 0; i < pmtPackets; ++i) {
        Packet(p, kPmtPid, static_cast<uint8_t>(0xB0 + i));
        gop->pmtPackets.Add(p, MV_TS_PACKET_SIZE);
    }
    return gop;
}

std::string NullPacket() {
    std::string n(MV_TS_PACKET_SIZE, '\xFF');
    n[0] = 0x47;
    n[1] = 0x1F;
    n[2] = '\xFF';
    n[3] = 0x20;
    n[4] = static_cast<char>(183);
    n[5] = 0;
    return n;
}

// The TS data of a GOP, packet by packet: tables first (two null packets without both), then
// every slot with the table PIDs nulled; tables of more than two packets take the place of as
// many of the GOP's table or null packets, or are replaced by two null packets when the GOP
// has too few.
std::string Reference(const HSCGop& gop) {
    std::vector<std::string> slots;
    for (uint32_t off = 0; off < gop.dataSize; off += MV_GOP_RECORD_SIZE)
        for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k)
            slots.emplace_back(reinterpret_cast<const char*>(gop.data + off + MV_GOP_RECORD_HEADER_SIZE +
                                                             k * MV_TS_PACKET_SIZE),
                               MV_TS_PACKET_SIZE);
    auto pid = [](const std::string& p) { return ((p[1] & 0x1F) << 8) | static_cast<uint8_t>(p[2]); };
    auto nullish = [&](const std::string& p) { return pid(p) == 0 || pid(p) == kPmtPid || pid(p) == 0x1FFF; };
    std::string tables(reinterpret_cast<const char*>(gop.patPackets.GetData()), gop.patPackets.GetLength());
    tables.append(reinterpret_cast<const char*>(gop.pmtPackets.GetData()), gop.pmtPackets.GetLength());
    if (gop.patPackets.GetLength() == 0 || gop.pmtPackets.GetLength() == 0) tables = NullPacket() + NullPacket();
    size_t drop = tables.size() / MV_TS_PACKET_SIZE - 2;
    size_t available = 0;
    for (const std::string& s : slots) available += nullish(s) ? 1 : 0;
    if (drop > available) {
        tables = NullPacket() + NullPacket();
        drop = 0;
    }
    std::string out = tables;
    for (const std::string& s : slots) {
        if (drop > 0 && nullish(s)) {
            --drop;
            continue;
        }
        out += pid(s) == 0 || pid(s) == kPmtPid ? NullPacket() : s;
    }
    return out;
}

std::string Join(const std::vector<iovec>& pieces) {
    std::string out;
    for (const iovec& v : pieces) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
}

TEST(HlsGopPieces, EveryByteAsTheReferenceInFewPieces) {
    const uint16_t V = 0x100, A = 0x101, N = 0x1FFF, PAT = 0, PMT = kPmtPid;
    struct Case {
        const char* name;
        std::vector<uint16_t> pids;
        int pat, pmt;
    };
    const std::vector<Case> cases = {
        {"plain media, one table packet each", {V, V, V, A, V, V, V, V, V, A, V, V, V, V}, 1, 1},
        {"in-stream tables are nulled", {PAT, PMT, V, V, V, V, V, V, A, V, V, PAT, V, V}, 1, 1},
        {"no PAT: two null packets first", {V, V, V, V, V, V, V}, 0, 1},
        {"big tables take the place of null packets", {V, N, V, PMT, V, V, V, N, V, V, V, V, V, V}, 3, 1},
        {"big tables without room: two null packets", {V, V, V, V, N, V, V, V, V, V, V, V, V, V}, 3, 2},
        {"a partly filled last record", {V, V, V, V, V, V, V, V, V}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSCGopRef gop = MakeGop(c.pids, c.pat, c.pmt);
        const std::string want = Reference(*gop);
        std::vector<iovec> pieces = {{nullptr, 0}};  // appended after what is there
        const uint64_t n = MvHLSGopPieces(*gop, UINT64_MAX, pieces);
        pieces.erase(pieces.begin());
        EXPECT_EQ(n, want.size());
        EXPECT_TRUE(Join(pieces) == want);
        // A record's media packets are one piece: at most one per record besides tables and
        // nulled packets.
        size_t nulled = 0;
        for (uint16_t p : c.pids) nulled += (p == PAT || p == PMT || p == N) ? 1 : 0;
        const size_t records = (c.pids.size() + 6) / 7;
        nulled += records * 7 - c.pids.size();  // unfilled slots read as PID 0
        EXPECT_LE(pieces.size(), 2 + records + 2 * nulled);
    }
    // Content-Length bounds what goes out: pieces are cut at `room`.
    HSCGopRef gop = MakeGop(cases[0].pids, 1, 1);
    const std::string whole = Reference(*gop);
    for (uint64_t room : {uint64_t{0}, uint64_t{100}, uint64_t{188 * 2}, uint64_t{1000}, uint64_t{whole.size() - 1}}) {
        SCOPED_TRACE(room);
        std::vector<iovec> pieces;
        EXPECT_EQ(MvHLSGopPieces(*gop, room, pieces), room);
        EXPECT_TRUE(Join(pieces) == whole.substr(0, room));
    }
}

}  // namespace
