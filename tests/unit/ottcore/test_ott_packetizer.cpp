// The set-top-box packetizer: real ffmpeg GOPs cut into parts and put back together by a box's
// rules (records of video and audio, audio frames carried across GOPs), part selection by mask,
// trick play, and synthetic GOPs for the cases real media seldom shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ott_test_util.h"

using namespace otttest;

namespace {

struct MediaCase {
    const char* file;
    uint32_t mss;
};

class PacketizerMedia : public ::testing::TestWithParam<MediaCase> {};

}  // namespace

// Normal play of every GOP of a fixture in turn: the video records are the frames' elementary
// streams, the audio records, read across GOPs, are the audio PES payloads in order (a frame cut
// by a GOP's end arrives whole with the next GOP), and the plan matches what was written.
TEST_P(PacketizerMedia, PartsCarryTheElementaryStreamsOfEveryGop) {
    FixtureGops f;
    ASSERT_TRUE(f.Load(GetParam().file));
    ASSERT_EQ(f.program.pids.audioPids.size(), 1u);
    const uint16_t audioPid = f.program.pids.audioPids[0];
    Packetizer p;
    MvADatas session;
    MvOTTPackOptions opt;
    const uint16_t rates[] = {1500, 3000};
    opt.rates = rates;
    opt.rateCount = 2;
    const MvOTTCMD cmd = PlayCmd();

    std::vector<const uint8_t*> allPackets;
    Bytes audioStream;
    std::string log;
    for (const acctest::CutGop& g : f.gops) {
        allPackets.insert(allPackets.end(), g.packets.begin(), g.packets.end());
        log += mvtest::CaptureLog([&] {
            ASSERT_NE(p.Build(*g.gop, cmd, GetParam().mss, session, opt), nullptr);
        });
        const uint32_t P = MvOTTPayloadSize(MvOTTPartSize(GetParam().mss));
        EXPECT_EQ(p.GopNumber(), g.gop->gopId);
        EXPECT_EQ(p.SelectedCount(), p.PlannedParts());
        EXPECT_EQ(p.EndIndex(), static_cast<int32_t>(p.PlannedParts()));
        EXPECT_EQ(p.SelectionIndex(), static_cast<int32_t>(p.PlannedParts()) - 1);
        const MvOTTPackStats& st = p.Stats();
        EXPECT_EQ(p.PlannedParts(), (st.writtenVideo + P - 1) / P + (st.writtenAudio + P - 1) / P);
        Built b = Collect(p);
        ASSERT_EQ(b.headers.size(), p.PlannedParts());
        for (size_t i = 0; i < b.headers.size(); ++i) {
            const MvOTTPartHeader& h = b.headers[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(h.session, cmd.session);
            EXPECT_EQ(h.cid, acctest::kCid);
            EXPECT_EQ(h.gop, g.gop->gopId);
            EXPECT_EQ(h.time, g.gop->startTime);
            EXPECT_EQ(h.pts, g.gop->pts);
            EXPECT_EQ(h.total, st.writtenVideo + st.writtenAudio);
            EXPECT_EQ(h.index, i);
            EXPECT_EQ(h.parts, p.PlannedParts());
            EXPECT_EQ(h.Mss(), MvOTTPartSize(GetParam().mss));
            EXPECT_EQ(h.Lag(), 0);
            EXPECT_EQ(h.type & MV_OTT_PART_LAST, i + 1 == b.headers.size() ? 1 : 0);
            EXPECT_EQ(h.rateCount, 2);
            EXPECT_EQ(h.rates[0], 1500);
            EXPECT_EQ(h.rates[1], 3000);
            EXPECT_EQ(h.rates[2], 0);
            // Every part but each stream's last is full.
        }
        EXPECT_EQ(b.video.size(), st.writtenVideo);
        EXPECT_EQ(b.audio.size(), st.writtenAudio);

        // Video: one record per frame of the GOP, holding the frame's elementary stream.
        const std::vector<Bytes> frames = PesPayloads(g.packets, f.program.pids.videoPid, false);
        const std::vector<Record> video = Records(b.video);
        ASSERT_EQ(video.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(video[i].bytes, frames[i]) << i;
        audioStream.insert(audioStream.end(), b.audio.begin(), b.audio.end());
    }
    EXPECT_EQ(mvtest::CountOf(log, "FAIL"), 0) << log;
    EXPECT_EQ(mvtest::CountOf(log, "[E]"), 0) << log;

    // Audio: every PES of the stream from the first GOP's first PES start on, whole and in
    // order; the last one, still open when the last GOP ends, waits in the session's map.
    const std::vector<Bytes> pes = PesPayloads(allPackets, audioPid, true);
    const std::vector<Record> audio = Records(audioStream);
    ASSERT_EQ(audio.size(), pes.size());
    for (size_t i = 0; i < pes.size(); ++i) {
        EXPECT_EQ(audio[i].bytes, pes[i]) << i;
        EXPECT_EQ((audio[i].stamp >> 40) & 0xFF, 0u) << "audio index";
    }
    const MvAData* held = session.Find(audioPid);
    ASSERT_NE(held, nullptr);
    if (held->carryBuffer.GetLength() > 0) {
        EXPECT_EQ(held->carry, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PacketizerMedia,
                         ::testing::Values(MediaCase{"h264_aac.ts", 1448}, MediaCase{"hevc_ac3.ts", 1448},
                                           MediaCase{"mpeg2_mp2.ts", 536}, MediaCase{"h264_aac.ts", 40}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                             std::string n = info.param.file;
                             n = n.substr(0, n.find('.')) + "_" + std::to_string(info.param.mss);
                             return n;
                         });

// With only the even bits of the mask set only the even parts are stored, one after the other
// from slot 0, each equal to the same part of a build with every part selected; part 33 is
// tested against bit 1 and so is not stored.
TEST(Packetizer, MaskSelectsPartsByBitModulo32) {
    FixtureGops f;
    ASSERT_TRUE(f.Load("h264_aac.ts"));
    const HSCGop& gop = *f.gops[0].gop;
    const uint32_t mss = 300;
    Packetizer all, even;
    MvADatas s1, s2;
    all.Build(gop, PlayCmd(), mss, s1, {});
    even.Build(gop, PlayCmd(0x55555555u), mss, s2, {});
    const uint32_t n = all.PlannedParts();
    ASSERT_GT(n, 40u);
    EXPECT_EQ(even.PlannedParts(), n);
    EXPECT_EQ(even.SelectedCount(), (n + 1) / 2);
    EXPECT_EQ(even.EndIndex(), static_cast<int32_t>((n + 1) / 2));
    const int32_t lastEven = static_cast<int32_t>((n - 1) / 2 * 2);
    EXPECT_EQ(even.SelectionIndex(), lastEven);
    for (int32_t slot = 0; slot < even.EndIndex(); ++slot) {
        const uint8_t* got = even.Part(static_cast<uint32_t>(slot));
        const uint8_t* want = all.Part(static_cast<uint32_t>(2 * slot));
        EXPECT_EQ(MvGetLE32(got + MV_OTT_OFF_INDEX), static_cast<uint32_t>(2 * slot));
        // Same bytes but the last flag of the type.
        EXPECT_EQ(memcmp(got, want, MV_OTT_OFF_TYPE), 0) << slot;
        EXPECT_EQ(memcmp(got + MV_OTT_OFF_TYPE + 1, want + MV_OTT_OFF_TYPE + 1, mss - MV_OTT_OFF_TYPE - 1), 0) << slot;
        EXPECT_EQ(got[MV_OTT_OFF_TYPE] & MV_OTT_PART_LAST, 2 * slot == lastEven ? 1 : 0);
    }
    // Bit 1 only: parts 1, 33, 65, ...
    Packetizer one;
    MvADatas s3;
    one.Build(gop, PlayCmd(0x2u), mss, s3, {});
    ASSERT_GE(one.EndIndex(), 2);
    EXPECT_EQ(MvGetLE32(one.Part(0) + MV_OTT_OFF_INDEX), 1u);
    EXPECT_EQ(MvGetLE32(one.Part(1) + MV_OTT_OFF_INDEX), 33u);
    // No bit: nothing selected, the GOP number is still known (a dummy GOP is sent for it).
    Packetizer none;
    MvADatas s4;
    none.Build(gop, PlayCmd(0), mss, s4, {});
    EXPECT_EQ(none.SelectedCount(), 0u);
    EXPECT_EQ(none.SelectionIndex(), -1);
    EXPECT_EQ(none.EndIndex(), 0);
    EXPECT_EQ(none.GopNumber(), gop.gopId);
}

// Trick play takes the first frame (two with SECONDFIELD) as in force at delivery, no audio,
// and leaves the session's audio map alone.
TEST(Packetizer, TrickPlaySendsTheFirstFramesOnlyAndKeepsTheAudioMap) {
    FixtureGops f;
    ASSERT_TRUE(f.Load("h264_aac.ts"));
    const uint16_t audioPid = f.program.pids.audioPids[0];
    for (bool second : {false, true}) {
        SCOPED_TRACE(second);
        Packetizer p;
        MvADatas session;
        // A carried frame from earlier normal play.
        p.Build(*f.gops[0].gop, PlayCmd(), 1448, session, {});
        ASSERT_NE(session.Find(audioPid), nullptr);
        const int carried = session.Find(audioPid)->carryBuffer.GetLength();
        MvOTTPackOptions opt;
        opt.secondField = second;
        std::string log = mvtest::CaptureLog([&] { p.Build(*f.gops[1].gop, PlayCmd(MV_OTT_MASK_ALL, 4), 1448, session, opt); });
        EXPECT_EQ(mvtest::CountOf(log, "[E]"), 0) << log;
        Built b = Collect(p);
        EXPECT_TRUE(b.audio.empty());
        const std::vector<Record> video = Records(b.video);
        const std::vector<Bytes> frames = PesPayloads(f.gops[1].packets, f.program.pids.videoPid, false);
        ASSERT_EQ(video.size(), second ? 2u : 1u);
        for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].bytes, frames[i]);
        EXPECT_EQ(p.Stats().writtenAudio, 0u);
        ASSERT_NE(session.Find(audioPid), nullptr);
        EXPECT_EQ(session.Find(audioPid)->carryBuffer.GetLength(), carried);
    }
}

namespace {

// Synthetic GOPs: program with video 0x100 and AAC audio 0x101 (and 0x102 when asked).
struct Synth {
    acctest::Program program = acctest::SynthProgram({{0x0F, 0x101, "eng"}, {0x0F, 0x102, nullptr}});
    acctest::GopWriter writer{program};
    std::vector<HSCGop*> gops;
    ~Synth() {
        for (HSCGop* g : gops) delete g;
    }
    void Open() { writer.Open(); }
    void Add(const Bytes& packets) { writer.Add(packets); }
    HSCGop* Close() {
        HSCGop* g = writer.Close();
        g->cid = acctest::kCid;
        g->MvBuildAccessors();
        gops.push_back(g);
        return g;
    }
};

Bytes Video(uint64_t pts, size_t bytes, int extra = 0) {
    return acctest::PesPackets(0x100, acctest::PesHeader(0xE0, static_cast<int64_t>(pts), -1, extra), bytes);
}
Bytes Audio(uint16_t pid, uint64_t pts, size_t bytes) {
    return acctest::PesPackets(pid, acctest::PesHeader(0xC0, static_cast<int64_t>(pts)), bytes);
}
// Packets [from, to) of a packet run.
Bytes Slice(const Bytes& packets, size_t from, size_t to) {
    return Bytes(packets.begin() + static_cast<long>(from * 188),
                 packets.begin() + static_cast<long>(std::min(to * 188, packets.size())));
}

}  // namespace

// Audio that arrives before the first video bytes takes part 0 and the video part 1; from then
// on each stream takes the next free part index whenever its part is full.
TEST(Packetizer, PartIndicesFollowTheOrderOfTheData) {
    Synth s;
    s.Open();
    s.Add(Audio(0x101, 9000, 100));
    s.Add(Video(9000, 600));   // 4 packets
    s.Add(Audio(0x101, 10800, 100));
    s.Add(Audio(0x101, 12600, 10));  // still open at the end: carried, not written here
    HSCGop* gop = s.Close();
    Packetizer p;
    MvADatas session;
    const uint32_t mss = MV_OTT_HEADER_SIZE + 200;  // 200 payload bytes a part
    p.Build(*gop, PlayCmd(), mss, session, {});
    Built b = Collect(p);
    // Audio: two records of 12 + 100 bytes = 224 bytes, 2 parts. Video: 12 + 600 = 612, 4 parts.
    ASSERT_EQ(p.PlannedParts(), 6u);
    std::vector<uint8_t> types;
    for (const MvOTTPartHeader& h : b.headers) types.push_back(h.type & ~MV_OTT_PART_LAST);
    // Audio's first record fills 112 bytes of part 0; the video opens part 1 and fills parts
    // 1, 2, 3 and begins 4 (the second audio record arrives after the whole video frame and
    // takes the rest of part 0, then part 5).
    EXPECT_EQ(types, (std::vector<uint8_t>{8, 4, 4, 4, 4, 8}));
    EXPECT_EQ(b.headers.back().type, 9);
    const std::vector<Record> audio = Records(b.audio);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].bytes, Bytes(100, 0xAB));
    EXPECT_EQ(audio[0].stamp & 0x1FFFFFFFFull, 9000u);
}

