// Checkpoints of a block being written (new data, then a description of exactly the GOPs so
// far, the block kept by its writer), the final save after them, and the check of a block's GOP
// records against its index that finds a description of records that are not on the medium.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "mvstoragecheck.h"
#include "mvtest_log.h"
#include "storage_fixture.h"

using namespace mvtest;

namespace {

constexpr tagMvCID kCid = kBlockTestCid;

std::vector<GopPtr> MakeRun(uint64_t first, uint64_t last) {
    std::vector<GopPtr> gops;
    for (uint64_t n = first; n <= last; ++n)
        gops.push_back(MakeGop(n, TestTime((n - first) * 100), static_cast<uint32_t>(3 + (n % 4) * 5)));
    return gops;
}

// What a restart would find: a fresh block object over the medium, validated as the start-up
// scan does (record, index and GOP records), with every GOP loaded back and compared.
void ExpectOnMedium(const TestMedium& medium, const std::vector<GopPtr>& gops, size_t count) {
    auto fresh = medium.Block(0);
    ASSERT_TRUE(fresh->IsValid());
    ASSERT_EQ(fresh->GetGOPCount(), count);
    if (count == 0) return;
    EXPECT_EQ(fresh->GetContentID(), kCid);
    EXPECT_TRUE(fresh->CheckGopRecords());
    for (size_t i = 0; i < count; ++i) {
        GopPtr got(new HSCGop());
        ASSERT_TRUE(fresh->LoadGOPDirect(gops[i]->gopId, got.get())) << gops[i]->gopId;
        ExpectSameGop(*gops[i], *got);
    }
}

class BlockCheckpoint : public ::testing::TestWithParam<bool> {};

TEST_P(BlockCheckpoint, DescribesExactlyTheGopsSoFarAndNeverRewritesWhatItDescribed) {
    const bool bulk = GetParam();
    ScopedStorageConf conf(bulk);
    TestMedium medium(1);
    auto gops = MakeRun(20, 27);
    auto block = medium.Block(0);
    StartAsWriter(*block);

    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    ASSERT_TRUE(block->SaveCheckpoint());
    // The block is still the writer's: its copy (BULKWRITE) stays, and it is not finished.
    EXPECT_EQ(block->HasDataCopy(), bulk);
    EXPECT_FALSE(block->IsFlushed());
    ExpectOnMedium(medium, gops, 3);

    // A mark inside GOP 20's packets, put on the medium behind the writer's back: a later
    // checkpoint or the final save that wrote the block again from its start would remove it.
    const HSCGopIndexV3* e = block->FindGOPIndexWithID(20);
    ASSERT_NE(e, nullptr);
    const uint64_t markAt = (e->nInfoStart & 0x7FFFu) * 1024ull + 2000;
    const uint8_t mark[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    medium.WriteData(0, markAt, mark, sizeof mark);

    for (size_t i = 3; i < 5; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    ASSERT_TRUE(block->SaveCheckpoint());
    {
        auto fresh = medium.Block(0);
        ASSERT_TRUE(fresh->IsValid());
        EXPECT_EQ(fresh->GetGOPCount(), 5u);
        EXPECT_TRUE(fresh->CheckGopRecords());
    }
    if (bulk) {
        // A checkpointed GOP has left the copy: it is read from the medium (the mark shows),
        // while the GOPs not yet written are served from the copy.
        GopPtr fromMedium(new HSCGop());
        ASSERT_TRUE(block->LoadGOPDirect(20, fromMedium.get()));
        EXPECT_EQ(memcmp(fromMedium->data + 2000 - kHSCGopInfoSize - gops[0]->extraData.GetLength(),
                         mark, sizeof mark),
                  0);
        EXPECT_TRUE(block->HasDataCopy());
    }

    for (size_t i = 5; i < gops.size(); ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    ASSERT_TRUE(block->SaveInfo());
    EXPECT_FALSE(block->HasDataCopy());
    EXPECT_EQ(medium.ReadData(0, markAt, sizeof mark), std::vector<uint8_t>(mark, mark + 4))
        << "data a checkpoint wrote was written again";
    // Undo the mark: the rest of the block is what was appended.
    medium.WriteData(0, markAt, gops[0]->data + (markAt - ((e->nInfoStart & 0x7FFFu) * 1024ull) -
                                                  kHSCGopInfoSize - gops[0]->extraData.GetLength()),
                     sizeof mark);
    ExpectOnMedium(medium, gops, gops.size());
}

// A writer's copy gives back the pages a checkpoint has written: it holds only the data not yet
// on the medium (a few seconds of the channel) instead of the whole block, and every GOP still
// loads, from the medium or from the copy.
TEST(BlockCheckpointMemory, WrittenPagesLeaveTheCopy) {
    ScopedStorageConf conf(true);
    TestMedium medium(1);
    auto block = medium.Block(0);
    StartAsWriter(*block);
    std::vector<GopPtr> gops;
    for (uint64_t n = 1; n <= 24; ++n) gops.push_back(MakeGop(n, TestTime(n * 100), 200));  // ~263 KiB each
    // Bytes of the copy's first `size` bytes held in memory (a copy taken from the spares may
    // hold pages of its earlier use further on).
    auto resident = [&](size_t size) {
        std::vector<unsigned char> pages(size / 4096);
        EXPECT_EQ(mincore(block->m_data.load(), size, pages.data()), 0);
        size_t n = 0;
        for (unsigned char p : pages) n += p & 1;
        return n * 4096;
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    const size_t filled = block->GetSize() / 4096 * 4096;
    EXPECT_EQ(resident(filled), filled);
    ASSERT_TRUE(block->SaveCheckpoint());
    const size_t written = block->m_dataOnMedium.load();
    EXPECT_GE(written, filled);
    EXPECT_EQ(resident(written), 0u) << "written pages kept in the copy";
    // The next record's alignment gap may touch the last written page again, nothing more.
    for (int i = 20; i < 24; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    EXPECT_LE(resident(written), 4096u);
    for (size_t i = 0; i < gops.size(); ++i) {
        GopPtr got(new HSCGop());
        ASSERT_TRUE(block->LoadGOPDirect(gops[i]->gopId, got.get())) << i;
        ExpectSameGop(*gops[i], *got);
    }
    std::vector<HSCGopRef> list;
    ASSERT_TRUE(block->LoadBulk(list, 0));
    ASSERT_EQ(list.size(), gops.size());
    for (size_t i = 0; i < gops.size(); ++i) ExpectSameGop(*gops[i], *list[i]);
    ASSERT_TRUE(block->SaveInfo());
    ExpectOnMedium(medium, gops, gops.size());
}

INSTANTIATE_TEST_SUITE_P(WriteModes, BlockCheckpoint, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BulkWrite" : "Direct"; });

TEST(BlockCheckpoint, SaveDataLeavesTheDescriptionOnTheMediumAsItWas) {
    // A VOD title's block: its data goes out when the writer leaves it, its description only
    // when the title is complete.
    ScopedStorageConf conf(true);
    TestMedium medium(1);
    auto gops = MakeRun(1, 4);
    auto block = medium.Block(0);
    StartAsWriter(*block);
    for (auto& g : gops) ASSERT_TRUE(block->AppendGOP(g.get()));
    ASSERT_TRUE(block->SaveData());
    EXPECT_FALSE(block->HasDataCopy());
    ExpectOnMedium(medium, gops, 0);  // still free on the medium
    ASSERT_TRUE(block->SaveInfo());   // the description, over data already there
    ExpectOnMedium(medium, gops, gops.size());
}

// A block saved whole, then its medium damaged in one way per case: the records no longer agree
// with the index.
struct RecordDamage {
    const char* name;
    HSCRecordCheck expected;
    void (*damage)(TestMedium& medium, const HSCSingleChunk& block);
};

uint64_t RecordStart(const HSCSingleChunk& block, size_t entry) {
    return (block.m_index[entry].nInfoStart & 0x7FFFu) * 1024ull;
}

void PatchHeaderU64(TestMedium& medium, const HSCSingleChunk& block, size_t entry, size_t field,
                    uint64_t value) {
    auto bytes = medium.ReadData(0, RecordStart(block, entry), kHSCGopInfoSize);
    HSCGopInfoV3 info = HSCDecodeGopInfo(std::span<const uint8_t, kHSCGopInfoSize>(bytes.data(), kHSCGopInfoSize));
    uint64_t* fields[] = {&info.nSignature, &info.nGOP, &info.nContentID,
                          &info.nTime,      &info.nExtraSize, &info.nDataSize};
    *fields[field] = value;
    HSCEncodeGopInfo(info, std::span<uint8_t, kHSCGopInfoSize>(bytes.data(), kHSCGopInfoSize));
    medium.WriteData(0, RecordStart(block, entry), bytes.data(), bytes.size());
}

const RecordDamage kDamages[] = {
    {"RecordsNeverWritten", HSCRecordCheck::Signature,
     [](TestMedium& m, const HSCSingleChunk& b) {
         // As after a kill between an old writer's description and its data: zeros from
         // GOP 3's record on.
         std::vector<uint8_t> zeros(b.GetSize() - RecordStart(b, 2), 0);
         m.WriteData(0, RecordStart(b, 2), zeros.data(), zeros.size());
     }},
    {"RecordOfAnotherGop", HSCRecordCheck::GopNumber,
     [](TestMedium& m, const HSCSingleChunk& b) { PatchHeaderU64(m, b, 4, 1, 999); }},
    {"RecordOfAnotherContent", HSCRecordCheck::Content,
     [](TestMedium& m, const HSCSingleChunk& b) { PatchHeaderU64(m, b, 1, 2, MvCIDMake(77, 2, 0)); }},
    {"RecordOverrunsTheNext", HSCRecordCheck::Size,
     [](TestMedium& m, const HSCSingleChunk& b) {
         PatchHeaderU64(m, b, 0, 5, RecordStart(b, 1) + 1);
     }},
    {"ExtraSmallerThanItsHeader", HSCRecordCheck::Size,
     [](TestMedium& m, const HSCSingleChunk& b) { PatchHeaderU64(m, b, 3, 4, 11); }},
    {"PacketCountDisagrees", HSCRecordCheck::PacketCount,
     [](TestMedium& m, const HSCSingleChunk& b) {
         auto bytes = m.ReadData(0, RecordStart(b, 2), kHSCGopInfoSize);
         HSCGopInfoV3 g = HSCDecodeGopInfo(std::span<const uint8_t, kHSCGopInfoSize>(bytes.data(), kHSCGopInfoSize));
         PatchHeaderU64(m, b, 2, 5, g.nDataSize - MV_GOP_RECORD_SIZE);
     }},
    {"LastRecordEndsShort", HSCRecordCheck::DataEnd,
     [](TestMedium& m, const HSCSingleChunk& b) {
         auto bytes = m.ReadData(0, RecordStart(b, 5), kHSCGopInfoSize);
         HSCGopInfoV3 g = HSCDecodeGopInfo(std::span<const uint8_t, kHSCGopInfoSize>(bytes.data(), kHSCGopInfoSize));
         // One byte less of extra data: the packet count still agrees, the end does not.
         PatchHeaderU64(m, b, 5, 4, g.nExtraSize - 1);
     }},
};

class BlockRecords : public ::testing::TestWithParam<RecordDamage> {};

TEST_P(BlockRecords, DamagedRecordsDisagreeWithTheIndex) {
    ScopedStorageConf conf(true);
    TestMedium medium(1);
    auto gops = MakeRun(40, 45);
    {
        auto block = medium.Block(0);
        StartAsWriter(*block);
        for (auto& g : gops) ASSERT_TRUE(block->AppendGOP(g.get()));
        ASSERT_TRUE(block->SaveInfo());
    }
    auto block = medium.Block(0);
    ASSERT_TRUE(block->IsValid());
    ASSERT_TRUE(block->CheckGopRecords()) << "a whole block passes";
    HSCChunkInfoV3 info;
    block->GetInfo(&info);
    GetParam().damage(medium, *block);
    EXPECT_EQ(HSCCheckGopRecords(medium.Fd(), block->GetDataOffset(), info, block->m_index),
              GetParam().expected)
        << HSCRecordCheckName(
               HSCCheckGopRecords(medium.Fd(), block->GetDataOffset(), info, block->m_index));
    EXPECT_TRUE(block->IsValid()) << "the record and index alone still pass";
    EXPECT_FALSE(block->CheckGopRecords());
}

INSTANTIATE_TEST_SUITE_P(Damages, BlockRecords, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockRecords, FreeBlockHasNoRecordsToCheck) {
    TestMedium medium(1);
    auto block = medium.Block(0);
    ASSERT_TRUE(block->IsValid());
    EXPECT_TRUE(block->CheckGopRecords());
}

}  // namespace

// A checkpoint comes every few seconds per channel: with VERBOSE it is an information line,
// not a warning.
TEST(BlockCheckpointLog, IsAnInformationLine) {
    ScopedStorageConf conf(true);
    ITGMainConf* main = ITGGetMainConf();
    const bool verbose = main->VERBOSE.exchange(true);
    TestMedium medium(1);
    auto gops = MakeRun(30, 31);
    auto block = medium.Block(0);
    StartAsWriter(*block);
    for (auto& g : gops) ASSERT_TRUE(block->AppendGOP(g.get()));
    const std::string log = mvtest::CaptureLog([&] { ASSERT_TRUE(block->SaveCheckpoint()); });
    main->VERBOSE = verbose;
    EXPECT_NE(log.find("[I] [CHUNK] CID("), std::string::npos) << log;
    EXPECT_NE(log.find(") checkpoint of block("), std::string::npos) << log;
    EXPECT_EQ(log.find("[W]"), std::string::npos) << log;
}

namespace {

// The stored timings of a block: time offsets from the index, first video PTS from the table
// kept beside it. A block loaded from the medium knows the PTS once the start-up check has
// read its records.
TEST(BlockTimings, PtsAndTimesFromAppendAndFromTheStartUpCheck) {
    ScopedStorageConf conf(false);
    TestMedium medium(1);
    constexpr uint64_t kWrap = 1ull << 33;
    // GOPs 40..43 at 0, 1.0, 2.01, 2.99 s; PTS 1 s apart across the 33-bit wrap, GOP 42's
    // PTS unknown.
    const uint64_t centi[] = {0, 100, 201, 299};
    const uint64_t pts[] = {kWrap - 90000 - 2, kWrap - 2, 0, 90000 - 2 + 90000};
    {
        auto block = medium.Block(0);
        StartAsWriter(*block);
        for (int i = 0; i < 4; ++i) {
            GopPtr g = MakeGop(40 + i, TestTime(centi[i]), 2);
            g->pts = pts[i];
            ASSERT_TRUE(block->AppendGOP(g.get()));
        }
        std::vector<HSCGopTiming> out;
        EXPECT_EQ(block->GetTimings(41, 50, kBlockTestCid, out), 3u);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].gop, 41u);
        EXPECT_EQ(out[0].pts, kWrap - 2);
        EXPECT_EQ(out[1].pts, 0u);
        EXPECT_EQ(out[2].pts, 180000u - 2);
        EXPECT_EQ(out[1].timeCs - out[0].timeCs, 101);
        EXPECT_EQ(out[2].timeCs - out[0].timeCs, 199);
        // Another owner, or a range beside the block, gives nothing.
        EXPECT_EQ(block->GetTimings(41, 50, kBlockTestCid + 1, out), 0u);
        EXPECT_EQ(block->GetTimings(44, 50, kBlockTestCid, out), 0u);
        ASSERT_TRUE(block->SaveInfo());
    }
    auto loaded = medium.Block(0);
    ASSERT_TRUE(loaded->IsValid());
    std::vector<HSCGopTiming> before;
    ASSERT_EQ(loaded->GetTimings(40, 43, kBlockTestCid, before), 4u);
    for (const HSCGopTiming& t : before) EXPECT_EQ(t.pts, 0u) << "nothing read yet";
    ASSERT_TRUE(loaded->CheckGopRecords());
    std::vector<HSCGopTiming> after;
    ASSERT_EQ(loaded->GetTimings(40, 43, kBlockTestCid, after), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(after[i].pts, pts[i] & 0x1FFFFFFFEull) << i;
        EXPECT_EQ(after[i].timeCs, before[i].timeCs) << i;
    }
}

// The discontinuity flag travels in each GOP's spare32: the block keeps it beside the PTS at
// append (both write modes), a block loaded at start-up learns it from the check's reads, and a
// GOP loaded back carries it. Bits the block does not know leave the flag as their own bit 0
// says.
TEST(BlockTimings, DiscontinuityFlagFromAppendAndFromTheStartUpCheck) {
    struct Gop {
        uint32_t spare32;
        bool discontinuity;
    };
    const Gop kGops[] = {{0, false}, {kHSCGopFlagDiscontinuity, true}, {0x80u, false},
                         {kHSCGopFlagDiscontinuity | 0x40u, true}};
    constexpr uint64_t kFirst = 50;
    constexpr size_t kCount = sizeof kGops / sizeof kGops[0];
    auto expectFlags = [&](HSCSingleChunk& block, const char* when) {
        SCOPED_TRACE(when);
        std::vector<HSCGopTiming> out;
        ASSERT_EQ(block.GetTimings(kFirst, kFirst + kCount - 1, kBlockTestCid, out), kCount);
        for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(out[i].discontinuity, kGops[i].discontinuity) << i;
    };
    for (const bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "BULKWRITE on" : "BULKWRITE off");
        ScopedStorageConf conf(bulk);
        TestMedium medium(1);
        {
            auto block = medium.Block(0);
            StartAsWriter(*block);
            for (size_t i = 0; i < kCount; ++i) {
                GopPtr g = MakeGop(kFirst + i, TestTime(i * 100), 2);
                g->spare32 = kGops[i].spare32;
                ASSERT_TRUE(block->AppendGOP(g.get()));
            }
            expectFlags(*block, "appended");
            ASSERT_TRUE(block->SaveInfo());
        }
        auto loaded = medium.Block(0);
        ASSERT_TRUE(loaded->IsValid());
        std::vector<HSCGopTiming> unread;
        ASSERT_EQ(loaded->GetTimings(kFirst, kFirst + kCount - 1, kBlockTestCid, unread), kCount);
        for (const HSCGopTiming& t : unread) EXPECT_FALSE(t.discontinuity) << "nothing read yet";
        ASSERT_TRUE(loaded->CheckGopRecords());
        expectFlags(*loaded, "loaded and checked");
        for (size_t i = 0; i < kCount; ++i) {
            HSCGop got;
            ASSERT_TRUE(loaded->LoadGOPDirect(kFirst + i, &got));
            EXPECT_EQ(got.spare32, kGops[i].spare32) << i;
        }
    }
}

}  // namespace
