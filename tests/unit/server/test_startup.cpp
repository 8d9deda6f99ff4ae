// Start-up pieces of the server: command line, kernel version check, crash lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"
#include "mvreadiness.h"
#include "mvstartup.h"

namespace {
// All strings are stored in text before any data() pointer is taken; if argv were filled while
// text was still growing, a reallocation could move the strings and leave argv pointing at freed
// memory.
struct Args {
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit Args(std::initializer_list<const char*> list) {
        for (const char* a : list) text.emplace_back(a);
        for (auto& t : text) argv.push_back(t.data());
    }
    int argc() { return static_cast<int>(argv.size()); }
};
}  // namespace

// Default names come from the last part of argv[0]: "/usr/bin/movrel-nerio" gives
// "movrel-nerio.cfg" and the log base "movrel-nerio". With --logdir /var/log/x, the log base
// becomes "/var/log/x/srv" and the backtrace file moves into the same directory.
TEST(CommandLine, OptionsAndDefaults) {
    struct Case {
        std::initializer_list<const char*> args;
        MvCmdAction action;
        const char* config;
        const char* logBase;
        const char* backtrace;
    };
    const Case cases[] = {
        {{"/usr/bin/movrel-nerio"}, MvCmdAction::Run, "movrel-nerio.cfg", "movrel-nerio", "backtrace.txt"},
        {{"./srv", "-c", "/etc/a.cfg"}, MvCmdAction::Run, "/etc/a.cfg", "srv", "backtrace.txt"},
        {{"srv", "--logdir", "/var/log/x"}, MvCmdAction::Run, "srv.cfg", "/var/log/x/srv", "/var/log/x/backtrace.txt"},
        {{"srv", "-l"}, MvCmdAction::Malformed, nullptr, nullptr, nullptr},  // a value is required
        {{"srv", "-c"}, MvCmdAction::Malformed, nullptr, nullptr, nullptr},
        {{"srv", "-c", "-h"}, MvCmdAction::Help, nullptr, nullptr, nullptr},  // the value is looked at again
        {{"srv", "--version", "-h"}, MvCmdAction::Version, nullptr, nullptr, nullptr},
        // Arguments that are no option are refused, wherever they stand.
        {{"srv", "unknown", "-v"}, MvCmdAction::Refused, nullptr, nullptr, nullptr},
        {{"srv", "-c", "a.cfg", "b.cfg"}, MvCmdAction::Refused, nullptr, nullptr, nullptr},
        {{"srv", "--conf", "a.cfg"}, MvCmdAction::Refused, nullptr, nullptr, nullptr},
        // An option's value is taken by it, not read as an argument of its own.
        {{"srv", "-c", "x.cfg", "-l", "logs"}, MvCmdAction::Run, "x.cfg", "logs/srv", "logs/backtrace.txt"},
        {{"srv", "-t", "-c", "x.cfg"}, MvCmdAction::Run, "x.cfg", "srv", "backtrace.txt"},
    };
    for (const auto& c : cases) {
        // sBacktracePath is a global that parsing rewrites when a log directory is given, so it is
        // reset before each case; otherwise the directory of an earlier case would leak into the
        // next expectation.
        strcpy(sBacktracePath, "backtrace.txt");
        Args a(c.args);
        MvCommandLine cmd;
        EXPECT_EQ(MvParseCommandLine(a.argc(), a.argv.data(), cmd), c.action) << a.text.back();
        if (c.config != nullptr) {
            // checkOnly must be set only when "-t" directly follows the program name; in this
            // table, only the last case does that.
            EXPECT_EQ(cmd.checkOnly, a.text.size() > 1 && a.text[1] == "-t") << a.text.back();
            EXPECT_STREQ(cmd.configPath, c.config);
            EXPECT_STREQ(cmd.logBase, c.logBase);
            EXPECT_STREQ(sBacktracePath, c.backtrace);
        }
    }
}

// The values are 2000 and 3000 characters long. The configuration path is cut to 511 characters,
// and the paths built from the log directory stay below 512, yet configGiven is still set. The
// global is reset afterwards for other tests.
TEST(CommandLine, LongValuesAreCutNotOverrun) {
    std::string longDir(2000, 'd');
    std::string longCfg(3000, 'c');
    Args a({"srv", "-l", longDir.c_str(), "-c", longCfg.c_str()});
    MvCommandLine cmd;
    EXPECT_EQ(MvParseCommandLine(a.argc(), a.argv.data(), cmd), MvCmdAction::Run);
    EXPECT_EQ(strlen(cmd.configPath), 511u);
    EXPECT_LT(strlen(cmd.logBase), 512u);
    EXPECT_LT(strlen(sBacktracePath), 512u);
    EXPECT_TRUE(cmd.configGiven);
    strcpy(sBacktracePath, "backtrace.txt");
}

