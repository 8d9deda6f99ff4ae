// Allow list, deny list and per-channel IP filters: file reading, the admission decision and
// the loader pass that installs each file on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cfg_access.h"
#include "cfg_iplist.h"
#include "mvtest_log.h"

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

class IpListFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mvhlsiplXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    std::string Write(const char* name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        m_files.push_back(path);
        return path;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

const char* kFilter101 =
    R"({"FILTERLIST":[{"FILTER":[{"CHANNEL":101},{"IP":"10.0.0.0/255.0.0.0"}]},
                      {"FILTER":[{"CHANNEL":"103","IP":"192.168.7.0/255.255.255.0"}]}]})";

TEST_F(IpListFiles, AdmissionWithFilterAllowAndDeny) {
    MvCfgIPLists lists;
    // Nothing installed yet: everybody is admitted.
    EXPECT_TRUE(lists.Check(Ip("1.2.3.4"), 101));
    std::string log = mvtest::CaptureLog([&] {
        MvCfgIPFilterLoadPass(lists, Write("f.json", kFilter101),
                              Write("allow", "# allowed\n\n172.16.0.9\r\n10.9.9.9\n"),
                              Write("deny", "10.1.2.3\n172.16.0.9\n"));
    });
    EXPECT_TRUE(mvtest::Has(log, "[CFGIPFLT] Replacing existing JSON data..."));
    struct Case {
        const char* ip;
        uint64_t channel;
        bool allowed;
    };
    const Case cases[] = {
        {"10.200.2.3", 101, true},     // in the filter's range
        {"192.168.1.1", 101, false},   // outside it
        {"10.200.2.3", 102, false},    // a channel no filter names
        {"172.16.0.9", 102, true},     // allow list wins, also over the deny list
        {"10.1.2.3", 101, false},      // deny list
        {"192.168.7.77", 103, true},   // "103" as a string names channel 103
        {"192.168.8.77", 103, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + std::to_string(c.channel));
        EXPECT_EQ(lists.Check(Ip(c.ip), c.channel), c.allowed);
    }
}

