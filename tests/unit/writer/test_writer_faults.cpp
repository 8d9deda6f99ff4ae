// A medium that refuses writes for a while under a recording writer (as a full or read-only
// disk does): nothing is described that did not reach the medium, saves count only what did,
// no block is given up for another, and recording resumes by itself once writes pass again.
#include "writer_fixture.h"

#include <fcntl.h>
#include <unistd.h>

using namespace wrtest;

namespace {

const std::string kCidText = "CID(0)(0)(4321)";

// Switches the storage's descriptor (which every block of it writes through) to a read-only
// one and back, as a disk switched read-only under the server would be.
class MediumSwitch {
public:
    MediumSwitch(int fd, const std::string& path) : m_fd(fd) {
        m_saved = dup(fd);
        m_readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~MediumSwitch() {
        Accept();
        close(m_saved);
        close(m_readOnly);
    }
    void Refuse() { ASSERT_GE(dup2(m_readOnly, m_fd), 0); }
    void Accept() { ASSERT_GE(dup2(m_saved, m_fd), 0); }

private:
    int m_fd;
    int m_saved = -1;
    int m_readOnly = -1;
};

class WriterFaultTest : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        HSCStorageWriteHealth(kStorage).Reset();
    }
    void TearDown() override {
        WriterTest::TearDown();
        HSCStorageWriteHealth(kStorage).Reset();
    }
    std::unique_ptr<MediumSwitch> Switch() {
        return std::make_unique<MediumSwitch>(media_[kStorage].descriptor, medium_->Path());
    }
    static void PastRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(1150)); }
};

// Direct writes: a refused GOP and those behind it within the retry second are dropped (kept in
// the cache only); the first GOP after the retry time probes the medium, and once it passes the
// run goes on in a new block, the old one left with everything it describes on the medium.
TEST_F(WriterFaultTest, DirectWritesResumeInANewBlockOnceTheMediumTakesThemAgain) {
    mvtest::ScopedStorageConf conf(false, false);
    FreshMedium(3);
    auto sw = Switch();
    Producer& p = NewProducer();
    std::string log = CaptureLog([&] {
        Start(p, kCid);
        SendAll(p, {1, 2});
        ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 2; }));
        sw->Refuse();
        SendAll(p, {3, 4});
        ASSERT_TRUE(WaitFor([&] { return HSCStorageWriteHealth(kStorage).Failures() >= 1; }));
        EXPECT_TRUE(HSCStorageWriteHealth(kStorage).Degraded(MvMonotonicMs()));
        sw->Accept();
        PastRetry();
        SendAll(p, {5, 6});
        ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 4; }));
        Stop(p);
    });
    EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 2}, {5, 6}}));
    EXPECT_EQ(p.record->m_diskSave.load(), 4u);
    EXPECT_EQ(p.record->GetChunkCount(), 2u);
    EXPECT_EQ(CountOf(log, "[W] [FM] " + kCidText + " storage(1) refuses writes"), 1) << log;
    EXPECT_EQ(CountOf(log, "[I] [FM] " + kCidText + " storage(1) takes writes again after ("), 1)
        << log;
    EXPECT_TRUE(Has(log, "ms, (2) GOPs were not stored")) << log;
    EXPECT_EQ(CountOf(log, "sequence mismatch OLD(2)/NEW(5)"), 1) << log;
    const int64_t now = MvMonotonicMs();
    EXPECT_FALSE(HSCStorageWriteHealth(kStorage).Degraded(now + MvWriteHealth::kRecoveryMs));
}

