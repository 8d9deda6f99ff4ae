// A box session playing recorded GOPs from a GOP cache of the test's own, on a recorded
// connection: GOP order in normal and trick play, the lag in every part (from the GOP the
// packetizer built, never below 0), a dummy-GOP part that keeps the session when the mask
// selects nothing, the stall at a lag of 5 that a ping one step behind releases, and the gate
// before each send (output queue, several sub-streams, low-latency pacing and ping wait).
#include <gtest/gtest.h>

#include "../ottcore/ott_storage_fixture.h"
#include "../ottcore/ott_test_util.h"
#include "cfg.h"
#include "mvbyteorder.h"
#include "mvtest_conf.h"
#include "ott_fake_link.h"
#include "ott_packetizer.h"
#include "ott_session.h"

namespace {

using mvtest::FakeOTTLink;
using mvtest::ScopedSetting;

class OTTSessionPlay : public otttest::OttStorageTest {
protected:
    void SetUp() override {
        otttest::OttStorageTest::SetUp();
        // GOPs 1 to 40: the GOPs of an ffmpeg fixture (H.264 and AAC, accessors built), over and
        // over, renumbered.
        uint64_t n = 1;
        while (n <= 40) {
            otttest::FixtureGops f;
            ASSERT_TRUE(f.Load("h264_aac.ts"));
            for (acctest::CutGop& g : f.gops) {
                if (n > 40) break;
                g.gop->gopId = n++;
                g.gop->cid = cid_;
                HSCGopRef ref = HSCGopRef::Adopt(g.gop);
                g.gop = nullptr;
                ASSERT_TRUE(cache_.AddReceivedGop(cid_, ref.get(), false));
            }
        }
        rec_->m_lastGOP = 40;
        load_.fcc = env_;
        load_.manager = mgr_.get();
        load_.noRecordSleepMs = 0;
        load_.notYetSleepMs = 0;
    }

    std::vector<uint8_t> Cmd(uint32_t code, uint64_t value, uint32_t mask = MV_OTT_MASK_ALL,
                             uint8_t step = 1, uint8_t direction = 1, uint32_t flags = 0) {
        MvOTTCMD c;
        c.command = code;
        c.flags = flags;
        c.session = 9;
        c.cid = cid_;
        c.mask = mask;
        c.value = value;
        c.step = step;
        c.direction = direction;
        std::vector<uint8_t> b(MV_OTT_CMD_SIZE);
        MvOTTCMDEncode(c, b.data());
        return b;
    }

    struct Sent {
        uint64_t gop;
        uint8_t type;
        uint16_t lag;
    };
    // The parts of every send, in order.
    static std::vector<Sent> Parts(const FakeOTTLink& link, uint32_t mss = 1448) {
        std::vector<Sent> out;
        for (const auto& s : link.sends) {
            EXPECT_EQ(s.size() % mss, 0u);
            for (size_t at = 0; at + mss <= s.size(); at += mss) {
                MvOTTPartHeader h;
                EXPECT_TRUE(MvOTTPartHeaderDecode(s.data() + at, mss, h));
                EXPECT_EQ(h.Mss(), mss);
                out.push_back({h.gop, h.type, h.Lag()});
            }
        }
        return out;
    }
    // GOP numbers of the GOPs whose last part went out.
    static std::vector<uint64_t> Finished(const FakeOTTLink& link) {
        std::vector<uint64_t> out;
        for (const Sent& p : Parts(link))
            if (p.type & MV_OTT_PART_LAST) out.push_back(p.gop);
        return out;
    }
    static void Steps(MvOTTSession& s, int n) {
        for (int i = 0; i < n && !s.Stalled(); ++i) {
            bool alive = false;
            s.SendStep(alive);
            ASSERT_TRUE(alive);
        }
    }

    MvOTTLoadEnv load_;
    ScopedSetting<std::atomic<bool>> verbose_{ITGGetMainConf()->VERBOSE, false};
};

TEST_F(OTTSessionPlay, GopOrderByStepAndDirection) {
    struct Case {
        uint8_t step, direction;
        uint64_t start;
        std::vector<uint64_t> want;
    } cases[] = {
        {1, 1, 10, {10, 11, 12}},
        {0, 1, 10, {10, 11, 12}},  // step 0 plays as step 1
        {4, 1, 10, {10, 12, 14}},  // trick play advances by step / 2
        {4, 0, 30, {30, 28, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.direction);
        FakeOTTLink link;
        MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
        ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, c.start, MV_OTT_MASK_ALL, c.step, c.direction).data()),
                  MvOTTSession::StartResult::kPlay);
        // The box reports each GOP as it plays it, so the session never stalls.
        for (size_t i = 0; Finished(link).size() < c.want.size() && i < 200; ++i) {
            Steps(s, 1);
            const auto done = Finished(link);
            if (!done.empty()) {
                ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, done.back(), MV_OTT_MASK_ALL, c.step,
                                              c.direction).data()));
            }
        }
        EXPECT_EQ(Finished(link), c.want);
    }
}

