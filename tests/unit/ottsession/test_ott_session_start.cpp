// The start phase of a box session and its status answers, on a recorded connection: the TCP
// information reply, version parts, the five-command limit, and not-ready parts for a content
// that does not exist.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "cfg.h"
#include "cfg_iplist.h"
#include "mvbyteorder.h"
#include "mvottwire.h"
#include "mvtest_conf.h"
#include "mvtest_log.h"
#include "ott_fake_link.h"
#include "ott_packetizer.h"
#include "ott_session.h"
#include "storagemgr.h"

namespace {

using mvtest::FakeOTTLink;
using mvtest::ScopedSetting;

// Encodes one command into MV_OTT_CMD_SIZE bytes; the defaults (live value, every part, channel
// 101, session 77) are the values the header and filter checks below expect to see echoed or
// refused.
std::vector<uint8_t> Cmd(uint32_t code, uint64_t value = MV_OTT_VALUE_LIVE, uint32_t mask = MV_OTT_MASK_ALL,
                         tagMvCID cid = 101, uint32_t session = 77) {
    MvOTTCMD c;
    c.command = code;
    c.session = session;
    c.cid = cid;
    c.mask = mask;
    c.value = value;
    std::vector<uint8_t> b(MV_OTT_CMD_SIZE);
    MvOTTCMDEncode(c, b.data());
    return b;
}

// Each field gets its own value so a byte written at the wrong offset shows up; the two window
// scales are 4-bit fields of tcp_info, so 9 still fits.
TEST(OTTSessionStart, TcpInfoReplySplitsTheWindowScales) {
    tcp_info ti;
    memset(&ti, 0, sizeof(ti));
    ti.tcpi_state = 1;
    ti.tcpi_ca_state = 2;
    ti.tcpi_retransmits = 3;
    ti.tcpi_probes = 4;
    ti.tcpi_backoff = 5;
    ti.tcpi_options = 6;
    ti.tcpi_snd_wscale = 7;
    ti.tcpi_rcv_wscale = 9;
    ti.tcpi_rto = 1000;
    ti.tcpi_snd_mss = 1448;
    ti.tcpi_rtt = 123;
    ti.tcpi_reordering = 3;
    uint8_t out[MV_OTT_TCPINFO_BYTES];
    MvOTTEncodeTcpInfo(ti, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[5], 6);
    EXPECT_EQ(out[6], 7);  // send window scale, the kernel byte's low nibble
    EXPECT_EQ(out[7], 9);  // receive window scale, its high nibble
    // After the 8 single-byte fields come little-endian 32-bit values: rto is the first at 8,
    // snd_mss the third at 8 + 4 * 2, rtt the sixteenth at 68, and reordering the twenty-first at
    // 88.
    EXPECT_EQ(MvGetLE32(out + 8), 1000u);        // rto
    EXPECT_EQ(MvGetLE32(out + 8 + 4 * 2), 1448u);  // snd_mss
    EXPECT_EQ(MvGetLE32(out + 8 + 4 * 15), 123u);  // rtt
    EXPECT_EQ(MvGetLE32(out + 88), 3u);            // reordering, the last value
}

// Five commands pass: one TCP-info, three versions and the unknown code 6; the sixth returns kEnd.
TEST(OTTSessionStart, FiveCommandsThenTheSixthEnds) {
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{});
    EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_TCPINFO).data()), MvOTTSession::StartResult::kMore);
    ASSERT_EQ(link.sends.size(), 1u);
    EXPECT_EQ(link.sends[0].size(), MV_OTT_TCPINFO_BYTES);
    // The link records every no-delay switch; exactly one happens, turning it on, around the
    // TCP-info reply.
    EXPECT_EQ(link.nodelay, std::vector<bool>{true});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_VERSION).data()), MvOTTSession::StartResult::kMore);
    // Unknown codes count too.
    EXPECT_EQ(s.StartCommand(Cmd(6).data()), MvOTTSession::StartResult::kMore);
    // The send count stays at 4 (the raw TCP-info reply plus three version parts), so neither the
    // unknown code nor the sixth command sends anything.
    EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_VERSION).data()), MvOTTSession::StartResult::kEnd);
    ASSERT_EQ(link.sends.size(), 4u);
    // Each version part fills one whole 1448-byte MSS and echoes the command's session 77 and
    // channel 101.
    for (size_t i = 1; i < 4; ++i) {
        MvOTTPartHeader h;
        ASSERT_TRUE(MvOTTPartHeaderDecode(link.sends[i].data(), link.sends[i].size(), h));
        EXPECT_EQ(link.sends[i].size(), 1448u);
        EXPECT_EQ(h.type, MV_OTT_PART_VERSION);
        EXPECT_EQ(h.flags, 1u);
        EXPECT_EQ(h.session, 77u);
        EXPECT_EQ(h.cid, 101u);
    }
}

// With infoOk false the TCP information cannot be read, and the session ends; a version part whose
// send fails still leaves it in the start phase.
TEST(OTTSessionStart, FailedTcpInfoEndsAndFailedVersionDoesNot) {
    FakeOTTLink link;
    link.infoOk = false;
    MvOTTSession s(link, "box", 1448, MvOTTSessionDeps{});
    EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_TCPINFO).data()), MvOTTSession::StartResult::kEnd);
    FakeOTTLink link2;
    link2.failSends = true;
    MvOTTSession s2(link2, "box", 1448, MvOTTSessionDeps{});
    EXPECT_EQ(s2.StartCommand(Cmd(MV_OTT_CMD_VERSION).data()), MvOTTSession::StartResult::kMore);
}

