// The segmenter across breaks in its input: encoder restarts (PTS steps back) and clock jumps
// start a new alignment epoch, a wrap at 2^33 does not; silences and program changes mark the
// next GOP as a discontinuity; programs that change while running (new PMT version, PIDs moved,
// audio added or removed, another PMT PID in the PAT) are followed without a restart; extra
// bitrates match only GOPs of the primary's current epoch; repeated messages are rate-limited.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "mvtest_conf.h"
#include "segmenter_helpers.h"

using namespace segtest;

namespace {

constexpr tagMvCID kCid = MvCIDMake(9, 0, 0);
constexpr uint64_t kPictureTicks = 3600;  // 25 pictures a second

struct Program {
    uint16_t pmtPid = 0x1000;
    uint16_t number = 1;
    uint16_t video = 0x100;
    std::vector<uint16_t> audio{0x101};
    uint8_t version = 0;
    uint16_t neighbour = 0;  // another program whose PMT shares the PMT PID (0: none)
};

// A channel that sends its tables before every GOP, as encoders do, and one audio PES per audio
// PID after every picture. The segmenter keeps a table occurrence once the next one starts: a
// stream begins with Tables() so that its first GOP is recorded.
struct Channel {
    void Tables() {
        std::vector<Stream> streams{{0x1B, prog.video}};
        for (uint16_t a : prog.audio) streams.push_back({0x0F, a});
        s.Pat({{prog.number, prog.pmtPid}});
        s.Pmt(prog.pmtPid, prog.number, prog.video, streams, {}, {}, prog.version);
        if (prog.neighbour != 0) s.Pmt(prog.pmtPid, prog.neighbour, 0x700, {{0x1B, 0x700}}, {}, {}, 3);
    }
    void Picture(bool key) {
        s.Pes(prog.video, 0xE0, vpts, H264Picture(key, key));
        vpts = (vpts + kPictureTicks) % TSS_PTS_MODULO;
        for (uint16_t a : prog.audio) s.Pes(a, 0xC0, vpts, Bytes(200, 0x55));
    }
    // A GOP of three pictures, its tables first.
    void Gop() {
        Tables();
        Picture(true);
        Picture(false);
        Picture(false);
    }
    Synth s;
    Program prog;
    uint64_t vpts = 900000;
};


bool Marked(const HSCGop* gop) { return (gop->spare32 & kHSCGopFlagDiscontinuity) != 0; }

std::vector<bool> Marks(const Sink& sink) {
    std::vector<bool> out;
    for (const HSCGop* g : sink.gops) out.push_back(Marked(g));
    return out;
}

// Video PIDs whose packets the GOP holds, and audio PIDs with a PES start in it.
std::set<uint16_t> PidsIn(const HSCGop* gop, uint8_t kind) {
    std::set<uint16_t> out;
    for (const MvTSInfo& e : Entries(gop))
        if ((e.flags & kind) && (e.flags & MV_TSINFO_PUSI)) out.insert(PidOf(PacketAt(gop, e)));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PTS epochs and discontinuities.

TEST(SegmenterBreaks, PtsStepsAndSilencesMarkTheNextGopAndOnlyStepsAndJumpsStartAnEpoch) {
    // Three GOPs, then the break, then three more. GOPs closed: the one of the second key frame
    // on (the first is skipped), the last stays open: A2 A3 | B1 B2.
    struct Case {
        const char* name;
        uint64_t firstPts;     // of the first picture
        int64_t ptsShift;      // added to the PTS at the break (modulo 2^33)
        int silenceMs;         // receive-time gap at the break
        bool epoch;
        const char* logged;    // the epoch line, when one
    };
    const int64_t gopTicks = 3 * kPictureTicks;
    const Case cases[] = {
        {"steady", 900000, 0, 0, false, nullptr},
        {"encoder restart", 90000000, -89000000, 0, true, "PTS stepped back from (90021600) to (1032400)"},
        {"one GOP back", 900000, -2 * gopTicks, 0, true, "PTS stepped back"},
        {"wrap at 2^33", TSS_PTS_MODULO - 4 * gopTicks + 1800, 0, 0, false, nullptr},
        {"jump beyond a minute", 900000, 61 * 90000, 0, true, "PTS jumped forward from (921600) to (6422400)"},
        {"gap within a minute", 900000, 50 * 90000, 0, false, nullptr},
        {"silence of 1.5 s", 900000, 0, 1500, false, nullptr},
        {"silence shorter than a GOP", 900000, 0, 300, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channel before;
        before.vpts = c.firstPts;
        before.Tables();
        for (int i = 0; i < 3; ++i) before.Gop();
        Channel after;
        after.s.m_cc = before.s.m_cc;
        after.vpts = static_cast<uint64_t>(static_cast<int64_t>(before.vpts) + c.ptsShift +
                                           static_cast<int64_t>(TSS_PTS_MODULO)) % TSS_PTS_MODULO;
        for (int i = 0; i < 3; ++i) after.Gop();
        SegRun r;
        const std::string log = CaptureLog([&] {
            Feeder f(r.seg);
            f.Feed(before.s.ts);
            f.m_now.tv_nsec += static_cast<long>(c.silenceMs) * 1000000;
            while (f.m_now.tv_nsec >= 1000000000) {
                f.m_now.tv_nsec -= 1000000000;
                ++f.m_now.tv_sec;
            }
            f.Feed(after.s.ts);
            r.seg.Flush();
        });
        ASSERT_EQ(r.sink.gops.size(), 4u);
        const bool broken = c.epoch || c.silenceMs > 1000;
        EXPECT_EQ(Marks(r.sink), (std::vector<bool>{false, false, broken, false}));
        EXPECT_EQ(r.seg.Counters().discontinuities, broken ? 1u : 0u);
        EXPECT_EQ(r.seg.PtsEpoch(), c.epoch ? 1u : 0u);
        EXPECT_EQ(CountOf(log, "extra bitrates align anew"), c.epoch ? 1 : 0) << log;
        if (c.logged != nullptr) {
            EXPECT_EQ(CountOf(log, c.logged), 1) << log;
        }
        // The primary tells its record where the epoch starts: the first GOP after the break.
        if (c.epoch) {
            EXPECT_EQ(r.sink.epochStarts, std::vector<uint64_t>{r.sink.gops[2]->gopId});
        } else {
            EXPECT_TRUE(r.sink.epochStarts.empty());
        }
        for (size_t i = 1; i < r.sink.gops.size(); ++i)
            EXPECT_EQ(r.sink.gops[i]->gopId, r.sink.gops[i - 1]->gopId + 1);
    }
}

TEST(SegmenterBreaks, SilenceMarkCarriesOverASkippedGop) {
    // A receive time-out in the middle of a GOP: that GOP is skipped, the next one is marked.
    Channel a;
    a.Tables();
    for (int i = 0; i < 3; ++i) a.Gop();
    a.Picture(false);
    Channel b;
    b.s.m_cc = a.s.m_cc;
    b.vpts = a.vpts;
    b.Picture(false);
    for (int i = 0; i < 3; ++i) b.Gop();
    SegRun r;
    CaptureLog([&] {
        Feeder f(r.seg);
        f.Feed(a.s.ts);
        r.seg.Flush();
        r.seg.ReceiveFailed();
        f.m_now.tv_sec += 3;
        f.Feed(b.s.ts);
        r.seg.Flush();
    });
    // A2 closed, A3 (interrupted) skipped, B1 B2 closed.
    ASSERT_EQ(r.sink.gops.size(), 3u);
    EXPECT_EQ(Marks(r.sink), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(r.seg.Counters().gopsSkipped, 2u);
}

// ---------------------------------------------------------------------------------------------
// Extra bitrates.

TEST(SegmenterBreaks, ExtraBitrateMatchesOnlyGopsAboveTheLastOneTaken) {
    // Sub-stream GOPs at A, A+3 pictures, then the encoder restarts: B, B+3 pictures. The
    // primary's GOPs 100 and 101 of the old epoch carry PTS B and B+3 pictures exactly (they
    // were recorded long ago); its new GOPs 200 and 201 carry them 45 ticks (0.5 ms) later.
    const uint64_t gopTicks = 3 * kPictureTicks;
    const uint64_t a = 50000000;
    const uint64_t b = 900000;
    Channel before;
    before.vpts = a - gopTicks;
    before.Tables();
    for (int i = 0; i < 4; ++i) before.Gop();
    Channel after;
    after.s.m_cc = before.s.m_cc;
    after.vpts = b;
    for (int i = 0; i < 3; ++i) after.Gop();
    SegRun r(MvCIDMake(9, 1, 0));
    r.conf.ABRTHRESHOLDMS = 90;
    r.sink.primary = {{a, 150}, {a + gopTicks, 151}, {a + 2 * gopTicks, 152},
                      {b, 100}, {b + gopTicks, 101},
                      {b + 45, 200}, {b + gopTicks + 45, 201}};
    const std::string log = CaptureLog([&] {
        Feeder f(r.seg);
        f.Feed(before.s.ts);
        f.Feed(after.s.ts);
        r.seg.Flush();
    });
    std::vector<uint64_t> ids;
    for (const HSCGop* g : r.sink.gops) ids.push_back(g->gopId);
    EXPECT_EQ(ids, (std::vector<uint64_t>{150, 151, 152, 200, 201})) << log;
    EXPECT_EQ(Marks(r.sink), (std::vector<bool>{false, false, false, true, false}));
    // An extra bitrate marks its own break but leaves the epoch to its primary, and says nothing.
    EXPECT_TRUE(r.sink.epochStarts.empty());
    EXPECT_EQ(CountOf(log, "align anew"), 0);
    EXPECT_EQ(CountOf(log, "no matching GOP"), 0) << log;
}

// ---------------------------------------------------------------------------------------------
// Program changes.

TEST(SegmenterBreaks, ProgramChangesAreFollowedWithoutARestart) {
    struct Case {
        const char* name;
        std::function<void(Program&)> change;
        const char* warning;  // nullptr: the program did not change
    };
    const Case cases[] = {
        {"same tables again", [](Program&) {}, nullptr},
        {"another program's PMT on the PID", [](Program& p) { p.neighbour = 2; }, nullptr},
        {"new PMT version", [](Program& p) { p.version = 1; },
         "program changed in the PMT: PMT PID(4096) version(0 -> 1), VPID=256 PCR=VPID PROTECTION=FTA "
         "APID=257 -> VPID=256 PCR=VPID PROTECTION=FTA APID=257"},
        {"video PID moved", [](Program& p) { p.video = 0x200; },
         "version(0 -> 0), VPID=256 PCR=VPID PROTECTION=FTA APID=257 -> VPID=512 PCR=VPID"},
        {"audio added", [](Program& p) { p.audio.push_back(0x102); }, "APID=257 -> VPID=256 PCR=VPID "
                                                                       "PROTECTION=FTA APIDs=(257,258)"},
        {"audio removed", [](Program& p) { p.audio.clear(); }, "APID=257 -> VPID=256 PCR=VPID PROTECTION=FTA APIDs=()"},
        {"PMT PID moved", [](Program& p) { p.pmtPid = 0x1100; },
         "program changed in the PAT: program(1 -> 1), PMT PID(4096 -> 4352)"},
        {"program renumbered", [](Program& p) { p.number = 7; },
         "program changed in the PAT: program(1 -> 7), PMT PID(4096 -> 4096)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        ch.Tables();
        for (int i = 0; i < 3; ++i) ch.Gop();
        const Program old = ch.prog;
        c.change(ch.prog);
        for (int i = 0; i < 3; ++i) ch.Gop();
        SegRun r;
        const std::string log = r.Feed(ch.s.ts);
        const bool changed = c.warning != nullptr;
        EXPECT_EQ(CountOf(log, "program changed"), changed ? 1 : 0) << log;
        if (changed) {
            EXPECT_EQ(CountOf(log, c.warning), 1) << log;
        }
        EXPECT_EQ(r.seg.Counters().programChanges, changed ? 1u : 0u);
        // Old: the second and third GOP (the third closed by the change); new: the first two.
        // No GOP is lost and the numbers run on.
        ASSERT_EQ(r.sink.gops.size(), 4u) << log;
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const HSCGop* g = r.sink.gops[i];
            const Program& p = i < 2 ? old : ch.prog;
            EXPECT_EQ(g->gopId, 4097 + i);
            EXPECT_EQ(g->pmtPid, p.pmtPid);
            EXPECT_EQ(g->videoPid, p.video);
            EXPECT_EQ(g->audioPids, p.audio);
            EXPECT_EQ(PidsIn(g, MV_TSINFO_VIDEO), std::set<uint16_t>{p.video});
            EXPECT_EQ(Marked(g), changed && i == 2);
        }
        // Audio of the new program is recorded (written from the GOP's third picture on).
        EXPECT_EQ(PidsIn(r.sink.gops[3], MV_TSINFO_AUDIO),
                  std::set<uint16_t>(ch.prog.audio.begin(), ch.prog.audio.end()));
        EXPECT_EQ(r.seg.PidData().videoPid, ch.prog.video);
    }
}

TEST(SegmenterBreaks, ProgramChangeDropsAGopThatDidNotStartAtAKeyFrame) {
    // The first GOP after start is incomplete: a change before the second key frame drops it,
    // and the new program's first key frame starts a GOP that is kept.
    Channel ch;
    ch.Tables();
    ch.Tables();
    ch.Picture(false);
    ch.Picture(false);
    ch.prog.video = 0x300;
    for (int i = 0; i < 3; ++i) ch.Gop();
    SegRun r;
    const std::string log = r.Feed(ch.s.ts);
    EXPECT_EQ(CountOf(log, "incomplete live GOP skipped"), 0) << log;
    ASSERT_EQ(r.sink.gops.size(), 2u);
    // The dropped GOP was the first: its number was taken, as a skipped first GOP's is.
    EXPECT_EQ(r.sink.gops[0]->gopId, 4097u);
    EXPECT_EQ(r.sink.gops[1]->gopId, 4098u);
    EXPECT_EQ(r.sink.gops[0]->videoPid, 0x300);
    EXPECT_EQ(Marks(r.sink), (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------------------------------------
// Rate of repeated messages.

TEST(SegmenterBreaks, RepeatedAudioFailuresAreLoggedOnceASecondWithTheirCount) {
    Channel ch;
    ch.Tables();
    ch.Gop();
    // 1050 audio PES starts whose header does not parse, 7 a datagram, 20 ms apart: 3 seconds.
    const Bytes garbage(184, 0x11);
    for (int i = 0; i < 1050; ++i) ch.s.Packet(0x101, true, garbage.data(), 184, false);
    ch.Gop();
    SegRun r;
    const std::string log = r.Feed(ch.s.ts);
    const std::string text = "could not parse audio PES for PID(257), discarding";
    // The first at once, then one a second with the count since the line before: 3 or 4 lines
    // over 3 seconds, depending on where the seconds fall.
    const int lines = CountOf(log, text);
    EXPECT_GE(lines, 3) << log;
    EXPECT_LE(lines, 4) << log;
    EXPECT_EQ(CountOf(log, text + " ("), lines - 1) << log;
    // Each later line counts a second of failures: 50 datagrams of 7.
    EXPECT_GE(CountOf(log, text + " (350 times since the last line)"), 1) << log;
    EXPECT_GE(r.seg.Counters().audioDropped, 1049u);
}
