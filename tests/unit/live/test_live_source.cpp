// A source seen from the receive thread, on a test's clock: its state (never received,
// receiving, silent), the lines its silence is worth (start, one a minute, return), the schedule
// on which its group is joined again, the rated lines of its reception problems, the table the
// metrics read, and the live input manager's entry for every channel it starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "live_test_util.h"
#include "liveinput.h"
#include "liveinput_rx.h"
#include "mvsources.h"

using livetest::CaptureLog;
using livetest::CountOf;

namespace {

constexpr int64_t kSec = 1000;  // the watch counts milliseconds

// One receive seen by the watch: a datagram, or an empty receive (every 2 s while quiet).
struct Step {
    int64_t atMs;
    bool datagram;
    int wantActions;
    MvSourceState wantState;
};

TEST(SourceWatch, StatesAndTheLinesASilenceIsWorth) {
    using W = MvSTBSourceWatch;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"never received: one line at the first time-out, then one a minute",
         {{2 * kSec, false, W::kSilenceStarted, MvSourceState::Never},
          {4 * kSec, false, W::kNone, MvSourceState::Never},
          {58 * kSec, false, W::kNone, MvSourceState::Never},
          {60 * kSec, false, W::kSilenceGoesOn, MvSourceState::Never},
          {62 * kSec, false, W::kNone, MvSourceState::Never},
          {120 * kSec, false, W::kSilenceGoesOn, MvSourceState::Never},
          {121 * kSec, true, W::kDataReturned, MvSourceState::Receiving}}},
        {"receiving, a silence, data again",
         {{1 * kSec, true, W::kNone, MvSourceState::Receiving},
          {1500, true, W::kNone, MvSourceState::Receiving},
          {3500, false, W::kSilenceStarted, MvSourceState::Silent},
          {5500, false, W::kNone, MvSourceState::Silent},
          {30 * kSec, true, W::kDataReturned, MvSourceState::Receiving},
          {31 * kSec, true, W::kNone, MvSourceState::Receiving}}},
        {"a late wake-up gives one line, not one per minute missed",
         {{1 * kSec, true, W::kNone, MvSourceState::Receiving},
          {3 * kSec, false, W::kSilenceStarted, MvSourceState::Silent},
          {200 * kSec, false, W::kSilenceGoesOn, MvSourceState::Silent},
          {202 * kSec, false, W::kNone, MvSourceState::Silent},
          {241 * kSec, false, W::kSilenceGoesOn, MvSourceState::Silent}}},
        {"a second silence starts its own count",
         {{1 * kSec, true, W::kNone, MvSourceState::Receiving},
          {3 * kSec, false, W::kSilenceStarted, MvSourceState::Silent},
          {50 * kSec, true, W::kDataReturned, MvSourceState::Receiving},
          {52 * kSec, false, W::kSilenceStarted, MvSourceState::Silent},
          {100 * kSec, false, W::kNone, MvSourceState::Silent},
          {110 * kSec, false, W::kSilenceGoesOn, MvSourceState::Silent}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvSTBSourceWatch watch(0);
        EXPECT_EQ(watch.State(), MvSourceState::Never);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.atMs);
            // Rejoining is off here: only the log schedule is looked at.
            const int actions = s.datagram ? watch.OnDatagram(s.atMs) : watch.OnQuiet(s.atMs, 0);
            EXPECT_EQ(actions, s.wantActions);
            EXPECT_EQ(watch.State(), s.wantState);
        }
    }
}

TEST(SourceWatch, SilenceLengthCountsFromTheLastDatagram) {
    MvSTBSourceWatch watch(0);
    watch.OnDatagram(10 * kSec);
    watch.OnQuiet(12 * kSec, 0);
    EXPECT_EQ(watch.SilenceMs(40 * kSec), 30 * kSec);
    EXPECT_EQ(watch.OnDatagram(45 * kSec), MvSTBSourceWatch::kDataReturned);
    EXPECT_EQ(watch.SilenceMs(46 * kSec), 35 * kSec);  // the one that just ended
    // Nothing ever came: the silence counts from the start.
    MvSTBSourceWatch never(5 * kSec);
    never.OnQuiet(7 * kSec, 0);
    EXPECT_EQ(never.SilenceMs(65 * kSec), 60 * kSec);
}

