// Fast channel change loading: cache runs near the live edge, bulk and single reads from
// storage, the refusals and their units, the asynchronous pair on its completion descriptor,
// and the GOP feed that serves exactly the GOP a box's position names.
#include <gtest/gtest.h>

#include <poll.h>

#include "ott_cmd.h"
#include "ott_packetizer.h"
#include "ott_storage_fixture.h"

using namespace otttest;

namespace {

class FCCTest : public OttStorageTest {
protected:
    bool Load(uint64_t gop, MvGopList& list, int& unit, std::string* log = nullptr) {
        bool ok = false;
        const std::string text =
            mvtest::CaptureLog([&] { ok = MvGetFCCData(env_, client_, rec_, gop, list, unit, true); });
        if (log != nullptr) *log = text;
        return ok;
    }
};

}  // namespace

TEST_F(FCCTest, CacheRunNearTheEdgeTakesUpTo16Gops) {
    CacheGops(1, 30);
    rec_->m_lastGOP = 30;
    rec_->m_segmentDuration = 4;
    struct Case {
        int32_t distance;
        uint64_t gop;
        std::vector<uint64_t> want;
    } cases[] = {
        {0, 27, Range(27, 30)},  // no limit: the run ends at the first miss
        {0, 3, Range(3, 18)},    // at most 16
        {60, 10, Range(10, 25)}, // 4 s x ((30 - 10) / 13) = 4 < 60
        {4, 4, {}},              // 4 s x (26 / 13) = 8, not below 4: storage (nothing there)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gop);
        env_.cacheDistance = c.distance;
        MvGopList list;
        int unit = 99;
        std::string log;
        EXPECT_EQ(Load(c.gop, list, unit, &log), !c.want.empty());
        EXPECT_EQ(Numbers(list), c.want);
        if (!c.want.empty()) {
            EXPECT_EQ(unit, MV_FCC_UNIT_CACHE);
            EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] STB(box1) loading from cache - loaded (" +
                                             std::to_string(c.want.size()) + ") GOPs"))
                << log;
        } else {
            EXPECT_FALSE(mvtest::Has(log, "loading from cache")) << log;
        }
        for (const HSCGopRef& g : list) EXPECT_EQ(g->refCount.load(), 2) << "the cache's and ours";
        MvGopsFree(list);
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(FCCTest, StorageServesByBulkReadOrSingleRead) {
    Record(1, 8, true);
    EXPECT_EQ(rec_->m_lastGOP.load(), 8u);
    // An empty cache run falls through to a bulk read of the block: GOPs 3 to 8, all cached.
    MvGopList list;
    int unit = 99;
    std::string log;
    ASSERT_TRUE(Load(3, list, unit, &log));
    EXPECT_EQ(unit, MV_FCC_UNIT_STORAGE);
    EXPECT_EQ(Numbers(list), Range(3, 8));
    EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] STB(box1) GOP(3) - trying from HDD/BULK")) << log;
    EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] STB(box1) GOP(3) - HDD/BULK success, loaded(6) GOPs")) << log;
    EXPECT_EQ(rec_->m_diskLoadFull.load(), 6u);
    EXPECT_EQ(rec_->m_miss.load(), 0u) << "the empty cache run is no miss";
    EXPECT_TRUE(Cached(3));
    EXPECT_TRUE(Cached(8));
    MvGopsFree(list);

    // Single reads: load mode other than 1, or too little memory for a bulk read.
    cache_.RemoveContent(cid_);
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        client_.loadMode = variant == 0 ? 0 : 1;
        env_.memoryOk = variant == 0 ? nullptr : +[] { return false; };
        client_.noCache = variant == 1;
        const uint64_t partial = rec_->m_diskLoadPartial.load();
        ASSERT_TRUE(Load(5, list, unit, &log));
        EXPECT_EQ(Numbers(list), (std::vector<uint64_t>{5}));
        EXPECT_EQ(unit, MV_FCC_UNIT_STORAGE);
        EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] STB(box1) GOP(5) - trying from HDD/GEN")) << log;
        EXPECT_EQ(rec_->m_diskLoadPartial.load(), partial + 1);
        // The no-cache flag keeps the GOP out of the cache.
        EXPECT_EQ(Cached(5), variant == 0);
        cache_.RemoveContent(cid_);
        MvGopsFree(list);
    }
}