// A frame still open at a GOP's end goes out in the next GOP, just before the next frame of its
// PID, with its length set to the bytes of both GOPs. A PID that starts no PES in a GOP keeps
// its carried frame for the GOP after (and the plan counts only what is written).
TEST(Packetizer, CarriedAudioFrameGoesOutWholeBeforeItsPidsNextFrame) {
    Synth s;
    const Bytes a1 = Audio(0x101, 1000, 500);  // 3 packets
    s.Open();
    s.Add(Video(9000, 100));
    s.Add(Slice(a1, 0, 1));
    HSCGop* g1 = s.Close();
    s.Open();
    s.Add(Video(12600, 100));
    s.Add(Slice(a1, 1, 2));
    HSCGop* g2 = s.Close();  // no PES start of 0x101: the frame stays carried
    s.Open();
    s.Add(Video(16200, 100));
    s.Add(Slice(a1, 2, 3));
    s.Add(Audio(0x101, 3000, 50));
    s.Add(Audio(0x101, 4000, 10));
    HSCGop* g3 = s.Close();

    Packetizer p;
    MvADatas session;
    std::string log = mvtest::CaptureLog([&] { p.Build(*g1, PlayCmd(), 1448, session, {}); });
    Built b1 = Collect(p);
    EXPECT_TRUE(b1.audio.empty());
    ASSERT_NE(session.Find(0x101), nullptr);
    EXPECT_EQ(session.Find(0x101)->carryBuffer.GetLength(), 12 + 184 - 14);

    log += mvtest::CaptureLog([&] { p.Build(*g2, PlayCmd(), 1448, session, {}); });
    Built b2 = Collect(p);
    EXPECT_TRUE(b2.audio.empty());
    EXPECT_EQ(p.EndIndex(), static_cast<int32_t>(p.SelectedCount()));
    EXPECT_EQ(session.Find(0x101)->carryBuffer.GetLength(), 12 + 184 - 14 + 184);

    log += mvtest::CaptureLog([&] { p.Build(*g3, PlayCmd(), 1448, session, {}); });
    Built b3 = Collect(p);
    const std::vector<Record> audio = Records(b3.audio);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].bytes, Bytes(500, 0xAB));
    EXPECT_EQ(audio[0].stamp & 0x1FFFFFFFFull, 1000u);
    EXPECT_EQ(audio[1].bytes, Bytes(50, 0xAB));
    EXPECT_EQ(p.Stats().remainder, 512u);
    EXPECT_EQ(p.EndIndex(), static_cast<int32_t>(p.SelectedCount()));
    EXPECT_EQ(mvtest::CountOf(log, "packetizer produced"), 0) << log;
    EXPECT_EQ(session.Find(0x101)->carryBuffer.GetLength(), 12 + 10);
}

