// A storage of the tests' own for the set-top-box loader and conversions: a scanned medium of
// three free blocks, a fresh GOP cache, a content whose GOPs are recorded through the manager's
// I/O threads as the channel writer records them, and a loader environment on all of these.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "../storage/storage_fixture.h"
#include "gopcache.h"
#include "gopfetch.h"
#include "ott_fcc.h"
#include "storageinit.h"
#include "storagemgr.h"

namespace otttest {

inline const MvTime kT0 = MvTimeCreate(2024, 5, 2, 8, 0, 0, 0);

class OttStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = std::make_unique<HSCStorageManager>(false);
        medium_ = std::make_unique<mvtest::TestMedium>(3, 1);
        media_[1].path = medium_->Path();
        ASSERT_EQ(MvLoadStorages(*mgr_, media_), 1);
        cid_ = MvCIDMake(8100 + run_++, 0, 0);
        rec_ = mgr_->GetCIDInfoS(cid_, 1, true, true);
        ASSERT_NE(rec_, nullptr);
        env_.fetch = HSCGopFetch(mgr_.get(), &cache_);
        env_.cacheDistance = 0;
        env_.segmentGops = 13;
        env_.readCache = true;
        env_.memoryOk = nullptr;
        holder_.name = "box1";
    }
    void TearDown() override { mvtest::CloseStorage(mgr_, media_); }

    // GOP n, recorded at kT0 + 2n seconds.
    static mvtest::GopPtr Gop(uint64_t n) {
        return mvtest::MakeGop(n, MvTimeAddSecs(kT0, static_cast<int>(2 * n)), 2);
    }
    // Gives the content a block and records GOPs first..last; `flush` hands the block back as a
    // writer leaving it does.
    HSCSingleChunk* Record(uint64_t first, uint64_t last, bool flush) {
        HSCSingleChunk* block = mgr_->GetFreeChunk(rec_, 1);
        if (block == nullptr || !mgr_->StartChunk(rec_, block)) {
            ADD_FAILURE() << "no block";
            return nullptr;
        }
        for (uint64_t n = first; n <= last; ++n) {
            mvtest::GopPtr g = Gop(n);
            EXPECT_TRUE(mgr_->PreAppendGOP(rec_, g.get())) << n;
            EXPECT_TRUE(mgr_->AppendGOP(rec_, block, g.get())) << n;
        }
        if (flush) {
            EXPECT_TRUE(mgr_->StopChunk(block));
        }
        return block;
    }
    void CacheGops(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) {
            HSCGopRef g = HSCGopRef::Adopt(Gop(n).release());
            ASSERT_TRUE(cache_.AddReceivedGop(cid_, g.get(), false));
        }
    }
    bool Cached(uint64_t n) { return static_cast<bool>(cache_.RetrieveGopAdv(cid_, n)); }
    static std::vector<uint64_t> Numbers(const MvGopList& gops) {
        std::vector<uint64_t> out;
        for (const HSCGopRef& g : gops) out.push_back(g->gopId);
        return out;
    }
    static std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
        std::vector<uint64_t> out;
        for (uint64_t n = first; n <= last; ++n) out.push_back(n);
        return out;
    }

    static inline uint32_t run_ = 0;
    mvtest::ScopedSetting<int32_t> slots_{ITGGetMainConf()->READERSLOTS, 2};
    std::unique_ptr<HSCStorageManager> mgr_;
    std::unique_ptr<mvtest::TestMedium> medium_;
    std::map<uint16_t, tagITGStorageInfo> media_;
    MvGopCache cache_{1ull << 30};
    MvFCCEnv env_;
    ITGRTPSessionHolder holder_;
    tagMvCID cid_ = 0;
    HSCCIDInfo* rec_ = nullptr;
};

}  // namespace otttest