TEST_F(FCCTest, RefusalsReportTheirUnit) {
    Record(1, 4, true);
    MvGopList list;
    int unit = 99;
    std::string log;
    EXPECT_FALSE(Load(5, list, unit, &log));
    EXPECT_EQ(unit, MV_FCC_UNIT_NOTYET);
    EXPECT_TRUE(mvtest::Has(log, "GOP (5) is not available yet, current GOP is (4)")) << log;

    client_.noStorage = true;
    unit = 99;
    EXPECT_FALSE(Load(2, list, unit));
    EXPECT_EQ(unit, MV_FCC_UNIT_NOSTORAGE);
    client_.noStorage = false;

    // Another reader holds the block's bulk reservation: nothing now, no fallback.
    bool first = false;
    HSCSingleChunk* block = rec_->GetChunkForGopID(2, first);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(MvGRReserve(cid_, block->GetBlockID()));
    EXPECT_FALSE(Load(2, list, unit, &log));
    EXPECT_TRUE(mvtest::Has(log, "HDD/BULK blocked for reading")) << log;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(MvGRRelease(cid_, block->GetBlockID()));

    // A recorded number in no block (its block re-used).
    rec_->m_lastGOP = 40;
    EXPECT_FALSE(Load(30, list, unit, &log));
    EXPECT_TRUE(mvtest::Has(log, "requested GOP(30) is missing for STB(box1)")) << log;
    EXPECT_TRUE(list.empty());
}

// Time shift inside the block still being written is served.
TEST_F(FCCTest, BlockStillBeingWrittenIsServed) {
    Record(1, 6, false);
    MvGopList list;
    int unit = 99;
    ASSERT_TRUE(Load(4, list, unit));
    EXPECT_EQ(unit, MV_FCC_UNIT_STORAGE);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front()->gopId, 4u);
}