// With two audio PIDs whose packets alternate, the audio stream holds each packet's payload in
// arrival order (records are not regrouped by PID).
TEST(Packetizer, TwoAudioPidsInterleaveInArrivalOrder) {
    Synth s;
    const Bytes a = Audio(0x101, 1000, 300), b = Audio(0x102, 2000, 300);  // 2 packets each
    s.Open();
    s.Add(Video(9000, 100));
    s.Add(Slice(a, 0, 1));
    s.Add(Slice(b, 0, 1));
    s.Add(Slice(a, 1, 2));
    s.Add(Slice(b, 1, 2));
    s.Add(Audio(0x101, 5000, 10));  // closes the first frames
    s.Add(Audio(0x102, 5000, 10));
    HSCGop* gop = s.Close();
    Packetizer p;
    MvADatas session;
    p.Build(*gop, PlayCmd(), 1448, session, {});
    Built built = Collect(p);
    // head A, A's first payload (170), head B, B's first payload, A's rest, B's rest, ...
    ASSERT_GE(built.audio.size(), 12u + 170 + 12 + 170 + 130 + 130);
    EXPECT_EQ(MvGetLE64(built.audio.data()) & 0x1FFFFFFFFull, 1000u);
    EXPECT_EQ(MvGetLE64(built.audio.data() + 12 + 170) & 0x1FFFFFFFFull, 2000u);
    EXPECT_EQ((MvGetLE64(built.audio.data() + 12 + 170) >> 40) & 0xFF, 1u) << "second audio stream";
    // The two closing frames are still open at the GOP's end: carried, not written.
    EXPECT_EQ(p.Stats().writtenAudio, 2u * 12 + 600);
}

