// The set-top-box command record and part header on the wire, the status parts, and the
// resolution of a command against the recordings: content, sub-stream under a rate limit, time,
// live edge, nearest data, lag and advance.
#include <gtest/gtest.h>

#include <cstring>

#include "mvbyteorder.h"
#include "mvottwire.h"
#include "ott_cmd.h"
#include "ott_storage_fixture.h"

using namespace otttest;

TEST(OttWire, CommandRecordIsLittleEndianAt34Bytes) {
    const uint8_t bytes[MV_OTT_CMD_SIZE] = {
        0x01, 0x00, 0x00, 0x00,                          // play
        0x06, 0x00, 0x00, 0x00,                          // low latency, output queue
        0x78, 0x56, 0x34, 0x12,                          // session
        0x15, 0xCD, 0x5B, 0x07, 0x02, 0x03, 0x00, 0x00,  // content 123456789, sub 2, stream 3
        0x55, 0x55, 0x55, 0x55,                          // even parts
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // live edge
        0x00, 0x04};                                     // backward, step 4
    MvOTTCMD c;
    ASSERT_TRUE(MvOTTCMDDecode(bytes, sizeof(bytes), c));
    EXPECT_EQ(c.command, MV_OTT_CMD_PLAY);
    EXPECT_EQ(c.flags, MV_OTT_FLAG_LOWLATENCY | MV_OTT_FLAG_OUTPUTQUEUE);
    EXPECT_EQ(c.session, 0x12345678u);
    EXPECT_EQ(c.cid, MvCIDMake(123456789, 2, 3));
    EXPECT_EQ(c.mask, 0x55555555u);
    EXPECT_EQ(c.value, MV_OTT_VALUE_LIVE);
    EXPECT_FALSE(c.Forward());
    EXPECT_EQ(c.step, 4);
    uint8_t back[MV_OTT_CMD_SIZE];
    MvOTTCMDEncode(c, back);
    EXPECT_EQ(memcmp(back, bytes, sizeof(bytes)), 0);
    MvOTTCMD untouched;
    untouched.session = 7;
    EXPECT_FALSE(MvOTTCMDDecode(bytes, 33, untouched));
    EXPECT_EQ(untouched.session, 7u);
    EXPECT_FALSE(MvOTTCMDDecode(nullptr, 34, untouched));
    // A step of 0 plays as 1.
    c.step = 0;
    EXPECT_EQ(c.Step(), 1u);
}

TEST(OttWire, StatusPartsCarryOnlyTheirFields) {
    const uint32_t mss = 1448;
    std::vector<uint8_t> part(mss, 0xEE);
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t flags;
        tagMvCID cid;
        uint64_t gop, time;
    } cases[] = {
        {"version", MV_OTT_PART_VERSION, 1, MvCIDMake(5, 1, 2), 0, 0},
        {"dummy", MV_OTT_PART_DUMMY, mss << 16, 0, 0, 0},
        {"not ready", MV_OTT_PART_NOTREADY, mss << 16, 0, 4242, 0x07E80502080000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(part.begin(), part.end(), 0xEE);
        if (c.type == MV_OTT_PART_VERSION) MvOTTBuildVersionPart(part.data(), mss, 0xABCD, c.cid);
        if (c.type == MV_OTT_PART_DUMMY) MvOTTBuildDummyPart(part.data(), mss, 0xABCD);
        if (c.type == MV_OTT_PART_NOTREADY) MvOTTBuildNotReadyPart(part.data(), mss, 0xABCD, c.gop, c.time);
        EXPECT_EQ(memcmp(part.data(), "MOTT", 4), 0);
        EXPECT_EQ(MvGetLE32(part.data() + 4), 0xABCDu);
        EXPECT_EQ(MvGetLE64(part.data() + 12), c.cid);
        EXPECT_EQ(MvGetLE64(part.data() + 20), c.gop);
        EXPECT_EQ(MvGetLE64(part.data() + 28), c.time);
        EXPECT_EQ(part[60], c.type);
        EXPECT_EQ(MvGetLE32(part.data() + 61), c.flags);
        // Everything else zero.
        for (uint32_t i = 0; i < mss; ++i) {
            const bool field = i < 8 || (i >= 12 && i < 36) || (i >= 60 && i < 65);
            if (!field && part[i] != 0) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        }
        MvOTTPartHeader h;
        ASSERT_TRUE(MvOTTPartHeaderDecode(part.data(), mss, h));
        EXPECT_EQ(h.type, c.type);
    }
    // The session writes the lag of a part being sent at its offset: the low 16 bits of the
    // flags, beside the MSS in the high ones.
    MvOTTBuildDummyPart(part.data(), mss, 1);
    MvPutLE16(part.data() + MV_OTT_OFF_LAG, 3);
    EXPECT_EQ(MvGetLE32(part.data() + 61), (mss << 16) | 3u);
    MvOTTPartHeader h;
    ASSERT_TRUE(MvOTTPartHeaderDecode(part.data(), mss, h));
    EXPECT_EQ(h.Lag(), 3u);
    EXPECT_EQ(h.Mss(), mss);
    part[0] = 'X';
    EXPECT_FALSE(MvOTTPartHeaderDecode(part.data(), mss, h));
    EXPECT_FALSE(MvOTTPartHeaderDecode(part.data(), 97, h));
}

