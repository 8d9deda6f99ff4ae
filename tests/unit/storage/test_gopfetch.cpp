// The GOP-fetch path of the delivery services: GOP n of a content from the cache, else from
// storage by a single read or a bulk read of its block under the reservation, synchronously and
// through a completion descriptor; which GOPs go to the cache, and the content record's counters
// after each fetch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "gopcache.h"
#include "gopfetch.h"
#include "recording_fixture.h"
#include "storage_fixture.h"
#include "storageinit.h"
#include "mvbyteorder.h"
#include "mvtest_log.h"
#include "storagemgr.h"
#include "storagemgr_loadlog.h"

namespace {

using mvtest::CaptureLog;

bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// The record's four delivery counters.
struct Counters {
    uint64_t cacheLoad = 0, partial = 0, full = 0, miss = 0;
    bool operator==(const Counters&) const = default;
};
Counters Read(const HSCCIDInfo* rec) {
    return {rec->m_cacheLoad.load(), rec->m_diskLoadPartial.load(), rec->m_diskLoadFull.load(),
            rec->m_miss.load()};
}
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{cache " << c.cacheLoad << ", partial " << c.partial << ", full " << c.full
              << ", miss " << c.miss << "}";
}

// The recorded storage with a GOP-fetch path on its manager and cache.
class GopFetchTest : public mvtest::RecordedStorageTest {
protected:
    GopFetchTest() : RecordedStorageTest(7300) {}

    void SetUp() override {
        RecordedStorageTest::SetUp();
        if (HasFatalFailure()) return;
        fetch_ = HSCGopFetch(mgr_.get(), &cache_);
    }

    // Each loaded GOP equals the GOP written under its number.
    static void ExpectWritten(const std::vector<HSCGopRef>& gops) {
        for (const HSCGopRef& g : gops) {
            mvtest::GopPtr want = Gop(g->gopId);
            mvtest::ExpectSameGop(*want, *g);
        }
    }
    bool Cached(uint64_t n) {
        HSCGop* g = nullptr;
        if (!cache_.RetrieveGopAdv(rec_->GetCID(), n, g)) return false;
        g->Release();
        return true;
    }
    HSCFetchRequest Request(uint64_t n, HSCFetchStorage storage,
                            HSCFetchCacheAdd add = HSCFetchCacheAdd::kNone) {
        HSCFetchRequest r;
        r.gopNumber = n;
        r.cacheRun = 16;
        r.storage = storage;
        r.cacheAdd = add;
        r.client = "box1";
        return r;
    }

    HSCGopFetch fetch_{nullptr, &cache_};
};

TEST_F(GopFetchTest, CacheHitTakesTheRunUpToTheFirstMissAndCountsEachGop) {
    rec_->m_lastGOP = 20;
    for (uint64_t n : {5, 6, 7, 9}) {
        HSCGopRef g = HSCGopRef::Adopt(Gop(n).release());
        ASSERT_TRUE(cache_.AddReceivedGop(rec_->GetCID(), g.get(), false));
    }
    std::vector<HSCGopRef> out;
    EXPECT_EQ(fetch_.Fetch(rec_, Request(5, HSCFetchStorage::kNone), out), HSCFetchResult::kCache);
    EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{5, 6, 7}));
    for (const HSCGopRef& g : out) EXPECT_EQ(g->refCount.load(), 2) << "the cache's and ours";
    EXPECT_EQ(Read(rec_), (Counters{3, 0, 0, 0}));

    // A run of one, as the HLS reader asks.
    HSCFetchRequest one = Request(9, HSCFetchStorage::kNone);
    one.cacheRun = 1;
    HSCFetchResult r = HSCFetchResult::kFailed;
    HSCGopRef g = fetch_.FetchOne(rec_, one, &r);
    EXPECT_EQ(r, HSCFetchResult::kCache);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->gopId, 9u);
    EXPECT_EQ(Read(rec_), (Counters{4, 0, 0, 0}));
}

