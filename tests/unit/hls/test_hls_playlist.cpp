// Playlist builders, the request-line validator, origin and token readers and the response
// heads of the HLS server, on fixtures without sockets.
#include <gtest/gtest.h>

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
    // endGop = s + 30, G = 13: two full segments and s+26..s+30 with duration D. The target
    // duration covers the largest EXTINF written (15), not only the full segments (14).
    const auto r = MvHLSMediaPlaylist(Params(1300, 1330, false), nullptr);
    EXPECT_EQ(r.text,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:LIVE\n#EXT-X-MEDIA-SEQUENCE:100\n"
              "#EXT-X-TARGETDURATION:15\n"
              "#EXTINF:13.8462,\nGOPSTART1300/GOPEND1312/data.ts\n"
              "#EXTINF:13.8462,\nGOPSTART1313/GOPEND1325/data.ts\n"
              "#EXTINF:15,\nGOPSTART1326/GOPEND1330/data.ts\n"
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
        {"one-GOP closed range", 50, 50, false, false, {"50-50"}, "15"},
        {"closed of exactly G GOPs", 1, 13, false, true, {"1-13"}, "15"},
        {"closed of G + 1 GOPs", 1, 14, false, true, {"1-13", "14-14"}, "15"},
        // The live window: N segments of G, GOP endGop itself not listed.
        {"live window", 260, 299, true, false, {"260-272", "273-285", "286-298"}, "14"},
        {"live window empty", 40, 40, true, false, {}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = MvHLSMediaPlaylist(Params(c.start, c.end, c.live, c.vod), nullptr);
        EXPECT_EQ(Segments(r.text), c.segments);
        EXPECT_EQ(Line(r.text, "#EXT-X-TARGETDURATION:"), c.target);
        EXPECT_EQ(r.text.find("#EXT-X-ENDLIST\n") != std::string::npos, !c.live);
        EXPECT_EQ(Line(r.text, "#EXT-X-PLAYLIST-TYPE:"), c.vod ? "VOD" : "LIVE");
    }
}

TEST(HlsMediaPlaylist, StartWithoutEndReachesFortyThreeThousandGops) {
    const auto r = MvHLSMediaPlaylist(Params(1000, 1000 + MV_HLS_START_REACH, false), nullptr);
    const auto segs = Segments(r.text);
    ASSERT_EQ(segs.size(), 3324u);
    EXPECT_EQ(segs.back(), "44199-44200");
}

TEST(HlsMediaPlaylist, HolesAreLeftOutAndMarked) {
    // Recorded: 100..199 and 4296..4400 (a restart's jump of 4096), newest 4400.
    const auto recorded = [](uint64_t a, uint64_t b) {
        auto in = [](uint64_t n) { return (n >= 100 && n <= 199) || (n >= 4296 && n <= 4400); };
        for (uint64_t n = a; n <= b && n <= 4400; ++n)
            if (!in(n)) return false;
        return true;
    };
    MvHLSMediaParams p = Params(170, 4330, false);
    const auto r = MvHLSMediaPlaylist(p, recorded);
    EXPECT_EQ(Segments(r.text), (std::vector<std::string>{"170-182", "183-195", "|4304-4316",
                                                          "4317-4329", "4330-4330"}));
    EXPECT_EQ(Line(r.text, "#EXT-X-MEDIA-SEQUENCE:"), "13");

    // A live window that starts before the content's first recorded GOP: the first listed
    // segment gives the media sequence and carries no discontinuity.
    p = Params(4250, 4341, true);
    const auto live = MvHLSMediaPlaylist(p, recorded);
    EXPECT_EQ(Segments(live.text), (std::vector<std::string>{"4302-4314", "4315-4327", "4328-4340"}));
    EXPECT_EQ(Line(live.text, "#EXT-X-MEDIA-SEQUENCE:"), std::to_string(4302 / 13));
    EXPECT_EQ(live.text.find("DISCONTINUITY"), std::string::npos);

    // Nothing recorded yet in the window: a valid playlist without segments.
    const auto none = MvHLSMediaPlaylist(Params(10, 49, true), recorded);
    EXPECT_EQ(none.segments, 0u);
    EXPECT_EQ(Line(none.text, "#EXT-X-TARGETDURATION:"), "0");
}

TEST(HlsMediaPlaylist, StopsAtSixteenThousandAndOneSegments) {
    MvHLSMediaParams p = Params(1, 30000, false);
    p.gopsPerSegment = 1;
    const auto r = MvHLSMediaPlaylist(p, nullptr);
    EXPECT_TRUE(r.tooLong);
    EXPECT_EQ(r.segments, 16001u);
}

TEST(HlsMediaPlaylist, TokenQueryAndDurations) {
    MvHLSMediaParams p = Params(1, 13, false);
    p.query = "?MVTOKEN=abc";
    EXPECT_NE(MvHLSMediaPlaylist(p, nullptr).text.find("GOPSTART1/GOPEND13/data.ts?MVTOKEN=abc\n"),
              std::string::npos);
    EXPECT_EQ(MvHLSMasterPlaylist({500000, 250000}, "?MVTOKEN=abc"),
              "#EXTM3U\n#EXT-X-VERSION:3\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=500000\nBITRATE0/playlist.m3u8?MVTOKEN=abc\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=250000\nBITRATE1/playlist.m3u8?MVTOKEN=abc\n");
    EXPECT_EQ(MvHLSMasterPlaylist({}, ""), "#EXTM3U\n#EXT-X-VERSION:3\n");
    EXPECT_EQ(MvHLSDuration(15), "15");
    EXPECT_EQ(MvHLSDuration(12.0 / 13.0 * 15.0), "13.8462");
    EXPECT_EQ(MvHLSDuration(0.5), "0.5");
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
            EXPECT_EQ(r.startGop, c.start);
            EXPECT_EQ(r.endGop, c.end);
        }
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
}

}  // namespace
