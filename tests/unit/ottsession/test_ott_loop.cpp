// The pure pieces under the box worker loops: commands cut out of reads that split them anywhere
// (start phase) or refused when a partial one waits (play), the non-blocking link that keeps
// what the socket does not take in order and bounded, and the pacing decision of a burst from a
// TCP_INFO fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "../ottcore/ott_storage_fixture.h"
#include "cfg.h"
#include "mvottwire.h"
#include "mvsock.h"
#include "mvtest_conf.h"
#include "mvtest_log.h"
#include "ott_fake_link.h"
#include "ott_loop.h"
#include "ott_packetizer.h"
#include "ott_session.h"
#include "storagemgr.h"
#include "storagemgr_holder.h"

namespace {

// Reads as a socket would give them: each entry one read's worth (-1: nothing now, EAGAIN; 0:
// end of stream).
class ScriptSource : public MvOTTByteSource {
public:
    ScriptSource(std::vector<uint8_t> bytes, std::deque<int> reads)
        : m_bytes(std::move(bytes)), m_reads(std::move(reads)) {}
    int Waiting() override {
        // The kernel counts what has arrived: the bytes of the reads up to the next pause.
        int n = 0;
        for (int r : m_reads) {
            if (r <= 0) break;
            n += r;
        }
        return n;
    }
    ssize_t Read(void* out, size_t n) override {
        if (m_reads.empty() || m_reads.front() < 0) {
            if (!m_reads.empty()) m_reads.pop_front();
            errno = EAGAIN;
            return -1;
        }
        if (m_reads.front() == 0) return 0;
        const size_t take = std::min<size_t>(n, static_cast<size_t>(m_reads.front()));
        memcpy(out, m_bytes.data() + m_at, take);
        m_at += take;
        m_reads.front() -= static_cast<int>(take);
        if (m_reads.front() == 0) m_reads.pop_front();
        return static_cast<ssize_t>(take);
    }

private:
    std::vector<uint8_t> m_bytes;
    std::deque<int> m_reads;
    size_t m_at = 0;
};

std::vector<uint8_t> Commands(int count) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        MvOTTCMD c;
        c.command = MV_OTT_CMD_PING;
        c.session = 100 + static_cast<uint32_t>(i);
        c.value = 1000 + static_cast<uint64_t>(i);
        uint8_t b[MV_OTT_CMD_SIZE];
        MvOTTCMDEncode(c, b);
        out.insert(out.end(), b, b + MV_OTT_CMD_SIZE);
    }
    return out;
}

using Got = MvOTTCommandReader::Got;

// Every answer of Next until the script says nothing more (or the stream ends), with the session
// of each command taken.
std::string Drain(MvOTTCommandReader& r, MvOTTByteSource& src, bool whole) {
    std::string out;
    for (int guard = 0; guard < 50; ++guard) {
        int waiting = 0;
        const Got g = r.Next(src, whole, waiting);
        switch (g) {
            case Got::kCommand: {
                MvOTTCMD c;
                MvOTTCMDDecode(r.Command(), MV_OTT_CMD_SIZE, c);
                out += "C" + std::to_string(c.session) + " ";
                break;
            }
            case Got::kMore:
                out += "M ";
                if (src.Waiting() == 0) return out;
                break;
            case Got::kIncomplete:
                return out + "I" + std::to_string(waiting);
            case Got::kClosed:
                return out + "X";
            case Got::kError:
                return out + "E";
        }
    }
    return out;
}

// Commands in a script of reads, and the answers of Next they give.
struct ReaderCase {
    const char* name;
    int commands;
    std::deque<int> reads;
    std::string want;
};

