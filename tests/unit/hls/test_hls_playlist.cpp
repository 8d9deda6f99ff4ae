// Playlist builders, the request-line validator, origin and token readers and the response
// heads of the HLS server, on fixtures without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hls_playlist.h"
#include "mvtest_log.h"

namespace {

// The segment lines of a playlist ("a-b" per segment, "|" for a discontinuity).
std::vector<std::string> Segments(const std::string& text) {
    std::vector<std::string> out;
    bool discontinuity = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
        unsigned long long a = 0, b = 0;
        if (sscanf(line.c_str(), "GOPSTART%llu/GOPEND%llu", &a, &b) != 2) continue;
        out.push_back((discontinuity ? "|" : "") + std::to_string(a) + "-" + std::to_string(b));
        discontinuity = false;
    }
    return out;
}

std::string Line(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "(none)";
    return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

MvHLSMediaParams Params(uint64_t start, uint64_t end, bool live, bool vod = false) {
    MvHLSMediaParams p;
    p.startGop = start;
    p.endGop = end;
    p.gopsPerSegment = 13;
    p.duration = 15;
    p.live = live;
    p.vod = vod;
    return p;
}

TEST(HlsMediaPlaylist, ClosedRangeWithPartialLastSegmentExactText) {
    // endGop = s + 30, G = 13, no stored timings: every GOP lasts D / G, so a full segment is D
    // and the last one of five GOPs 5/13 x D (once (G - 1)/G x D and D: one GOP short, and the
    // short segment too long). Three decimals.
    const auto r = MvHLSMediaPlaylist(Params(1300, 1330, false));
    EXPECT_EQ(r.text,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:LIVE\n#EXT-X-MEDIA-SEQUENCE:100\n"
              "#EXT-X-TARGETDURATION:15\n"
              "#EXTINF:15.000,\nGOPSTART1300/GOPEND1312/data.ts\n"
              "#EXTINF:15.000,\nGOPSTART1313/GOPEND1325/data.ts\n"
              "#EXTINF:5.769,\nGOPSTART1326/GOPEND1330/data.ts\n"
              "#EXT-X-ENDLIST\n");
    EXPECT_FALSE(r.tooLong);
}

TEST(HlsMediaPlaylist, ClosedAndLiveRangesTable) {
    struct Case {
        const char* name;
        uint64_t start, end;
        bool live, vod;
        std::vector<std::string> segments;
        const char* target;
    };
    const Case cases[] = {
        // A closed range lists GOP endGop also when endGop - startGop is a multiple of G.
        {"closed multiple of G", 1, 27, false, true, {"1-13", "14-26", "27-27"}, "15"},
        {"one-GOP closed range", 50, 50, false, false, {"50-50"}, "2"},
        {"closed of exactly G GOPs", 1, 13, false, true, {"1-13"}, "15"},
        {"closed of G + 1 GOPs", 1, 14, false, true, {"1-13", "14-14"}, "15"},
        // The live window: N segments of G, GOP endGop itself not listed.
        {"live window", 260, 299, true, false, {"260-272", "273-285", "286-298"}, "15"},
        {"live window empty", 40, 40, true, false, {}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = MvHLSMediaPlaylist(Params(c.start, c.end, c.live, c.vod));
        EXPECT_EQ(Segments(r.text), c.segments);
        EXPECT_EQ(Line(r.text, "#EXT-X-TARGETDURATION:"), c.target);
        EXPECT_EQ(r.text.find("#EXT-X-ENDLIST\n") != std::string::npos, !c.live);
        EXPECT_EQ(Line(r.text, "#EXT-X-PLAYLIST-TYPE:"), c.vod ? "VOD" : "LIVE");
    }
}

TEST(HlsMediaPlaylist, StartWithoutEndReachesFortyThreeThousandGops) {
    const auto r = MvHLSMediaPlaylist(Params(1000, 1000 + MV_HLS_START_REACH, false));
    const auto segs = Segments(r.text);
    ASSERT_EQ(segs.size(), 3324u);
    EXPECT_EQ(segs.back(), "44199-44200");
}

// A stored timeline of recorded runs: GOPs of `secs` seconds with PTS and times that agree.
MvHLSTimeline Timeline(const std::vector<std::pair<uint64_t, uint64_t>>& runs, double secs = 1.0) {
    MvHLSTimeline t;
    for (const auto& [a, b] : runs) {
        for (uint64_t n = a; n <= b; ++n) {
            const auto cs = static_cast<int64_t>(static_cast<double>(n) * secs * 100.0);
            const auto pts = static_cast<uint64_t>(static_cast<double>(n) * secs * 90000.0);
            t.gops.push_back({n, cs, (pts + 90000) & 0x1FFFFFFFEull});
        }
        t.runs.emplace_back(a, b);
    }
    t.newest = runs.empty() ? 0 : runs.back().second;
    return t;
}

TEST(HlsMediaPlaylist, HolesAreLeftOutAndMarked) {
    // Recorded: 100..199 and 4296..4400 (a restart's jump of 4096), newest 4400.
    const MvHLSTimeline recorded = Timeline({{100, 199}, {4296, 4400}});
    MvHLSMediaParams p = Params(170, 4330, false);
    p.timeline = &recorded;
    const auto r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Segments(r.text), (std::vector<std::string>{"170-182", "183-195", "|4304-4316",
                                                          "4317-4329", "4330-4330"}));
    EXPECT_EQ(Line(r.text, "#EXT-X-MEDIA-SEQUENCE:"), "13");

    // A live window that starts before the content's first recorded GOP: the first listed
    // segment gives the media sequence and carries no discontinuity.
    p = Params(4250, 4341, true);
    p.timeline = &recorded;
    const auto live = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Segments(live.text), (std::vector<std::string>{"4302-4314", "4315-4327", "4328-4340"}));
    EXPECT_EQ(Line(live.text, "#EXT-X-MEDIA-SEQUENCE:"), std::to_string(4302 / 13));
    EXPECT_EQ(live.text.find("DISCONTINUITY"), std::string::npos);

    // Nothing recorded yet in the window: a valid playlist without segments.
    p = Params(10, 49, true);
    p.timeline = &recorded;
    const auto none = MvHLSMediaPlaylist(p);
    EXPECT_EQ(none.segments, 0u);
    EXPECT_EQ(Line(none.text, "#EXT-X-TARGETDURATION:"), "0");
}

