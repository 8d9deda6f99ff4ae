// The GOP handle: every way a handle is made, copied, moved or dropped performs exactly the
// reference steps of the protocol, the last drop deletes the GOP once, and an unbalanced drop
// still ends the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "mvgopref.h"
#include "mvtest_log.h"

namespace {

// Counts destructions, so that a test sees which drop deleted the GOP and that it happened once.
struct CountedGop : HSCGop {
    explicit CountedGop(std::atomic<int>* d) : deaths(d) {}
    ~CountedGop() override { deaths->fetch_add(1); }
    std::atomic<int>* deaths;
};

int32_t Refs(const HSCGop* gop) { return gop->refCount.load(); }

}  // namespace

TEST(GopRef, EmptyHandlesHoldNothing) {
    HSCGopRef a;
    HSCGopRef b = nullptr;
    HSCGopRef c = HSCGopRef::Adopt(nullptr);
    HSCGopRef d = HSCGopRef::FromHeld(nullptr);
    for (HSCGopRef* h : {&a, &b, &c, &d}) {
        EXPECT_FALSE(*h);
        EXPECT_EQ(h->get(), nullptr);
        EXPECT_FALSE(h->reset());
        EXPECT_EQ(h->Detach(), nullptr);
    }
    HSCGopRef e = a;  // copying and moving an empty handle takes no reference anywhere
    HSCGopRef f = std::move(b);
    EXPECT_FALSE(e);
    EXPECT_FALSE(f);
    EXPECT_FALSE(HSCGopDropUnshared(nullptr));
}

// Each row builds handles on a GOP that the test holds one reference of, and states the count
// the handles leave while they live. Dropping them all must bring the count back to the test's
// one reference: no step taken twice, none forgotten.
TEST(GopRef, EveryOperationKeepsTheCountBalanced) {
    struct Case {
        const char* name;
        int32_t heldWhileAlive;  // the test's reference included
        std::function<std::vector<HSCGopRef>(HSCGop*)> make;
    };
    const Case cases[] = {
        {"adopt", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.push_back(HSCGopRef::Adopt(g));
             return v;
         }},
        {"copy construct", 3, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.reserve(2);
             v.push_back(HSCGopRef::Adopt(g));
             v.push_back(HSCGopRef(v[0]));
             return v;
         }},
        {"copy assign over empty", 3, [](HSCGop* g) {
             std::vector<HSCGopRef> v(2);
             v[0] = HSCGopRef::Adopt(g);
             v[1] = v[0];
             return v;
         }},
        {"copy assign over the same GOP", 3, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.reserve(2);
             v.push_back(HSCGopRef::Adopt(g));
             v.push_back(HSCGopRef::Adopt(g));
             v[1] = v[0];
             return v;
         }},
        {"self copy assign", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.push_back(HSCGopRef::Adopt(g));
             HSCGopRef& self = v[0];
             v[0] = self;
             return v;
         }},
        {"move construct", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             HSCGopRef a = HSCGopRef::Adopt(g);
             v.push_back(HSCGopRef(std::move(a)));
             EXPECT_FALSE(a) << "a moved-from handle is empty";
             return v;
         }},
        {"move assign over the same GOP", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.reserve(2);
             v.push_back(HSCGopRef::Adopt(g));
             v.push_back(HSCGopRef::Adopt(g));
             v[1] = std::move(v[0]);
             EXPECT_FALSE(v[0]);
             return v;
         }},
        {"self move assign", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.push_back(HSCGopRef::Adopt(g));
             HSCGopRef& self = v[0];
             v[0] = std::move(self);
             EXPECT_TRUE(v[0]);
             return v;
         }},
        {"from held", 2, [](HSCGop* g) {
             g->AddRef();  // the reference a retrieval hands out
             std::vector<HSCGopRef> v;
             v.push_back(HSCGopRef::FromHeld(g));
             return v;
         }},
        {"reset one of two", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             v.reserve(2);
             v.push_back(HSCGopRef::Adopt(g));
             v.push_back(HSCGopRef::Adopt(g));
             EXPECT_FALSE(v[1].reset());
             EXPECT_FALSE(v[1]);
             return v;
         }},
        {"detach and wrap again", 2, [](HSCGop* g) {
             std::vector<HSCGopRef> v;
             HSCGopRef a = HSCGopRef::Adopt(g);
             HSCGop* raw = a.Detach();
             EXPECT_EQ(raw, g);
             EXPECT_FALSE(a);
             v.push_back(HSCGopRef::FromHeld(raw));
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> deaths{0};
        auto* gop = new CountedGop(&deaths);
        gop->AddRef();
        {
            std::vector<HSCGopRef> handles = c.make(gop);
            EXPECT_EQ(Refs(gop), c.heldWhileAlive);
            for (const HSCGopRef& h : handles) {
                if (h) {
                    EXPECT_EQ(h.get(), gop);
                }
            }
        }
        EXPECT_EQ(Refs(gop), 1);
        EXPECT_EQ(deaths.load(), 0);
        EXPECT_TRUE(gop->Release());
        EXPECT_EQ(deaths.load(), 1);
    }
}