TEST(OttCmd, LagAndAdvanceFollowDirectionAndStep) {
    struct Case {
        uint8_t direction, step;
        uint64_t gop, position;
        uint32_t lag;
        uint64_t next;
    } cases[] = {
        {1, 1, 105, 100, 5, 106},
        {1, 4, 120, 100, 5, 122},
        {0, 4, 80, 100, 5, 78},
        {1, 1, 100, 103, 0, 101},  // a ping ahead of the GOP being sent: no lag, not a wrap
        {0, 1, 110, 100, 0, 109},
        {1, 0, 104, 100, 4, 105},  // step 0 plays as 1
        {0, 2, 1, 1, 0, 0},        // backward stops at 0
        {2, 1, 105, 100, 5, 106},  // any direction but 0 is forward, for both
    };
    for (const Case& c : cases) {
        MvOTTCMD cmd;
        cmd.direction = c.direction;
        cmd.step = c.step;
        EXPECT_EQ(MvOTTLag(cmd, c.gop, c.position), c.lag) << c.gop << "/" << c.position;
        EXPECT_EQ(MvOTTNextValue(cmd, c.gop), c.next) << c.gop;
    }
}

namespace {

class ConvTest : public OttStorageTest {
protected:
    void SetUp() override {
        OttStorageTest::SetUp();
        settings_.now = MvTimeNow();
        settings_.shiftLL = 5;
        settings_.shiftHL = 15;
        settings_.verbose = true;
    }
    MvOTTCMD Cmd(tagMvCID cid, uint64_t value, uint32_t flags = 0) {
        MvOTTCMD c;
        c.command = MV_OTT_CMD_PLAY;
        c.cid = cid;
        c.value = value;
        c.flags = flags;
        return c;
    }
    // A live content with sub-streams of the given bitrates, newest GOP `last`, written now.
    tagMvCID Live(uint32_t content, std::vector<uint64_t> bitrates, uint64_t last) {
        for (uint32_t s = 0; s < bitrates.size(); ++s) {
            HSCCIDInfo* r = mgr_->GetCIDInfoS(MvCIDMake(content, s, 0), 1, false, true);
            r->m_bitrate = bitrates[s];
            r->m_lastGOP = last;
            r->m_lastReceived = settings_.now;
        }
        return MvCIDMake(content, static_cast<uint32_t>(bitrates.size()) - 1, 0);
    }
    MvOTTConvSettings settings_;
};

}  // namespace

// A rate limit moves the request down to the first sub-stream whose bitrate / 1024 fits.
TEST_F(ConvTest, RateLimitStepsDownTheSubStreams) {
    const tagMvCID cid = Live(4100, {1500000, 3000000, 6000000}, 50);
    struct Case {
        uint64_t limit;
        uint32_t sub;
    } cases[] = {{0, 2}, {2000, 0}, {3000, 1}, {6000, 2}, {1, 0}};
    for (const Case& c : cases) {
        MvOTTCMD cmd = Cmd(cid, 20);
        EXPECT_TRUE(HSCGopConv(*mgr_, settings_, cmd, c.limit)) << c.limit;
        EXPECT_EQ(MvCIDSubStream(cmd.cid), c.sub) << c.limit;
        EXPECT_EQ(cmd.value, 20u);
    }
    EXPECT_EQ(MvGetSubCount(*mgr_, cid), 3u);
    EXPECT_EQ(MvGetSubCount(*mgr_, MvCIDMake(4999, 0, 0)), 1u);
}