TEST(HlsMediaPlaylist, StopsAtSixteenThousandAndOneSegments) {
    MvHLSMediaParams p = Params(1, 30000, false);
    p.gopsPerSegment = 1;
    const auto r = MvHLSMediaPlaylist(p);
    EXPECT_TRUE(r.tooLong);
    EXPECT_EQ(r.segments, 16001u);
}

TEST(HlsMediaPlaylist, TokenQueryAndDurations) {
    MvHLSMediaParams p = Params(1, 13, false);
    p.query = "?MVTOKEN=abc";
    EXPECT_NE(MvHLSMediaPlaylist(p).text.find("GOPSTART1/GOPEND13/data.ts?MVTOKEN=abc\n"),
              std::string::npos);
    EXPECT_EQ(MvHLSMasterPlaylist({500000, 250000}, "?MVTOKEN=abc"),
              "#EXTM3U\n#EXT-X-VERSION:3\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=500000\nBITRATE0/playlist.m3u8?MVTOKEN=abc\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=250000\nBITRATE1/playlist.m3u8?MVTOKEN=abc\n");
    EXPECT_EQ(MvHLSMasterPlaylist({}, ""), "#EXTM3U\n#EXT-X-VERSION:3\n");
    EXPECT_EQ(MvHLSDuration(15), "15.000");
    EXPECT_EQ(MvHLSDuration(12.0 / 13.0 * 15.0), "13.846");
    EXPECT_EQ(MvHLSDuration(2.00015), "2.000");
}

std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; p[0] && p[1]; p += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

TEST(HlsVariants, H264SpsProfileLevelAndCroppedSize) {
    // SPS units as the x264 encoder writes them (emulation prevention bytes in place).
    struct Case {
        const char* hex;
        uint8_t profile, constraints, level;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"6764000bacd9428db011000003000100000300320f142996", 100, 0, 11, 160, 96},
        {"67640028acd940780227e5c044000003000400000300c83c60c658", 100, 0, 40, 1920, 1080},
        {"6742c00dda05825b011000000300100000030320f142aa", 66, 0xc0, 13, 352, 288},
        {"6764001eacd940b424d8088000000300800000190f8a14cb", 100, 0, 30, 720, 576},  // interlaced
        {"67f4000b919b2851b60220000003002000000641e28532c000", 244, 0, 11, 160, 96},  // 4:4:4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> nal = Hex(c.hex);
        MvH264Sps sps;
        ASSERT_TRUE(MvH264ParseSps(nal.data(), nal.size(), sps));
        EXPECT_EQ(sps.profile, c.profile);
        EXPECT_EQ(sps.constraints, c.constraints);
        EXPECT_EQ(sps.level, c.level);
        EXPECT_EQ(sps.width, c.width);
        EXPECT_EQ(sps.height, c.height);
        // Cut short anywhere before its size fields, it does not read.
        MvH264Sps cut;
        EXPECT_FALSE(MvH264ParseSps(nal.data(), 6, cut));
    }
    MvH264Sps sps;
    const uint8_t pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    EXPECT_FALSE(MvH264ParseSps(pps, sizeof pps, sps));
    EXPECT_FALSE(MvH264ParseSps(nullptr, 0, sps));

    // The master playlist writes what is known.
    const std::vector<MvHLSVariantInfo> infos = {{160, 96, "avc1.64000b,mp4a.40.2"}, {0, 0, ""}};
    EXPECT_EQ(MvHLSMasterPlaylist({500000, 250000}, "", &infos),
              "#EXTM3U\n#EXT-X-VERSION:3\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=500000,RESOLUTION=160x96,"
              "CODECS=\"avc1.64000b,mp4a.40.2\"\nBITRATE0/playlist.m3u8\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=250000\nBITRATE1/playlist.m3u8\n");
}