// The per-channel filter on every command that names what to play: channel 101 only from
// 10.0.0.0/8. A refused play in the start phase, or a refused play, upgrade, downgrade or pause
// later, ends the session; other commands pass.
TEST(OTTSessionStart, EveryCommandNamingAChannelPassesTheFilter) {
    MvCfgIPLists lists;
    auto filters = std::make_unique<MvCfgIPFilterList>();
    filters->push_back(std::make_unique<tagMvCfgIPFilter>());
    filters->back()->channels = {101, 102};
    filters->back()->ranges.emplace_back(inet_addr("10.0.0.0"), inet_addr("255.0.0.0"));
    lists.Install(std::move(filters), nullptr, nullptr);
    HSCStorageManager manager(false);
    MvOTTLoadEnv load;
    load.manager = &manager;
    load.fcc.fetch = HSCGopFetch(&manager);
    // Both dependency sets share the manager, load environment and lists; only the client address
    // differs, one inside the range and one outside.
    MvOTTSessionDeps inside{&manager, &load, &lists, inet_addr("10.1.2.3")};
    MvOTTSessionDeps outside{&manager, &load, &lists, inet_addr("192.168.1.9")};
    ScopedSetting<std::atomic<bool>> verbose(ITGGetMainConf()->VERBOSE, false);
    {
        FakeOTTLink link;
        // The address string given to the session is the one quoted in the refusal log line.
        MvOTTSession s(link, "192.168.1.9:5000", 1448, outside);
        // Commands that name no content pass; the play ends the session.
        EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_VERSION).data()), MvOTTSession::StartResult::kMore);
        std::string log = mvtest::CaptureLog([&] {
            EXPECT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY).data()), MvOTTSession::StartResult::kEnd);
        });
        EXPECT_TRUE(mvtest::Has(log, "Access refused for IP(192.168.1.9:5000) to channel (101)")) << log;
    }
    struct Case {
        uint32_t code;
        tagMvCID cid;
        bool kept;
    };
    const Case cases[] = {
        {MV_OTT_CMD_PLAY, 102, true},       {MV_OTT_CMD_PLAY, 103, false},
        {MV_OTT_CMD_UPGRADE, 103, false},   {MV_OTT_CMD_DOWNGRADE, 103, false},
        {MV_OTT_CMD_PAUSE, 103, false},     {MV_OTT_CMD_PAUSE, 101, true},
        {MV_OTT_CMD_PING, 103, true},       {MV_OTT_CMD_LIMIT, 103, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.cid));
        FakeOTTLink link;
        MvOTTSession s(link, "10.1.2.3:5000", 1448, inside);
        // Each case first plays the default channel 101, which the inside address may play, so
        // only the second command decides the outcome.
        ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY).data()), MvOTTSession::StartResult::kPlay);
        mvtest::CaptureLog([&] {
            EXPECT_EQ(s.PlayCommand(Cmd(c.code, 1, MV_OTT_MASK_ALL, c.cid).data()), c.kept);
        });
    }
}

// Channel 4242 is absent from an empty manager, so every step misses; with NOGOP on, each step
// asks for a 10000 pause.
TEST(OTTSessionStart, UnknownContentGetsNotReadyParts) {
    HSCStorageManager manager(false);
    MvOTTLoadEnv load;
    load.manager = &manager;
    load.fcc.fetch = HSCGopFetch(&manager);
    // Zero sleeps let each miss return at once, so the 11 steps run without waiting.
    load.noRecordSleepMs = 0;
    load.notYetSleepMs = 0;
    MvOTTSessionDeps deps{&manager, &load};
    struct Case {
        uint32_t mask;
        size_t parts;  // not-ready parts after 11 misses
    } cases[] = {{MV_OTT_MASK_ALL, 11}, {0xFFFFFFFEu, 0}};
    for (const Case& c : cases) {
        ScopedSetting<std::atomic<bool>> nogop(ITGGetMainConf()->NOGOP, true);
        ScopedSetting<std::atomic<bool>> verbose(ITGGetMainConf()->VERBOSE, false);
        FakeOTTLink link;
        MvOTTSession s(link, "box", 1448, deps);
        ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 5, c.mask, 4242).data()),
                  MvOTTSession::StartResult::kPlay);
        const std::string log = mvtest::CaptureLog([&] {
            for (int i = 0; i < 11; ++i) {
                bool alive = false;
                EXPECT_EQ(s.SendStep(alive), 10000u);
                EXPECT_TRUE(alive);
            }
        });
        ASSERT_EQ(link.sends.size(), c.parts) << c.mask;
        for (const auto& p : link.sends) {
            MvOTTPartHeader h;
            ASSERT_TRUE(MvOTTPartHeaderDecode(p.data(), p.size(), h));
            EXPECT_EQ(h.type, MV_OTT_PART_NOTREADY);
            EXPECT_EQ(h.session, 77u);
            EXPECT_EQ(h.Mss(), 1448u);
            EXPECT_EQ(h.gop, 0u);  // nothing near: both values 0
            EXPECT_EQ(h.time, 0u);
        }
        // The warning is logged once over the 11 misses rather than per miss, and not at all when
        // no part was sent.
        EXPECT_EQ(mvtest::CountOf(log, "requested data not found several times"), c.parts ? 1 : 0);
    }
    // A failed not-ready send ends the session.
    FakeOTTLink link;
    MvOTTSession s(link, "box", 1448, deps);
    ASSERT_EQ(s.StartCommand(Cmd(MV_OTT_CMD_PLAY, 5, MV_OTT_MASK_ALL, 4242).data()),
              MvOTTSession::StartResult::kPlay);
    // Sends fail only after the play is accepted, so the first step's not-ready send is the one
    // that fails and clears alive.
    link.failSends = true;
    bool alive = true;
    s.SendStep(alive);
    EXPECT_FALSE(alive);
}

}  // namespace
