// Program learning from a PMT and the collection of table packets: CA systems and PIDs, the
// protection mark, codec flags by stream type, the description line, and occurrences of tables
// cut at unit starts and bounded in length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dvbts/dvbts_helpers.h"
#include "mvmedia_pmt.h"

using namespace dvbtest;

namespace {

// Builds a CA descriptor (tag 9) as system ID high byte first, then the PID with its top three
// bits set; for example, system 0x5601 and PID 0x50 give 56 01 E0 50.
Desc CaDesc(uint16_t system, uint16_t pid) {
    return {9, {static_cast<uint8_t>(system >> 8), static_cast<uint8_t>(system),
                static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)}};
}
// Tag 15 carrying "zavc": the tests expect it to set the protection mark only when it sits in the
// program loop.
const Desc kZavc = {15, {'z', 'a', 'v', 'c'}};

// Turns each learning callback into one text line, so a test can compare both the order and the
// content of the callbacks; PIDs and types are printed in decimal, e.g. VeriMatrix 0x5601 on 0x50
// in the program loop becomes "vm 22017/80 program".
struct Recorder : MvProgramLearnLog {
    void Stream(uint8_t type, uint16_t pid) override {
        lines.push_back("stream " + std::to_string(type) + "/" + std::to_string(pid));
    }
    void CA(uint16_t system, uint16_t pid, bool verimatrix, bool inStream, uint8_t type,
            uint16_t streamPid) override {
        lines.push_back(std::string(verimatrix ? "vm " : "ca ") + std::to_string(system) + "/" +
                        std::to_string(pid) + (inStream ? " in " + std::to_string(type) + "/" +
                                                              std::to_string(streamPid)
                                                        : std::string(" program")));
    }
    std::vector<std::string> lines;
};

struct Learnt {
    HSCPIDData pids;
    MvVideoCodecs codecs;
    Recorder log;
};

// Builds a PMT section for program 1, feeds its packet payloads in order with only the first
// marked as a start, and requires the table to be complete before learning; the PMT PID is set
// first so the learnt PID data starts from it.
Learnt Learn(uint16_t pcr, const std::vector<Desc>& info, const std::vector<Strm>& streams) {
    MvDVBPMT pmt;
    pmt.Prepare(1, true);
    const std::vector<Bytes> payloads = Payloads(PmtSection(1, pcr, info, streams));
    for (size_t i = 0; i < payloads.size(); ++i)
        EXPECT_TRUE(pmt.AddData(i == 0, payloads[i].data(), static_cast<int>(payloads[i].size())));
    EXPECT_TRUE(pmt.Ready());
    Learnt l;
    l.pids.pmtPid = 0x1000;
    MvLearnProgram(pmt, l.pids, l.codecs, &l.log);
    return l;
}

// A payload-only packet filled with `tag`, so byte 4 (the first payload byte) tells which call
// stored it.
Bytes TablePacket(uint16_t pid, bool start, uint8_t tag) {
    Bytes p(188, tag);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = 0x10;
    return p;
}

}  // namespace