TEST_F(GopFetchTest, UnknownContentAndNumbersOutsideTheRangeAreCleanMisses) {
    Record(1, 3, true);
    struct Case {
        const char* what;
        bool known;
        uint64_t gop;
        HSCFetchStorage storage;
        HSCFetchResult want;
        uint64_t misses;  // counted on the record
    } cases[] = {
        {"unknown content", false, 2, HSCFetchStorage::kBulk, HSCFetchResult::kUnknown, 0},
        {"beyond the last GOP", true, 4, HSCFetchStorage::kSingle, HSCFetchResult::kNotYet, 1},
        {"GOP 0", true, 0, HSCFetchStorage::kSingle, HSCFetchResult::kMissing, 1},
        {"not cached, cache only", true, 2, HSCFetchStorage::kNone, HSCFetchResult::kMissing, 1},
    };
    for (const Case& c : cases) {
        const Counters before = Read(rec_);
        std::vector<HSCGopRef> out;
        EXPECT_EQ(fetch_.Fetch(c.known ? rec_ : nullptr, Request(c.gop, c.storage), out), c.want)
            << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_EQ(Read(rec_).miss, before.miss + c.misses) << c.what;
        EXPECT_EQ(Read(rec_).partial + Read(rec_).full + Read(rec_).cacheLoad, 0u) << c.what;
    }
    // Recorded number in no block any more (its block re-used): a miss, after the lookup.
    rec_->m_lastGOP = 50;
    std::vector<HSCGopRef> out;
    EXPECT_EQ(fetch_.Fetch(rec_, Request(40, HSCFetchStorage::kSingle), out),
              HSCFetchResult::kMissing);
    EXPECT_EQ(Read(rec_), (Counters{0, 0, 0, 4}));
}

TEST_F(GopFetchTest, SingleReadLoadsOnAMissAndCachesOnlyWhenAsked) {
    Record(1, 3, true);
    std::vector<HSCGopRef> out;
    EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kSingle), out),
              HSCFetchResult::kStorage);
    EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{2}));
    ExpectWritten(out);
    EXPECT_EQ(out[0]->refCount.load(), 1);
    EXPECT_FALSE(Cached(2));
    EXPECT_EQ(Read(rec_), (Counters{0, 1, 0, 0}));

    out.clear();
    EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kSingle, HSCFetchCacheAdd::kAdd), out),
              HSCFetchResult::kStorage);
    EXPECT_TRUE(Cached(2));
    EXPECT_EQ(Read(rec_), (Counters{0, 2, 0, 0}));
    // Now the cache answers (a run of one: GOP 3 is not cached).
    out.clear();
    EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kSingle), out), HSCFetchResult::kCache);
    EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{2}));
    EXPECT_EQ(Read(rec_), (Counters{1, 2, 0, 0}));
}

TEST_F(GopFetchTest, BulkReadLoadsTheRestOfTheBlockUnderTheReservation) {
    HSCSingleChunk* block = Record(1, 4, true);
    ASSERT_NE(block, nullptr);
    std::vector<HSCGopRef> out;
    std::string log = CaptureLog([&] {
        EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kBulk), out),
                  HSCFetchResult::kStorage);
    });
    EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{2, 3, 4}));
    ExpectWritten(out);
    EXPECT_TRUE(Has(log, "[I] [FCC SERVER] Loaded data from block (" +
                             std::to_string(block->GetBlockID()) + "), CID(0)(0)(" +
                             std::to_string(MvCIDContent(cid_)) +
                             "), Total(3), Duplicates(0), Actual(3)..."))
        << log;
    EXPECT_FALSE(Cached(2));
    EXPECT_EQ(Read(rec_), (Counters{0, 0, 3, 0}));
    // The reservation was given back.
    ASSERT_TRUE(MvGRReserve(rec_->GetCID(), block->GetBlockID()));
    ASSERT_TRUE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));

    // Asked to cache: every GOP read is offered; one already cached counts as a duplicate.
    {
        HSCGopRef g = HSCGopRef::Adopt(Gop(4).release());
        ASSERT_TRUE(cache_.AddReceivedGop(rec_->GetCID(), g.get(), false));
    }
    out.clear();
    HSCFetchRequest req = Request(1, HSCFetchStorage::kBulk, HSCFetchCacheAdd::kAdd);
    req.cacheRun = 0;  // straight to storage
    log = CaptureLog([&] { EXPECT_EQ(fetch_.Fetch(rec_, req, out), HSCFetchResult::kStorage); });
    EXPECT_TRUE(Has(log, "Total(4), Duplicates(1), Actual(4)...")) << log;
    for (uint64_t n = 1; n <= 4; ++n) EXPECT_TRUE(Cached(n)) << n;
    EXPECT_EQ(Read(rec_), (Counters{0, 0, 7, 0}));
}