TEST(GopRef, TheLastDropDeletesOnce) {
    std::atomic<int> deaths{0};
    auto* gop = new CountedGop(&deaths);
    HSCGopRef first = HSCGopRef::Adopt(gop);
    HSCGopRef second = first;
    EXPECT_FALSE(first.reset()) << "another handle still holds the GOP";
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_TRUE(second.reset());
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_FALSE(second.reset()) << "an emptied handle drops nothing";
    EXPECT_EQ(deaths.load(), 1);

    // Assigning over the last handle of a GOP deletes that GOP and keeps the new one.
    std::atomic<int> deathsA{0}, deathsB{0};
    HSCGopRef a = HSCGopRef::Adopt(new CountedGop(&deathsA));
    HSCGopRef b = HSCGopRef::Adopt(new CountedGop(&deathsB));
    HSCGop* bGop = b.get();
    a = b;
    EXPECT_EQ(deathsA.load(), 1);
    EXPECT_EQ(Refs(bGop), 2);
    a = HSCGopRef();
    b = nullptr;
    EXPECT_EQ(deathsB.load(), 1);
}

TEST(GopRef, DetachHandsTheReferenceOut) {
    std::atomic<int> deaths{0};
    auto* gop = new CountedGop(&deaths);
    HSCGop* out = nullptr;
    {
        HSCGopRef h = HSCGopRef::Adopt(gop);
        out = h.Detach();
    }
    // The handle's end released nothing: the reference is the caller's now.
    EXPECT_EQ(out, gop);
    EXPECT_EQ(Refs(gop), 1);
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_TRUE(HSCGopRef::FromHeld(out).reset());
    EXPECT_EQ(deaths.load(), 1);
}

TEST(GopRef, DropUnsharedDeletesOnlyAGopNobodyHolds) {
    std::atomic<int> deaths{0};
    EXPECT_TRUE(HSCGopDropUnshared(new CountedGop(&deaths)));
    EXPECT_EQ(deaths.load(), 1);

    auto* held = new CountedGop(&deaths);
    HSCGopRef holder = HSCGopRef::Adopt(held);
    EXPECT_FALSE(HSCGopDropUnshared(held));
    EXPECT_EQ(Refs(held), 1);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(GopRef, HandlesOnManyThreadsDeleteExactlyOnce) {
    std::atomic<int> deaths{0};
    HSCGopRef origin = HSCGopRef::Adopt(new CountedGop(&deaths));
    std::vector<HSCGopRef> copies(8, origin);
    origin.reset();
    std::atomic<int> deleters{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (HSCGopRef& mine : copies)
        threads.emplace_back([&, h = std::move(mine)]() mutable {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 5000; ++i) HSCGopRef extra = h;
            if (h.reset()) deleters.fetch_add(1);
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(deleters.load(), 1);
    EXPECT_EQ(deaths.load(), 1);
}

// A handle wrapping a reference nobody took (an unbalanced drop) still ends the process with the
// protocol's report.
TEST(GopRefDeathTest, DropBelowZeroEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mvtest::StdoutToStderr();
            HSCGopRef wrong = HSCGopRef::FromHeld(new HSCGop);
        },
        "\nUnlock InQueue error\\.\\.\\.");
}