// One stream on PID 0x200, which is also the PCR; type 0x86 is logged but counts as neither video
// nor audio.
TEST(ProgramLearning, CodecFlagsAndAudioByStreamType) {
    struct Case {
        uint8_t type;
        bool h264, hevc, mpeg2, audio;
    };
    const Case cases[] = {
        {0x1B, true, false, false, false}, {0xDB, true, false, false, false},
        {0x24, false, true, false, false}, {0x2A, false, true, false, false},
        {0x02, false, false, true, false}, {0x80, false, false, true, false},
        {0x0F, false, false, false, true}, {0x06, false, false, false, true},
        {0x05, false, false, false, true}, {0x86, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const Learnt l = Learn(0x200, {}, {{c.type, 0x200, {}}});
        EXPECT_EQ(l.codecs.h264, c.h264);
        EXPECT_EQ(l.codecs.hevc, c.hevc);
        EXPECT_EQ(l.codecs.mpeg2, c.mpeg2);
        const bool video = c.h264 || c.hevc || c.mpeg2;
        // Only a video type sets the video PID; the log line shows 0x200 as 512.
        EXPECT_EQ(l.pids.videoPid, video ? 0x200 : MV_PID_NONE);
        EXPECT_EQ(l.pids.audioPids, c.audio ? std::vector<uint16_t>{0x200} : std::vector<uint16_t>{});
        EXPECT_EQ(l.pids.pcrPid, 0x200);
        EXPECT_EQ(l.log.lines, std::vector<std::string>{"stream " + std::to_string(c.type) + "/512"});
        EXPECT_EQ(l.pids.pidSet.count(0x200), 1u);
        // Both the stream PID and PID 0 are expected in the set of PIDs to keep.
        EXPECT_EQ(l.pids.pidSet.count(0), 1u);
    }
}

TEST(ProgramLearning, ConditionalAccessAndTheProtectionMark) {
    // Program loop: VeriMatrix on 0x50 (the ECM PID), an unsupported system on 0x51, the same
    // PID again, a CA PID equal to the PCR, CA_system_ID 0xFFFF. Streams: an unsupported system
    // on the video stream (0x52), VeriMatrix on the audio stream naming the ECM PID again.
    const Learnt l = Learn(0x100,
                           {CaDesc(0x5601, 0x50), CaDesc(0x0B00, 0x51), CaDesc(0x0B00, 0x51),
                            CaDesc(0x0B00, 0x100), CaDesc(0xFFFF, 0x53)},
                           {{0x1B, 0x100, {CaDesc(0x0100, 0x52)}}, {0x0F, 0x101, {CaDesc(0x5601, 0x50)}}});
    // The VeriMatrix descriptor supplies the ECM PID, and its system 0x5601 is printed as "vm".
    EXPECT_EQ(l.pids.ecmPid, 0x50);
    // The duplicate 0x51, the PID equal to the PCR and the 0xFFFF system add nothing; the stream
    // loop adds 0x52, but 0x50 is not listed twice.
    EXPECT_EQ(l.pids.caPids, (std::vector<uint16_t>{0x50, 0x51, 0x52}));
    // The skipped descriptors are not logged either, nor is the repeated VeriMatrix entry on the
    // audio stream.
    EXPECT_EQ(l.log.lines, (std::vector<std::string>{"vm 22017/80 program", "ca 2816/81 program",
                                                     "stream 27/256", "ca 256/82 in 27/256",
                                                     "stream 15/257"}));
    // The PCR is shown as VPID when it equals the video PID, and a VeriMatrix program shows its
    // ECM PID in decimal.
    EXPECT_EQ(MvDescribeProgram(l.pids), "VPID=256 PCR=VPID PROTECTION=VeriMatrix(80) APID=257");

    // "zavc" in the program loop marks the program protected; in a stream's loop it does not.
    const Learnt marked = Learn(0x100, {kZavc}, {{0x1B, 0x100, {}}});
    EXPECT_EQ(marked.pids.ecmPid, MV_PROTECTION_MARK);
    const Learnt streamOnly = Learn(0x100, {}, {{0x1B, 0x100, {kZavc}}});
    EXPECT_EQ(streamOnly.pids.ecmPid, MV_PID_NONE);
}

TEST(ProgramLearning, DescriptionLine) {
    struct Case {
        uint16_t pcr;
        std::vector<Desc> info;
        std::vector<Strm> streams;
        const char* want;
    };
    // One audio PID prints as APID=, any other count as APIDs=(...), including none; a CA system
    // other than VeriMatrix prints Scrambled/Unknown.
    const Case cases[] = {
        {0x100, {}, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}}, "VPID=256 PCR=VPID PROTECTION=FTA APID=257"},
        {0x1FF, {}, {{0x02, 0x100, {}}, {0x03, 0x101, {}}, {0x04, 0x102, {}}},
         "VPID=256 PCR=511 PROTECTION=FTA APIDs=(257,258)"},
        {0x100, {CaDesc(0x0B00, 0x51)}, {{0x24, 0x100, {}}},
         "VPID=256 PCR=VPID PROTECTION=Scrambled/Unknown APIDs=()"},
    };
    for (const Case& c : cases) {
        const Learnt l = Learn(c.pcr, c.info, c.streams);
        EXPECT_EQ(MvDescribeProgram(l.pids), c.want);
    }
    HSCPIDData other;
    other.videoPid = 0x100;
    other.pcrPid = 0x100;
    other.otherPids = {0x300, 0x301};
    // OTHER appears here, where other PIDs are set, and is absent in the cases above.
    EXPECT_EQ(MvDescribeProgram(other), "VPID=256 PCR=VPID PROTECTION=FTA APIDs=() OTHER=(768,769)");
}

// `acc` holds the occurrence being collected, `open` says whether one is under way, and `stored`
// receives the last complete one when the next unit start closes it.
TEST(TableCollection, OccurrencesRunFromUnitStartToUnitStart) {
    MvBuffer acc, stored;
    bool open = false;
    // Packets before the first unit start are not collected.
    MvCollectTable(acc, open, stored, TablePacket(0, false, 1).data(), false);
    EXPECT_EQ(acc.GetLength(), 0);
    MvCollectTable(acc, open, stored, TablePacket(0, true, 2).data(), true);
    MvCollectTable(acc, open, stored, TablePacket(0, false, 3).data(), false);
    EXPECT_EQ(stored.GetLength(), 0);
    MvCollectTable(acc, open, stored, TablePacket(0, true, 4).data(), true);
    // Packets 2 and 3 are stored; packet 4 opens the next occurrence in `acc`.
    ASSERT_EQ(stored.GetLength(), 2 * 188);
    EXPECT_EQ(stored.GetData()[4], 2);
    EXPECT_EQ(stored.GetData()[188 + 4], 3);
    EXPECT_EQ(acc.GetLength(), 188);

    // An occurrence that reaches the limit is forgotten until the next unit start; the stored
    // one stays.
    for (int i = 0; i < MV_TABLE_PACKETS_MAX + 3; ++i)
        MvCollectTable(acc, open, stored, TablePacket(0, false, 5).data(), false);
    EXPECT_FALSE(open);
    EXPECT_EQ(acc.GetLength(), 0);
    MvCollectTable(acc, open, stored, TablePacket(0, true, 6).data(), true);
    // Packet 6 opens a fresh occurrence without replacing `stored`, since the one before it never
    // completed.
    EXPECT_EQ(stored.GetLength(), 2 * 188);
    EXPECT_EQ(acc.GetLength(), 188);
}

// One buffer per section: it holds at most MV_TABLE_PACKETS_MAX packets from a unit start, drops
// later ones, and restarts at the next unit start.
TEST(TableCollection, SectionPacketsKeepTheirStart) {
    MvBuffer packets;
    MvCollectSectionPackets(packets, TablePacket(0x1000, true, 1).data(), true);
    for (int i = 0; i < MV_TABLE_PACKETS_MAX + 5; ++i)
        MvCollectSectionPackets(packets, TablePacket(0x1000, false, 2).data(), false);
    ASSERT_EQ(packets.GetLength(), MV_TABLE_PACKETS_MAX * 188);
    EXPECT_EQ(packets.GetData()[4], 1);  // the unit start is kept, the excess is not
    MvCollectSectionPackets(packets, TablePacket(0x1000, true, 3).data(), true);
    ASSERT_EQ(packets.GetLength(), 188);
    EXPECT_EQ(packets.GetData()[4], 3);
}