TEST_F(GopFetchTest, RefusedReservationIsLoggedAndLeavesEverythingAsItWas) {
    HSCSingleChunk* block = Record(1, 3, true);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(MvGRReserve(rec_->GetCID(), block->GetBlockID()));  // another reader's
    const uint64_t requests = HSCPriorityHolderCount();
    std::vector<HSCGopRef> out;
    const std::string log = CaptureLog([&] {
        EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kBulk), out),
                  HSCFetchResult::kRefused);
    });
    EXPECT_TRUE(Has(log, "[FCC SERVER] STB(box1) GOP(2) - HDD/BULK blocked for reading")) << log;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Read(rec_), Counters{});
    EXPECT_EQ(HSCPriorityHolderCount(), requests);
    // The other reader's reservation is still there, and only one release finds it.
    EXPECT_TRUE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));
    EXPECT_FALSE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));
}

TEST_F(GopFetchTest, GopsOfTheBlockBeingWrittenAreServed) {
    // Written around (on the medium) and written back (into the block's data copy); with and
    // without a checkpoint, which puts the block on the medium but leaves it the writer's block.
    for (int run = 0; run < 4; ++run) {
        const bool bulkWrite = (run & 1) != 0;
        const bool checkpointed = (run & 2) != 0;
        SCOPED_TRACE(bulkWrite ? "BULKWRITE" : "direct");
        SCOPED_TRACE(checkpointed ? "checkpointed" : "not checkpointed");
        mvtest::ScopedStorageConf conf(bulkWrite);
        const uint64_t first = (bulkWrite ? 11 : 1) + (checkpointed ? 20 : 0);
        HSCSingleChunk* block = Record(first, first + 2, false);
        ASSERT_NE(block, nullptr);
        if (checkpointed) {
            ASSERT_TRUE(mgr_->CheckpointChunk(block));
        }
        ASSERT_FALSE(block->IsFlushed());
        EXPECT_EQ(block->HasDataCopy(), bulkWrite);
        const Counters before = Read(rec_);

        std::vector<HSCGopRef> out;
        EXPECT_EQ(fetch_.Fetch(rec_, Request(first + 1, HSCFetchStorage::kSingle), out),
                  HSCFetchResult::kStorage);
        EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{first + 1}));
        out.clear();
        EXPECT_EQ(fetch_.Fetch(rec_, Request(first, HSCFetchStorage::kBulk), out),
                  HSCFetchResult::kStorage);
        EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{first, first + 1, first + 2}));
        ExpectWritten(out);
        const Counters after = Read(rec_);
        EXPECT_EQ(after.partial - before.partial, 1u);
        EXPECT_EQ(after.full - before.full, 3u);
        EXPECT_TRUE(mgr_->StopChunk(block));
    }
}

// Waits (bounded) for the completion descriptor to become readable.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(GopFetchTest, AsyncReadCompletesThroughItsDescriptor) {
    HSCSingleChunk* block = Record(1, 3, true);
    ASSERT_NE(block, nullptr);
    const uint64_t requests = HSCPriorityHolderCount();
    struct Case {
        HSCFetchStorage storage;
        uint64_t gop;
        std::vector<uint64_t> want;
        Counters counted;
    } cases[] = {
        {HSCFetchStorage::kBulk, 2, {2, 3}, {0, 0, 2, 0}},
        {HSCFetchStorage::kSingle, 3, {3}, {0, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        HSCAsyncFetch read;
        EXPECT_EQ(read.GetFD(), -1);
        ASSERT_EQ(fetch_.StartAsync(rec_, Request(c.gop, c.storage, HSCFetchCacheAdd::kAdd), read),
                  HSCFetchResult::kPending);
        ASSERT_TRUE(read.InFlight());
        // A bulk read in flight holds the reservation of the block it reads; a single read
        // takes none.
        const bool unreserved = MvGRReserve(rec_->GetCID(), block->GetBlockID());
        EXPECT_EQ(unreserved, c.storage != HSCFetchStorage::kBulk);
        if (unreserved) {
            EXPECT_TRUE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));
        }
        ASSERT_TRUE(Readable(read.GetFD()));
        std::vector<HSCGopRef> out;
        EXPECT_EQ(read.Finish(out), HSCFetchResult::kStorage);
        EXPECT_FALSE(read.InFlight());
        EXPECT_EQ(Numbers(out), c.want);
        ExpectWritten(out);
        EXPECT_EQ(Read(rec_), c.counted);
        for (uint64_t n : c.want) EXPECT_TRUE(Cached(n)) << n;
    }
    EXPECT_EQ(HSCPriorityHolderCount(), requests);
    ASSERT_TRUE(MvGRReserve(rec_->GetCID(), block->GetBlockID()));
    ASSERT_TRUE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));

    // Nothing to read: answered at once, nothing in flight.
    HSCAsyncFetch none;
    EXPECT_EQ(fetch_.StartAsync(rec_, Request(9, HSCFetchStorage::kBulk), none),
              HSCFetchResult::kNotYet);
    EXPECT_FALSE(none.InFlight());
    EXPECT_EQ(none.GetFD(), -1);
}