// 0 means accepted, -102 means the release parsed but is below 2.6.32, and -101 means no three
// numbers could be read: "2.6", "linux" and null all give it. Parts are compared as numbers, so
// 2.6.300 passes even though "300" sorts before "32" as text, and 3.0.0 passes on the major number
// alone.
TEST(KernelVersion, MinimumIs2632) {
    struct Case { const char* release; int result; };
    const Case cases[] = {
        {"2.6.32-754.el6.x86_64", 0}, {"2.6.31", -102}, {"6.1.0-13-amd64", 0}, {"3.0.0", 0},
        {"2.5.99", -102}, {"1.9.999", -102}, {"2.6.300", 0}, {"2.6", -101}, {"linux", -101}, {nullptr, -101},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MvCheckKernelVersion(c.release), c.result) << (c.release ? c.release : "(null)");
}

// A code known for its signal gives a description in parentheses; any other code, such as 0, 99 or
// SI_USER, falls back to the signal's general text, and a signal outside these four gives null.
TEST(CrashSignals, LineBySignalAndCode) {
    struct Case { int sig; int code; const char* line; };
    const Case cases[] = {
        {SIGILL, ILL_ILLOPC, "Caught SIGILL: (illegal opcode)\n"},
        {SIGILL, ILL_BADSTK, "Caught SIGILL: (internal stack error)\n"},
        {SIGILL, 0, "Caught SIGILL: Illegal Instruction\n"},
        {SIGFPE, FPE_INTDIV, "Caught SIGFPE: (integer divide by zero)\n"},
        {SIGFPE, FPE_FLTSUB, "Caught SIGFPE: (subscript out of range)\n"},
        {SIGFPE, 99, "Caught SIGFPE: Arithmetic Exception\n"},
        {SIGSEGV, SEGV_MAPERR, "Caught SIGSEGV: (address not mapped to object)\n"},
        {SIGSEGV, SEGV_ACCERR, "Caught SIGSEGV: (invalid permissions for mapped object)\n"},
        {SIGSEGV, SI_USER, "Caught SIGSEGV: Segmentation Fault\n"},
        {SIGBUS, BUS_ADRERR, "Caught SIGBUS: (non-existant physical address)\n"},
        {SIGBUS, 0, "Caught SIGBUS: Bus error\n"},
    };
    for (const auto& c : cases) EXPECT_STREQ(MvCrashLine(c.sig, c.code), c.line);
    EXPECT_EQ(MvCrashLine(SIGUSR1, 0), nullptr);
}

// Every configured listener is expected, each set-top-box port on its own; unconfigured ones
// (port 0) are not.
TEST(Readiness, ConfiguredListenersAreExpected) {
    // Only these five ports are set; the expected reasons show that the stb entry expands
    // portCount 3 from 9000 into 9000, 9001 and 9002, with one line for each.
    ITGMainConf conf;
    conf.HLS.port = 8080;
    conf.OTTMP.port = 9000;
    conf.OTTMP.portCount = 3;
    conf.WSS.port = 8443;
    conf.MONITOR.port = 8090;
    MvReadiness r;
    // The media scan is marked done first, so the listeners are the only thing that can hold
    // readiness back.
    r.MarkScanned();
    MvExpectConfiguredListeners(conf, r);
    EXPECT_EQ(r.Check().reasons,
              "listener hls (port 8080) not up\n"
              "listener stb (port 9000) not up\n"
              "listener stb (port 9001) not up\n"
              "listener stb (port 9002) not up\n"
              "listener wss (port 8443) not up\n"
              "listener monitor (port 8090) not up\n");
    // With every listener up except monitor on 8090, the registry is still not ready; the last
    // ListenerUp is the one that makes it ready.
    for (uint16_t port : {8080, 9000, 9001, 9002, 8443}) r.ListenerUp(port);
    EXPECT_FALSE(r.Check().ready);
    r.ListenerUp(8090);
    EXPECT_TRUE(r.Check().ready);
}
