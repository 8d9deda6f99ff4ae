// Allow list, deny list and per-channel IP filters: file reading, the admission decision and
// the loader pass that installs each file on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

}  // namespace