TEST(OTTCommandReader, StartPhaseCollectsCommandsAcrossReads) {
    const ReaderCase cases[] = {
        {"whole", 1, {34}, "C100 M "},
        {"one byte, then the rest", 1, {1, -1, 33}, "M C100 M "},
        {"halves with a pause", 1, {17, -1, 17}, "M C100 M "},
        {"two in one read", 2, {68}, "C100 C101 M "},
        {"the second split over three reads", 2, {40, -1, 20, -1, 8}, "C100 M M C101 M "},
        {"the box leaves in the middle", 1, {20, 0}, "X"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptSource src(Commands(c.commands), c.reads);
        MvOTTCommandReader r;
        EXPECT_EQ(Drain(r, src, false), c.want);
    }
}

TEST(OTTCommandReader, PlayTakesOnlyWholeCommands) {
    const ReaderCase cases[] = {
        {"two whole", 2, {68}, "C100 C101 M "},
        {"20 stray bytes", 1, {20}, "I20"},
        {"a whole one, then half of the next", 2, {34 + 17}, "C100 I17"},
        {"nothing", 1, {}, "M "},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptSource src(Commands(c.commands), c.reads);
        MvOTTCommandReader r;
        EXPECT_EQ(Drain(r, src, true), c.want);
    }
}

// A connected pair of sockets whose sending side has a small buffer.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        if (fds[1] >= 0) close(fds[1]);
    }
    std::vector<uint8_t> ReadAll() {
        std::vector<uint8_t> out;
        uint8_t b[65536];
        for (;;) {
            const ssize_t n = read(fds[1], b, sizeof(b));
            if (n <= 0) return out;
            out.insert(out.end(), b, b + n);
        }
    }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST(OTTLoopLink, KeepsWhatTheSocketDoesNotTakeInOrder) {
    Pair p;
    MvTCPSock sock(p.fds[0]);  // owns fds[0]
    sock.SetNB(true);
    MvOTTLoopLink link(sock);
    const std::vector<uint8_t> burst = Pattern(200000, 1);
    const std::vector<uint8_t> status = Pattern(1448, 99);
    ASSERT_TRUE(link.Send(burst.data(), static_cast<int>(burst.size())));
    ASSERT_GT(link.Queued(), 0u);  // far more than the socket holds
    // A status part sent meanwhile goes behind the burst, not into it.
    ASSERT_TRUE(link.Send(status.data(), static_cast<int>(status.size())));
    std::vector<uint8_t> got;
    for (int i = 0; i < 10000 && (link.Queued() > 0 || got.size() < burst.size() + status.size()); ++i) {
        const std::vector<uint8_t> part = p.ReadAll();
        got.insert(got.end(), part.begin(), part.end());
        bool progress = false;
        ASSERT_TRUE(link.Flush(progress));
    }
    std::vector<uint8_t> want = burst;
    want.insert(want.end(), status.begin(), status.end());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(link.Queued(), 0u);
    EXPECT_TRUE(link.IsOpen());
}

TEST(OTTLoopLink, ABoxThatReadsNothingCannotGrowTheBuffer) {
    Pair p;
    MvTCPSock sock(p.fds[0]);
    sock.SetNB(true);
    MvOTTLoopLink link(sock);
    const std::vector<uint8_t> part = Pattern(1448, 3);
    bool ok = true;
    size_t sent = 0;
    while (ok && sent < 2 * MvOTTLoopLink::kQueueLimit) {
        ok = link.Send(part.data(), static_cast<int>(part.size()));
        sent += part.size();
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Error(), ENOBUFS);
    EXPECT_EQ(link.Queued(), 0u);
    // A closed link takes nothing more.
    EXPECT_FALSE(link.Send(part.data(), static_cast<int>(part.size())));
}

TEST(OTTLoopLink, APeerThatLeftFailsTheSend) {
    Pair p;
    MvTCPSock sock(p.fds[0]);
    MvOTTLoopLink link(sock);
    close(p.fds[1]);
    p.fds[1] = -1;
    const std::vector<uint8_t> part = Pattern(1448, 5);
    EXPECT_FALSE(link.Send(part.data(), static_cast<int>(part.size())));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Error(), EPIPE);
}