TEST_F(GopFetchTest, AbandonedAsyncReadsGiveBackRequestGopsAndReservation) {
    HSCSingleChunk* block = Record(1, 3, true);
    ASSERT_NE(block, nullptr);
    const uint64_t requests = HSCPriorityHolderCount();
    for (bool discard : {true, false}) {
        {
            HSCAsyncFetch read;
            ASSERT_EQ(fetch_.StartAsync(rec_, Request(1, HSCFetchStorage::kBulk,
                                                      HSCFetchCacheAdd::kAdd),
                                        read),
                      HSCFetchResult::kPending);
            if (discard) {
                read.Discard();  // waits for the I/O thread, then drops what it read
                EXPECT_FALSE(read.InFlight());
            }
            // else: the owner goes away with the read in flight
        }
        EXPECT_EQ(HSCPriorityHolderCount(), requests);
        EXPECT_FALSE(Cached(1)) << "an abandoned read adds nothing to the cache";
        EXPECT_EQ(Read(rec_), Counters{});
        ASSERT_TRUE(MvGRReserve(rec_->GetCID(), block->GetBlockID()));
        ASSERT_TRUE(MvGRRelease(rec_->GetCID(), block->GetBlockID()));
    }
}

// Damage to the record of GOP 2 of a block holding GOPs 1..4, and what a bulk read from GOP 1
// then hands out.
struct Damage {
    const char* what;
    size_t offset;  // into the record
    std::vector<uint8_t> bytes;
    bool unreadable;  // reads of the medium fail instead (EBADF)
    std::vector<uint64_t> bulkFrom1;
};