TEST_F(FCCTest, AsyncReadCompletesOnItsDescriptor) {
    Record(1, 8, true);
    MvAsyncReaderContext ctx;
    ctx.env = env_;
    ctx.record = rec_;
    ctx.client.name = "ws1";
    MvGopList list;
    std::string log = mvtest::CaptureLog([&] {
        EXPECT_EQ(MvGetFCCDataAsync(ctx, list, 6, true), MvReaderState::kReading);
    });
    EXPECT_TRUE(mvtest::Has(log, "[FCC SERVER] readerStatus(0)->(1)")) << log;
    EXPECT_TRUE(mvtest::Has(log, "trying from HDD/BULK, block is (")) << log;
    ASSERT_GE(ctx.GetFD(), 0);
    pollfd pfd{ctx.GetFD(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the descriptor becomes readable";
    log = mvtest::CaptureLog(
        [&] { EXPECT_EQ(MvFinishFCCDataAsync(ctx, list, 6, true), MvReaderState::kIdle); });
    EXPECT_EQ(Numbers(list), Range(6, 8));
    EXPECT_TRUE(mvtest::Has(log, "HDD/BULK success, loaded (3) GOPs")) << log;
    EXPECT_TRUE(mvtest::Has(log, "Loaded data from block")) << log;
    EXPECT_TRUE(Cached(6));
    EXPECT_FALSE(ctx.InFlight());
    EXPECT_EQ(ctx.GetFD(), -1);

    // Missing and refused.
    EXPECT_EQ(MvGetFCCDataAsync(ctx, list, 30, false), MvReaderState::kMissing);
    bool first = false;
    HSCSingleChunk* block = rec_->GetChunkForGopID(2, first);
    ASSERT_TRUE(MvGRReserve(cid_, block->GetBlockID()));
    EXPECT_EQ(MvGetFCCDataAsync(ctx, list, 2, false), MvReaderState::kFailed);
    EXPECT_TRUE(MvGRRelease(cid_, block->GetBlockID()));
    // Finishing with nothing in flight is a failure, not a hang.
    EXPECT_EQ(MvFinishFCCDataAsync(ctx, list, 2, false), MvReaderState::kFailed);
}

// A connection that goes away while its read is in flight: the read is waited for, its GOPs
// and the reservation are given back.
TEST_F(FCCTest, AsyncReadDiscardedInFlightLeavesNothingBehind) {
    Record(1, 8, true);
    bool first = false;
    HSCSingleChunk* block = rec_->GetChunkForGopID(2, first);
    for (int how = 0; how < 2; ++how) {
        auto ctx = std::make_unique<MvAsyncReaderContext>();
        ctx->env = env_;
        ctx->record = rec_;
        MvGopList list;
        ASSERT_EQ(MvGetFCCDataAsync(*ctx, list, 2, false), MvReaderState::kReading);
        if (how == 0) {
            ctx->Discard();
            EXPECT_EQ(ctx->GetStatus(), MvReaderState::kIdle);
            EXPECT_FALSE(ctx->InFlight());
        }
        ctx.reset();
        EXPECT_TRUE(list.empty());
        // The reservation is free again.
        EXPECT_TRUE(MvGRReserve(cid_, block->GetBlockID())) << how;
        EXPECT_TRUE(MvGRRelease(cid_, block->GetBlockID()));
    }
    EXPECT_EQ(HSCPriorityHolderCount(), 0u);
}

// The feed serves the GOP whose number is the command's value, whatever else the list holds:
// trick play forward skips GOPs, backward play reloads behind itself.
TEST_F(FCCTest, FeedServesExactlyThePositionsGop) {
    CacheGops(1, 40);
    rec_->m_lastGOP = 40;
    MvOTTLoadEnv env;
    env.fcc = env_;
    env.manager = mgr_.get();
    env.noRecordSleepMs = 0;
    env.notYetSleepMs = 0;
    struct Case {
        uint8_t direction, step;
        uint64_t start;
        std::vector<uint64_t> want;
    } cases[] = {
        {1, 1, 10, {10, 11, 12, 13}},
        {1, 4, 10, {10, 12, 14, 16}},
        {0, 4, 30, {30, 28, 26, 24}},
        {0, 1, 12, {12, 11, 10, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Packetizer p;
        HSCCIDUserRef hold;
        MvGopList list;
        MvADatas audio;
        MvOTTCMD cmd;
        cmd.cid = cid_;
        cmd.mask = MV_OTT_MASK_ALL;
        cmd.direction = c.direction;
        cmd.step = c.step;
        cmd.value = c.start;
        std::vector<uint64_t> got;
        for (size_t i = 0; i < c.want.size(); ++i) {
            int unit = 99;
            ASSERT_NE(HSCGetSMData(env, p, hold, cmd, unit, list, audio, 1448, client_), nullptr);
            got.push_back(p.GopNumber());
            cmd.value = MvOTTNextValue(cmd, cmd.value);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(hold.get(), rec_);
        EXPECT_EQ(rec_->m_users.load(), 1u);
        for (const HSCGopRef& g : list)
            EXPECT_TRUE(c.direction ? g->gopId > got.back() : g->gopId < got.back())
                << "only GOPs still ahead are kept: " << g->gopId;
    }
    EXPECT_EQ(rec_->m_users.load(), 0u) << "each hold let go";

    // Beyond the newest GOP, a time not converted, an unknown content: nothing.
    Packetizer p;
    HSCCIDUserRef hold;
    MvGopList list;
    MvADatas audio;
    MvOTTCMD cmd;
    cmd.cid = cid_;
    cmd.value = 41;
    int unit = 99;
    EXPECT_EQ(HSCGetSMData(env, p, hold, cmd, unit, list, audio, 1448, client_), nullptr);
    cmd.value = 5;
    cmd.flags = MV_OTT_FLAG_TIME;
    EXPECT_EQ(HSCGetSMData(env, p, hold, cmd, unit, list, audio, 1448, client_), nullptr);
    cmd.flags = 0;
    cmd.cid = MvCIDMake(999999, 0, 0);
    EXPECT_EQ(HSCGetSMData(env, p, hold, cmd, unit, list, audio, 1448, client_), nullptr);
    EXPECT_EQ(hold.get(), nullptr);
}