TEST(OTTPace, BurstDecisionsFromTcpInfo) {
    // 4 Mbit/s, every part: U = 1000000 / (4000000 * 32 / 370688 + 1) - 1 = 2889 us per part.
    struct Case {
        const char* name;
        uint32_t lastDataSent, lastAckRecv, rttUs, unacked, cwnd, lost;
        int32_t ramp;
        uint32_t pause;
        int32_t rampAfter;
        bool purge, unackedLine;
    } cases[] = {
        // s = 20 + 60 * ramp / 50 per cent off U.
        {"quiet connection, ramp 0", 10, 10, 1000, 0, 10, 0, 0, 2889 - 2889 * 20 / 100, 0, false, false},
        {"quiet connection, full ramp", 10, 10, 1000, 0, 10, 0, 50, 2889 - 2889 * 80 / 100, 50, false, false},
        {"more than half the window unacked", 10, 10, 1000, 6, 10, 0, 30, 2889 - 2889 * 56 / 100, 29, false, false},
        {"more than the window unacked", 10, 10, 1000, 11, 10, 0, 30, 2889 - 2889 * 56 / 100, 0, false, true},
        {"losses", 10, 10, 1000, 0, 10, 2, 30, 2889 - 2889 * 56 / 100, 0, false, true},
        {"acks late with data out", 5000, 1000, 1000, 3, 10, 0, 30, 2889 - 2889 * 56 / 100, 0, true, false},
        {"acks late, nothing out", 5000, 1000, 1000, 0, 10, 0, 30, 2889 - 2889 * 56 / 100, 30, false, false},
        {"acks late, nothing out, losses", 5000, 1000, 1000, 0, 10, 1, 30, 2889 - 2889 * 56 / 100, 0, false, true},
        {"gap within rtt + 0.9 s", 1950, 1000, 60000, 3, 10, 0, 30, 2889 - 2889 * 56 / 100, 30, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_info ti;
        memset(&ti, 0, sizeof(ti));
        ti.tcpi_last_data_sent = c.lastDataSent;
        ti.tcpi_last_ack_recv = c.lastAckRecv;
        ti.tcpi_rtt = c.rttUs;
        ti.tcpi_unacked = c.unacked;
        ti.tcpi_snd_cwnd = c.cwnd;
        ti.tcpi_lost = c.lost;
        MvOTTPaceInput in;
        in.bitrate = 4000000;
        in.mask = MV_OTT_MASK_ALL;
        in.ramp = c.ramp;
        const MvOTTPace p = MvOTTPaceBurst(ti, in);
        EXPECT_EQ(p.pauseUs, c.pause);
        EXPECT_EQ(p.ramp, c.rampAfter);
        EXPECT_EQ(p.purge, c.purge);
        EXPECT_EQ(p.unacked, c.unackedLine);
    }
    // Half the parts selected halve the share of the stream: a longer pause per part.
    tcp_info quiet;
    memset(&quiet, 0, sizeof(quiet));
    MvOTTPaceInput in;
    in.bitrate = 4000000;
    in.mask = 0x55555555;
    EXPECT_EQ(MvOTTPaceBurst(quiet, in).pauseUs, 5779u - 5779u * 20 / 100);
    // No bitrate known: one part a second less the overhead share.
    in.bitrate = 0;
    EXPECT_EQ(MvOTTPaceBurst(quiet, in).pauseUs, 999999u - 999999u * 20 / 100);
}

// A session on a loop leaves its storage read in flight: the step returns at once, the read's
// descriptor says when it is done, and the next step takes its GOPs. A read overtaken by a new
// command is dropped when it completes, never waited for, and nothing of it is counted or left.
class OTTSessionAsyncRead : public otttest::OttStorageTest {
protected:
    std::vector<uint8_t> Play(uint64_t value) {
        MvOTTCMD c;
        c.command = MV_OTT_CMD_PLAY;
        c.session = 4;
        c.cid = cid_;
        c.mask = MV_OTT_MASK_ALL;
        c.value = value;
        std::vector<uint8_t> b(MV_OTT_CMD_SIZE);
        MvOTTCMDEncode(c, b.data());
        return b;
    }
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1;
    }
};