TEST_F(IpListFiles, FilterFilesRefused) {
    struct Case {
        const char* text;
        const char* log;
    };
    const Case cases[] = {
        {R"({"FILTERLIST":[{"FILTER":[{"CHANNEL":1,"PORT":80}]}]})", "[CFGIPFLT] Unknown FILTER key (PORT)"},
        {R"({"FILTERLIST":[{"FILTER":[{"IP":"10.0.0.0/24"}]}]})", "[CFGIPFLT] Bad ip values (10.0.0.0/24)"},
        {R"({"FILTERLIST":[{"FILTER":[{"IP":"10.0.0.0/255.0.255.0"}]}]})", "[CFGIPFLT] Bad ip values"},
        {R"({"FILTERLIST":[{"FILTER":[{"IP":"10.0.0.0"}]}]})", "[CFGIPFLT] Bad ip values (10.0.0.0)"},
        {R"({"FILTERLIST":[{"FILTER":[{"IP":"10.0.0/255.0.0.0"}]}]})", "[CFGIPFLT] Bad ip values"},
        {R"({"FILTERLIST":[null]})", "[CFGIPFLT] JSON data - entry is null in FILTERLIST (0)"},
        {R"({"FILTERLIST":[1]})", "[CFGIPFLT] JSON data - ENTRY is not an object"},
        {R"({"FILTERLIST":[{"X":1}]})", "[CFGIPFLT] JSON data - No FILTER object"},
        {R"({"FILTERLIST":[{"FILTER":1}]})", "[CFGIPFLT]     FILTER object is not an array..."},
        {R"({"FILTERLIST":{}})", "[CFGIPFLT] JSON data - FILTERLIST is not an array"},
        {R"({"OTHER":[]})", "[CFGIPFLT] JSON data - no FILTERLIST object"},
        {R"({"FILTERLIST":[)", "[CFGIPFLT] JSON data parsing error: ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MvCfgIPLists lists;
        MvCfgIPFilterLoadPass(lists, Write("good.json", kFilter101), "", "");
        ASSERT_FALSE(lists.Check(Ip("10.1.1.1"), 102));
        const std::string log = mvtest::CaptureLog(
            [&] { MvCfgIPFilterLoadPass(lists, Write("bad.json", c.text), "", ""); });
        EXPECT_TRUE(mvtest::Has(log, c.log)) << log;
        EXPECT_FALSE(mvtest::Has(log, "Replacing existing JSON data"));
        // The previous filters stay in force.
        EXPECT_TRUE(lists.Check(Ip("10.1.1.1"), 101));
        EXPECT_FALSE(lists.Check(Ip("10.1.1.1"), 102));
    }
}

TEST_F(IpListFiles, RangeAddressIsComparedUnmaskedAndEmptyListRefusesAll) {
    MvCfgIPLists lists;
    MvCfgIPFilterLoadPass(
        lists, Write("f.json", R"({"FILTERLIST":[{"FILTER":[{"CHANNEL":1,"IP":"10.0.0.1/255.0.0.0"}]}]})"),
        "", "");
    EXPECT_FALSE(lists.Check(Ip("10.0.0.1"), 1));
    MvCfgIPFilterLoadPass(lists, Write("e.json", R"({"FILTERLIST":[]})"), Write("a", "10.0.0.1\n"), "");
    EXPECT_FALSE(lists.Check(Ip("10.0.0.2"), 1));
    EXPECT_TRUE(lists.Check(Ip("10.0.0.1"), 1));
}

TEST_F(IpListFiles, EachListIsInstalledOnItsOwn) {
    MvCfgIPLists lists;
    // A deny list alone takes effect (no filter file configured).
    MvCfgIPFilterLoadPass(lists, "", "", Write("deny", "127.0.0.7\n"));
    EXPECT_FALSE(lists.Check(Ip("127.0.0.7"), 5));
    EXPECT_TRUE(lists.Check(Ip("127.0.0.8"), 5));
    // Beside a broken filter file, a new deny list still replaces the previous one.
    std::string log = mvtest::CaptureLog([&] {
        MvCfgIPFilterLoadPass(lists, Write("bad.json", "{"), "", Write("deny2", "127.0.0.8\n"));
    });
    EXPECT_TRUE(mvtest::Has(log, "JSON data parsing error"));
    EXPECT_TRUE(lists.Check(Ip("127.0.0.7"), 5));
    EXPECT_FALSE(lists.Check(Ip("127.0.0.8"), 5));
    // A list file that cannot be opened leaves the previous list in force.
    MvCfgIPFilterLoadPass(lists, m_dir + "/missing.json", "", m_dir + "/missing");
    EXPECT_FALSE(lists.Check(Ip("127.0.0.8"), 5));
}

TEST_F(IpListFiles, ListFileLinesAndMessages) {
    std::unique_ptr<MvIPMap> set;
    const std::string path = Write("list", "# comment\n10.0.0.1\n\n10.0.0.2\r\nnot-an-address\n"
                                           "255.255.255.255\n10.0.0.3\n");
    const std::string log = mvtest::CaptureLog([&] { set = MvCfgReadIPList(path.c_str()); });
    ASSERT_TRUE(set);
    EXPECT_EQ(set->size(), 3u);
    EXPECT_EQ(set->count(Ip("10.0.0.2")), 1u);
    EXPECT_TRUE(mvtest::Has(log, "[LRDR] File(" + path + "), line(2) - invalid address(not-an-address)"));
    EXPECT_TRUE(mvtest::Has(log, "[LRDR] File(" + path + "), line(3) - invalid address(255.255.255.255)"));
    EXPECT_FALSE(MvCfgReadIPList((m_dir + "/none").c_str()));
}

// The one admission rule of every port, over one set of files: the allow list, the deny list,
// the filter naming channel 101 for 10.0.0.0/8, with and without a VOD allow list.
TEST_F(IpListFiles, AdmissionOnEveryPort) {
    const std::string filter = Write("f.json", R"({"FILTERLIST":[{"FILTER":[{"CHANNEL":101,"IP":"10.0.0.0/255.0.0.0"}]}]})");
    const std::string allow = Write("allow", "172.16.0.9\n");
    const std::string deny = Write("deny", "10.1.2.3\n172.16.0.9\n192.168.1.66\n");
    const std::string vod = Write("vod", "192.168.50.5\n");
    using P = MvAccessPort;
    constexpr uint64_t kNone = MV_ACCESS_NO_CHANNEL;
    struct Case {
        P port;
        const char* ip;
        uint64_t channel;
        bool withoutVodList;
        bool withVodList;
    };
    const Case cases[] = {
        // At accept (no channel yet): only the deny list refuses, the allow list overrides it.
        {P::kSTB, "192.168.1.66", kNone, false, false},
        {P::kWS, "192.168.1.66", kNone, false, false},
        {P::kSTB, "192.168.1.1", kNone, true, true},     // not in any filter: the play decides
        {P::kWS, "172.16.0.9", kNone, true, true},       // allowed and denied: allowed
        // A play command or an HLS request names its channel: the filters apply.
        {P::kSTB, "10.200.0.1", 101, true, true},
        {P::kWS, "10.200.0.1", 101, true, true},
        {P::kHLS, "10.200.0.1", 101, true, true},
        {P::kSTB, "192.168.1.1", 101, false, false},
        {P::kWS, "192.168.1.1", 101, false, false},
        {P::kHLS, "192.168.1.1", 101, false, false},
        {P::kSTB, "10.200.0.1", 102, false, false},      // no filter names 102
        {P::kSTB, "172.16.0.9", 102, true, true},        // the allow list plays everything
        {P::kWS, "10.1.2.3", 101, false, false},         // denied, in range: the deny list wins
        // VOD ingest: without its own list the viewers' deny list refuses; with it, only its
        // addresses push (the viewers' allow list grants nothing there).
        {P::kVOD, "192.168.1.66", kNone, false, false},
        {P::kVOD, "10.200.0.1", kNone, true, false},
        {P::kVOD, "172.16.0.9", kNone, true, false},
        {P::kVOD, "192.168.50.5", kNone, true, true},
        {P::kVOD, "192.168.50.5", 101, true, true},      // a channel means nothing to VOD
    };
    MvCfgIPLists plain;
    MvCfgIPLists guarded;
    MvCfgIPFilterLoadPass(plain, filter, allow, deny);
    MvCfgIPFilterLoadPass(guarded, filter, allow, deny, vod);
    auto admit = [](const MvCfgIPLists& l, const Case& c) {
        return c.channel == kNone ? l.Admit(c.port, Ip(c.ip)) : l.Admit(c.port, Ip(c.ip), c.channel);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(MvAccessPortTag(c.port)) + " " + c.ip + " " + std::to_string(c.channel));
        EXPECT_EQ(admit(plain, c), c.withoutVodList);
        EXPECT_EQ(admit(guarded, c), c.withVodList);
    }
    // Every channel number is a channel, the largest too: the filter applies.
    EXPECT_FALSE(plain.Admit(P::kSTB, Ip("192.168.1.1"), ~0ull));
    // HLS keeps its decision function: the same answers as the rule.
    EXPECT_EQ(plain.Check(Ip("10.200.0.1"), 101), plain.Admit(P::kHLS, Ip("10.200.0.1"), 101));
}