TEST(HlsDurations, GopSpanByPtsOrTime) {
    // One GOP a to b: PTS at 90 kHz (33 bits), times in centiseconds.
    constexpr uint64_t kWrap = 1ull << 33;
    struct Case {
        const char* name;
        HSCGopTiming a, b;
        double seconds;
    };
    const Case cases[] = {
        {"PTS span wins over receive jitter", {1, 1000, 900000}, {2, 1101, 990000}, 1.0},
        {"across the 33-bit wrap", {1, 1000, kWrap - 45000}, {2, 1100, 45000}, 1.0},
        {"PTS jump (encoder restart): time span", {1, 1000, 900000}, {2, 1200, 77777778}, 2.0},
        {"PTS backwards: time span", {1, 1000, 900000}, {2, 1100, 810000}, 1.0},
        {"PTS missing: time span", {1, 1000, 0}, {2, 1150, 990000}, 1.5},
        {"clock went back, PTS believed", {1, 1000, 900000}, {2, 700, 1080000}, 2.0},
        {"same centisecond, PTS believed", {1, 1000, 900000}, {2, 1000, 945000}, 0.5},
        {"clock back and no PTS: unknown", {1, 1000, 0}, {2, 900, 0}, 0.0},
        {"clock back and PTS jump: unknown", {1, 1000, 900000}, {2, 900, 90000000}, 0.0},
        {"time span beyond the longest GOP: unknown", {1, 0, 0}, {2, 100000, 0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(MvHLSGopSpan(c.a, c.b), c.seconds, 1e-9);
    }
}

// EXTINF values of a playlist, in order.
std::vector<std::string> Extinfs(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("#EXTINF:"); at != std::string::npos;
         at = text.find("#EXTINF:", at + 1))
        out.push_back(text.substr(at + 8, text.find(',', at) - at - 8));
    return out;
}

TEST(HlsDurations, SegmentsTellTheirStoredDuration) {
    // Three-GOP segments of 1.2-second GOPs, PTS across the wrap, one GOP received late (its
    // time 0.4 s off, its PTS right), one whose PTS jumped (encoder restart: the time span
    // counts), and a clock stepped back 5 s before GOP 16 (its PTS span counts).
    MvHLSTimeline t;
    uint64_t pts = (1ull << 33) - 3 * 108000 + 3000;
    int64_t cs = 100000;
    for (uint64_t n = 10; n <= 22; ++n) {
        int64_t when = cs;
        if (n == 12) when += 40;
        if (n >= 16) when -= 500;  // clock stepped back
        uint64_t p = pts & 0x1FFFFFFFEull;
        if (n == 19) p = 12345678;  // jump ...
        if (n >= 20) p = (12345678 + (n - 19) * 108000) & 0x1FFFFFFFEull;  // ... and go on
        t.gops.push_back({n, when, p});
        pts += 108000;
        cs += n == 18 ? 150 : 120;  // GOP 18 by time: 1.5 s
    }
    t.runs = {{10, 22}};
    t.newest = 22;
    MvHLSMediaParams p = Params(10, 21, false);
    p.gopsPerSegment = 3;
    p.timeline = &t;
    const auto closed = MvHLSMediaPlaylist(p);
    // 10-12 and 13-15 by PTS (1.2 each); 16-18: 1.2 + 1.2 + 1.5 (18 -> 19 jumped: time); 19-21:
    // the last GOP of a closed playlist takes the typical duration (median of those before).
    EXPECT_EQ(Extinfs(closed.text),
              (std::vector<std::string>{"3.600", "3.600", "3.900", "3.600"}));
    EXPECT_EQ(Line(closed.text, "#EXT-X-TARGETDURATION:"), "4");

    // The same segments in a live window (GOP endGop not listed) give the same values.
    p = Params(10, 19, true);
    p.gopsPerSegment = 3;
    p.timeline = &t;
    EXPECT_EQ(Extinfs(MvHLSMediaPlaylist(p).text),
              (std::vector<std::string>{"3.600", "3.600", "3.900"}));
}

TEST(HlsDurations, NeverZeroNegativeOrNotANumber) {
    // Times that run backwards and no PTS at all: nothing stored tells a duration, so every GOP
    // takes the fallback.
    MvHLSTimeline t;
    for (uint64_t n = 1; n <= 7; ++n) t.gops.push_back({n, 1000 - static_cast<int64_t>(n) * 10, 0});
    t.runs = {{1, 7}};
    t.newest = 7;
    t.fallbackGop = 0.8;
    MvHLSMediaParams p = Params(1, 6, false);
    p.gopsPerSegment = 2;
    p.timeline = &t;
    for (const std::string& d : Extinfs(MvHLSMediaPlaylist(p).text)) EXPECT_EQ(d, "1.600");
    // A fallback of nothing still gives a positive duration.
    t.fallbackGop = 0;
    for (const std::string& d : Extinfs(MvHLSMediaPlaylist(p).text)) EXPECT_EQ(d, "2.000");
}

TEST(HlsMediaPlaylist, OpenPlaylistsListOnlyFinishedSegments) {
    // Recorded 1..20 (2-GOP segments). An open playlist lists a segment once the GOP after it
    // is recorded (its duration is then final), or once a hole follows it for good.
    MvHLSTimeline t = Timeline({{1, 20}});
    MvHLSMediaParams p = Params(1, 1 + MV_HLS_START_REACH, false);
    p.gopsPerSegment = 2;
    p.event = true;
    p.open = true;
    p.timeline = &t;
    auto r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Segments(r.text).back(), "17-18");  // 19-20 waits for GOP 21
    EXPECT_EQ(Line(r.text, "#EXT-X-PLAYLIST-TYPE:"), "EVENT");
    EXPECT_EQ(r.text.find("#EXT-X-ENDLIST"), std::string::npos);
    const std::vector<std::string> before = Extinfs(r.text);

    // The recording goes on after a restart: 19-20 is now final, before a hole.
    t = Timeline({{1, 20}, {4117, 4140}});
    r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Segments(r.text)[9], "19-20");
    EXPECT_EQ(Segments(r.text)[10], "|4117-4118");
    std::vector<std::string> after = Extinfs(r.text);
    after.resize(before.size());
    EXPECT_EQ(after, before);  // what was listed keeps its EXTINF

    // Start-over across a restart: the GOPs after the jump of 4096 follow the hole.
    t = Timeline({{4097, 4168}, {8265, 8300}});
    MvHLSMediaParams across = Params(4153, 4153 + MV_HLS_START_REACH, false);
    across.gopsPerSegment = 2;
    across.event = true;
    across.open = true;
    across.listLimit = 8296;
    across.timeline = &t;
    const auto segs = Segments(MvHLSMediaPlaylist(across).text);
    ASSERT_GE(segs.size(), 9u);
    EXPECT_EQ(segs[7], "4167-4168");
    EXPECT_EQ(segs[8], "|8265-8266");
    EXPECT_EQ(segs.back(), "8293-8294");
    t = Timeline({{1, 20}, {4117, 4140}});

    // The live window's limit holds it back further; an open playlist with nothing yet is valid.
    p.listLimit = 10;
    EXPECT_EQ(Segments(MvHLSMediaPlaylist(p).text).back(), "7-8");
    p.listLimit = 0;
    EXPECT_EQ(MvHLSMediaPlaylist(p).segments, 0u);

    // Complete: the closed form lists every GOP up to its end, EVENT type kept, end tag added.
    p = Params(1, 19, false);
    p.gopsPerSegment = 2;
    p.event = true;
    p.timeline = &t;
    r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Segments(r.text).back(), "19-19");
    EXPECT_EQ(Line(r.text, "#EXT-X-PLAYLIST-TYPE:"), "EVENT");
    EXPECT_NE(r.text.find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST(HlsMediaPlaylist, DiscontinuitySequenceCountsHolesThatLeftTheWindow) {
    // Runs with G = 2: 10..29, 40..41 (one segment), 45..45 (no whole segment), 60..99.
    const std::vector<std::pair<uint64_t, uint64_t>> runs = {
        {10, 29}, {40, 41}, {45, 45}, {60, 99}};
    struct Case {
        uint64_t firstListed, dsn;
    };
    const Case cases[] = {{10, 0}, {28, 0}, {40, 1}, {60, 2}, {90, 2}, {8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstListed);
        EXPECT_EQ(MvHLSDiscontinuitySequence(runs, 2, c.firstListed), c.dsn);
    }
    // In the live window: written only when not 0, after the media sequence.
    MvHLSTimeline t = Timeline({{10, 29}, {40, 41}, {60, 99}});
    MvHLSMediaParams p = Params(60, 70, true);
    p.gopsPerSegment = 2;
    p.timeline = &t;
    const auto r = MvHLSMediaPlaylist(p);
    EXPECT_NE(r.text.find("#EXT-X-MEDIA-SEQUENCE:30\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n"),
              std::string::npos);
    p = Params(20, 30, true);
    p.gopsPerSegment = 2;
    p.timeline = &t;
    EXPECT_EQ(MvHLSMediaPlaylist(p).text.find("DISCONTINUITY-SEQUENCE"), std::string::npos);
}

// Retention removes the oldest run: the stored runs alone would give one discontinuity less,
// the runs that left are added back, so a player following the live window never sees the
// sequence go down. A run that only shrinks from the front has not left.
TEST(HlsMediaPlaylist, DiscontinuitySequenceNeverGoesDownWhenRetentionRemovesARun) {
    MvHLSRetiredRuns retired;
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Step {
        Runs runs;
        uint64_t firstListed;
        uint64_t dsn;  // retired runs + stored discontinuities before the window
    };
    const Step steps[] = {
        {{{10, 29}, {40, 61}, {80, 99}}, 90, 2},
        {{{14, 29}, {40, 61}, {80, 101}}, 92, 2},  // the oldest run shrank: still there
        {{{40, 61}, {80, 103}}, 94, 2},            // the oldest run expired
        {{{50, 61}, {80, 105}}, 96, 2},
        {{{80, 107}}, 98, 2},                      // the next one too
        {{{80, 107}, {4200, 4221}}, 4210, 3},      // a restart: one more
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.firstListed);
        const uint64_t r = retired.Update(7, s.runs, 2);
        EXPECT_EQ(r + MvHLSDiscontinuitySequence(s.runs, 2, s.firstListed), s.dsn);
    }
    // Each content its own; a content seen first has none retired.
    EXPECT_EQ(retired.Update(8, {{40, 61}}, 2), 0u);

    // The builder adds the retired runs to what it writes.
    MvHLSTimeline t = Timeline({{40, 41}, {60, 99}});
    MvHLSMediaParams p = Params(60, 70, true);
    p.gopsPerSegment = 2;
    p.timeline = &t;
    p.retiredRuns = 2;
    EXPECT_EQ(Line(MvHLSMediaPlaylist(p).text, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "3");
}

TEST(HlsMediaPlaylist, TargetDurationMarkAndProgramTime) {
    MvHLSTargetMarks marks;
    EXPECT_EQ(marks.Raise(5, 2), 2u);
    EXPECT_EQ(marks.Raise(5, 1), 2u);  // never lower for the content
    EXPECT_EQ(marks.Raise(6, 1), 1u);  // each content its own
    EXPECT_EQ(marks.Raise(5, 3), 3u);

    MvHLSTimeline t = Timeline({{10, 29}, {40, 60}});
    MvHLSMediaParams p = Params(20, 50, true);
    p.gopsPerSegment = 2;
    p.timeline = &t;
    p.targetFloor = 6;
    p.programTime = true;
    const auto r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Line(r.text, "#EXT-X-TARGETDURATION:"), "6");
    EXPECT_EQ(r.targetDuration, 6u);
    EXPECT_EQ(r.text.find("PLAYLIST-TYPE"), std::string::npos);
    // On the first segment and after the discontinuity: GOP 20 at 20.00 s, GOP 40 at 40.00 s
    // after the epoch.
    EXPECT_NE(r.text.find("#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:20.000Z\n#EXTINF:2.000,\n"
                          "GOPSTART20/"),
              std::string::npos);
    EXPECT_NE(r.text.find("#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:40.000Z\n"
                          "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nGOPSTART40/"),
              std::string::npos);
    size_t count = 0;
    for (size_t at = r.text.find("PROGRAM-DATE-TIME"); at != std::string::npos;
         at = r.text.find("PROGRAM-DATE-TIME", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

// A timeline of 1-second GOPs first..last in which each GOP of `flags` carries the
// discontinuity flag and follows a 3-second silence and a PTS jump of the encoder.
MvHLSTimeline FlaggedTimeline(uint64_t first, uint64_t last, const std::set<uint64_t>& flags) {
    MvHLSTimeline t;
    int64_t cs = static_cast<int64_t>(first) * 100;
    uint64_t pts = 900000;
    for (uint64_t n = first; n <= last; ++n) {
        HSCGopTiming g{n, cs, pts & 0x1FFFFFFFEull};
        if (flags.count(n) != 0) {
            g.timeCs += 300;
            g.pts = (pts + 50000000) & 0x1FFFFFFFEull;
            cs += 300;
            pts += 50000000;
        }
        g.discontinuity = flags.count(n) != 0;
        t.gops.push_back(g);
        cs += 100;
        pts += 90000;
    }
    t.runs = {{first, last}};
    t.newest = last;
    return t;
}

// The part of a timeline a live window loads: eight GOPs before its start to one after its end.
MvHLSTimeline Slice(const MvHLSTimeline& all, uint64_t start, uint64_t end) {
    MvHLSTimeline t = all;
    t.gops.clear();
    for (const HSCGopTiming& g : all.gops)
        if (g.gop + 8 >= start && g.gop <= end + 1) t.gops.push_back(g);
    return t;
}

TEST(HlsMediaPlaylist, FlaggedGopsCutSegmentsAndAreMarked) {
    // G = 4 from GOP 1. GOP 14 is flagged inside the slot 13..16, GOP 21 at the start of 21..24,
    // GOP 34 inside 33..36; each after a 3-second silence and a PTS jump.
    const MvHLSTimeline t = FlaggedTimeline(1, 41, {14, 21, 34});
    struct Case {
        const char* what;
        MvHLSMediaParams p;
        std::vector<std::string> segments;
    };
    MvHLSMediaParams closed = Params(1, 40, false);
    MvHLSMediaParams event = Params(1, 1 + MV_HLS_START_REACH, false);
    event.event = event.open = true;
    MvHLSMediaParams live = Params(12, 36, true);
    for (MvHLSMediaParams* p : {&closed, &event, &live}) {
        p->gopsPerSegment = 4;
        p->timeline = &t;
    }
    const std::vector<std::string> all = {"1-4",    "5-8",    "9-12",   "13-13", "|14-16",
                                          "17-20",  "|21-24", "25-28",  "29-32", "33-33",
                                          "|34-36", "37-40"};
    const Case cases[] = {
        {"closed START/END", closed, all},
        {"open START (EVENT)", event, all},  // 41 is recorded: 37..40 is final
        // The live grid is G-aligned from 12: 12..15, 16..19, ...; 36 itself is not listed.
        {"live window", live, {"12-13", "|14-15", "16-19", "20-20", "|21-23", "24-27", "28-31",
                               "32-33", "|34-35"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Segments(MvHLSMediaPlaylist(c.p).text), c.segments);
    }
    // No EXTINF spans a discontinuity: the GOP before a flagged one takes the typical duration
    // (1 s), not the 4 s to its successor.
    const auto r = MvHLSMediaPlaylist(closed);
    const std::vector<std::string> durations = Extinfs(r.text);
    ASSERT_EQ(durations.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const int a = std::stoi(all[i].substr(all[i][0] == '|' ? 1 : 0));
        const int b = std::stoi(all[i].substr(all[i].find('-') + 1));
        EXPECT_EQ(durations[i], MvHLSDuration(b - a + 1)) << all[i];
    }
    EXPECT_EQ(Line(r.text, "#EXT-X-TARGETDURATION:"), "4");

    // With program times: a date-time before each marked segment, the GOP's recorded time.
    closed.programTime = true;
    const std::string text = MvHLSMediaPlaylist(closed).text;
    EXPECT_NE(text.find("#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:17.000Z\n"
                        "#EXT-X-DISCONTINUITY\n#EXTINF:3.000,\nGOPSTART14/GOPEND16/"),
              std::string::npos)
        << text;
}

TEST(HlsMediaPlaylist, LiveWindowKeepsItsNumbersAsAFlaggedGopSlidesOut) {
    // G = 2, windows of five segments one segment behind the edge, sliding over GOPs 1..80.
    // GOP 31 is flagged: the slot 30..31 is cut into 30-30 and 31-31. Every segment URI keeps
    // the number it was first listed with, the discontinuity sequence goes up by one when the
    // flagged segment leaves the head and never goes down, also once its GOP is no longer in
    // the timings a window loads.
    const MvHLSTimeline all = FlaggedTimeline(1, 80, {31});
    MvHLSFlagMarks marks;
    std::map<std::string, uint64_t> numbers;  // segment -> media sequence number
    uint64_t lastDsn = 0;
    bool rose = false;
    for (uint64_t end = 20; end <= 70; end += 2) {
        SCOPED_TRACE(end);
        const uint64_t start = end - 10;
        const MvHLSTimeline t = Slice(all, start, end);
        const MvHLSFlagHistory history = marks.Update(9, t, 2);
        MvHLSMediaParams p = Params(start, end, true);
        p.gopsPerSegment = 2;
        p.timeline = &t;
        p.flagHistory = &history;
        const auto r = MvHLSMediaPlaylist(p);
        const std::vector<std::string> segs = Segments(r.text);
        ASSERT_FALSE(segs.empty());
        uint64_t seq = std::stoull(Line(r.text, "#EXT-X-MEDIA-SEQUENCE:"));
        for (const std::string& seg : segs) {
            const std::string key = seg[0] == '|' ? seg.substr(1) : seg;
            auto [it, fresh] = numbers.emplace(key, seq);
            EXPECT_EQ(it->second, seq) << key;
            ++seq;
        }
        const std::string dsnText = Line(r.text, "#EXT-X-DISCONTINUITY-SEQUENCE:");
        const uint64_t dsn = dsnText == "(none)" ? 0 : std::stoull(dsnText);
        EXPECT_GE(dsn, lastDsn);
        EXPECT_EQ(dsn, segs.front() == "30-30" || r.firstListed < 31 ? 0u : 1u) << r.text;
        if (dsn > lastDsn) rose = true;
        lastDsn = dsn;
        // The flagged segment is marked while it is not the first one.
        const bool listed = std::find(segs.begin() + 1, segs.end(), "|31-31") != segs.end();
        EXPECT_EQ(listed, start < 31 && end >= 32) << r.text;
    }
    EXPECT_TRUE(rose);
    EXPECT_EQ(numbers.at("30-30") + 1, numbers.at("31-31"));
    EXPECT_EQ(numbers.at("31-31") + 1, numbers.at("32-33"));

    // Once the flagged GOP has left the recording, it still counts.
    MvHLSTimeline later = Slice(FlaggedTimeline(40, 80, {}), 60, 70);
    const MvHLSFlagHistory history = marks.Update(9, later, 2);
    EXPECT_TRUE(history.flags.empty());
    EXPECT_EQ(history.retired, 1u);
    EXPECT_EQ(history.retiredCuts, 1u);
    MvHLSMediaParams p = Params(60, 70, true);
    p.gopsPerSegment = 2;
    p.timeline = &later;
    p.flagHistory = &history;
    const auto r = MvHLSMediaPlaylist(p);
    EXPECT_EQ(Line(r.text, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "1");
    EXPECT_EQ(std::stoull(Line(r.text, "#EXT-X-MEDIA-SEQUENCE:")), numbers.at("60-61"));
    // A flag at the start of a run is the hole's discontinuity, not a second one.
    MvHLSTimeline restart = Timeline({{10, 29}, {40, 60}});
    for (HSCGopTiming& g : restart.gops) g.discontinuity = g.gop == 40;
    EXPECT_TRUE(MvHLSTimelineFlags(restart).empty());
}

// ---------------------------------------------------------------------------------------------

class FakeBackend : public MvHLSBackend {
public:
    bool AllowClient(uint64_t channel) override { return refused.count(channel) == 0; }
    uint64_t ConvTime(tagMvCID, MvTime t) override {
        auto it = times.find(t);
        return it == times.end() ? 0 : it->second;
    }
    bool LiveRange(tagMvCID cid, uint64_t& s, uint64_t& e) override {
        lastCid = cid;
        s = 100;
        e = 230;
        return liveOk;
    }
    bool CalcSize(tagMvCID cid, uint64_t s, uint64_t e, uint64_t& length) override {
        lastCid = cid;
        if (e < s || s == 0) return false;
        length = (e - s + 1) * 1000;
        return true;
    }
    bool TimeRecorded(tagMvCID, MvTime t) override { return recordedUntil == 0 || t <= recordedUntil; }
    uint64_t GopBefore(tagMvCID, MvTime t) override {
        auto it = times.upper_bound(t);
        return it == times.begin() ? 0 : std::prev(it)->second;
    }
    MvTime recordedUntil = 0;  // 0: every time is recorded
    std::set<uint64_t> refused;
    std::map<MvTime, uint64_t> times;
    bool liveOk = true;
    tagMvCID lastCid = 0;
};

TEST(HlsValidate, ModesAndIdentifiers) {
    FakeBackend b;
    MvHLSRequest r;
    ASSERT_TRUE(MvHLSValidate("GET /CHANNEL5/bitrates.m3u8 HTTP/1.1", b, r, "p", false));
    EXPECT_EQ(r.mode, MV_HLS_MASTER);
    EXPECT_EQ(r.cid, 5u);

    ASSERT_TRUE(MvHLSValidate("GET /CHANNEL7/BITRATE257/playlist.m3u8 HTTP/1.1", b, r, "p", false));
    EXPECT_EQ(r.mode, MV_HLS_MEDIA);
    EXPECT_EQ(r.cid, (1ull << 32) | 7u);  // low 8 bits of the sub-stream
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.startGop, 100u);
    EXPECT_EQ(r.endGop, 230u);

    ASSERT_TRUE(MvHLSValidate("GET /CHANNEL100000005/playlist.m3u8 HTTP/1.1", b, r, "p", false));
    EXPECT_FALSE(r.live);  // VOD

    ASSERT_TRUE(MvHLSValidate("GET /CHANNEL5/BITRATE1/GOPSTART%31%30/GOPEND12/data.ts HTTP/1.0", b,
                              r, "p", false));
    EXPECT_EQ(r.mode, MV_HLS_DATA);
    EXPECT_EQ(r.startGop, 10u);  // percent escapes are decoded first
    EXPECT_EQ(r.endGop, 12u);
    EXPECT_EQ(r.length, 3000u);

    EXPECT_TRUE(MvHLSValidate("GET /crossdomain.xml HTTP/1.0", b, r, "p", false));
    EXPECT_EQ(r.mode, MV_HLS_CROSSDOMAIN);

    for (const char* bad : {"GET / HTTP/1.0", "GET /CHANNEL5/index.html HTTP/1.0",
                            "GET /CHANNEL5/GOPSTARTx/GOPEND3/data.ts HTTP/1.0",
                            "GET /CHANNEL5/GOPSTART9/GOPEND3/data.ts HTTP/1.0", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(MvHLSValidate(bad, b, r, "p", false));
    }
    b.liveOk = false;
    EXPECT_FALSE(MvHLSValidate("GET /CHANNEL5/playlist.m3u8 HTTP/1.0", b, r, "p", false));
}

TEST(HlsValidate, IpFilterRefusalIsLoggedWhenVerbose) {
    FakeBackend b;
    b.refused.insert(5);
    MvHLSRequest r;
    const std::string log = mvtest::CaptureLog([&] {
        EXPECT_FALSE(MvHLSValidate("GET /CHANNEL5/bitrates.m3u8 HTTP/1.0", b, r, "10.0.0.9:4000", true));
    });
    EXPECT_TRUE(mvtest::Has(log, "[HLS] IP Filter blocked (10.0.0.9:4000) for CID(5)"));
    EXPECT_TRUE(MvHLSValidate("GET /CHANNEL6/bitrates.m3u8 HTTP/1.0", b, r, "p", false));
}

TEST(HlsValidate, StartAndEndTimes) {
    FakeBackend b;
    const MvTime t0 = MvHLSParseTime("2020-01-01-10-00-00");
    ASSERT_NE(t0, 0u);
    b.times[t0] = 500;
    b.times[MvHLSParseTime("2020-01-02-10-00-00")] = 90000;
    b.times[MvHLSParseTime("2020-01-01-11-00-00")] = 3900;
    struct Case {
        const char* path;
        bool ok;
        uint64_t start, end;
        const char* log;
    };
    const Case cases[] = {
        {"/START2020-01-01-10-00-00/END2020-01-01-11-00-00", true, 500, 3900,
         "[HLS SERVER] MODE SE gop start(2020-01-01-10-00-00)/end(2020-01-01-11-00-00) (500) (3900)"},
        {"/START2020-01-01-10-00-00", true, 500, 500 + 43200, "[HLS] Gopend = 0"},
        {"/START2020-01-01-10-00-00/END2020-01-02-10-00-00", true, 500, 90000, "MODE SE"},
        {"/START2020-01-01-10-00-00/END2020-01-02-10-00-01", false, 0, 0, "[HLS] Diff > 24h"},
        {"/START2020-01-01-10-00-00/END2020-01-01-09-59-59", false, 0, 0, "[HLS] End time < Start Time"},
        {"/START2021-05-05-10-00-00", false, 0, 0, "[HLS] Gopstart = 0"},
        {"/STARTgarbage", false, 0, 0, "[HLS] Gopstart = 0"},
        // END inside the recording but beside every block: the GOP recorded before it.
        {"/START2020-01-01-10-00-00/END2020-01-01-10-30-00", true, 500, 500, "MODE SE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MvHLSRequest r;
        bool ok = false;
        const std::string line = std::string("GET /CHANNEL5") + c.path + "/playlist.m3u8 HTTP/1.0";
        const std::string log =
            mvtest::CaptureLog([&] { ok = MvHLSValidate(line, b, r, "p", true); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(mvtest::Has(log, c.log)) << log;
        if (c.ok) {
            EXPECT_FALSE(r.live);
            EXPECT_TRUE(r.event);
            EXPECT_FALSE(r.endPending);
            EXPECT_EQ(r.startGop, c.start);
            EXPECT_EQ(r.endGop, c.end);
        }
    }

    // END not recorded yet (ten seconds ahead of the recording): open, its GOP not known yet.
    b.recordedUntil = MvHLSParseTime("2020-01-01-10-59-50");
    MvHLSRequest r;
    ASSERT_TRUE(MvHLSValidate(
        "GET /CHANNEL5/START2020-01-01-10-00-00/END2020-01-01-11-00-00/playlist.m3u8", b, r, "p",
        false));
    EXPECT_TRUE(r.endPending);
    EXPECT_EQ(r.startGop, 500u);
    EXPECT_EQ(r.endGop, 0u);
    // A VOD title's START playlist is closed as ever.
    ASSERT_TRUE(MvHLSValidate(
        "GET /CHANNEL100000005/START2020-01-01-10-00-00/END2020-01-01-11-00-00/playlist.m3u8", b,
        r, "p", false));
    EXPECT_FALSE(r.event);
    EXPECT_FALSE(r.endPending);
}

TEST(HlsRequestParts, ContentsResource) {
    struct Case {
        const char* line;
        MvHLSContentsPath path;
    };
    const Case cases[] = {
        {"GET /contents.json HTTP/1.1", MvHLSContentsPath::Valid},
        {"HEAD /contents.json HTTP/1.0", MvHLSContentsPath::Valid},
        {"GET /contents.json?MVTOKEN=abc HTTP/1.0", MvHLSContentsPath::Valid},
        {"GET /contents.json", MvHLSContentsPath::Valid},
        {"GET /contents.jsonx HTTP/1.0", MvHLSContentsPath::Junk},
        {"GET /contents.json/CHANNEL5/playlist.m3u8 HTTP/1.0", MvHLSContentsPath::Junk},
        {"GET /contents.json.bak HTTP/1.0", MvHLSContentsPath::Junk},
        {"GET /CHANNEL5/contents.json HTTP/1.0", MvHLSContentsPath::None},
        {"GET /contents HTTP/1.0", MvHLSContentsPath::None},
        {"GARBAGE", MvHLSContentsPath::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(MvHLSContentsRequest(c.line), c.path);
    }
}

TEST(HlsRequestParts, OriginAndToken) {
    std::string origin;
    const std::string allowed = "http://a.example, http://b.example";
    EXPECT_TRUE(MvAccessOriginAllowed("Origin: http://b.example", allowed, origin));
    EXPECT_EQ(origin, "http://b.example");
    EXPECT_TRUE(MvAccessOriginAllowed("origin:   http://a.example", allowed, origin));
    EXPECT_TRUE(MvAccessOriginAllowed("ORIGIN: http://a.example", allowed, origin));
    EXPECT_FALSE(MvAccessOriginAllowed("Origin: http://c.example", allowed, origin));
    EXPECT_EQ(origin, "http://c.example");
    origin = "x";
    EXPECT_FALSE(MvAccessOriginAllowed("Host: http://a.example", allowed, origin));
    EXPECT_EQ(origin, "x");
    EXPECT_FALSE(MvAccessOriginAllowed("Origin: http://a.exampl", allowed, origin));

    bool inLine = false;
    EXPECT_EQ(MvAccessFindToken({"GET /CHANNEL5/bitrates.m3u8?MVTOKEN=s3cr3t&x=1 HTTP/1.0", "Host: h"},
                             inLine),
              "s3cr3t");
    EXPECT_TRUE(inLine);
    EXPECT_EQ(MvAccessFindToken({"GET /CHANNEL5/bitrates.m3u8?MVTOKEN=&x HTTP/1.0",
                              "Cookie: MVTOKEN=fromcookie; a=b"},
                             inLine),
              "fromcookie");
    EXPECT_FALSE(inLine);
    EXPECT_EQ(MvAccessFindToken({"GET / HTTP/1.0"}, inLine), "");
    EXPECT_EQ(MvHLSTokenQuery("s3cr3t", true), "?MVTOKEN=s3cr3t");
    EXPECT_EQ(MvHLSTokenQuery("s3cr3t", false), "");
    EXPECT_EQ(MvHLSTokenQuery("a\"b", true), "");
}

TEST(HlsReplies, HeadTextsByteForByte) {
    const time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::string date = "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
    const std::string expires = "Expires: Tue, 14 Nov 2023 22:13:25 GMT\r\n";
    const std::string server = "Server: Movrel Nerio Media Server\r\n";
    MvHttpResponse r;
    MvHLSPlaylistReply(r, "#EXTM3U\n", true);
    EXPECT_EQ(r.Text(now), "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                           "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n" +
                               date + expires + server + "Content-Length: 8\r\n\r\n#EXTM3U\n");
    MvHLSPlaylistReply(r, "#EXTM3U\n", false);
    EXPECT_EQ(r.Text(now).find("Expires"), std::string::npos);
    MvHLSPlaylistHeadReply(r);
    EXPECT_EQ(r.Text(now), "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                           "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n" +
                               date + expires + server + "Connection: close\r\n\r\n");
    MvHLSDataReply(r, 123456);
    EXPECT_EQ(r.Text(now), "HTTP/1.0 200 OK\r\nContent-Length: 123456\r\nAccept-Ranges: bytes\r\n"
                           "Access-Control-Allow-Origin: *\r\nContent-Type: video/MP2T\r\n"
                           "Cache-Control: no-cache\r\n" +
                               date + server + "Connection: close\r\n\r\n");
    MvHLSDataHeadReply(r);
    EXPECT_EQ(r.Text(now), "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\n"
                           "Access-Control-Allow-Origin: * \r\nContent-Type: video/MP2T\r\n"
                           "Cache-Control: no-cache\r\n" +
                               date + server + "Connection: close\r\n\r\n");
    const std::string policyHead = "HTTP/1.0 200 OK\r\nContent-Type:  text/x-cross-domain-policy\r\n"
                                   "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n" +
                                   date + expires + server + "Content-Length: 9\r\n\r\n";
    MvHLSCrossDomainReply(r, "<policy/>", true);
    EXPECT_EQ(r.Text(now), policyHead + "<policy/>");
    MvHLSCrossDomainReply(r, "<policy/>", false);  // HEAD: the same head, no body
    EXPECT_EQ(r.Text(now), policyHead);
    EXPECT_STREQ(MV_HLS_406, "HTTP/1.0 406 Not Acceptable\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
    // The refusal built with the default style is that text.
    MvHLSRefusal(r, "406 Not Acceptable");
    EXPECT_EQ(r.Text(now), MV_HLS_406);
}

TEST(HlsReplies, CacheHeadersByKey) {
    const time_t now = 1700000000;
    // The style: HTTP/1.1 only for HTTP/1.1 requests and only with the key set.
    EXPECT_FALSE(MvHLSStyleFor(0, "GET /x HTTP/1.1").http11);
    EXPECT_FALSE(MvHLSStyleFor(60, "GET /x HTTP/1.0").http11);
    EXPECT_TRUE(MvHLSStyleFor(60, "GET /x HTTP/1.1").http11);
    EXPECT_EQ(MvHLSStyleFor(60, "GET /x HTTP/1.1").maxAge, -1);
    struct AgeCase {
        int32_t secs;
        bool closed;
        uint64_t target;
        int64_t maxAge;
    };
    const AgeCase ages[] = {{0, true, 6, -1}, {0, false, 6, -1}, {3600, true, 6, 3600},
                            {3600, false, 6, 3}, {3600, false, 1, 1}, {2, false, 10, 2}};
    for (const AgeCase& a : ages)
        EXPECT_EQ(MvHLSPlaylistMaxAge(a.secs, a.closed, a.target), a.maxAge)
            << a.secs << " " << a.closed << " " << a.target;

    MvHLSReplyStyle data = MvHLSStyleFor(600, "GET /CHANNEL5/GOPSTART1/GOPEND2/data.ts HTTP/1.1");
    data.maxAge = 600;
    data.immutable = true;
    EXPECT_EQ(MvHLSCacheControl(data), "public, max-age=600, immutable");
    MvHttpResponse r;
    MvHLSDataReply(r, 1128, data);
    const std::string head = r.Text(now);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nContent-Length: 1128\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Cache-Control: public, max-age=600, immutable\r\n"), std::string::npos);
    EXPECT_NE(head.find("Connection: close\r\n\r\n"), std::string::npos);
    MvHLSDataHeadReply(r, data, 1128);
    EXPECT_NE(r.Text(now).find("Content-Length: 1128\r\n"), std::string::npos);

    MvHLSReplyStyle live = MvHLSStyleFor(600, "GET /CHANNEL5/playlist.m3u8 HTTP/1.1");
    live.maxAge = 1;
    MvHLSPlaylistReply(r, "#EXTM3U\n", true, live);
    const std::string text = r.Text(now);
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(text.find("Cache-Control: public, max-age=1\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Length: 8\r\nConnection: close\r\n\r\n#EXTM3U\n"),
              std::string::npos);

    MvHLSRefusal(r, "403 Forbidden", live);
    EXPECT_EQ(r.Text(now), "HTTP/1.1 403 Forbidden\r\nAccess-Control-Allow-Origin: *\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");

    MvHLSJsonReply(r, "{}", true, live);
    const std::string json = r.Text(now);
    EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(json.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(json.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 2), "{}");
}

}  // namespace