// The times (seconds after the last datagram) at which a source that stays silent, asked every
// 2 seconds for `span` seconds, is joined again.
std::vector<int64_t> RejoinTimes(int64_t afterSec, int64_t span) {
    MvSTBSourceWatch watch(0);
    watch.OnDatagram(0);
    std::vector<int64_t> at;
    for (int64_t t = 2; t <= span; t += 2)
        if ((watch.OnQuiet(t * kSec, afterSec * kSec) & MvSTBSourceWatch::kRejoin) != 0) at.push_back(t);
    EXPECT_EQ(watch.Rejoins(), at.size());
    return at;
}

TEST(SourceWatch, RejoinAfterTheTimeOutThenDoublingUpToAMinute) {
    const struct {
        int64_t afterSec;
        std::vector<int64_t> want;
    } cases[] = {
        {10, {10, 30, 70, 130, 190, 250}},
        {3, {4, 10, 22, 46, 94, 154, 214}},  // asked every 2 s: at the first ask past each time
        {2, {2, 6, 14, 30, 62, 122, 182, 242}},
        {0, {}},                        // switched off
        {120, {120, 240}},              // slower than a minute: every RCVTIMEOUT
    };
    for (const auto& c : cases) EXPECT_EQ(RejoinTimes(c.afterSec, 250), c.want) << c.afterSec;
}