TEST_F(OTTSessionPlay, DummyGopCarriesTheLagAndKeepsTheSession) {
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10, 0).data()), MvOTTSession::StartResult::kPlay);
    Steps(s, 3);
    const auto parts = Parts(link);
    ASSERT_EQ(parts.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].type, MV_OTT_PART_DUMMY);
        // GOPs 10, 11, 12 against position 10: the lag comes from the GOP the packetizer built.
        EXPECT_EQ(parts[i].lag, i);
    }
    EXPECT_TRUE(link.open);
}

TEST_F(OTTSessionPlay, LagInEveryPartAndNeverNegative) {
    ScopedSetting<std::atomic<int32_t>> burst(ITGGetMainConf()->SENDPARTS, 1);
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10).data()), MvOTTSession::StartResult::kPlay);
    Steps(s, 5000);
    ASSERT_TRUE(s.Stalled());
    for (const Sent& p : Parts(link)) EXPECT_EQ(p.lag, p.gop - 10) << p.gop;
    // A box reporting a position far ahead of the server: lag 0, not a wrapped difference.
    link.sends.clear();
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, 14).data()));  // releases the stall
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, 1000).data()));
    Steps(s, 100);
    const auto parts = Parts(link);
    ASSERT_FALSE(parts.empty());
    for (const Sent& p : parts) EXPECT_EQ(p.lag, 0) << p.gop;
}

TEST_F(OTTSessionPlay, StallAtLagFiveUntilAPingOneStepBehind) {
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10).data()), MvOTTSession::StartResult::kPlay);
    Steps(s, 100);
    ASSERT_TRUE(s.Stalled());
    // GOP 15 went out 5 GOPs ahead of position 10: the session waits for the box.
    EXPECT_EQ(Finished(link), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, 12).data()));
    EXPECT_TRUE(s.Stalled()) << "3 steps behind the last GOP sent";
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, 14).data()));
    EXPECT_FALSE(s.Stalled()) << "one step behind";
    Steps(s, 5);
    EXPECT_GT(Finished(link).back(), 15u);
}

TEST_F(OTTSessionPlay, APingAtOrPastTheLastGopSentAlsoReleasesTheStall) {
    // A box pinging less often than once per GOP can report a position past the GOP one step
    // behind; it has caught up and must not stay stalled.
    for (const uint64_t ping : {15ull, 16ull, 1000ull}) {
        FakeOTTLink link;
        MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
        ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10).data()), MvOTTSession::StartResult::kPlay);
        Steps(s, 100);
        ASSERT_TRUE(s.Stalled());
        ASSERT_EQ(Finished(link).back(), 15u);
        ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, ping).data()));
        EXPECT_FALSE(s.Stalled()) << "ping " << ping;
    }
}

TEST_F(OTTSessionPlay, PauseReplacesTheCommandAsItStands) {
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10).data()), MvOTTSession::StartResult::kPlay);
    Steps(s, 1);
    // A pause with a GOP number serves from there (the GOP being sent is dropped).
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PAUSE, 20).data()));
    EXPECT_TRUE(s.Paused());
    link.sends.clear();
    for (int i = 0; i < 50 && Finished(link).empty(); ++i) Steps(s, 1);
    EXPECT_EQ(Finished(link), std::vector<uint64_t>{20});
    // A pause with a time (flags bit 0) loads nothing; without NOGOP nothing is sent.
    ScopedSetting<std::atomic<bool>> nogop(ITGGetMainConf()->NOGOP, false);
    std::vector<uint8_t> timed = Cmd(MV_OTT_CMD_PAUSE, 20);
    MvPutLE32(timed.data() + 4, MV_OTT_FLAG_TIME);
    ASSERT_TRUE(s.PlayCommand(timed.data()));
    link.sends.clear();
    Steps(s, 5);
    EXPECT_TRUE(link.sends.empty());
    EXPECT_TRUE(link.open);
}