TEST_F(IpListFiles, NoListsAdmitEverybodyButAnUnreadVodListNobody) {
    MvCfgIPLists lists;
    for (MvAccessPort p : {MvAccessPort::kHLS, MvAccessPort::kSTB, MvAccessPort::kWS, MvAccessPort::kVOD}) {
        EXPECT_TRUE(lists.Admit(p, Ip("203.0.113.7")));
        EXPECT_TRUE(lists.Admit(p, Ip("203.0.113.7"), 101));
    }
    // A VOD allow list that cannot be read: VOD ingest refuses everybody, and says why.
    const std::string log = mvtest::CaptureLog(
        [&] { MvCfgIPFilterLoadPass(lists, "", "", "", m_dir + "/no-such-list"); });
    EXPECT_TRUE(mvtest::Has(log, "[CFGIPFLT] Could not open VOD allow list " + m_dir + "/no-such-list")) << log;
    EXPECT_FALSE(lists.Admit(MvAccessPort::kVOD, Ip("127.0.0.1")));
    EXPECT_TRUE(lists.Admit(MvAccessPort::kSTB, Ip("127.0.0.1")));
    // Once readable it is installed; a later unreadable pass keeps it.
    const std::string vod = Write("vod", "127.0.0.1\n");
    MvCfgIPFilterLoadPass(lists, "", "", "", vod);
    EXPECT_TRUE(lists.Admit(MvAccessPort::kVOD, Ip("127.0.0.1")));
    EXPECT_FALSE(lists.Admit(MvAccessPort::kVOD, Ip("127.0.0.2")));
    unlink(vod.c_str());
    mvtest::CaptureLog([&] { MvCfgIPFilterLoadPass(lists, "", "", "", vod); });
    EXPECT_TRUE(lists.Admit(MvAccessPort::kVOD, Ip("127.0.0.1")));
}