// Video bytes before the GOP's first frame start have no record and are skipped; a PES header
// that spills into the next packet is skipped there too.
TEST(Packetizer, VideoBeforeTheFirstFrameAndSpilledPesHeadersAreSkipped) {
    Synth s;
    s.Open();
    // A stray packet of the previous frame's video (no unit start).
    const Bytes stray = acctest::TsPacket(0x100, false, Bytes(184, 0x11).data(), 184);
    s.Add(stray);
    // A frame whose PES header has 180 bytes of stuffing: 194 header bytes over two packets.
    s.Add(Video(9000, 400, 180));
    HSCGop* gop = s.Close();
    Packetizer p;
    MvADatas session;
    std::string log = mvtest::CaptureLog([&] { p.Build(*gop, PlayCmd(), 1448, session, {}); });
    Built b = Collect(p);
    const std::vector<Record> video = Records(b.video);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].bytes, Bytes(400, 0xAB));
    EXPECT_EQ(video[0].stamp & 0x1FFFFFFFFull, 9000u);
}

// What cannot be planned plans nothing: no per-packet index, no accessors. The GOP number is
// kept for the dummy GOP, and a part size below a header is raised to header + 1 byte.
TEST(Packetizer, GopWithoutIndexOrAccessorsPlansNoPart) {
    Synth s;
    s.Open();
    s.Add(Video(9000, 1000));
    HSCGop* gop = s.Close();
    Packetizer p;
    MvADatas session;
    {
        std::vector<MvTSInfo> infos;
        infos.swap(gop->tsInfos);
        p.Build(*gop, PlayCmd(), 1448, session, {});
        EXPECT_EQ(p.PlannedParts(), 0u);
        EXPECT_EQ(p.SelectionIndex(), -1);
        EXPECT_EQ(p.EndIndex(), 0);
        EXPECT_EQ(p.GopNumber(), gop->gopId);
        infos.swap(gop->tsInfos);
    }
    p.Build(*gop, PlayCmd(), 60, session, {});
    EXPECT_EQ(p.PartSize(), MV_OTT_MIN_MSS);
    EXPECT_EQ(p.PlannedParts(), 1012u);  // one payload byte a part
    Built b = Collect(p);
    EXPECT_EQ(b.headers[0].Mss(), MV_OTT_MIN_MSS);
    EXPECT_EQ(b.headers[0].rateCount, 1);
    EXPECT_EQ(b.headers[0].rates[0], MV_OTT_DEFAULT_RATE);
    EXPECT_EQ(Records(b.video).size(), 1u);

    gop->ClearAccessors();
    p.Build(*gop, PlayCmd(), 1448, session, {});
    EXPECT_EQ(p.PlannedParts(), 0u);
    EXPECT_EQ(p.SelectionIndex(), -1);
}