TEST(SourceWatch, DataEndsTheScheduleAndAReloadCanSwitchItOn) {
    MvSTBSourceWatch watch(0);
    watch.OnDatagram(0);
    EXPECT_EQ(watch.OnQuiet(10 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, MvSTBSourceWatch::kRejoin);
    watch.OnDatagram(11 * kSec);
    EXPECT_EQ(watch.Rejoins(), 0u);
    // The next silence starts again at the first interval.
    EXPECT_EQ(watch.OnQuiet(13 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, 0);
    EXPECT_EQ(watch.OnQuiet(21 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, MvSTBSourceWatch::kRejoin);
    EXPECT_EQ(watch.OnQuiet(23 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, 0);
    // Off, then on again during the silence: the next rejoin waits one interval from then.
    EXPECT_EQ(watch.OnQuiet(41 * kSec, 0) & MvSTBSourceWatch::kRejoin, 0);
    EXPECT_EQ(watch.OnQuiet(43 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, 0);
    EXPECT_EQ(watch.OnQuiet(63 * kSec, 10 * kSec) & MvSTBSourceWatch::kRejoin, MvSTBSourceWatch::kRejoin);
    EXPECT_EQ(watch.Rejoins(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Rated lines of reception problems.

constexpr int64_t kNs = 1000000000;

std::vector<uint8_t> Garbage(uint32_t seed, size_t n) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        d[i] = static_cast<uint8_t>(seed >> 16);
    }
    return d;
}

// Feeds `perSecond` datagrams a second for `seconds` through the cut, with the log's rates.
std::string FeedDatagrams(MvSTBRxLog& log, int seconds, int perSecond,
                          const std::vector<std::vector<uint8_t>>& kinds) {
    const tagMvCID cid = MvCIDMake(31, 0, 0);
    return CaptureLog([&] {
        for (int i = 0; i < seconds * perSecond; ++i) {
            const int64_t now = 1700000000 * kNs + static_cast<int64_t>(i) * (kNs / perSecond);
            const std::vector<uint8_t>& d = kinds[static_cast<size_t>(i) % kinds.size()];
            auto* buf = static_cast<uint8_t*>(malloc(MV_STB_RTP_DATAGRAM));
            memcpy(buf, d.data(), d.size());
            std::deque<MvDVBTSPacketX*> q;
            MvSTBQueueDatagram(cid, buf, MV_STB_RTP_DATAGRAM, static_cast<int>(d.size()),
                               timespec{now / kNs, now % kNs}, q, nullptr, &log);
            for (auto* x : q) MvFreePacketX(x);
            log.Flush(cid, now);
        }
    });
}

TEST(ReceptionLog, GarbageCostsAboutALineASecond) {
    // Random bytes, 0x47 followed by random bytes, and a TS stream cut into 1000-byte slices.
    std::vector<uint8_t> sync = Garbage(7, 1316);
    for (size_t i = 0; i < sync.size(); i += 188) sync[i] = 0x47;
    std::vector<uint8_t> sliced = Garbage(9, 1000);
    sliced[812 - 188 * 4] = 0x47;  // a sync byte where a packet of the stream began
    const std::vector<std::vector<std::vector<uint8_t>>> faults = {
        {Garbage(1, 1328), Garbage(2, 1316), Garbage(3, 777)}, {sync}, {sliced}};
    for (const auto& kinds : faults) {
        MvSTBRxLog log;
        const std::string out = FeedDatagrams(log, 10, 500, kinds);
        const int lines = CountOf(out, "[LIVE]");
        const uint64_t occurred = log.Total(MvSTBRxLog::kNotTS) + log.Total(MvSTBRxLog::kParseFailed);
        EXPECT_GT(occurred, 1000u);
        // Two kinds at most one line every 2 seconds each, over 10 seconds, the first ones
        // included: about a line a second together.
        EXPECT_GE(lines, 5) << out;
        EXPECT_LE(lines, 12) << out;
    }
}

TEST(ReceptionLog, FirstAtOnceThenOneLineWithTheCountAndBadSizesEveryTwoSeconds) {
    const tagMvCID cid = MvCIDMake(5, 1, 0);
    MvSTBRxLog log;
    const int64_t t0 = 1000 * kNs;
    std::string out = CaptureLog([&] {
        for (int i = 0; i < 5; ++i) log.NotTS(cid, t0 + i * (kNs / 10), 1316, 7, i);
    });
    // The first as it always was; the other four wait.
    EXPECT_EQ(CountOf(out, "[W] [LIVE] CID(0)(1)(5) not a TS stream (1316 / 7)(0)"), 1) << out;
    EXPECT_EQ(CountOf(out, "[LIVE]"), 1) << out;
    out = CaptureLog([&] { log.Flush(cid, t0 + kNs / 2); });
    EXPECT_TRUE(out.empty()) << out;
    out = CaptureLog([&] { log.Flush(cid, t0 + kNs + kNs / 2); });
    EXPECT_TRUE(out.empty()) << out;  // blocks of a wrong source: every 2 seconds
    out = CaptureLog([&] { log.Flush(cid, t0 + 2 * kNs); });
    EXPECT_EQ(CountOf(out, "not a TS stream (1316 / 7)(4), 4 blocks since the last line"), 1) << out;
    EXPECT_EQ(log.Total(MvSTBRxLog::kNotTS), 5u);

    // Bad sizes: at most one line every 2 seconds too.
    out = CaptureLog([&] {
        for (int i = 0; i < 50; ++i) {
            log.BadSize(cid, t0 + i * (kNs / 10));
            log.Flush(cid, t0 + i * (kNs / 10));
        }
    });
    EXPECT_EQ(CountOf(out, "receive error (90)..."), 3) << out;  // at 0, 2 and 4 s
    EXPECT_EQ(CountOf(out, "receive error (90)..., 20 datagrams since the last line"), 2) << out;

    // Drops: a line names every datagram dropped since the line before.
    const int64_t t1 = t0 + 10 * kNs;
    out = CaptureLog([&] {
        uint32_t last = 0;
        MvSTBCheckDrops(cid, 3, last, &log, t1);
        MvSTBCheckDrops(cid, 10, last, &log, t1 + kNs / 4);
        MvSTBCheckDrops(cid, 12, last, &log, t1 + kNs / 2);
        log.Flush(cid, t1 + kNs);
    });
    EXPECT_EQ(CountOf(out, "[E] [LIVE] CID(0)(1)(5) dropped (3) UDP datagrams"), 1) << out;
    EXPECT_EQ(CountOf(out, "[E] [LIVE] CID(0)(1)(5) dropped (9) UDP datagrams"), 1) << out;
    EXPECT_EQ(log.Total(MvSTBRxLog::kDropped), 12u);

    // Receive errors: once a minute.
    const int64_t t2 = t0 + 20 * kNs;
    out = CaptureLog([&] {
        for (int i = 0; i <= 60; ++i) log.ReceiveError(cid, t2 + i * 2 * kNs, 9);
    });
    EXPECT_EQ(CountOf(out, "receive error (9)..."), 3) << out;  // at 0, 60 and 120 s
    EXPECT_EQ(CountOf(out, "receive error (9)..., 30 errors since the last line"), 2) << out;
}

// ---------------------------------------------------------------------------------------------
// The table the metrics read, and the manager's entries.

TEST(SourceTable, EntriesLiveAsLongAsTheirChannel) {
    MvSourceTable table;
    auto b = table.Add(MvCIDMake(20, 1, 0), "239.1.1.2", 5002, true, 1000);
    auto a = table.Add(MvCIDMake(20, 0, 0), "10.0.0.1", 5001, false, 1000);
    b->state = static_cast<int>(MvSourceState::Silent);
    b->lastDatagramMs = 4000;
    b->datagrams = 9;
    std::vector<MvSourceRow> rows = table.Snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].cid, MvCIDMake(20, 0, 0));  // by identifier
    EXPECT_FALSE(rows[0].multicast);
    EXPECT_EQ(rows[0].SilenceMs(61000), 60000);  // never received: since the start
    EXPECT_EQ(rows[1].SilenceMs(61000), 57000);  // silent: since the last datagram
    EXPECT_EQ(rows[1].datagrams, 9u);
    b->state = static_cast<int>(MvSourceState::Receiving);
    EXPECT_EQ(table.Snapshot()[1].SilenceMs(61000), 0);
    b.reset();
    rows = table.Snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].address, "10.0.0.1");
}

bool StartNothing(HSCWriterControl*) { return false; }

TEST(SourceTable, EveryStartedChannelIsListedUntilItStops) {
    MvSourceTable table;
    ITGLiveInputManager manager(StartNothing, &table);
    std::vector<HSCCompleteChannel> loaded(2);
    loaded[0].cid = MvCIDMake(40, 0, 0);
    strcpy(loaded[0].sourceAddress, "239.9.9.9");
    loaded[0].sourcePort = 1234;
    loaded[1].cid = MvCIDMake(41, 0, 0);
    strcpy(loaded[1].sourceAddress, "127.0.0.1");
    loaded[1].sourcePort = 1235;
    CaptureLog([&] { manager.Apply(loaded); });
    std::vector<MvSourceRow> rows = table.Snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].address, "239.9.9.9");
    EXPECT_TRUE(rows[0].multicast);
    EXPECT_EQ(rows[0].state, MvSourceState::Never);
    EXPECT_GT(rows[0].startedMs, 0);
    EXPECT_FALSE(rows[1].multicast);
    loaded.pop_back();
    CaptureLog([&] { manager.Apply(loaded); });
    rows = table.Snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cid, MvCIDMake(40, 0, 0));
    CaptureLog([&] { manager.StopAll(); });
    EXPECT_TRUE(table.Snapshot().empty());
}

}  // namespace
