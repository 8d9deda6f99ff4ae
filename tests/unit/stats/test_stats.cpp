// Statistics report and SMON endpoint: the report text for known contents and counters
// (read-and-clear, contents without a GOP left out), the HTTP reply, one connection serving
// several requests, the 128-line limit, bounded waits for silent and non-reading clients, and
// the listener's 100 ms pause between accepts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../storage/storage_fixture.h"
#include "stats_fixture.h"
#include "cfg.h"
#include "storageinit.h"
#include "storagemgr.h"
#include "mvreadiness.h"
#include "mvsources.h"
#include "storagemgr_stats.h"

namespace {

using mvtest::CaptureLog;
using mvtest::CountOf;
using mvtest::TestMedium;
using Clock = std::chrono::steady_clock;

const MvTime kT0 = MvTimeCreate(2024, 3, 1, 10, 0, 0, 0);

using mvtest::Has;

// ---------------------------------------------------------------------------------------------
// Report

class ReportTest : public StatsStorageTest {
protected:
    // These header fields make up the head of the report. intervalStart and intervalEnd are
    // printed as given, and requestCount appears as "LL queue length".
    void SetUp() override {
        StatsStorageTest::SetUp();
        header_.version = "Version: test-1";
        header_.intervalStart = "Fri, 01 Mar 2024 09:59:55 GMT";
        header_.intervalEnd = "Fri, 01 Mar 2024 10:00:00 GMT";
        // The last argument is hundredths, printed as "08:30:00.12".
        header_.startTime = MvTimeCreate(2024, 3, 1, 8, 30, 0, 12);
        header_.cacheSize = 123456789;
        header_.requestCount = 3;
    }

