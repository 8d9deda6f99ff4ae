// The configuration check (--check-config): a table of broken configurations and channel lists,
// each with the "file:line: problem" it must produce; a clean configuration, the shipped demo
// configuration and a formatted medium pass; the check leaves the process-wide state alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg.h"
#include "mvconfigcheck.h"
#include "mvlogger.h"
#include "mvtest_media.h"

namespace {

// Each test gets a scratch directory holding a valid channel list and a formatted medium, so
// Base() passes on its own; a test then appends one line or rewrites one file to provoke exactly
// the problem it looks for.
class ConfigCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok());
        // A clean base: a channel list that exists and a formatted medium.
        m_dir.Write("channels.lst", "SOURCE 1:ts2v3:239.1.1.1:5000\nPROGRAM 1:1:0:101:60:1\n");
        m_medium = m_dir.Path() + "/medium";
        // The file is created empty with mode 0600, and FormatMedium then writes the on-disk
        // format into it; the unformatted "plain" file in a later test shows that without this,
        // STORAGE 1 would be reported as having no storage signature.
        const int fd = open(m_medium.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(mvtest::FormatMedium(fd, 2, 1));
        close(fd);
    }
    // The base configuration: DATABASE on line 1, STORAGE on line 2, HLS on line 3.
    std::string Base() const {
        return "DATABASE FILE:" + m_dir.Path() + "/channels.lst\nSTORAGE 1:" + m_medium +
               "\nHLS 127.0.0.1:8080\n";
    }
    // Every call overwrites the same test.cfg in the scratch directory, so nothing carries over
    // from an earlier call; an empty result means the configuration is clean.
    std::vector<std::string> Check(const std::string& text) {
        const std::string path = m_dir.Write("test.cfg", text);
        ITGConfigReport report;
        MvCheckConfiguration(path.c_str(), report);
        return report.Problems();
    }
    // Used only to print every problem, one per line, when an expectation fails.
    static std::string Join(const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += s + "\n";
        return out;
    }

    mvtest::ScratchDir m_dir{"mvcfgcheck"};
    std::string m_medium;
};

TEST_F(ConfigCheck, CleanConfigurationPasses) {
    EXPECT_TRUE(Check(Base() + "VERBOSE 1\nCACHESIZE 4g\nGENCPUS 0-1\nOTTMP 127.0.0.1:7000:4\n"
                               "MONITOR 127.0.0.1:8090\nV3DEFAULT 1:1440\nLOGTARGET journald\n")
                    .empty());
}