// The audio map: records by PID, replaced on a second add, reused when emptied.
TEST(Packetizer, AudioMapKeepsOneRecordPerPidInOrder) {
    MvADatas m;
    m.Add(0x300).carryBuffer.Add(Bytes(20, 1).data(), 20);
    m.Add(0x100);
    m.Add(0x200);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(0).pid, 0x100);
    EXPECT_EQ(m.at(1).pid, 0x200);
    EXPECT_EQ(m.at(2).pid, 0x300);
    EXPECT_EQ(m.CarryBytes(), 20u);
    MvADatas copy;
    copy.CopyFrom(m);
    EXPECT_EQ(copy.CarryBytes(), 20u);
    m.Add(0x300);  // replaced: cleared
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.CarryBytes(), 0u);
    m.ResetDatas();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.Find(0x100), nullptr);
    EXPECT_EQ(m.Add(0x101).carryBuffer.GetLength(), 0);
}

// A GOP whose only audio PES is still open at its end, after a GOP that left a frame carried:
// the accessor summary counts no audio, yet the carried frame is written before that PES. The
// parts are planned from what is written (every selected part stored, the frame whole), and
// the summary's figure only logs the difference.
TEST(Packetizer, CarriedFrameIsPlannedWhenTheSummaryCountsNoAudio) {
    Synth s;
    const Bytes a1 = Audio(0x101, 1000, 300);  // 2 packets
    s.Open();
    s.Add(Video(9000, 100));
    s.Add(Slice(a1, 0, 1));
    HSCGop* g1 = s.Close();
    s.Open();
    s.Add(Video(12600, 100));
    s.Add(Slice(a1, 1, 2));
    s.Add(Audio(0x101, 2000, 40));  // open at the end
    HSCGop* g2 = s.Close();
    Packetizer p;
    MvADatas session;
    p.Build(*g1, PlayCmd(), 1448, session, {});
    const std::string log = mvtest::CaptureLog([&] { p.Build(*g2, PlayCmd(), 1448, session, {}); });
    Built b = Collect(p);
    const std::vector<Record> audio = Records(b.audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].bytes, Bytes(300, 0xAB));
    EXPECT_EQ(p.EndIndex(), static_cast<int32_t>(p.SelectedCount()));
    EXPECT_EQ(p.Stats().plannedAudio, 0u);
    EXPECT_EQ(p.Stats().writtenAudio, 312u);
    EXPECT_TRUE(p.Stats().checkFailed);
    EXPECT_TRUE(mvtest::Has(log, "V3ADATA(0/312)")) << log;
    EXPECT_FALSE(mvtest::Has(log, "packetizer produced")) << log;
    EXPECT_EQ(session.Find(0x101)->carryBuffer.GetLength(), 12 + 40);
}