TEST_F(GopFetchTest, ARecordThatIsNotTheGopAskedForOrCannotBeReadIsAMiss) {
    HSCSingleChunk* block = Record(1, 4, true);
    ASSERT_NE(block, nullptr);
    const uint64_t at = block->GetDataOffset() + (block->m_index[1].nInfoStart & 0x7FFF) * 1024ull;
    const std::string cid = "CID(0)(0)(" + std::to_string(MvCIDContent(cid_)) + ")";
    std::vector<uint8_t> otherContent(8);
    MvPutLE64(otherContent.data(), MvCIDMake(MvCIDContent(cid_) + 1, 0, 0));
    const Damage cases[] = {
        // Header fields: GOP number 3 (offset 8), another content (offset 16).
        {"header names GOP 3", 8, {3, 0, 0, 0, 0, 0, 0, 0}, false, {1}},
        {"header names another content", 16, otherContent, false, {1}},
        // The extra data's signature (offset 48) zeroed.
        {"extra data damaged", 48, {0, 0, 0, 0}, false, {1}},
        {"medium unreadable", 0, {}, true, {}},
    };
    const int writeOnly = open(medium_->Path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    const int readFd = block->m_params.fd;
    const uint64_t failedBefore = HSCLoadFailureLog::Process().Total();
    uint64_t failedLoads = 0;
    const auto began = std::chrono::steady_clock::now();
    std::string log = CaptureLog([&] {
        for (const Damage& d : cases) {
            SCOPED_TRACE(d.what);
            std::vector<uint8_t> saved(d.bytes.size());
            ASSERT_EQ(pread(medium_->Fd(), saved.data(), saved.size(), at + d.offset),
                      static_cast<ssize_t>(saved.size()));
            ASSERT_EQ(pwrite(medium_->Fd(), d.bytes.data(), d.bytes.size(), at + d.offset),
                      static_cast<ssize_t>(d.bytes.size()));
            if (d.unreadable) block->m_params.fd = writeOnly;
            const Counters before = Read(rec_);
            for (HSCFetchStorage storage : {HSCFetchStorage::kSingle, HSCFetchStorage::kBulk}) {
                for (bool async : {false, true}) {
                    SCOPED_TRACE(async ? "async" : "sync");
                    SCOPED_TRACE(storage == HSCFetchStorage::kBulk ? "bulk" : "single");
                    HSCFetchRequest req = Request(2, storage, HSCFetchCacheAdd::kAdd);
                    std::vector<HSCGopRef> out;
                    HSCFetchResult r = HSCFetchResult::kStorage;
                    if (async) {
                        HSCAsyncFetch read;
                        ASSERT_EQ(fetch_.StartAsync(rec_, req, read), HSCFetchResult::kPending);
                        ASSERT_TRUE(Readable(read.GetFD()));
                        r = read.Finish(out);
                    } else {
                        r = fetch_.Fetch(rec_, req, out);
                    }
                    EXPECT_EQ(r, HSCFetchResult::kFailed);
                    EXPECT_TRUE(out.empty());
                    EXPECT_FALSE(Cached(2));
                    ++failedLoads;
                }
            }
            // Four fetches, each one miss; nothing loaded as GOP 2.
            const Counters after = Read(rec_);
            EXPECT_EQ(after.miss - before.miss, 4u);
            EXPECT_EQ(after.partial, before.partial);
            // A bulk read from GOP 1 hands out the unbroken run before the damaged record.
            std::vector<HSCGopRef> out;
            HSCFetchRequest from1 = Request(1, HSCFetchStorage::kBulk);
            from1.cacheRun = 0;
            const HSCFetchResult r = fetch_.Fetch(rec_, from1, out);
            EXPECT_EQ(r, d.bulkFrom1.empty() ? HSCFetchResult::kFailed : HSCFetchResult::kStorage);
            EXPECT_EQ(Numbers(out), d.bulkFrom1);
            ExpectWritten(out);
            ++failedLoads;
            block->m_params.fd = readFd;
            ASSERT_EQ(pwrite(medium_->Fd(), saved.data(), saved.size(), at + d.offset),
                      static_cast<ssize_t>(saved.size()));
            // Mended, the same record loads again.
            out.clear();
            EXPECT_EQ(fetch_.Fetch(rec_, Request(2, HSCFetchStorage::kSingle), out),
                      HSCFetchResult::kStorage);
            EXPECT_EQ(Numbers(out), (std::vector<uint64_t>{2}));
            ExpectWritten(out);
        }
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
    close(writeOnly);
    // Every failed load was noted; the lines are bounded per content: the first at once (the
    // header of GOP 2 naming GOP 3), then at most one a second.
    EXPECT_EQ(HSCLoadFailureLog::Process().Total() - failedBefore, failedLoads) << log;
    EXPECT_TRUE(Has(log, "[E] [CHUNK] " + cid + " block (" + std::to_string(block->GetBlockID()) +
                             ") GOP(2) record names " + cid + " GOP(3)"))
        << log;
    EXPECT_LE(mvtest::CountOf(log, "refused") + mvtest::CountOf(log, "extra data error") +
                  mvtest::CountOf(log, "signature error") + mvtest::CountOf(log, "read error"),
              1 + seconds)
        << log;
}

TEST(LoadFailureLog, FirstAtOnceThenOneLineASecondWithTheCountPerContent) {
    HSCLoadFailureLog log;
    constexpr int64_t kMs = 1000000;
    const tagMvCID a = MvCIDMake(101, 0, 0), b = MvCIDMake(101, 1, 0);
    struct Step {
        tagMvCID cid;
        int64_t atMs;
        bool due;
        uint64_t count;
    } steps[] = {
        {a, 0, true, 1},      {a, 10, false, 0},   {a, 500, false, 0},
        {b, 600, true, 1},    // another sub-stream: its own rate
        {a, 1000, true, 3},   {a, 1500, false, 0}, {a, 2600, true, 2},
        {MvCIDMake(101, 0, 7), 2700, false, 0},  // the stream id is not part of the key
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        uint64_t count = 0;
        EXPECT_EQ(log.Note(s.cid, s.atMs * kMs, count), s.due);
        if (s.due) {
            EXPECT_EQ(count, s.count);
        }
    }
    EXPECT_EQ(log.Total(), 8u);
}

TEST_F(GopFetchTest, ReadsFailCleanlyOnceTheManagerIsTerminating) {
    Record(1, 3, true);
    mgr_->PrepareTerminate();
    for (HSCFetchStorage s : {HSCFetchStorage::kSingle, HSCFetchStorage::kBulk}) {
        std::vector<HSCGopRef> out;
        EXPECT_EQ(fetch_.Fetch(rec_, Request(2, s), out), HSCFetchResult::kFailed);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(Read(rec_), (Counters{0, 0, 0, 2}));
}

}  // namespace
