// A storage for the tests of delivery from recorded content: a scanned medium of three free
// blocks on storage 1, a fresh GOP cache, and a content whose GOPs (GOP n recorded at
// kRecordedT0 + 2n seconds) are appended through the manager's I/O threads as the writer does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "cfg.h"
#include "gopcache.h"
#include "mvgopref.h"
#include "storage_fixture.h"
#include "storageinit.h"
#include "storagemgr.h"

namespace mvtest {

inline const MvTime kRecordedT0 = MvTimeCreate(2024, 5, 2, 8, 0, 0, 0);

class RecordedStorageTest : public ::testing::Test {
protected:
    // Contents are numbered firstContent, firstContent + 1, ... one a test.
    explicit RecordedStorageTest(uint32_t firstContent) : firstContent_(firstContent) {}

    void SetUp() override {
        mgr_ = std::make_unique<HSCStorageManager>(false);
        medium_ = std::make_unique<TestMedium>(3, 1);
        media_[1].path = medium_->Path();
        ASSERT_EQ(MvLoadStorages(*mgr_, media_), 1);
        cid_ = MvCIDMake(firstContent_ + run_++, 0, 0);
        rec_ = mgr_->GetCIDInfoS(cid_, 1, true, true);
        ASSERT_NE(rec_, nullptr);
    }
    void TearDown() override { CloseStorage(mgr_, media_); }

    // GOP n, recorded at kRecordedT0 + 2n seconds.
    static GopPtr Gop(uint64_t n) { return MakeGop(n, MvTimeAddSecs(kRecordedT0, static_cast<int>(2 * n)), 2); }

    // Gives the content a block and appends GOPs first..last through the Write thread; `flush`
    // then hands the block back as a writer leaving it does.
    HSCSingleChunk* Record(uint64_t first, uint64_t last, bool flush) {
        HSCSingleChunk* block = mgr_->GetFreeChunk(rec_, 1);
        if (block == nullptr || !mgr_->StartChunk(rec_, block)) {
            ADD_FAILURE() << "no block";
            return nullptr;
        }
        for (uint64_t n = first; n <= last; ++n) {
            GopPtr g = Gop(n);
            EXPECT_TRUE(mgr_->PreAppendGOP(rec_, g.get())) << n;
            EXPECT_TRUE(mgr_->AppendGOP(rec_, block, g.get())) << n;
        }
        if (flush) {
            EXPECT_TRUE(mgr_->StopChunk(block));
        }
        return block;
    }

    // The numbers of the GOPs in a list, in its order.
    static std::vector<uint64_t> Numbers(const std::vector<HSCGopRef>& gops) {
        std::vector<uint64_t> out;
        for (const HSCGopRef& g : gops) out.push_back(g->gopId);
        return out;
    }

    static inline uint32_t run_ = 0;
    const uint32_t firstContent_;
    ScopedSetting<int32_t> slots_{ITGGetMainConf()->READERSLOTS, 2};
    std::unique_ptr<HSCStorageManager> mgr_;
    std::unique_ptr<TestMedium> medium_;
    std::map<uint16_t, tagITGStorageInfo> media_;
    MvGopCache cache_{1ull << 30};
    tagMvCID cid_ = 0;
    HSCCIDInfo* rec_ = nullptr;
};

}  // namespace mvtest
