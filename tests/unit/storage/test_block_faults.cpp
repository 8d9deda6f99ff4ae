// A medium that refuses writes: nothing in memory or on the medium describes a GOP whose bytes
// did not reach the medium. A data copy that cannot be written is kept for another try; given up,
// its GOPs leave the description; a refused direct append leaves the block as it was; a probe
// writes without describing; the storage is degraded while writes fail and its error lines come
// at most one a second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mvtest_log.h"
#include "storage_fixture.h"

using namespace mvtest;

namespace {

constexpr tagMvCID kCid = kBlockTestCid;
constexpr uint16_t kStorage = 1;

std::vector<GopPtr> MakeRun(uint64_t first, uint64_t last) {
    std::vector<GopPtr> gops;
    for (uint64_t n = first; n <= last; ++n)
        gops.push_back(MakeGop(n, TestTime((n - first) * 100), 3));
    return gops;
}

// The block's descriptor is switched between the medium's and a read-only one (writes through
// it fail with EBADF), as a disk switched read-only under a running server would be.
class BlockFault : public ::testing::Test {
protected:
    void SetUp() override { HSCStorageWriteHealth(kStorage).Reset(); }
    void TearDown() override { HSCStorageWriteHealth(kStorage).Reset(); }
    void Refuse(HSCSingleChunk& block) { block.m_params.fd = medium_.ReadOnlyFd(); }
    void Accept(HSCSingleChunk& block) { block.m_params.fd = medium_.Fd(); }
    // GOP numbers the block describes in memory, and those a fresh load of the medium does
    // (each checked against its records and loaded back).
    static std::vector<uint64_t> Described(HSCSingleChunk& block) {
        std::vector<uint64_t> out;
        for (uint64_t k = 0; k < block.GetGOPCount(); ++k) out.push_back(block.GetStartGOPID() + k);
        return out;
    }
    std::vector<uint64_t> OnMedium(const std::vector<GopPtr>& gops) {
        auto fresh = medium_.Block(0);
        EXPECT_TRUE(fresh->IsValid());
        if (fresh->IsFree() || fresh->GetGOPCount() == 0) return {};
        EXPECT_TRUE(fresh->CheckGopRecords());
        for (uint64_t n = fresh->GetStartGOPID(); n <= fresh->GetEndGOPID(); ++n) {
            GopPtr got(new HSCGop());
            EXPECT_TRUE(fresh->LoadGOPDirect(n, got.get())) << n;
            ExpectSameGop(*gops[n - gops.front()->gopId], *got);
        }
        return Described(*fresh);
    }

    TestMedium medium_{1};
};

// A data copy whose checkpoint and final save are refused keeps every GOP in memory (served
// from the copy, the medium describing only what a checkpoint wrote); once writes pass again
// the final save writes it all.
TEST_F(BlockFault, RefusedSavesKeepTheCopyUntilItCanBeWritten) {
    ScopedStorageConf conf(true);
    auto gops = MakeRun(10, 15);
    auto block = medium_.Block(0);
    StartAsWriter(*block);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
    ASSERT_TRUE(block->SaveCheckpoint());
    EXPECT_EQ(block->GetDurableGOPCount(), 2u);
    for (int i = 2; i < 6; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));

