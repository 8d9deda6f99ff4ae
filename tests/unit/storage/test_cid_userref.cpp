// The user handle of a content record: the "Active users" count of a record follows exactly the
// handles holding it, through holds, swaps to another record, moves, resets and destruction.
#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "storagemgr_cid.h"

namespace {

static_assert(!std::is_copy_constructible_v<HSCCIDUserRef>, "a copy would count a second user");
static_assert(!std::is_copy_assignable_v<HSCCIDUserRef>);
static_assert(std::is_nothrow_move_constructible_v<HSCCIDUserRef>,
              "containers of handles move them on growth instead of copying");
static_assert(std::is_nothrow_move_assignable_v<HSCCIDUserRef>);

class NoBlocks : public HSCChunkResolver {
public:
    HSCSingleChunk* FindChunk(uint64_t) override { return nullptr; }
};

// Two records of contents 1301 and 1302, without retention monitors.
class CidUserRefTest : public ::testing::Test {
protected:
    NoBlocks resolver;
    HSCCIDInfo a{MvCIDMake(1301, 0, 0), 1, resolver, false};
    HSCCIDInfo b{MvCIDMake(1302, 0, 0), 1, resolver, false};

    using Counts = std::pair<uint64_t, uint64_t>;  // users of a, of b
    Counts Users() const { return {a.m_users.load(), b.m_users.load()}; }
};

TEST_F(CidUserRefTest, HoldSwapAndResetMoveTheOneCount) {
    HSCCIDUserRef ref(&a);
    EXPECT_EQ(Users(), Counts(1, 0));
    EXPECT_EQ(ref.get(), &a);
    EXPECT_TRUE(ref);
    EXPECT_EQ(ref->GetCID(), a.GetCID());
    EXPECT_EQ(&*ref, &a);

    // The same record again is no second user.
    ref.Reset(&a);
    EXPECT_EQ(Users(), Counts(1, 0));

    // Another record: the first one's count goes back.
    ref.Reset(&b);
    EXPECT_EQ(Users(), Counts(0, 1));
    EXPECT_EQ(ref.get(), &b);

    ref.Reset();
    EXPECT_EQ(Users(), Counts(0, 0));
    EXPECT_FALSE(ref);
    EXPECT_EQ(ref.get(), nullptr);

    // Resetting an empty handle changes nothing.
    ref.Reset(nullptr);
    EXPECT_EQ(Users(), Counts(0, 0));
}

// A VOD title pushed again resets its record (ResetInfo, ForceFreeAll) while players may still
// hold it: their later releases must bring the count back to 0, not wrap it.
TEST_F(CidUserRefTest, ResetRecordKeepsTheCountOfItsHolders) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "ForceFreeAll" : "ResetInfo");
        HSCCIDUserRef player(&a);
        HSCCIDUserRef other(&a);
        if (force) {
            uint64_t released = 0;
            a.ForceFreeAll(released);
        } else {
            a.ResetInfo();
        }
        EXPECT_EQ(Users(), Counts(2, 0));
        player.Reset();
        other.Reset();
        EXPECT_EQ(Users(), Counts(0, 0));
    }
}

TEST_F(CidUserRefTest, DestructionGivesTheCountBack) {
    {
        HSCCIDUserRef first(&a);
        HSCCIDUserRef second(&a);
        HSCCIDUserRef third(&b);
        HSCCIDUserRef empty;
        EXPECT_EQ(Users(), Counts(2, 1));
    }
    EXPECT_EQ(Users(), Counts(0, 0));
}

TEST_F(CidUserRefTest, MovesHandTheCountOverAndReleaseTheTargetsRecord) {
    HSCCIDUserRef from(&a);
    HSCCIDUserRef to(std::move(from));
    EXPECT_EQ(Users(), Counts(1, 0)) << "a move is no new user";
    EXPECT_EQ(from.get(), nullptr);
    EXPECT_EQ(to.get(), &a);

    // Assigning over a handle gives back the record it held.
    HSCCIDUserRef other(&b);
    EXPECT_EQ(Users(), Counts(1, 1));
    other = std::move(to);
    EXPECT_EQ(Users(), Counts(1, 0));
    EXPECT_EQ(other.get(), &a);
    EXPECT_EQ(to.get(), nullptr);

    // Moving onto itself keeps the one count.
    HSCCIDUserRef& alias = other;
    other = std::move(alias);
    EXPECT_EQ(Users(), Counts(1, 0));
    EXPECT_EQ(other.get(), &a);

    // A moved-from handle can hold again, and its end releases only what it holds then.
    from.Reset(&b);
    EXPECT_EQ(Users(), Counts(1, 1));
    from = HSCCIDUserRef();
    EXPECT_EQ(Users(), Counts(1, 0));
    other.Reset();
    EXPECT_EQ(Users(), Counts(0, 0));
}

TEST_F(CidUserRefTest, HandlesInAGrowingListKeepTheCountExact) {
    std::vector<HSCCIDUserRef> sessions;
    for (int i = 0; i < 100; ++i) sessions.emplace_back(i % 4 == 0 ? &b : &a);
    EXPECT_EQ(Users(), Counts(75, 25)) << "growth moves the handles, it does not copy them";
    sessions.erase(sessions.begin(), sessions.begin() + 50);
    EXPECT_EQ(Users(), Counts(38, 12));  // sessions 50 to 99 are left
    sessions.clear();
    EXPECT_EQ(Users(), Counts(0, 0));
}

// Sessions of several threads switch between the two contents at once (the HLS readers, the box
// sessions and the WebSocket loops all count on the same records).
TEST_F(CidUserRefTest, ConcurrentSessionsLeaveNoCountBehind) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            HSCCIDUserRef ref;
            for (int i = 0; i < 2000; ++i) ref.Reset(i % 2 ? &a : &b);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Users(), Counts(0, 0));
}

}  // namespace