TEST_F(OTTSessionAsyncRead, StepsNeverWaitForTheDisk) {
    Record(1, 8, true);
    env_.readCache = false;  // every load goes to the medium
    MvOTTLoadEnv load;
    load.fcc = env_;
    load.manager = mgr_.get();
    load.noRecordSleepMs = 0;
    load.notYetSleepMs = 0;
    load.verbose = true;
    MvOTTSessionDeps deps{mgr_.get(), &load};
    deps.asyncReads = true;
    mvtest::ScopedSetting<std::atomic<bool>> verbose(ITGGetMainConf()->VERBOSE, true);
    mvtest::FakeOTTLink link;
    {
        MvOTTSession s(link, "box", 1448, deps);
        ASSERT_EQ(s.StartCommand(Play(2).data()), MvOTTSession::StartResult::kPlay);
        bool alive = false;
        std::string log = mvtest::CaptureLog([&] { EXPECT_EQ(s.SendStep(alive), 0u); });
        EXPECT_TRUE(alive);
        const int fd = s.ReadFD();
        ASSERT_GE(fd, 0) << log;
        EXPECT_TRUE(link.sends.empty()) << "nothing is sent before the read is done";
        // Its lines are those of the read the session used to wait for.
        EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] STB(box) GOP(2) - trying from HDD/BULK\n")) << log;
        ASSERT_TRUE(Readable(fd));
        log = mvtest::CaptureLog([&] { s.SendStep(alive); });
        EXPECT_TRUE(alive);
        EXPECT_EQ(s.ReadFD(), -1);
        EXPECT_FALSE(link.sends.empty()) << log;
        EXPECT_TRUE(mvtest::Has(log, "GOP(2) - HDD/BULK success, loaded(7) GOPs")) << log;
        EXPECT_EQ(rec_->m_diskLoadFull.load(), 7u);

        // A new play while the read of the first is in flight: the first is dropped once done.
        ASSERT_TRUE(s.PlayCommand(Play(6).data()));
        s.SendStep(alive);
        const int first = s.ReadFD();
        ASSERT_GE(first, 0);
        ASSERT_TRUE(s.PlayCommand(Play(4).data()));
        EXPECT_EQ(s.ReadFD(), first) << "the replaced read is not waited for";
        ASSERT_TRUE(Readable(first));
        const size_t sends = link.sends.size();
        log = mvtest::CaptureLog([&] { s.SendStep(alive); });
        EXPECT_EQ(link.sends.size(), sends) << "nothing of the dropped read goes out";
        EXPECT_FALSE(mvtest::Has(log, "GOP(6) - HDD/BULK success")) << log;
        EXPECT_TRUE(mvtest::Has(log, "GOP(4) - trying from HDD/BULK")) << log;
        EXPECT_EQ(rec_->m_diskLoadFull.load(), 7u) << "the dropped read counts nothing";
        ASSERT_GE(s.ReadFD(), 0);
        ASSERT_TRUE(Readable(s.ReadFD()));
        s.SendStep(alive);
        EXPECT_GT(link.sends.size(), sends);
        EXPECT_EQ(rec_->m_diskLoadFull.load(), 7u + 5u);

        // A session that ends while its read is in flight gives everything back.
        ASSERT_TRUE(s.PlayCommand(Play(3).data()));
        s.SendStep(alive);
        ASSERT_GE(s.ReadFD(), 0);
    }
    EXPECT_EQ(HSCPriorityHolderCount(), 0u);
    bool isFirst = false;
    HSCSingleChunk* block = rec_->GetChunkForGopID(3, isFirst);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(MvGRReserve(cid_, block->GetBlockID())) << "the reservation is free again";
    EXPECT_TRUE(MvGRRelease(cid_, block->GetBlockID()));
}

}  // namespace