TEST_F(ConvTest, LiveEdgeStartsShiftedBehindTheNewestGop) {
    const tagMvCID live = Live(4200, {1000000}, 100);
    const tagMvCID young = Live(4201, {1000000}, 3);
    struct Case {
        const char* what;
        tagMvCID cid;
        uint32_t flags;
        bool ok;
        uint64_t value;
        uint32_t flagsAfter;
    } cases[] = {
        {"high latency", live, 0, true, 85, 0},
        {"low latency", live, MV_OTT_FLAG_LOWLATENCY, true, 95, MV_OTT_FLAG_LOWLATENCY},
        {"younger than the shift", young, 0, true, 1, 0},
    };
    for (const Case& c : cases) {
        MvOTTCMD cmd = Cmd(c.cid, MV_OTT_VALUE_LIVE, c.flags);
        EXPECT_EQ(HSCGopConv(*mgr_, settings_, cmd, 0), c.ok) << c.what;
        EXPECT_EQ(cmd.value, c.value) << c.what;
        EXPECT_EQ(cmd.flags, c.flagsAfter) << c.what;
    }
    // A channel that stopped writing more than 10 seconds ago has no live edge.
    mgr_->GetCIDInfoNOS(live)->m_lastReceived = MvTimeAddSecs(settings_.now, -11);
    MvOTTCMD cmd = Cmd(live, MV_OTT_VALUE_LIVE);
    std::string log = mvtest::CaptureLog([&] { EXPECT_FALSE(HSCGopConv(*mgr_, settings_, cmd, 0)); });
    EXPECT_TRUE(mvtest::Has(log, "OTT TRANSLATION FOR CID(0)(0)(4200) - NO RECORDING")) << log;
    EXPECT_EQ(cmd.flags, MV_OTT_FLAG_TIME);
    EXPECT_EQ(cmd.value, 0u);
    // A VOD title starts at GOP 1.
    HSCCIDInfo* vod = mgr_->GetCIDInfoS(MvCIDMake(100000001, 0, 0), 1, false, true);
    vod->m_lastGOP = 30;
    cmd = Cmd(MvCIDMake(100000001, 0, 0), MV_OTT_VALUE_LIVE);
    EXPECT_TRUE(HSCGopConv(*mgr_, settings_, cmd, 0));
    EXPECT_EQ(cmd.value, 1u);
    // Unknown content.
    cmd = Cmd(MvCIDMake(4999, 0, 0), 7);
    log = mvtest::CaptureLog([&] { EXPECT_FALSE(HSCGopConv(*mgr_, settings_, cmd, 0)); });
    EXPECT_TRUE(mvtest::Has(log, "[OOT-DBG] NO CIDINFO found for CID(0)(0)(4999)")) << log;
}

// A time becomes the GOP recorded nearest to it; only the time bit of the flags goes.
TEST_F(ConvTest, TimeBecomesAGopNumberKeepingTheOtherFlags) {
    Record(1, 8, true);
    rec_->m_lastReceived = settings_.now;
    MvOTTCMD cmd = Cmd(cid_, MvTimeAddSecs(kT0, 6),
                       MV_OTT_FLAG_TIME | MV_OTT_FLAG_LOWLATENCY | MV_OTT_FLAG_OUTPUTQUEUE);
    EXPECT_TRUE(HSCGopConv(*mgr_, settings_, cmd, 0));
    EXPECT_EQ(cmd.value, 3u);
    EXPECT_EQ(cmd.flags, MV_OTT_FLAG_LOWLATENCY | MV_OTT_FLAG_OUTPUTQUEUE);
    // A time outside the recording stays a time.
    cmd = Cmd(cid_, MvTimeAddSecs(kT0, 3600), MV_OTT_FLAG_TIME);
    EXPECT_TRUE(HSCGopConv(*mgr_, settings_, cmd, 0));
    EXPECT_EQ(cmd.flags, MV_OTT_FLAG_TIME);
}

// The nearest data is preset to 0 and stays 0 for a miss; a hit counts a translation.
TEST_F(ConvTest, NearestDataForNotReadyParts) {
    Record(1, 8, true);
    const uint64_t works = rec_->m_infoWorks.load();
    uint64_t first = 77, second = 77;
    MvOTTCMD cmd = Cmd(MvCIDMake(4999, 0, 0), 5);
    EXPECT_FALSE(HSCGetNearest(*mgr_, cmd, first, second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);

    // Beyond the recording: forward finds nothing after it, backward its last GOP.
    first = second = 77;
    cmd = Cmd(cid_, 50);
    cmd.direction = 1;
    EXPECT_FALSE(HSCGetNearest(*mgr_, cmd, first, second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    cmd.direction = 0;
    EXPECT_TRUE(HSCGetNearest(*mgr_, cmd, first, second));
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(second, MvTimeAddSecs(kT0, 16));
    // Before the recording by time, forward: its first GOP.
    cmd = Cmd(cid_, MvTimeAddSecs(kT0, -600), MV_OTT_FLAG_TIME);
    cmd.direction = 1;
    EXPECT_TRUE(HSCGetNearest(*mgr_, cmd, first, second));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, MvTimeAddSecs(kT0, 2));
    EXPECT_EQ(rec_->m_infoWorks.load(), works + 3);
}