// A data copy whose checkpoint is refused goes on taking GOPs and is checkpointed again a second
// later: a fault shorter than the block loses nothing, and saves count what reached the medium.
TEST_F(WriterFaultTest, RefusedCheckpointKeepsTheCopyAndLosesNothing) {
    mvtest::ScopedSetting<std::atomic<int32_t>> every(ITGGetMainConf()->CHECKPOINTSECS, 1);
    mvtest::ScopedStorageConf conf(true, false);
    FreshMedium(3);
    auto sw = Switch();
    Producer& p = NewProducer();
    std::string log = CaptureLog([&] {
        Start(p, kCid);
        SendAll(p, {1});
        ASSERT_TRUE(WaitFor([&] { return p.record->m_diskSave.load() == 1; }));
        sw->Refuse();
        SendAll(p, {2});
        PastRetry();
        SendAll(p, {3});  // its checkpoint is refused
        ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 3; }));
        EXPECT_GE(HSCStorageWriteHealth(kStorage).Failures(), 1u);
        EXPECT_EQ(p.record->m_diskSave.load(), 1u);
        EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 1}}));
        sw->Accept();
        PastRetry();
        SendAll(p, {4});
        ASSERT_TRUE(WaitFor([&] { return p.record->m_diskSave.load() == 4; }));
        EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 4}}));
        Stop(p);
    });
    EXPECT_EQ(Runs(kCid), (std::vector<GopRun>{{1, 4}}));
    EXPECT_EQ(CountOf(log, "storage(1) refuses writes"), 1) << log;
    EXPECT_TRUE(Has(log, "ms, (0) GOPs were not stored")) << log;
    EXPECT_EQ(CountOf(log, "sequence mismatch"), 0) << log;
}

// A block that cannot be left (its copy not written) is held with its GOPs, later GOPs are
// dropped meanwhile, and the block is left as soon as its data is written: the run goes on in a
// new block. Stopped while still refused, the writer gives the copy up: the medium describes
// what reached it and nothing else.
TEST_F(WriterFaultTest, BlockThatCannotBeLeftIsHeldUntilItsDataIsWritten) {
    struct Case {
        const char* name;
        int32_t checkpointSecs;
        bool recover;
        std::vector<GopRun> runs;
        uint64_t saves;
    };
    const Case cases[] = {
        {"writes pass again", 0, true, {{1, 2}, {5, 5}}, 3},
        {"stopped while refused", 1, false, {{1, 1}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSCStorageWriteHealth(kStorage).Reset();
        mvtest::ScopedSetting<std::atomic<int32_t>> every(ITGGetMainConf()->CHECKPOINTSECS,
                                                          c.checkpointSecs);
        mvtest::ScopedStorageConf conf(true, false);
        FreshMedium(3);
        auto sw = Switch();
        Producer& p = NewProducer();
        std::string log = CaptureLog([&] {
            Start(p, kCid);
            // Half a second apart: the second GOP is not due for a checkpoint of its own.
            Send(p, 1, GopSpec{TestTime(100), 2, 0});
            Send(p, 2, GopSpec{TestTime(150), 2, 0});
            ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 2; }));
            sw->Refuse();
            // 700 s on: beyond the block's time span, so the writer must leave it.
            for (uint64_t n = 3; n <= 4; ++n) Send(p, n, GopSpec{TestTime(70000 + n * 100), 2, 0});
            ASSERT_TRUE(WaitFor([&] { return HSCStorageWriteHealth(kStorage).Failures() >= 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(Appended(kCid), 2u) << "the held block lost its GOPs";
            if (c.recover) {
                EXPECT_EQ(p.record->m_diskSave.load(), 0u);
                sw->Accept();
                ASSERT_TRUE(WaitFor([&] { return p.record->m_diskSave.load() == 2; }, 5))
                    << "the held block was not left once writes passed";
                Send(p, 5, GopSpec{TestTime(70500), 2, 0});
                ASSERT_TRUE(WaitFor([&] { return Appended(kCid) == 3; }));
            }
            Stop(p);
        });
        sw.reset();
        EXPECT_EQ(Runs(kCid), c.runs);
        EXPECT_EQ(p.record->m_diskSave.load(), c.saves);
        EXPECT_EQ(CountOf(log, "storage(1) refuses writes"), 1) << log;
        EXPECT_EQ(CountOf(log, "takes writes again"), c.recover ? 1 : 0) << log;
        if (!c.recover) {
            EXPECT_TRUE(Has(log, " GOPs (2)-(2) never reached the medium, no longer described"))
                << log;
        }
    }
}

}  // namespace
