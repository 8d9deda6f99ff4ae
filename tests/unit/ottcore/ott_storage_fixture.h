// A storage of the tests' own for the set-top-box loader and conversions: a scanned medium of
// three free blocks, a fresh GOP cache, a content whose GOPs are recorded through the manager's
// I/O threads as the channel writer records them, and a loader environment on all of these.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "../storage/recording_fixture.h"
#include "gopfetch.h"
#include "ott_fcc.h"

namespace otttest {

inline const MvTime kT0 = mvtest::kRecordedT0;

class OttStorageTest : public mvtest::RecordedStorageTest {
protected:
    OttStorageTest() : RecordedStorageTest(8100) {}

    void SetUp() override {
        RecordedStorageTest::SetUp();
        if (HasFatalFailure()) return;
        env_.fetch = HSCGopFetch(mgr_.get(), &cache_);
        env_.cacheDistance = 0;
        env_.segmentGops = 13;
        env_.readCache = true;
        env_.memoryOk = nullptr;
        client_.name = "box1";
    }

    void CacheGops(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) {
            HSCGopRef g = HSCGopRef::Adopt(Gop(n).release());
            ASSERT_TRUE(cache_.AddReceivedGop(cid_, g.get(), false));
        }
    }
    bool Cached(uint64_t n) { return static_cast<bool>(cache_.RetrieveGopAdv(cid_, n)); }
    static std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
        std::vector<uint64_t> out;
        for (uint64_t n = first; n <= last; ++n) out.push_back(n);
        return out;
    }

    MvFCCEnv env_;
    MvFCCClient client_;
};

}  // namespace otttest