    Refuse(*block);
    CaptureLog([&] {
        EXPECT_FALSE(block->SaveCheckpoint());
        EXPECT_FALSE(block->SaveInfo());
    });
    EXPECT_TRUE(block->HasDataCopy());
    EXPECT_EQ(block->GetDurableGOPCount(), 2u);
    EXPECT_EQ(Described(*block), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
    GopPtr fromCopy(new HSCGop());
    ASSERT_TRUE(block->LoadGOPDirect(15, fromCopy.get()));
    ExpectSameGop(*gops[5], *fromCopy);
    EXPECT_EQ(OnMedium(gops), (std::vector<uint64_t>{10, 11}));
    EXPECT_TRUE(HSCStorageWriteHealth(kStorage).Degraded(MvMonotonicMs()));

    Accept(*block);
    ASSERT_TRUE(block->SaveInfo());
    EXPECT_FALSE(block->HasDataCopy());
    EXPECT_EQ(block->GetDurableGOPCount(), 6u);
    EXPECT_EQ(OnMedium(gops), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
}

// Given up (the writer stops, or a VOD title's data save), a copy that cannot be written takes
// its GOPs with it: memory and medium describe the checkpointed GOPs only, and a lookup of a
// dropped GOP misses instead of reading the medium where it never arrived.
TEST_F(BlockFault, GivenUpCopyLeavesOnlyWhatReachedTheMedium) {
    struct Case {
        const char* name;
        bool checkpointFirst;  // GOPs 20, 21 checkpointed before the fault
        bool dataOnly;         // SaveData (VOD) rather than SaveInfoDroppingUnwritten
        std::vector<uint64_t> kept;
    };
    const Case cases[] = {
        {"given up after a checkpoint", true, false, {20, 21}},
        {"given up without a checkpoint", false, false, {}},
        {"data save of a title", true, true, {20, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedStorageConf conf(true);
        TestMedium medium(1);
        auto gops = MakeRun(20, 24);
        auto block = medium.Block(0);
        StartAsWriter(*block);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
        if (c.checkpointFirst) {
            ASSERT_TRUE(block->SaveCheckpoint());
        }
        for (int i = 2; i < 5; ++i) ASSERT_TRUE(block->AppendGOP(gops[i].get()));
        block->m_params.fd = medium.ReadOnlyFd();
        const std::string log = CaptureLog([&] {
            EXPECT_FALSE(c.dataOnly ? block->SaveData() : block->SaveInfoDroppingUnwritten());
        });
        const uint64_t firstDropped = c.kept.empty() ? 20 : 22;
        EXPECT_TRUE(Has(log, "[W] [CHUNK] CID(0)(2)(1234) block(1) on storage(1): GOPs (" +
                                 std::to_string(firstDropped) +
                                 ")-(24) never reached the medium, no longer described"))
            << log;
        EXPECT_FALSE(block->HasDataCopy());
        EXPECT_EQ(Described(*block), c.kept);
        GopPtr lost(new HSCGop());
        CaptureLog([&] { EXPECT_FALSE(block->LoadGOPDirect(23, lost.get())); });
        block->m_params.fd = medium.Fd();
        auto fresh = medium.Block(0);
        ASSERT_TRUE(fresh->IsValid());
        EXPECT_EQ(Described(*fresh), c.kept);
        EXPECT_TRUE(fresh->CheckGopRecords());
    }
}

// Direct writes: a refused append says so and leaves the block as it was; a probe writes the
// record past the described ones without describing it, and says whether the medium took it.
TEST_F(BlockFault, RefusedDirectAppendAndProbeDescribeNothing) {
    ScopedStorageConf conf(false);
    auto gops = MakeRun(30, 33);
    auto block = medium_.Block(0);
    StartAsWriter(*block);
    bool refused = true;
    ASSERT_TRUE(block->AppendGOP(gops[0].get(), &refused));
    EXPECT_FALSE(refused);
    EXPECT_EQ(block->GetDurableGOPCount(), 1u);

    Refuse(*block);
    CaptureLog([&] {
        EXPECT_FALSE(block->AppendGOP(gops[1].get(), &refused));
        EXPECT_TRUE(refused);
        EXPECT_FALSE(block->ProbeGOP(gops[2].get(), &refused));
        EXPECT_TRUE(refused);
    });
    EXPECT_EQ(Described(*block), (std::vector<uint64_t>{30}));

    Accept(*block);
    const uint32_t sizeBefore = block->GetSize();
    ASSERT_TRUE(block->ProbeGOP(gops[2].get(), &refused));
    EXPECT_FALSE(refused);
    EXPECT_EQ(block->GetSize(), sizeBefore);
    EXPECT_EQ(Described(*block), (std::vector<uint64_t>{30}));
    // The run goes on where the probe wrote: the record it left is overwritten.
    ASSERT_TRUE(block->AppendGOP(gops[1].get(), &refused));
    ASSERT_TRUE(block->SaveInfo());
    EXPECT_EQ(OnMedium(gops), (std::vector<uint64_t>{30, 31}));

    // A block full for the probe is no refusal of the medium.
    GopPtr huge = MakeGop(40, TestTime(), static_cast<uint32_t>(kHSCBlockDataSize / MV_GOP_RECORD_SIZE));
    CaptureLog([&] { EXPECT_FALSE(block->ProbeGOP(huge.get(), &refused)); });
    EXPECT_FALSE(refused);
}

// Every refused write counts on the storage's health, the lines come at most one a second with
// the count, and the storage is a reason of /health until writes pass for the recovery time.
TEST_F(BlockFault, RefusedWritesDegradeTheStorageAndTheirLinesAreRateLimited) {
    ScopedStorageConf conf(false);
    auto gops = MakeRun(50, 54);
    auto block = medium_.Block(0);
    StartAsWriter(*block);
    Refuse(*block);
    const std::string log = CaptureLog([&] {
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(block->AppendGOP(gops[i].get()));
    });
    EXPECT_EQ(CountOf(log, "[CHUNK] Info write error (-1)(9)"), 1) << log;
    MvWriteHealth& health = HSCStorageWriteHealth(kStorage);
    EXPECT_EQ(health.Failures(), 5u);
    EXPECT_EQ(health.LastErrno(), EBADF);
    EXPECT_TRUE(Has(HSCStorageWriteReasons(), "storage(1) degraded: writes failing (errno 9)\n"))
        << HSCStorageWriteReasons();
    const MvReadiness::Status st = MvProcessReadiness().Check();
    EXPECT_FALSE(st.ready);
    EXPECT_TRUE(Has(st.reasons, "storage(1) degraded: writes failing (errno 9)\n")) << st.reasons;

    Accept(*block);
    ASSERT_TRUE(block->AppendGOP(gops[0].get()));
    EXPECT_TRUE(health.Degraded(MvMonotonicMs()));
    EXPECT_FALSE(health.Degraded(MvMonotonicMs() + MvWriteHealth::kRecoveryMs));
}

}  // namespace