TEST_F(OTTSessionPlay, TheGateHoldsPartsBackWhileTheBoxOrTheLinkIsNotReady) {
    // The content has two sub-streams while both receive; one when none has received lately.
    HSCCIDInfo* sub1 = mgr_->GetCIDInfoS(MvCIDWithSubStream(cid_, 1), 1, false, true);
    ASSERT_NE(sub1, nullptr);
    auto subStreams = [&](int n) {
        const MvTime received = n > 1 ? MvTimeNow() : 0;
        rec_->m_lastReceived = received;
        sub1->m_lastReceived = received;
    };
    // 1146816 bit/s over 32 selected parts: one part every 10000 us less one, no overhead share.
    rec_->m_bitrate = 1146816;
    ScopedSetting<std::atomic<int32_t>> minShare(ITGGetMainConf()->BWMINOH, 0);
    ScopedSetting<std::atomic<int32_t>> maxShare(ITGGetMainConf()->BWMAXOH, 0);
    ScopedSetting<std::atomic<int32_t>> burst(ITGGetMainConf()->SENDPARTS, 1);
    ScopedSetting<std::atomic<bool>> waitPing(ITGGetMainConf()->WAITPING, false);

    struct Case {
        const char* name;
        uint32_t flags;
        bool waitBuffer;
        int subs;
        int queued;
        bool infoOk;
        bool ackLate;     // data sent 4 s after the last acknowledgement, 3 segments unacked
        uint32_t pause;   // what the first step returns
        bool alive, sent, open;
    } cases[] = {
        {"output queue above its limit", MV_OTT_FLAG_OUTPUTQUEUE, false, 1, 522841, true, false, 1000, true, false, true},
        {"output queue at its limit", MV_OTT_FLAG_OUTPUTQUEUE, false, 1, 522840, true, false, 0, true, true, true},
        {"WAITBUFFER, two sub-streams, queue above 16384", 0, true, 2, 16385, true, false, 1000, true, false, true},
        {"WAITBUFFER, one sub-stream", 0, true, 1, 16385, true, false, 0, true, true, true},
        {"low latency paced by the bitrate", MV_OTT_FLAG_LOWLATENCY, true, 2, 0, true, false, 9999, true, true, true},
        {"low latency without TCP information", MV_OTT_FLAG_LOWLATENCY, true, 2, 0, false, false, 0, false, false, true},
        {"low latency with acknowledgements late", MV_OTT_FLAG_LOWLATENCY, true, 2, 0, true, true, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting<std::atomic<bool>> waitBuffer(ITGGetMainConf()->WAITBUFFER, c.waitBuffer);
        subStreams(c.subs);
        FakeOTTLink link;
        link.queued = c.queued;
        link.infoOk = c.infoOk;
        if (c.ackLate) {
            link.info.tcpi_last_data_sent = 5000;
            link.info.tcpi_last_ack_recv = 1000;
            link.info.tcpi_unacked = 3;
        }
        MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
        ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10, MV_OTT_MASK_ALL, 1, 1, c.flags).data()),
                  MvOTTSession::StartResult::kPlay);
        bool alive = !c.alive;
        EXPECT_EQ(s.SendStep(alive), c.pause);
        EXPECT_EQ(alive, c.alive);
        EXPECT_EQ(!link.sends.empty(), c.sent);
        EXPECT_EQ(link.open, c.open);
        // A full queue holds the parts back only until it drains.
        if (c.alive && !c.sent && c.open) {
            link.queued = 0;
            s.SendStep(alive);
            EXPECT_TRUE(alive);
            EXPECT_FALSE(link.sends.empty());
        }
    }

    // WAITPING: a low-latency box of a content with several sub-streams gets no GOP more than one
    // step ahead of its position until it pings.
    ScopedSetting<std::atomic<bool>> waitPingOn(ITGGetMainConf()->WAITPING, true);
    ScopedSetting<std::atomic<bool>> waitBufferOff(ITGGetMainConf()->WAITBUFFER, false);
    subStreams(2);
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{mgr_.get(), &load_});
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 10, MV_OTT_MASK_ALL, 1, 1, MV_OTT_FLAG_LOWLATENCY).data()),
              MvOTTSession::StartResult::kPlay);
    uint32_t pause = 0;
    for (int i = 0; i < 2000 && pause != 50000; ++i) {
        bool alive = false;
        pause = s.SendStep(alive);
        ASSERT_TRUE(alive);
    }
    ASSERT_EQ(pause, 50000u);
    const size_t sends = link.sends.size();
    EXPECT_EQ(Finished(link), (std::vector<uint64_t>{10, 11}));
    bool alive = false;
    EXPECT_EQ(s.SendStep(alive), 50000u);
    EXPECT_EQ(link.sends.size(), sends);
    ASSERT_TRUE(s.PlayCommand(Cmd(MV_OTT_CMD_PING, 11, MV_OTT_MASK_ALL, 1, 1, MV_OTT_FLAG_LOWLATENCY).data()));
    for (int i = 0; i < 2000 && Finished(link).size() < 3; ++i) {
        s.SendStep(alive);
        ASSERT_TRUE(alive);
    }
    EXPECT_EQ(Finished(link), (std::vector<uint64_t>{10, 11, 12}));
}

}  // namespace
