// What a crash leaves of a writer's recording: the live block being written is checkpointed
// (on the medium, described, while the writer keeps it), a VOD title's blocks are described
// only once the title is complete, and the start-up scan resets a block whose description claims
// GOP records that are not on the medium.
#include "writer_fixture.h"

#include <cstring>

using namespace wrtest;

namespace {

constexpr tagMvCID kVodCid = MvCIDMake(100000123, 0, 0);

// Stop request with a command, then the final reply.
void StopWith(Producer& p, uint64_t command) {
    p.running = false;
    ASSERT_TRUE(p.ctc.m_request->Push(command, nullptr));
    uint64_t c = 1;
    void* reply = reinterpret_cast<void*>(1);
    ASSERT_TRUE(WaitReply(p.ctc, c, reply)) << "no final reply";
    EXPECT_EQ(reply, nullptr);
}

TEST_F(WriterTest, LiveBlockBeingWrittenIsCheckpointedAndStaysTheWritersBlock) {
    mvtest::ScopedSetting<std::atomic<int32_t>> every(ITGGetMainConf()->CHECKPOINTSECS, 1);
    mvtest::ScopedStorageConf conf(true);
    FreshMedium(3);
    Producer& p = NewProducer();
    Start(p, kCid);
    ASSERT_TRUE(p.running);

    // The first GOP of a block reaches the medium at once, described.
    SendAll(p, {10});
    ASSERT_TRUE(WaitFor([&] { return Runs(kCid) == std::vector<GopRun>{{10, 10}}; }, 10))
        << "the block's first GOP was not checkpointed";
    // Later GOPs follow within the interval (plus the next GOP that triggers it).
    SendAll(p, {11, 12});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    SendAll(p, {13});
    ASSERT_TRUE(WaitFor([&] { return Runs(kCid) == std::vector<GopRun>{{10, 13}}; }, 10))
        << "no checkpoint after the interval";

    // The block is still the writer's: not finished, its copy in memory, refused to the bulk
    // reader, and the storage still offers the other blocks as free.
    HSCSingleChunk* block = nullptr;
    for (uint64_t id = 1; id <= 3; ++id)
        if (mgr_->FindChunk(id)->GetContentID() == kCid) block = mgr_->FindChunk(id);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->IsFlushed());
    EXPECT_TRUE(block->HasDataCopy());
    std::vector<HSCGopRef> list;
    EXPECT_FALSE(mgr_->LoadBulk(p.record, block->GetBlockID(), list, 0));
    EXPECT_EQ(mgr_->CIDGetFreeCountForStorage(kStorage), 2u);

    SendAll(p, {14});
    Stop(p);
    EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{10, 14}}));

    // After a restart the checkpointed block is a normal used block of the content.
    Restart();
    HSCCIDInfo* record = mgr_->GetCIDInfoNOS(kCid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetChunkCount(), 1u);
}

TEST_F(WriterTest, BacklogDrainedAtOnceIsCheckpointedByRecordingTime) {
    // Twelve one-second GOPs handed over in one burst are appended within a moment: the
    // checkpoints must still come every 5 s of recording, or a crash would lose the burst.
    mvtest::ScopedSetting<std::atomic<int32_t>> every(ITGGetMainConf()->CHECKPOINTSECS, 5);
    mvtest::ScopedStorageConf conf(true);
    FreshMedium(2);
    Producer& p = NewProducer();
    Start(p, kCid);
    SendAll(p, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 12; }));
    const std::vector<GopRun> runs = Runs(kCid);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 1u);
    EXPECT_GE(runs[0].last, 11u) << "more than 5 s of recording not on the medium";
    // Saves are the GOPs on the medium, not those in the block's copy.
    EXPECT_EQ(p.record->m_diskSave.load(), runs[0].last);
    Stop(p);
}

TEST_F(WriterTest, WithoutCheckpointsTheBlockReachesTheMediumWhenTheWriterLeavesIt) {
    mvtest::ScopedSetting<std::atomic<int32_t>> off(ITGGetMainConf()->CHECKPOINTSECS, 0);
    mvtest::ScopedStorageConf conf(true);
    FreshMedium(2);
    Producer& p = NewProducer();
    Start(p, kCid);
    SendAll(p, {1, 2, 3});
    ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 3; }));
    EXPECT_TRUE(Runs(kCid).empty());
    EXPECT_EQ(p.record->m_diskSave.load(), 0u) << "saves counted before anything was written";
    Stop(p);
    EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 3}}));
    EXPECT_EQ(p.record->m_diskSave.load(), 3u);
}

TEST_F(WriterTest, VodTitleIsDescribedOnTheMediumOnlyOnceComplete) {
    // GOPs 400 s apart: a block takes two (the third is beyond its 655.35 s), so a title of six
    // GOPs fills three blocks, two of them left while the title is still arriving.
    mvtest::ScopedSetting<std::atomic<int32_t>> every(ITGGetMainConf()->CHECKPOINTSECS, 1);
    mvtest::ScopedStorageConf conf(true);
    FreshMedium(8);
    const tagMvCID complete = kVodCid;
    const tagMvCID broken = MvCIDMake(100000456, 0, 0);
    for (tagMvCID cid : {complete, broken}) {
        Producer& p = NewProducer();
        Start(p, cid);
        ASSERT_TRUE(p.running);
        for (uint64_t n = 1; n <= 6; ++n) Send(p, n, GopSpec{TestTime(n * 40000), 2, 0});
        ASSERT_TRUE(WaitFor([&] { return Appended(cid) == 6; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Send(p, 7, GopSpec{TestTime(7 * 40000), 2, 0});
        ASSERT_TRUE(WaitFor([&] { return Appended(cid) == 7; }));
        EXPECT_TRUE(Runs(cid).empty()) << "a title still arriving is visible on the medium";
        StopWith(p, cid == complete ? HSC_WRITER_STOP_COMPLETE : 0);
    }
    EXPECT_EQ(Runs(complete), (std::vector<GopRun>{{1, 2}, {3, 4}, {5, 6}, {7, 7}}));
    EXPECT_TRUE(Runs(broken).empty()) << "an incomplete title reached the medium";
}

TEST_F(WriterTest, ScanResetsABlockWhoseDescriptionClaimsMissingRecords) {
    mvtest::ScopedStorageConf conf(true);
    TestMedium& medium = FreshMedium(2);
    Producer& p = NewProducer();
    Start(p, kCid);
    SendAll(p, {1, 2, 3, 4});
    Stop(p);
    ASSERT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 4}}));
    Shutdown();

    // As an older writer killed between its description and its data leaves a block: the
    // records from GOP 3 on are not there.
    uint64_t pos = 0;
    HSCChunkInfoV3 info;
    HSCGopIndexArrayV3 index;
    for (; pos < 2; ++pos) {
        medium.ReadInfo(pos, info, index);
        if (info.nContentID == kCid) break;
    }
    ASSERT_LT(pos, 2u);
    const uint64_t from = (index[2].nInfoStart & 0x7FFFu) * 1024ull;
    std::vector<uint8_t> zeros(info.nDataSize - from, 0);
    medium.WriteData(pos, from, zeros.data(), zeros.size());

    std::string log = CaptureLog([&] { Restart(); });
    EXPECT_TRUE(Has(log, "[MAIN] Storage(1), block (" + std::to_string(pos) +
                             ") of (2) integrity error, resetting..."))
        << log;
    EXPECT_TRUE(Runs(kCid).empty());
    EXPECT_EQ(mgr_->CIDGetFreeCountForStorage(kStorage), 2u);
}

}  // namespace