TEST_F(ConfigCheck, EachKindOfProblemIsReportedAtItsLine) {
    struct Case {
        const char* line;      // appended as line 4 of the base
        const char* expected;  // the problem, after "test.cfg:4: "
    };
    const Case cases[] = {
        {"VERBOS 1", "unknown key 'VERBOS'"},
        {"VERBOSE yes", "VERBOSE: 'yes' is not a number"},
        {"SENDPARTS 12x", "SENDPARTS: '12x' is not a number"},
        {"VERBOSE 2", "VERBOSE: 2 is out of range 0-1"},
        {"BWMINOH 5", "BWMINOH: 5 is out of range 10-30"},
        {"CHECKPOINTSECS 4000", "CHECKPOINTSECS: 4000 is out of range 0-3600"},
        {"WSBURSTMAX 0", "WSBURSTMAX: 0 is out of range 1-255"},
        {"MINFREEBLOCKMEM 99999", "MINFREEBLOCKMEM: 99999 is out of range 0-2047"},
        {"SENDPARTS 99999999999", "SENDPARTS: 99999999999 is out of range 1-2147483647"},
        {"HLSSEGMENTDURATION 0", "HLSSEGMENTDURATION: 0 is not above 0"},
        {"HLSSEGMENTDURATION 1.5s", "HLSSEGMENTDURATION: '1.5s' is not a number"},
        {"CACHESIZE 4gb", "CACHESIZE: '4gb' is not a size"},
        {"CACHESIZE -1", "CACHESIZE: '-1' is not a size"},
        {"GENCPUS 0-3x", "GENCPUS: 'x' after the CPU list"},
        {"GENCPUS 200", "GENCPUS: '200' names CPUs above 127"},
        {"V3DEFAULT 1:5", "V3DEFAULT: 5 minutes is below 10 and is raised to 10"},
        {"V3DEFAULT 1", "V3DEFAULT: '1' is not STORAGE:MINUTES, line ignored"},
        {"DEBUGSTB 10.0.0", "DEBUGSTB: '10.0.0' is not an IPv4 address"},
        {"DATABASE channels.lst", "DATABASE: 'channels.lst' is not FILE:PATH, line ignored"},
        {"LOGTARGET syslog", "LOGTARGET: 'syslog' is not default or journald"},
        {"VERBOSE\t1", "is not KEY VALUE (one space between, no tab), line ignored"},
        {"VERBOSE", "is not KEY VALUE"},
        // Lines that would end the server at start-up are reported instead.
        {"MONITOR 8090", "MONITOR: '8090' is not ADDRESS:PORT (the server would not start)"},
        {"OTTMP 7000", "OTTMP: '7000' is not ADDRESS:PORT or ADDRESS:PORT:COUNT"},
        {"STORAGE 0:/x", "STORAGE: id 0 (ids start at 1; the server would not start)"},
        {"WS 192.0.2.77:9000", "WS: no local interface carries 192.0.2.77"},
        {"MONITOR 127.0.0.1:70000", "MONITOR: 70000 is out of range 1-65535"},
        {"MONITOR 127.0.0.1:80a", "MONITOR: port '80a' is not a number"},
        {"MONITOR localhost:8090", "MONITOR: 'localhost' is not an IPv4 address"},
        {"OTTMP 127.0.0.1:65535:2", "OTTMP: port count 2 does not fit after port 65535"},
        {"STORAGE 1:/elsewhere", "STORAGE: id 1 is already configured, line ignored"},
        // Files the server reads later.
        {"XML /nonexistent/policy.xml", "XML: file '/nonexistent/policy.xml' cannot be read"},
        {"WHITELISTFILE /nonexistent/allow", "WHITELISTFILE: file '/nonexistent/allow' cannot be read"},
        {"WSSCERTFILE /nonexistent/cert.pem", "WSSCERTFILE: file '/nonexistent/cert.pem' cannot be read"},
        // Listeners on one port: the later line names the earlier one.
        {"MONITOR 0.0.0.0:8080", "MONITOR: port 8080 is also used by HLS (line 3)"},
        {"OTTMP 127.0.0.1:8078:4", "OTTMP: port 8080 is also used by HLS (line 3)"},
        {"STORAGE 2:/nonexistent/medium", "STORAGE 2: '/nonexistent/medium' cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto problems = Check(Base() + c.line + "\n");
        ASSERT_FALSE(problems.empty());
        // At least one problem must carry both the "test.cfg:4: " location and the expected text;
        // because find() is used, the rest of the message may vary.
        bool found = false;
        for (const auto& p : problems)
            found = found || (p.find("test.cfg:4: ") != std::string::npos &&
                              p.find(c.expected) != std::string::npos);
        EXPECT_TRUE(found) << Join(problems);
        // Nothing is blamed on the good lines.
        for (const auto& p : problems) EXPECT_NE(p.find("test.cfg:4: "), std::string::npos) << p;
    }
}

TEST_F(ConfigCheck, ChannelListAndMediaProblemsNameTheirFileAndLine) {
    const std::string db = m_dir.Path() + "/channels.lst";
    struct Case {
        const char* list;
        const char* expected;  // after "channels.lst:2: "
    };
    const Case cases[] = {
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nPROGRAM 1:1:0:10x:60:1\n", "CID '10x' is not a number"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nPROGRAM 1:1:0:101:60\n", "not STREAMID:SID:BID:CID:MINUTES_TO_KEEP:STORAGEID"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nPROGRAM 2:1:0:101:60:1\n", "no SOURCE line before it has the STREAMID"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nPROGRAM 1:1:16:101:60:1\n", "BID 16 is above 15"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nPROGAM 1:1:0:101:60:1\n", "unknown keyword, line ignored: 'PROGAM'"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nSOURCE 2:ts2v3:239.1.1:5000\n", "SOURCE address is not an IPv4 address"},
        {"SOURCE 1:ts2v3:239.1.1.1:5000\nSOURCE 2:ts2v3:239.1.1.2:99999\n", "SOURCE is not ID:ts2v3:ADDRESS:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        m_dir.Write("channels.lst", c.list);
        const auto problems = Check(Base());
        ASSERT_EQ(problems.size(), 1u) << Join(problems);
        // rfind with position 0 can only match at the start, so this checks that the problem
        // begins with the list's full path and ":2: ".
        EXPECT_EQ(problems[0].rfind(db + ":2: ", 0), 0u) << problems[0];
        EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }

    // A channel list that is not there, and a medium that is not formatted.
    m_dir.Write("channels.lst", "");
    // 4096 bytes of 'x' give a file that opens and reads, so the only thing left to report is the
    // missing storage signature.
    m_dir.Write("plain", std::string(4096, 'x'));
    const auto problems = Check("DATABASE FILE:" + m_dir.Path() + "/none.lst\nSTORAGE 1:" +
                                m_dir.Path() + "/plain\n");
    const std::string all = Join(problems);
    EXPECT_NE(all.find("test.cfg:1: channel list '" + m_dir.Path() + "/none.lst' cannot be read"),
              std::string::npos) << all;
    EXPECT_NE(all.find("test.cfg:2: STORAGE 1: '" + m_dir.Path() +
                       "/plain' has no storage signature: not a formatted medium"),
              std::string::npos) << all;
    // Exactly two problems: this configuration has no HLS line, and that produces no third report.
    EXPECT_EQ(problems.size(), 2u) << all;
}

TEST_F(ConfigCheck, ShippedDemoConfigurationPasses) {
    // MV_SOURCE_DIR points the test at the configs folder of the source tree, so the files
    // actually shipped are the ones checked.
    std::ifstream cfg(std::string(MV_SOURCE_DIR) + "/configs/demo.cfg");
    std::ifstream list(std::string(MV_SOURCE_DIR) + "/configs/demo-channels.lst");
    ASSERT_TRUE(cfg.good() && list.good());
    std::stringstream c, l;
    c << cfg.rdbuf();
    l << list.rdbuf();
    // The demo list is copied into the scratch directory as channels.lst, and the check runs from
    // that directory, so a relative channel-list path in the demo resolves to this copy.
    m_dir.Write("channels.lst", l.str());
    // The demo names its channel list relative to its folder (the demo runs there).
    const std::string text = c.str();
    const std::string path = m_dir.Write("demo.cfg", text);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    ITGConfigReport report;
    MvCheckConfiguration(path.c_str(), report);
    // The old working directory is restored before the result is judged, so a failing expectation
    // does not leave the process in the scratch directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(report.Clean()) << Join(report.Problems());
}

// Each appended line sets something that, in the server, would change process-wide state: the
// cache size, verbosity, log flushing and the debug address map. The test snapshots or resets that
// state and confirms that the check changed none of it.
TEST_F(ConfigCheck, LeavesTheProcessWideStateAlone) {
    ITGMainConf* main = ITGGetMainConf();
    const uint64_t cache = main->CACHESIZE.load();
    // MvLogSetFlush returns the setting it replaces; flushing is switched off here so that any
    // change made by the check shows up at the end.
    const bool flush = MvLogSetFlush(false);
    Check(Base() + "CACHESIZE 1k\nLOGFLUSH 1\nDEBUGSTB 10.9.8.7\nVERBOSE 1\n");
    EXPECT_EQ(main->CACHESIZE.load(), cache);
    // VERBOSE is expected to be off already in the test process; if the check had applied VERBOSE
    // 1, it would now read true.
    EXPECT_FALSE(main->VERBOSE.load());
    // Putting back the saved setting returns the one just before it, which must still be off; the
    // same call also restores the original setting for later tests.
    EXPECT_FALSE(MvLogSetFlush(flush)) << "the check switched log flushing on";
    EXPECT_FALSE(MvIPMapExists(inet_addr("10.9.8.7")));
}

}  // namespace
