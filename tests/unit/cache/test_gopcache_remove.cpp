// Dropping one content's GOPs from the cache (a replaced or deleted VOD title): only that exact
// identifier goes, the budget and the age list stay consistent, and a reader keeps its GOP. And
// the flagged GOPs of one content's range, found by the same walk.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "gopcache.h"

namespace {

struct Counted : HSCGop {
    explicit Counted(std::atomic<int>* d) : deaths(d) {}
    ~Counted() override { deaths->fetch_add(1); }
    std::atomic<int>* deaths;
};

TEST(GopCacheRemove, OnlyTheContentGoesAndAReaderKeepsItsGop) {
    std::atomic<int> deaths{0};
    {
        MvGopCache cache(1u << 20);
        const tagMvCID title = MvCIDMake(100000001, 0, 0);
        const tagMvCID variant = MvCIDMake(100000001, 1, 0);
        const tagMvCID below = 100000000;
        const tagMvCID above = 100000002;
        auto offer = [&](tagMvCID cid, uint64_t id) {
            Counted* g = new Counted(&deaths);
            g->gopId = id;
            g->footprint = 100;
            g->AddRef();
            EXPECT_TRUE(cache.AddReceivedGop(cid, g, false));
            g->Release();
        };
        offer(below, 7);
        for (uint64_t n = 1; n <= 5; ++n) offer(title, n);
        offer(variant, 1);
        offer(above, 1);
        offer(title, 6);

        HSCGop* reader = nullptr;
        ASSERT_TRUE(cache.RetrieveGopAdv(title, 3, reader));

        EXPECT_EQ(cache.RemoveContent(title), 6u);
        EXPECT_EQ(cache.GetCacheCount(), 3u);
        EXPECT_EQ(cache.GetCacheSize(), 300u);
        HSCGop* out = nullptr;
        for (uint64_t n = 1; n <= 6; ++n) EXPECT_FALSE(cache.RetrieveGopAdv(title, n, out)) << n;
        for (tagMvCID other : {below, variant, above}) {
            out = nullptr;
            EXPECT_TRUE(cache.RetrieveGopAdv(other, other == below ? 7 : 1, out));
            if (out != nullptr) out->Release();
        }
        EXPECT_EQ(deaths.load(), 5) << "the GOP a reader holds lives on";
        EXPECT_EQ(reader->cacheNext, nullptr);
        EXPECT_EQ(reader->cachePrev, nullptr);
        reader->Release();
        EXPECT_EQ(deaths.load(), 6);

        // The age list still holds exactly the three others, oldest first.
        {
            MvSyncGuard guard(cache);
            HSCGop* g = cache.Oldest();
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->cid, below);
            EXPECT_EQ(g->cacheNext->cid, variant);
            EXPECT_EQ(cache.Newest()->cid, above);
            EXPECT_EQ(cache.Newest()->cachePrev, g->cacheNext);
        }
        EXPECT_EQ(cache.RemoveContent(title), 0u);
        // The freed places are taken again.
        offer(title, 1);
        EXPECT_EQ(cache.GetCacheCount(), 4u);
    }
    EXPECT_EQ(deaths.load(), 10);
}

TEST(GopCacheRemove, FlaggedGopsOfOneContentsRange) {
    MvGopCache cache(1u << 20);
    const tagMvCID chan = MvCIDMake(101, 0, 0), sub = MvCIDMake(101, 1, 0), next = MvCIDMake(102, 0, 0);
    auto offer = [&](tagMvCID cid, uint64_t id, uint32_t flags, bool taken = true) {
        HSCGopRef g = HSCGopRef::Adopt(new HSCGop());
        g->gopId = id;
        g->footprint = 100;
        g->spare32 = flags;
        EXPECT_EQ(cache.AddReceivedGop(cid, g.get(), false), taken) << id;
    };
    for (uint64_t n = 1; n <= 9; ++n) offer(chan, n, n == 3 || n == 7 ? kHSCGopFlagDiscontinuity : 0u);
    offer(chan, 7, 0, false);  // already cached: refused, the flag of 7 stays as cached
    offer(sub, 4, kHSCGopFlagDiscontinuity);
    offer(next, 1, kHSCGopFlagDiscontinuity);
    offer(chan, 10, 0x2);  // another flag bit
    struct Case {
        tagMvCID cid;
        uint64_t first, last;
        uint32_t mask;
        std::vector<uint64_t> want;
    } cases[] = {
        {chan, 1, 100, kHSCGopFlagDiscontinuity, {3, 7}},
        {chan, 4, 7, kHSCGopFlagDiscontinuity, {7}},
        {chan, 8, 9, kHSCGopFlagDiscontinuity, {}},
        {chan, 1, 100, 0x2, {10}},
        {sub, 0, 100, kHSCGopFlagDiscontinuity, {4}},
        {MvCIDMake(101, 0, 5), 0, 100, kHSCGopFlagDiscontinuity, {}},  // another stream id
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> got{99};  // appended to
        cache.FlaggedGops(c.cid, c.first, c.last, c.mask, got);
        std::vector<uint64_t> want{99};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(got, want) << c.first << ".." << c.last;
    }
}

}  // namespace