    // The test media must outlive the storage manager that opened them, until TearDown closes it.
    std::vector<std::unique_ptr<TestMedium>> owned_;
    HSCStatsHeader header_;
};

// Each of the six counters gets its own value, base+1 to base+6, so a field that is swapped or
// left out shows in the text. For example, base 20 prints DiskSave(21) ... Miss(26).
void SetCounters(HSCCIDInfo* r, uint64_t base) {
    r->m_diskSave = base + 1;
    r->m_diskLoadPartial = base + 2;
    r->m_diskLoadFull = base + 3;
    r->m_cacheLoad = base + 4;
    r->m_infoWorks = base + 5;
    r->m_miss = base + 6;
}

// The sum is 0 only if every one of the six counters was cleared.
uint64_t CounterSum(HSCCIDInfo* r) {
    return r->m_diskSave + r->m_diskLoadPartial + r->m_diskLoadFull + r->m_cacheLoad +
           r->m_infoWorks + r->m_miss;
}

TEST_F(ReportTest, ReportTextForKnownContentsAndCounters) {
    owned_.push_back(std::make_unique<TestMedium>(3, 1));
    media_[1].path = owned_.back()->Path();
    // The missing medium is still printed, with FreeBlocks(0), and its R(1) is still read and
    // cleared.
    media_[4].path = "/nonexistent/medium";  // configured, not opened: no free blocks
    ASSERT_EQ(MvLoadStorages(*mgr_, media_), 1);
    // These per-storage counters are printed as U, I, W and R, and the report clears them.
    media_[1].countU = 5;
    media_[1].countI = 6;
    media_[1].countW = 700;
    media_[1].countR = 8;
    media_[4].countR = 1;

    const tagMvCID live = MvCIDMake(9001, 0, 0);
    const tagMvCID live1 = MvCIDMake(9001, 1, 0);
    const tagMvCID silent = MvCIDMake(9002, 0, 0);
    const tagMvCID vod = MvCIDMake(100009003, 0, 0);
    // The third value shows as "Time to write" times 60: 30 gives 1800 sec, 0 gives 0 sec and
    // 7158278 gives 429496680 sec.
    ITGSetTimeAndStorageForContent(live, 1, 30, true);
    ITGSetTimeAndStorageForContent(live1, 1, 0, true);
    ITGSetTimeAndStorageForContent(vod, 4, 7158278, true);

    HSCCIDInfo* a = mgr_->GetCIDInfoS(live, 1, true, true);  // claimed: writing
    a->m_lastGOP = 77;
    // Printed as "09:59:58.40".
    a->m_lastGOPTime = MvTimeCreate(2024, 3, 1, 9, 59, 58, 40);
    a->m_startTimeOnStorage = MvTimeCreate(2024, 3, 1, 9, 30, 0, 0);
    a->m_endTimeOnStorage = MvTimeCreate(2024, 3, 1, 9, 59, 50, 0);
    // The bitrate of a content is printed as set. Contents whose bitrate is not set show 128000
    // bits/s.
    a->m_bitrate = 2105344;
    // The segment duration is printed as the "HLS window size".
    a->m_segmentDuration = 6;
    a->m_users = 2;
    SetCounters(a, 0);
    HSCCIDInfo* a1 = mgr_->GetCIDInfoS(live1, 1, false, true);
    // A last GOP other than 0 is enough for sub-stream 1 to be printed, even with no times or
    // counters set.
    a1->m_lastGOP = 5;
    HSCCIDInfo* b = mgr_->GetCIDInfoS(silent, 1, false, true);  // no GOP yet: not printed
    // The counters are set even though the content is not printed, so that their clearing can be
    // checked.
    SetCounters(b, 10);
    HSCCIDInfo* v = mgr_->GetCIDInfoS(vod, 4, false, true);  // a stored VOD title: one block
    // Holding a block makes the VOD title count as stored, so it is printed even with last GOP 0.
    v->StartChunk(7);
    SetCounters(v, 20);
    // VOD titles that are not stored are left out: one being pushed (a writer holds it, a block
    // in hand) and one refused or given up (no block).
    HSCCIDInfo* pushing = mgr_->GetCIDInfoS(MvCIDMake(100009004, 0, 0), 4, true, true);
    pushing->StartChunk(8);
    pushing->m_lastGOP = 12;
    // Storage 4 holds these VOD titles although its medium did not open.
    mgr_->GetCIDInfoS(MvCIDMake(100009005, 0, 0), 4, false, true);

    // A single call prints every section and clears the counters it reads.
    const std::string report = HSCBuildStatisticsReport(mgr_.get(), media_, header_);
    const std::string content_a =
        "Channel (9001) : (0)(0)(9001)\n"
        "    Active users: 2\n"
        "    Used storage: 1\n"
        "    Time to write: 1800 sec\n"
        "    Last received time: 2024-03-01 09:59:58.40\n"
        "    Last received GOP: 77\n"
        "    Start time on storage: 2024-03-01 09:30:00.00\n"
        "    End time on storage: 2024-03-01 09:59:50.00\n"
        "    HLS window size (if applicable): 6\n"
        "    Bitrate: 2105344 bits/s\n"
        "    Writing: 1\n"
        "    R/W statistics: DiskSave(1)/DiskLoadPartial(2)/DiskLoadFull(3)/CacheLoad(4)/"
        "InfoWorks(5)/Miss(6)\n";
    const std::string content_vod =
        "Channel (100009003) : (0)(0)(100009003)\n"
        "    Active users: 0\n"
        "    Used storage: 4\n"
        "    Time to write: 429496680 sec\n"
        "    Last received time: 0000-00-00 00:00:00.00\n"
        "    Last received GOP: 0\n"
        "    Start time on storage: 0000-00-00 00:00:00.00\n"
        "    End time on storage: 0000-00-00 00:00:00.00\n"
        "    HLS window size (if applicable): 0\n"
        "    Bitrate: 128000 bits/s\n"
        "    Writing: 0\n"
        "    R/W statistics: DiskSave(21)/DiskLoadPartial(22)/DiskLoadFull(23)/CacheLoad(24)/"
        "InfoWorks(25)/Miss(26)\n";
    // The sub-stream sits above the 32-bit channel number: 2^32 + 9001 = 4294976297, so this
    // content sorts after the VOD title.
    const std::string content_a1 =
        "Channel (4294976297) : (0)(1)(9001)\n"
        "    Active users: 0\n"
        "    Used storage: 1\n"
        "    Time to write: 0 sec\n"
        "    Last received time: 0000-00-00 00:00:00.00\n"
        "    Last received GOP: 5\n"
        "    Start time on storage: 0000-00-00 00:00:00.00\n"
        "    End time on storage: 0000-00-00 00:00:00.00\n"
        "    HLS window size (if applicable): 0\n"
        "    Bitrate: 128000 bits/s\n"
        "    Writing: 0\n"
        "    R/W statistics: DiskSave(0)/DiskLoadPartial(0)/DiskLoadFull(0)/CacheLoad(0)/"
        "InfoWorks(0)/Miss(0)\n";
    // The head and each section title are fixed text; only the values inside the parentheses come
    // from header_.
    const std::string head =
        "Movrel Nerio Media server Version: test-1 statistics from (Fri, 01 Mar 2024 09:59:55 "
        "GMT) to (Fri, 01 Mar 2024 10:00:00 GMT)\n"
        "================== Startup ==================\n"
        "Started at: 2024-03-01 08:30:00.12\n"
        "================== Cache ==================\n"
        "Cache size: 123456789\n"
        "================== Users ==================\n"
        "LL queue length: 3\n"
        "================== Storage ==================\n";
    // Identifier order: 9001, 9002 (left out), the stored VOD title (the two others left out),
    // then sub-stream 1 of 9001.
    EXPECT_EQ(report, head +
                          "Storage(1): U(5), I(6), W(700), R(8), FreeBlocks(3), Util(0), MaxUtil(0)\n"
                          "Storage(4): U(0), I(0), W(0), R(1), FreeBlocks(0), Util(0), MaxUtil(0)\n"
                          "================== Channel Input / Output ==================\n" +
                          content_a + content_vod + content_a1);

    // Every counter was read and cleared, also those of the content that was not printed.
    EXPECT_EQ(CounterSum(a) + CounterSum(b) + CounterSum(v), 0u);
    // Every configured storage's interval counters are zero, including storage 4's.
    for (auto& [id, s] : media_) EXPECT_EQ(s.countU + s.countI + s.countW + s.countR, 0u) << id;

    // An increment made after a report appears by itself in the next report.
    a->m_cacheLoad = 9;
    const std::string again = HSCBuildStatisticsReport(mgr_.get(), media_, header_);
    EXPECT_TRUE(Has(again, "Storage(1): U(0), I(0), W(0), R(0), FreeBlocks(3), Util(0), MaxUtil(0)\n"))
        << again;
    EXPECT_TRUE(Has(again, "    R/W statistics: DiskSave(0)/DiskLoadPartial(0)/DiskLoadFull(0)/"
                           "CacheLoad(9)/InfoWorks(0)/Miss(0)\n"))
        << again;
    // A content without a GOP stays out of later reports too.
    EXPECT_FALSE(Has(again, "Channel (9002)")) << again;
}

TEST_F(ReportTest, WithoutManagerOnlyTheHeadAndStoragesArePrinted) {
    // operator[] creates storage 2 with default values, which are printed as all zeros.
    media_[2];
    // With no manager, the contents are skipped, but the storage section and the channel section's
    // title remain.
    const std::string report = HSCBuildStatisticsReport(nullptr, media_, header_);
    EXPECT_TRUE(Has(report, "Storage(2): U(0), I(0), W(0), R(0), FreeBlocks(0), Util(0), MaxUtil(0)\n"
                            "================== Channel Input / Output ==================\n"))
        << report;
    EXPECT_EQ(report.back(), '\n');
    // No content line appears at all.
    EXPECT_EQ(report.find("Channel ("), std::string::npos);
}

TEST_F(ReportTest, SourcesSectionOnlyWhenAskedForAndEverySourceInIt) {
    // ctest runs the unit tests with TZ=UTC: the times below are UTC.
    const int64_t start = 1709287200000;  // 2024-03-01 10:00:00 UTC
    MvSourceTable table;
    auto never = table.Add(MvCIDMake(501, 0, 0), "239.5.0.1", 5001, true, start);
    auto silent = table.Add(MvCIDMake(502, 1, 0), "239.5.0.2", 5002, true, start);
    auto receiving = table.Add(MvCIDMake(503, 0, 0), "10.1.2.3", 5003, false, start);
    // Only silent and receiving are set; source 501 keeps the state it was added with and prints
    // as never received.
    silent->state = static_cast<int>(MvSourceState::Silent);
    silent->lastDatagramMs = start + 30250;
    silent->datagrams = 900;
    silent->refused = 3;
    silent->invalidPackets = 21;
    silent->rejoins = 2;
    receiving->state = static_cast<int>(MvSourceState::Receiving);
    receiving->datagrams = 5;

    // Off (the default): the report keeps its fixed format.
    const std::string plain = HSCBuildStatisticsReport(nullptr, media_, header_);
    EXPECT_EQ(plain.find("Sources"), std::string::npos) << plain;

    // The report reads a snapshot of rows, not the live table, and only does so when
    // header_.sources points to one.
    const std::vector<MvSourceRow> rows = table.Snapshot();
    header_.sources = &rows;
    // 90 s after the start, 501 has been silent for 90 sec. 502 last sent 30.25 s after the start,
    // so 90000 - 30250 = 59750 ms, printed as 59 sec.
    header_.nowMs = start + 90000;
    const std::string report = HSCBuildStatisticsReport(nullptr, media_, header_);
    // The sources section is only appended, and the text before it is byte for byte the plain
    // report.
    EXPECT_EQ(report.rfind(plain, 0), 0u) << report;  // everything else as it was, then:
    // The sources are in identifier order. 502's sub-stream 1 puts it at 2^32 + 502 = 4294967798,
    // after 503.
    EXPECT_EQ(report.substr(plain.size()),
              "================== Sources ==================\n"
              "Source (501) : (0)(0)(501) 239.5.0.1:5001 multicast\n"
              "    State: never received since 2024-03-01 10:00:00.00 (90 sec)\n"
              "    Datagrams: 0, Refused: 0, Invalid packets: 0\n"
              "    Rejoins: 0\n"
              "Source (503) : (0)(0)(503) 10.1.2.3:5003 unicast\n"
              "    State: receiving\n"
              "    Datagrams: 5, Refused: 0, Invalid packets: 0\n"
              "    Rejoins: 0\n"
              "Source (4294967798) : (0)(1)(502) 239.5.0.2:5002 multicast\n"
              "    State: silent since 2024-03-01 10:00:30.25 (59 sec)\n"
              "    Datagrams: 900, Refused: 3, Invalid packets: 21\n"
              "    Rejoins: 2\n");
}

// Increments made while a report is being built are kept for the next interval: the counters
// printed over all reports add up to every increment made.
TEST_F(ReportTest, CountersReadAndClearedLoseNoIncrement) {
    const tagMvCID live = MvCIDMake(9010, 0, 0);
    // A last GOP other than 0 makes the content printed, so its Miss field can be read.
    HSCCIDInfo* a = mgr_->GetCIDInfoS(live, 1, false, true);
    a->m_lastGOP = 1;
    tagITGStorageInfo& storage = media_[1];
    constexpr uint64_t kIncrements = 1000000;
    std::atomic<bool> done{false};
    // Both counters are atomics and are bumped while the main thread keeps building reports that
    // read and clear them.
    std::thread bump([&] {
        for (uint64_t i = 0; i < kIncrements; ++i) {
            a->m_miss.fetch_add(1);
            storage.countW.fetch_add(1);
        }
        done = true;
    });
    // The number right after the first match of key is returned, or 0 if key is not found. "W(" is
    // first found in storage 1's line, and "/Miss(" in the one content's statistics line.
    auto field = [](const std::string& text, const std::string& key) -> uint64_t {
        const size_t at = text.find(key);
        return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
    };
    uint64_t misses = 0, writes = 0;
    int reports = 0;
    // At least one report is built even if the thread has already finished. After that, reports go
    // on until the increments stop.
    while (!done || reports == 0) {
        const std::string r = HSCBuildStatisticsReport(mgr_.get(), media_, header_);
        misses += field(r, "/Miss(");
        writes += field(r, "W(");
        ++reports;
    }
    bump.join();
    // A final report collects whatever came after the last report in the loop, so the totals must
    // come to exactly one million each.
    const std::string last = HSCBuildStatisticsReport(mgr_.get(), media_, header_);
    misses += field(last, "/Miss(");
    writes += field(last, "W(");
    EXPECT_EQ(misses, kIncrements) << reports << " reports";
    EXPECT_EQ(writes, kIncrements) << reports << " reports";
}

TEST(StatsReply, StatusHeadersLengthAndBody) {
    // The Date header is formatted from the time passed to Text.
    const time_t when = 1709287200;  // Fri, 01 Mar 2024 10:00:00 GMT
    MvHttpResponse reply;
    // The body is "abc\n" (4 bytes), "d" (1), é in UTF-8 (2) and "\n" (1), which makes 8 bytes.
    HSCBuildStatisticsReply(reply, "abc\nd\xc3\xa9\n", "Version: x");
    EXPECT_EQ(reply.Text(when),
              "HTTP/1.1 200 OK\r\n"
              "Server: SMON Version: x\r\n"
              "Content-Type: text/plain\r\n"
              "Date: Fri, 01 Mar 2024 10:00:00 GMT\r\n"
              "Content-Length: 8\r\n"  // bytes, not characters
              "\r\n"
              "abc\nd\xc3\xa9\n");
    // The same reply object serves the next request from scratch.
    HSCBuildStatisticsReply(reply, "", "V");
    EXPECT_EQ(reply.Text(when),
              "HTTP/1.1 200 OK\r\nServer: SMON V\r\nContent-Type: text/plain\r\n"
              "Date: Fri, 01 Mar 2024 10:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

TEST(StatsReport, CurrentReportIsCopiedWhole) {
    // The stored report is process-wide text that the connection tests below also set.
    MvSetStorageManagerStatistics("one\ntwo\n");
    std::string out = "stale";
    // The old contents of out are replaced, not appended to.
    MvGetStorageManagerStatistics(out);
    EXPECT_EQ(out, "one\ntwo\n");
}

// ---------------------------------------------------------------------------------------------
// Connections

// A loopback listening socket on a free port.
int ListenLoopback(uint16_t& port) {
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 16) != 0) {
        // On failure, -1 is returned and the port is left as it was.
        ADD_FAILURE() << "listen: " << errno;
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The descriptor is returned even when connect fails, after the test has been failed.
int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        ADD_FAILURE() << "connect: " << errno;
    return fd;
}

// Loops over short sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send: " << errno;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// Reads until `want` bytes have arrived, the peer closes, or the time is up. `closed` tells
// whether the peer closed.
std::string ReadFor(int fd, size_t want, int timeoutMs, bool* closed = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (closed) *closed = false;
    // Each pass waits only for the time that is left, so the total wait stays within timeoutMs.
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Running out of time or a poll error ends the read with whatever has arrived, and closed
        // stays false.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // recv returning 0 means the peer closed. An error is treated the same way.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One reply: headers, then Content-Length bytes of body.
struct Reply {
    std::string head;
    std::string body;
};

// pending carries bytes read past one reply over to the next call, so that pipelined replies
// arriving in one read are split correctly.
bool ReadReply(int fd, std::string& pending, Reply& reply, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        bool closed = false;
        // Reads in 200 ms slices, at least one byte at a time, until the blank line that ends the
        // headers.
        pending += ReadFor(fd, 1, 200, &closed);
        // A peer that closes before the headers are complete gives no reply.
        if (closed) return false;
    }
    reply.head = pending.substr(0, end + 4);
    const size_t at = reply.head.find("Content-Length: ");
    // A reply without Content-Length cannot be split from the next one, so it counts as a failure.
    if (at == std::string::npos) return false;
    // 16 is the length of "Content-Length: "; stoul stops at the \r that follows the number.
    const size_t length = std::stoul(reply.head.substr(at + 16));
    pending.erase(0, end + 4);
    // The body may arrive later than the headers; each read asks only for the bytes still missing.
    while (pending.size() < length) {
        if (Clock::now() > deadline) return false;
        bool closed = false;
        pending += ReadFor(fd, length - pending.size(), 200, &closed);
        if (closed && pending.size() < length) return false;
    }
    reply.body = pending.substr(0, length);
    // Anything after the body stays in pending for the next reply.
    pending.erase(0, length);
    return true;
}

// One connection served by HSCServeStatisticsConnection on its own thread; Finish waits for the
// thread (bounded: the server side is shut down after 5 s and the test fails).
class Served {
public:
    // Listens, connects and accepts before the listener is closed, so the test gets a connected
    // pair: client for the test, serverFd_ for the serving thread.
    explicit Served(const HSCStatsConnLimits& limits = HSCStatsConnLimits()) {
        uint16_t port = 0;
        const int lfd = ListenLoopback(port);
        client = Connect(port);
        serverFd_ = accept(lfd, nullptr, nullptr);
        close(lfd);
        // The limits are captured by value. done_ is set only once the serving call has returned.
        thread_ = std::thread([this, limits] {
            MvTCPSock sock(serverFd_);
            HSCServeStatisticsConnection(sock, limits);
            done_ = true;
        });
    }
    // Milliseconds until the serving thread ended.
    long Finish(int timeoutMs = 5000) {
        const auto start = Clock::now();
        while (!done_ && Clock::now() - start < std::chrono::milliseconds(timeoutMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (!done_) {
            ADD_FAILURE() << "the connection was still served after " << timeoutMs << " ms";
            shutdown(serverFd_, SHUT_RDWR);
        }
        // join is also reached after a timeout, because the shutdown ends the serving call.
        thread_.join();
        return ms;
    }
    ~Served() {
        // A test that never called Finish still waits for the thread before closing the client.
        if (thread_.joinable()) Finish();
        if (client >= 0) close(client);
    }
    bool Done() const { return done_; }

    int client = -1;

private:
    int serverFd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

const char kGet[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";

// The report body goes out unchanged for any method and path that is not routed elsewhere. Two
// pipelined requests and one split mid-header each get one reply.
TEST(StatsConnection, SeveralRequestsOnOneConnectionEachGetTheReport) {
    MvSetStorageManagerStatistics("report line 1\nreport line 2\n");
    std::string log = CaptureLog([] {
        Served s;
        // Two requests in one segment (pipelined), then a third in pieces with another method
        // and path.
        SendAll(s.client, std::string(kGet) + "GET /other HTTP/1.1\r\n\r\n");
        std::string pending;
        Reply r1, r2, r3;
        ASSERT_TRUE(ReadReply(s.client, pending, r1));
        ASSERT_TRUE(ReadReply(s.client, pending, r2));
        // The header block is cut in the middle of a header name.
        SendAll(s.client, "POST /x HTTP/1.1\r\nContent-Le");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // No reply may come out of a half-sent header block.
        EXPECT_TRUE(ReadFor(s.client, 1, 150).empty());  // no reply before the header block ends
        SendAll(s.client, "ngth: 0\r\n\r\n");
        ASSERT_TRUE(ReadReply(s.client, pending, r3));
        // Each reply was exactly its Content-Length, so no bytes are left over.
        EXPECT_TRUE(pending.empty());
        for (const Reply* r : {&r1, &r2, &r3}) {
            EXPECT_EQ(r->body, "report line 1\nreport line 2\n");
            EXPECT_EQ(r->head.rfind("HTTP/1.1 200 OK\r\nServer: SMON ", 0), 0u) << r->head;
            EXPECT_TRUE(Has(r->head, "\r\nContent-Type: text/plain\r\nDate: ")) << r->head;
            // The body is two lines of 14 bytes each, which makes 28.
            EXPECT_TRUE(Has(r->head, " GMT\r\nContent-Length: 28\r\n\r\n")) << r->head;
        }
        // Closing the sending half gives the server end-of-file, which ends its loop.
        shutdown(s.client, SHUT_WR);
        s.Finish();
    });
    // The start and the end of the connection are both logged, with the peer's address.
    EXPECT_TRUE(Has(log, "- [I] [SMON] Starting operation with source (127.0.0.1)")) << log;
    EXPECT_TRUE(Has(log, "- [I] Finishing operation with source (127.0.0.1)")) << log;
}

// /metrics and /health get their own answers on the same connection as the report; every other
// path (also one that only begins like them) still gets the report.
TEST(StatsConnection, MetricsAndHealthPathsGetTheirOwnAnswers) {
    MvSetStorageManagerStatistics("report\n");
    CaptureLog([] {
        Served s;
        SendAll(s.client, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /health?probe=1 HTTP/1.1\r\n\r\n"
                          "GET /metricsx HTTP/1.1\r\n\r\n");
        std::string pending;
        Reply metrics, health, other;
        ASSERT_TRUE(ReadReply(s.client, pending, metrics));
        ASSERT_TRUE(ReadReply(s.client, pending, health));
        ASSERT_TRUE(ReadReply(s.client, pending, other));
        EXPECT_EQ(metrics.head.rfind("HTTP/1.1 200 OK\r\nServer: SMON ", 0), 0u) << metrics.head;
        EXPECT_TRUE(Has(metrics.head,
                        "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nDate: "))
            << metrics.head;
        // The metrics reply has its own content type, and its body is a metrics text.
        EXPECT_TRUE(Has(metrics.body, "# TYPE movrel_build_info gauge\nmovrel_build_info{version=\""))
            << metrics.body;
        EXPECT_TRUE(Has(metrics.body, "\n# TYPE movrel_cache_hits_total counter\n")) << metrics.body;

        // The health answer depends on the process readiness at that moment, so the expected
        // status and body are worked out the same way here.
        const MvReadiness::Status st = MvProcessReadiness().Check();
        const std::string status = st.ready ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 503 Service Unavailable\r\n";
        EXPECT_EQ(health.head.rfind(status, 0), 0u) << health.head;
        EXPECT_EQ(health.body, st.ready ? std::string("ok\n") : st.reasons);

        // /metricsx is not /metrics, so it gets the report.
        EXPECT_EQ(other.body, "report\n");
        shutdown(s.client, SHUT_WR);
        s.Finish();
    });
}

// 128 header lines are answered; 129 close the connection without a reply.
TEST(StatsConnection, RequestOfMoreThan128LinesIsRefused) {
    MvSetStorageManagerStatistics("x\n");
    // Gives a request line plus lines-1 headers, that is `lines` lines in all, with no closing
    // blank line.
    auto request = [](int lines) {
        std::string r = "GET / HTTP/1.1\r\n";
        for (int i = 1; i < lines; ++i) r += "X-Header-" + std::to_string(i) + ": v\r\n";
        return r;
    };
    std::string log = CaptureLog([&] {
        Served s;
        // 128 lines and the blank line are still within the limit.
        SendAll(s.client, request(128) + "\r\n");
        std::string pending;
        Reply r;
        ASSERT_TRUE(ReadReply(s.client, pending, r));
        EXPECT_EQ(r.body, "x\n");
        // The line count starts again with each request.
        SendAll(s.client, request(129));
        bool closed = false;
        // Waits up to 5 s for the close. No reply byte may come first.
        const std::string rest = ReadFor(s.client, 1, 5000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(rest.empty()) << rest;
        s.Finish();
    });
    // Only the second request is refused, so the log has exactly one line for it.
    EXPECT_EQ(CountOf(log, "- [I] Too complicated HTTP request from source (127.0.0.1), closing "
                           "connection"),
              1)
        << log;
}

// A header line longer than the line reader keeps closes the connection.
TEST(StatsConnection, OverlongLineClosesTheConnection) {
    Served s;
    // 9000 bytes with no line end are sent.
    SendAll(s.client, "GET /" + std::string(9000, 'a'));
    bool closed = false;
    EXPECT_TRUE(ReadFor(s.client, 1, 5000, &closed).empty());
    EXPECT_TRUE(closed);
    s.Finish();
}

// A client that sends nothing is closed after the idle limit; one that stops reading is closed
// when a reply cannot be sent within the send limit. Neither holds its thread for longer.
TEST(StatsConnection, SilentAndNonReadingClientsAreClosed) {
    // Short limits keep the test quick: 300 ms for both the idle wait and the send wait.
    HSCStatsConnLimits limits;
    limits.idleMs = 300;
    limits.sendTimeoutMs = 300;
    {
        Served s(limits);
        // Nothing is sent, so the thread must end on its own, after about the idle limit. 250
        // leaves room for timing.
        const long ms = s.Finish(5000);
        EXPECT_GE(ms, 250);
        bool closed = false;
        // The client then sees the server close its side.
        ReadFor(s.client, 1, 1000, &closed);
        EXPECT_TRUE(closed);
    }
    {
        // A partial request keeps the connection alive only while bytes keep coming.
        Served s(limits);
        // Four bytes arrive 150 ms apart, 600 ms in all. That is longer than idleMs, but no gap
        // between bytes is.
        for (int i = 0; i < 4; ++i) {
            SendAll(s.client, "X");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        // The connection must still be served after the last byte.
        EXPECT_FALSE(s.Done());
        s.Finish(5000);
    }
    {
        // A report far larger than the socket buffers, requested and never read.
        MvSetStorageManagerStatistics(std::string(32u << 20, 'r'));
        Served s(limits);
        SendAll(s.client, kGet);
        // The serving thread must end within 10 s, after the send limit runs out, even though the
        // client never reads.
        s.Finish(10000);
        // The stored report is shared by the whole process, so it is emptied for later tests.
        MvSetStorageManagerStatistics("");
    }
}

// The listener accepts a second connection only 100 ms after the first; it refuses a port that
// is already taken.
TEST(StatsListener, AcceptsPauseAndBindFailure) {
    MvSetStorageManagerStatistics("l\n");
    std::string log = CaptureLog([] {
        MvTCPListener stats(HSCStatisticsListenerSetup());
        // Port 0 asks for any free port, which Port() then reports.
        ASSERT_TRUE(stats.Open(inet_addr("127.0.0.1"), 0));
        const uint16_t port = stats.Port();
        ASSERT_NE(port, 0);
        {
            // The listening socket's receive buffer, as a connection it accepts inherits it.
            MvTCPListener probe(HSCStatisticsListenerSetup());
            ASSERT_TRUE(probe.Open(inet_addr("127.0.0.1"), 0));
            const int c = Connect(probe.Port());
            int rcvbuf = 0;
            // Run calls the handler once for each accepted connection. Stop inside the handler
            // ends Run after the first one.
            probe.Run([&](std::unique_ptr<MvTCPSock> sock, const MvNetAddr&) {
                socklen_t len = sizeof(rcvbuf);
                getsockopt(sock->GetSock(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
                probe.Stop();
            });
            close(c);
            // The accepted socket's receive buffer must be at least 102400 bytes.
            EXPECT_GE(rcvbuf, 102400);
        }

        // The port is taken: a second listener fails at bind.
        MvTCPListener second(HSCStatisticsListenerSetup());
        // A second bind to the same port fails. The log line checked at the end carries errno 98,
        // which is EADDRINUSE.
        EXPECT_FALSE(second.Open(inet_addr("127.0.0.1"), port));

        // The listener serves accepted connections until Stop.
        std::thread listener([&] { HSCRunStatisticsListener(stats); });
        const auto t0 = Clock::now();
        // Both clients connect at once, but the listener accepts the second only after its pause.
        const int c1 = Connect(port);
        const int c2 = Connect(port);
        SendAll(c1, kGet);
        SendAll(c2, kGet);
        std::string p1, p2;
        Reply r1, r2;
        ASSERT_TRUE(ReadReply(c1, p1, r1));
        const auto t1 = Clock::now();
        ASSERT_TRUE(ReadReply(c2, p2, r2));
        const auto t2 = Clock::now();
        EXPECT_EQ(r1.body, "l\n");
        EXPECT_EQ(r2.body, "l\n");
        // With the pause, the second reply comes no sooner than 100 ms after the clients started.
        EXPECT_GE(t2 - t0, std::chrono::milliseconds(100));
        EXPECT_LE(t1, t2);
        close(c1);
        close(c2);

        // Stop ends the listener's loop, so join returns.
        stats.Stop();
        listener.join();
        // The detached reporters end once their clients have gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    EXPECT_TRUE(Has(log, "- [I] HSCStorageManagerListenerThread Bind: 98")) << log;
    // Each of the two served connections is logged once when it is accepted and once when it ends.
    EXPECT_EQ(CountOf(log, "- [I] [STAT] New SM STAT connection from (127.0.0.1:"), 2) << log;
    EXPECT_EQ(CountOf(log, "Finishing operation with source (127.0.0.1)"), 2) << log;
}

}  // namespace