TEST(AccessRefusalLog, OneLinePerSecondPerPortWithTheCountLeftOut) {
    MvAccessRefusalLog log;
    uint64_t skipped = 99;
    EXPECT_TRUE(log.Due(MvAccessPort::kSTB, 10000, skipped));
    EXPECT_EQ(skipped, 0u);
    for (uint64_t t = 10001; t < 10999; t += 100) EXPECT_FALSE(log.Due(MvAccessPort::kSTB, t, skipped));
    // Another port has its own second.
    EXPECT_TRUE(log.Due(MvAccessPort::kVOD, 10500, skipped));
    EXPECT_EQ(skipped, 0u);
    EXPECT_TRUE(log.Due(MvAccessPort::kSTB, 11000, skipped));
    EXPECT_EQ(skipped, 10u);
    EXPECT_FALSE(log.Due(MvAccessPort::kSTB, 11999, skipped));
    EXPECT_TRUE(log.Due(MvAccessPort::kSTB, 30000, skipped));
    EXPECT_EQ(skipped, 1u);
}

TEST(AccessRefusalLog, TheLineNamesPortPeerChannelAndReason) {
    const uint64_t before = MvAccessRefusedCount(MvAccessPort::kHLS);
    const uint64_t otherBefore = MvAccessRefusedCount(MvAccessPort::kVOD);
    const std::string log = mvtest::CaptureLog([] {
        MvAccessLogRefused(MvAccessPort::kHLS, "10.9.9.9:4000", 101, "origin (x) not allowed");
        MvAccessLogRefused(MvAccessPort::kHLS, "10.9.9.9:4001", 101);  // within the second
    });
    // Every refusal is counted, logged or not; each port on its own.
    EXPECT_EQ(MvAccessRefusedCount(MvAccessPort::kHLS), before + 2);
    EXPECT_EQ(MvAccessRefusedCount(MvAccessPort::kVOD), otherBefore);
    EXPECT_FALSE(mvtest::Has(log, "10.9.9.9:4001")) << log;
    EXPECT_TRUE(mvtest::Has(log, "[HLS] Access refused for IP(10.9.9.9:4000) to channel (101): origin "
                                 "(x) not allowed, connection closed")) << log;
}

// The request checks of a WebSocket handshake (the same readers HLS uses).
TEST(AccessRequest, OriginAndToken) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* origins;
        bool token;
        bool casMode;
        MvAccessVerdict want;
    };
    const Case cases[] = {
        {"nothing configured", {"GET / HTTP/1.1"}, "", false, true, MvAccessVerdict::kAllowed},
        {"no origin sent", {"GET / HTTP/1.1"}, "https://a.example", false, true, MvAccessVerdict::kOrigin},
        {"second origin", {"GET / HTTP/1.1", "Origin: https://b.example"}, "https://a.example, https://b.example",
         false, true, MvAccessVerdict::kAllowed},
        {"foreign origin", {"GET / HTTP/1.1", "origin: https://c.example"}, "https://a.example", false, true,
         MvAccessVerdict::kOrigin},
        {"token in the query", {"GET /?MVTOKEN=s3cret&x=1 HTTP/1.1"}, "", true, false, MvAccessVerdict::kAllowed},
        {"token in a cookie", {"GET / HTTP/1.1", "Cookie: a=1; MVTOKEN=s3cret"}, "", true, false,
         MvAccessVerdict::kAllowed},
        {"wrong token", {"GET /?MVTOKEN=guess HTTP/1.1"}, "", true, false, MvAccessVerdict::kToken},
        {"no token", {"GET / HTTP/1.1"}, "", true, false, MvAccessVerdict::kToken},
        {"CASMODE refuses all", {"GET /?MVTOKEN=s3cret HTTP/1.1"}, "", true, true, MvAccessVerdict::kToken},
        {"origin checked first", {"GET /?MVTOKEN=s3cret HTTP/1.1"}, "https://a.example", true, false,
         MvAccessVerdict::kOrigin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MvAccessHttpRules rules;
        rules.allowOrigins = c.origins;
        rules.tokenRequired = c.token;
        rules.casMode = c.casMode;
        rules.casPass = "s3cret";
        std::string origin;
        EXPECT_EQ(MvAccessCheckRequest(c.lines, rules, origin), c.want);
    }
}

}  // namespace
