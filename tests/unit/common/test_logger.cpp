// The logger: source registration and filters, the exact line formats of both
// flavours, the daily files and their switch at local midnight, shutdown, and the
// version strings. Each test builds its own logger with a fake clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mvlogger.h"
#include "mvver.h"
#include "mvver_build.h"

namespace {

// A line to a test's own logger, as MvLogReal writes one to the process logger.
__attribute__((format(printf, 7, 8))) void Log(MvLogger& log, MvLESC** source, const char* file,
                                               int line, int severity, int detail,
                                               const char* format, ...) {
    // The printf format attribute marks parameter 7 as the format and the arguments from 8 on as
    // its values, so calls are format-checked. The arguments are handed on as a va_list, so a
    // test's own logger takes the same formatting path as the process logger.
    va_list args;
    va_start(args, format);
    log.LogV(source, file, line, severity, detail, format, args);
    va_end(args);
}

// Shared by every test in the file; SetUp resets it, and no line's time ever advances unless a
// test calls SetClock.
timespec g_fakeNow;
// Installed through SetClock on each logger; each reading copies the fixed time and never moves it
// forward.
void FakeClock(timespec* now) { *now = g_fakeNow; }

// Sets the fake clock to a local time of the current TZ.
void SetClock(int y, int mo, int d, int h, int mi, int s, int centi) {
    // The calendar fields are read in the current TZ, so a test that changes TZ must call tzset
    // and only then set the clock. The last field is hundredths, shown as ".78" in the expected
    // lines.
    g_fakeNow = MvTimeToTimespec(MvTimeCreate(y, mo, d, h, mi, s, centi));
}

// A file that cannot be opened reads as an empty string, so Today() then returns no lines.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline drops each newline, and a trailing newline adds no empty last element, so the count
// equals the number of written lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// A directory that cannot be opened gives an empty list. The tests use this both to prove that no
// file was made and to clean up.
std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

class LoggerTest : public ::testing::Test {
protected:
    // TZ is set to UTC so that local time and file dates match the literal timestamps. Each test
    // gets its own mkdtemp directory, and every expected line starts from the 2023-04-05
    // 12:34:56.78 set here.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/mvlogtest.XXXXXX";
        // An assert in SetUp ends the test before any logger is made when the directory cannot be
        // created.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        base_ = dir_ + "/log-";
        SetClock(2023, 4, 5, 12, 34, 56, 78);
    }
    void TearDown() override {
        // The logger is destroyed first so its file is closed before the entries are unlinked.
        // rmdir then needs the directory to be empty.
        logger_.reset();
        for (const auto& e : DirEntries(dir_)) unlink((dir_ + "/" + e).c_str());
        rmdir(dir_.c_str());
    }
    // A logger writing to the daily file only.
    MvLogger& Make(MvFlavour flavour = MvFlavour::Server) {
        // The assignment destroys any logger the test made earlier, which closes its file.
        logger_ = std::make_unique<MvLogger>(flavour);
        // The clock is installed before Init because Init can already read the time; the tool's
        // version stamp written by Init carries the fake time.
        logger_->SetClock(FakeClock);
        logger_->Init(false, true, base_.c_str());
        return *logger_;
    }
    // Day files are named base + date + ".log", for example <dir>/log-2023-04-05.log.
    std::string DayFile(const char* date) { return base_ + date + ".log"; }
    std::vector<std::string> Today() { return Lines(ReadAll(DayFile("2023-04-05"))); }

    std::string dir_, base_;
    std::unique_ptr<MvLogger> logger_;
    // A test's source slot is filled by the first Log call. It points into the logger it
    // registered with, so tests set it back to nullptr before logging through a newly made logger.
    MvLESC* slot_ = nullptr;
};

TEST_F(LoggerTest, SourcesAreRegisteredOnceWithIdsFromTwo) {
    MvLogger& log = Make();
    MvLESC* a = nullptr;
    MvLESC* b = nullptr;
    MvLESC* a2 = nullptr;
    // The first registration gets id 2, and each new file gets the next id in the order of first
    // use.
    Log(log, &a, "../Sources/a.cpp", 1, MV_LOG_I, 0, "one");
    Log(log, &b, "../Sources/b.cpp", 1, MV_LOG_D, 0, "two");
    // A second slot for a file that is already registered is filled with the same entry instead of
    // registering again.
    Log(log, &a2, "../Sources/a.cpp", 2, MV_LOG_I, 0, "three");  // same file, other slot
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(a->id, 2u);
    EXPECT_EQ(b->id, 3u);

    // Starting with 99 shows that GetSourceArray appends the ids after the existing contents.
    std::vector<uint64_t> ids{99};
    log.GetSourceArray(ids);  // appends
    EXPECT_EQ(ids, (std::vector<uint64_t>{99, 2, 3}));

    std::string name;
    bool enabled = false;
    // Sentinel values, so the checks below prove that GetIDDescr wrote each output: a new source
    // is enabled, with mask 31 and level 0.
    uint32_t messages = 0, level = 7;
    ASSERT_TRUE(log.GetIDDescr(3, name, enabled, messages, level));
    EXPECT_EQ(name, "../Sources/b.cpp");
    EXPECT_TRUE(enabled);
    EXPECT_EQ(messages, 31u);
    EXPECT_EQ(level, 0u);
}

TEST_F(LoggerTest, SettersWithUnknownIdChangeNothing) {
    MvLogger& log = Make();
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "x");
    // Ids 0 and 1 lie below the first id, 3 is not registered yet, and ~0 is the largest id. Each
    // setter must refuse all of them.
    for (uint64_t id : {0ull, 1ull, 3ull, ~0ull}) {
        EXPECT_FALSE(log.SourceEnable(id, false)) << id;
        EXPECT_FALSE(log.SourceMessages(id, 0)) << id;
        EXPECT_FALSE(log.SourceLevel(id, 9)) << id;
        std::string name = "keep";
        bool en = false;
        uint32_t m = 5, l = 6;
        // A refused lookup leaves every output as it was, as the unchanged name shows.
        EXPECT_FALSE(log.GetIDDescr(id, name, en, m, l)) << id;
        EXPECT_EQ(name, "keep");
    }
    EXPECT_TRUE(slot_->enabled);
    EXPECT_EQ(slot_->messages, 31u);
    EXPECT_EQ(slot_->level, 0);
}

TEST_F(LoggerTest, FiltersBySourceSeverityAndDetailLevel) {
    struct Case {
        const char* what;
        bool enabled;
        uint32_t mask;
        uint32_t level;
        int severity;
        int detail;
        const char* expected;  // nullptr: dropped
    };
    // Mask 29 clears the bit with value 2 and drops D while keeping I. Severity 32 passes only a
    // mask that has bit 32 set, and it prints as U. A detail level passes when it is at most the
    // source's level, and it indents by two spaces per level: detail 1 gives 2 extra spaces and
    // detail 2 gives 4.
    const Case cases[] = {
        {"default passes I", true, 31, 0, MV_LOG_I, 0, "2023-04-05 12:34:56.78 - [I] m"},
        {"mask 29 drops D", true, 29, 0, MV_LOG_D, 0, nullptr},
        {"mask 29 keeps I", true, 29, 0, MV_LOG_I, 0, "2023-04-05 12:34:56.78 - [I] m"},
        {"32 dropped by 31", true, 31, 0, 32, 0, nullptr},
        {"32 passes 63 as U", true, 63, 0, 32, 0, "2023-04-05 12:34:56.78 - [U] m"},
        {"disabled source", false, 31, 0, MV_LOG_E, 0, nullptr},
        {"detail 2 over level 0", true, 31, 0, MV_LOG_I, 2, nullptr},
        {"detail 2 at level 2", true, 31, 2, MV_LOG_I, 2, "2023-04-05 12:34:56.78 - [I]     m"},
        {"detail 1 under level 2", true, 31, 2, MV_LOG_I, 1, "2023-04-05 12:34:56.78 - [I]   m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MvLogger& log = Make();
        MvLESC* slot = nullptr;
        // The D line registers the source as id 2 and is itself written under the default mask.
        // Every case therefore holds one line first, and a dropped message leaves exactly that
        // one.
        Log(log, &slot, "../Sources/f.cpp", 1, MV_LOG_D, 0, "register");
        ASSERT_TRUE(log.SourceEnable(2, c.enabled));
        ASSERT_TRUE(log.SourceMessages(2, c.mask));
        ASSERT_TRUE(log.SourceLevel(2, c.level));
        Log(log, &slot, "../Sources/f.cpp", 1, c.severity, c.detail, "m");
        auto lines = Today();
        ASSERT_GE(lines.size(), 1u);
        if (c.expected == nullptr)
            EXPECT_EQ(lines.size(), 1u);
        else
            EXPECT_EQ(lines.back(), c.expected);
        // Closing and unlinking the day file lets the next case start with an empty file under a
        // fresh logger.
        logger_.reset();
        unlink(DayFile("2023-04-05").c_str());
    }
}

TEST_F(LoggerTest, MasterSwitchDropsEverything) {
    MvLogger& log = Make();
    log.Enable(false);
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_E, 0, "gone");
    // The master switch is checked before the source is looked up, so a dropped line leaves the
    // slot empty.
    EXPECT_EQ(slot_, nullptr);  // dropped before registration
    log.Enable(true);
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_E, 0, "kept");
    EXPECT_EQ(Today().size(), 1u);
}

TEST_F(LoggerTest, ServerLineFormats) {
    struct Case {
        bool debug;
        int severity;
        int detail;
        const char* expected;
    };
    const Case cases[] = {
        {false, MV_LOG_I, 0, "2023-04-05 12:34:56.78 - [I] msg 42"},
        {false, MV_LOG_D, 0, "2023-04-05 12:34:56.78 - [D] msg 42"},
        // Files never carry colour codes, whatever the severity.
        {false, MV_LOG_V, 0, "2023-04-05 12:34:56.78 - [V] msg 42"},
        {false, MV_LOG_W, 0, "2023-04-05 12:34:56.78 - [W] msg 42"},
        {false, MV_LOG_E, 0, "2023-04-05 12:34:56.78 - [E] msg 42"},
        {true, MV_LOG_I, 0,
         "2023-04-05 12:34:56.78 - [../Sources/fmt.cpp][00077][I][000][msg 42]"},
        {true, MV_LOG_E, 1,
         "2023-04-05 12:34:56.78 - [../Sources/fmt.cpp][00077][E][001][msg 42]"},
    };
    for (const auto& c : cases) {
        MvLogger& log = Make();
        log.SetDebug(c.debug);
        EXPECT_EQ(log.GetDebug(), c.debug);
        MvLESC* slot = nullptr;
        // This line registers the source as id 2, so the following SourceLevel call can raise its
        // level to 5 and the detail-1 case is not dropped.
        Log(log, &slot, "../Sources/fmt.cpp", 77, MV_LOG_I, 0, "first");
        log.SourceLevel(2, 5);
        Log(log, &slot, "../Sources/fmt.cpp", 77, c.severity, c.detail, "msg %d", 42);
        auto lines = Today();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.expected);
        logger_.reset();
        unlink(DayFile("2023-04-05").c_str());
    }
}

TEST_F(LoggerTest, LongFieldsAreCut) {
    MvLogger& log = Make();
    std::string path(100, 'p');
    std::string msg(100000, 'm');
    // With the source at level 0, detail 40 is filtered out, so only the next two calls write
    // lines.
    Log(log, &slot_, path.c_str(), 1, MV_LOG_I, 40, "%s", msg.c_str());  // level 40 is dropped
    // Raising the level to 100 lets detail 40 through. Its indent of 80 spaces is capped at 64.
    log.SourceLevel(2, 100);
    Log(log, &slot_, path.c_str(), 1, MV_LOG_I, 40, "%s", msg.c_str());
    log.SetDebug(true);
    Log(log, &slot_, path.c_str(), 1, MV_LOG_I, 0, "%s", msg.c_str());
    auto lines = Today();
    ASSERT_EQ(lines.size(), 2u);
    // Indent stops at 64 spaces; the message at 80000 characters.
    EXPECT_EQ(lines[0], "2023-04-05 12:34:56.78 - [I] " + std::string(64, ' ') +
                            std::string(80000, 'm'));
    // In debug form the 100-character path is cut to its first 64 characters, and the message is
    // cut at 80000 here as well.
    EXPECT_EQ(lines[1], "2023-04-05 12:34:56.78 - [" + std::string(64, 'p') + "][00001][I][000][" +
                            std::string(80000, 'm') + "]");
}

TEST_F(LoggerTest, ClockGoingBackMarksOneLineP) {
    MvLogger& log = Make();
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "a");
    // A time earlier than the previous line replaces the severity letter of that one line with P.
    SetClock(2023, 4, 5, 12, 33, 56, 78);  // one minute back
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_E, 0, "b");
    SetClock(2023, 4, 5, 12, 33, 57, 0);
    // 12:33:57.00 is later than the line before, so W is printed as usual even though the clock is
    // still behind the first line.
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_W, 0, "c");
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "d");  // same time: not back
    auto lines = Today();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2023-04-05 12:34:56.78 - [I] a");
    EXPECT_EQ(lines[1], "2023-04-05 12:33:56.78 - [P] b");
    EXPECT_EQ(lines[2], "2023-04-05 12:33:57.00 - [W] c");
    EXPECT_EQ(lines[3], "2023-04-05 12:33:57.00 - [I] d");
}

TEST_F(LoggerTest, DailyFileSwitchesAtLocalMidnight) {
    struct Case {
        const char* tz;
        const char* firstDay;
        const char* secondDay;
    };
    // The fake clock is set in local time of each zone; files follow the local date.
    const Case cases[] = {{"UTC", "2023-04-05", "2023-04-06"},
                          {"EST5", "2023-04-05", "2023-04-06"},
                          {"JST-9", "2023-04-05", "2023-04-06"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        // 23:59:59.99 local is the last hundredth before midnight. The next SetClock moves to
        // 00:00:00.00 of the next day, which must switch the file.
        SetClock(2023, 4, 5, 23, 59, 59, 99);
        MvLogger& log = Make();
        MvLESC* slot = nullptr;
        Log(log, &slot, "../Sources/a.cpp", 1, MV_LOG_I, 0, "before");
        EXPECT_EQ(log.CurrentFileName(), DayFile(c.firstDay));
        SetClock(2023, 4, 6, 0, 0, 0, 0);
        Log(log, &slot, "../Sources/a.cpp", 1, MV_LOG_I, 0, "after");
        EXPECT_EQ(log.CurrentFileName(), DayFile(c.secondDay));
        // Closing the logger writes out both files before they are read.
        logger_.reset();
        EXPECT_EQ(Lines(ReadAll(DayFile(c.firstDay))),
                  std::vector<std::string>{"2023-04-05 23:59:59.99 - [I] before"});
        EXPECT_EQ(Lines(ReadAll(DayFile(c.secondDay))),
                  std::vector<std::string>{"2023-04-06 00:00:00.00 - [I] after"});
        // Reopening appends to an existing day file.
        SetClock(2023, 4, 6, 0, 0, 1, 0);
        // A fresh logger opening the same day's file adds a line after the existing one instead of
        // truncating it.
        Log(Make(), &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "again");
        // The slot points into the logger that is about to be destroyed, so it must not be reused.
        slot_ = nullptr;
        logger_.reset();
        EXPECT_EQ(Lines(ReadAll(DayFile(c.secondDay))).size(), 2u);
        unlink(DayFile(c.firstDay).c_str());
        unlink(DayFile(c.secondDay).c_str());
    }
}

TEST_F(LoggerTest, InitWithEmptyBaseWritesNoFile) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Working inside the test directory means a file made from an empty or null base would land
    // where DirEntries sees it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    MvLogger log(MvFlavour::Server);
    log.SetClock(FakeClock);
    EXPECT_TRUE(log.Init(false, true, ""));
    // Without a base, turning file output on still makes no file.
    log.EnableFile(true);  // still nothing without a base
    MvLESC* slot = nullptr;
    Log(log, &slot, "../Sources/a.cpp", 1, MV_LOG_E, 0, "screen only");
    // A null base is accepted like an empty one, and Init still reports success.
    EXPECT_TRUE(log.Init(false, true, nullptr));
    Log(log, &slot, "../Sources/a.cpp", 1, MV_LOG_E, 0, "screen only");
    EXPECT_EQ(log.CurrentFileName(), "");
    EXPECT_TRUE(DirEntries(dir_).empty());
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(LoggerTest, FileOutputSwitches) {
    MvLogger& log = Make();
    // With file output off, not even an empty day file is created.
    log.EnableFile(false);
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "off");
    EXPECT_TRUE(DirEntries(dir_).empty());
    log.EnableFile(true);
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "on");
    EXPECT_EQ(Today(), std::vector<std::string>{"2023-04-05 12:34:56.78 - [I] on"});
}

TEST_F(LoggerTest, UnopenableFileIsSkippedWithoutHarm) {
    logger_ = std::make_unique<MvLogger>(MvFlavour::Server);
    logger_->SetClock(FakeClock);
    // The base lies under directories that do not exist, so the file cannot be opened. Lines are
    // dropped, no directory is made, and the logger reports no current file.
    logger_->Init(false, true, (dir_ + "/missing/dir/log-").c_str());
    for (int i = 0; i < 3; ++i) Log(*logger_, &slot_, "../Sources/a.cpp", 1, MV_LOG_E, 0, "lost");
    EXPECT_EQ(logger_->CurrentFileName(), "");
    EXPECT_TRUE(DirEntries(dir_).empty());
}

TEST_F(LoggerTest, ScreenLinesOfBothFlavours) {
    struct Case {
        MvFlavour flavour;
        int severity;
        const char* screen;
        const char* file;
        // Defaulted to true, so only the server cases listed with false run without a terminal.
        bool terminal = true;  // the server colours its screen lines on a terminal only
    };
    const Case cases[] = {
        {MvFlavour::Server, MV_LOG_E, "\33[91m2023-04-05 12:34:56.78 - [E] s\33[0m\n",
         "2023-04-05 12:34:56.78 - [E] s"},
        {MvFlavour::Server, MV_LOG_E, "2023-04-05 12:34:56.78 - [E] s\n",
         "2023-04-05 12:34:56.78 - [E] s", false},
        {MvFlavour::Server, MV_LOG_W, "2023-04-05 12:34:56.78 - [W] s\n",
         "2023-04-05 12:34:56.78 - [W] s", false},
        {MvFlavour::Server, MV_LOG_I, "2023-04-05 12:34:56.78 - [I] s\n",
         "2023-04-05 12:34:56.78 - [I] s"},
        {MvFlavour::Tool, MV_LOG_E, "\33[91m2023-04-05 12:34:56.78 - [E] s\33[0m\n",
         "2023-04-05 12:34:56.78 - [E] s"},
        {MvFlavour::Tool, MV_LOG_W, "\33[93m2023-04-05 12:34:56.78 - [W] s\33[0m\n",
         "2023-04-05 12:34:56.78 - [W] s"},
        {MvFlavour::Tool, MV_LOG_V, "\33[92m2023-04-05 12:34:56.78 - [V] s\33[0m\n",
         "2023-04-05 12:34:56.78 - [V] s"},
        {MvFlavour::Tool, MV_LOG_D, "2023-04-05 12:34:56.78 - [D] s\n",
         "2023-04-05 12:34:56.78 - [D] s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        MvLogger& log = Make(c.flavour);
        // Flushing and fflush make sure the line has reached stdout before capturing stops.
        log.SetFlush(true);
        log.EnableScreen(true);
        // SetScreenColour is only called for the server, so the tool cases run with its own
        // colouring.
        if (c.flavour == MvFlavour::Server) log.SetScreenColour(c.terminal);
        MvLESC* slot = nullptr;
        testing::internal::CaptureStdout();
        Log(log, &slot, "../Sources/a.cpp", 1, c.severity, 0, "s");
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.screen);
        EXPECT_EQ(Today(), std::vector<std::string>{c.file});
        logger_.reset();
        unlink(DayFile("2023-04-05").c_str());
    }
}

TEST_F(LoggerTest, ToolDebugFormatHasNoColour) {
    MvLogger& log = Make(MvFlavour::Tool);
    log.SetFlush(true);
    log.SetDebug(true);
    Log(log, &slot_, "../Sources/t.cpp", 5, MV_LOG_E, 0, "bad %s", "thing");
    // The tool's debug line has the server's bracketed layout, and the file copy has no escape
    // codes.
    EXPECT_EQ(Today(), std::vector<std::string>{
                           "2023-04-05 12:34:56.78 - [../Sources/t.cpp][00005][E][000][bad thing]"});
}

TEST_F(LoggerTest, FlushMakesToolLinesVisibleAtOnce) {
    // The tool's daily file is fully buffered: a line reaches the file at once only
    // with flushing on. The server's is line-buffered.
    MvLogger& tool = Make(MvFlavour::Tool);
    // SetFlush returns the previous setting, so the three calls return false, false and true.
    EXPECT_FALSE(tool.SetFlush(false));
    Log(tool, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "buffered");
    // The buffered line is still in the logger's buffer, so the file reads back empty.
    EXPECT_TRUE(Today().empty());
    EXPECT_FALSE(tool.SetFlush(true));
    Log(tool, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "flushed");
    // Once flushing is on, the next line pushes out the waiting line as well, giving two lines.
    EXPECT_EQ(Today().size(), 2u);
    EXPECT_TRUE(tool.SetFlush(false));
    logger_.reset();
    unlink(DayFile("2023-04-05").c_str());

    // The next logger is new, so the slot must register again.
    slot_ = nullptr;
    MvLogger& server = Make(MvFlavour::Server);
    Log(server, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "line-buffered");
    EXPECT_EQ(Today().size(), 1u);
}

TEST_F(LoggerTest, ScreenBufferingFollowsFlavour) {
    // stdout starts fully buffered so that any switch to line buffering comes from Init. __flbf
    // from stdio_ext returns nonzero for a line-buffered stream.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    {
        MvLogger tool(MvFlavour::Tool);
        tool.Init(true, false, "");
        // With screen output on, the tool leaves stdout fully buffered.
        EXPECT_EQ(__flbf(stdout), 0);
    }
    {
        MvLogger server(MvFlavour::Server);
        server.Init(false, false, "");
        EXPECT_EQ(__flbf(stdout), 0);
        server.Init(true, false, "");
        // The server makes stdout line-buffered only when Init turns screen output on.
        EXPECT_NE(__flbf(stdout), 0);
    }
}

TEST_F(LoggerTest, ToolInitWritesVersionStamp) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The tool's stamp file ".<base>.ver" is relative to the working directory, so the test runs
    // inside its own directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    MvLogger log(MvFlavour::Tool);
    log.SetClock(FakeClock);
    // The old content is longer than the new line, so the exact comparison below proves that the
    // file is truncated and not overwritten in place.
    std::string stamp = "old content that is longer than the new line........................";
    std::ofstream(".mytool.ver") << stamp;
    EXPECT_TRUE(log.Init(false, true, "mytool"));
    std::string expect = std::string("2023-04-05 12:34:56.78 - ") + MvGetVersionTool() + "\n";
    EXPECT_EQ(ReadAll(".mytool.ver"), expect);
    // The server writes no stamp.
    MvLogger server(MvFlavour::Server);
    server.Init(false, true, "srv");
    EXPECT_EQ(access(".srv.ver", F_OK), -1);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(LoggerTest, ShutdownStopsOutputForGood) {
    MvLogger& log = Make();
    Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "before");
    log.Shutdown();
    // Many calls after shutdown: the counter must never come back above zero.
    for (int i = 0; i < 1000; ++i) Log(log, &slot_, "../Sources/a.cpp", 1, MV_LOG_I, 0, "after");
    // Only the line from before the shutdown is in the file.
    EXPECT_EQ(Today(), std::vector<std::string>{"2023-04-05 12:34:56.78 - [I] before"});
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    MvLogger& log = Make();
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // Four slots for one file must end up with a single registration, which the ids
            // checked at the end confirm.
            MvLESC* slot = nullptr;  // each thread registers the same source
            for (int i = 0; i < kLines; ++i)
                Log(log, &slot, "../Sources/mt.cpp", t, MV_LOG_I, 0, "thread %d line %04d %s", t, i,
                        std::string(200, 'a' + t).c_str());
        });
    for (auto& th : threads) th.join();
    auto lines = Today();
    // Every line must be present, one per call.
    ASSERT_EQ(lines.size(), (size_t)kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        int t = -1, i = -1;
        // Each line must start with the exact prefix and carry both numbers. The per-thread
        // counter then checks that each thread's lines appear in the order they were logged.
        ASSERT_EQ(sscanf(l.c_str(), "2023-04-05 12:34:56.78 - [I] thread %d line %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);
        // An intact 200-letter tail of the thread's own letter shows that no other thread's text
        // was mixed into the line.
        EXPECT_EQ(l.substr(l.size() - 200), std::string(200, 'a' + t));
    }
    std::vector<uint64_t> ids;
    log.GetSourceArray(ids);
    EXPECT_EQ(ids, std::vector<uint64_t>{2});
}

// The process-wide logger behind the free functions and MVLOG macros.
TEST(GlobalLogger, FreeFunctionsReachTheProcessLogger) {
    // 123456789 is not a registered id, so each free setter refuses it.
    EXPECT_FALSE(MvLogSourceEnable(123456789, false));
    EXPECT_FALSE(MvLogSourceMessages(123456789, 0));
    EXPECT_FALSE(MvLogSourceLevel(123456789, 1));
    testing::internal::CaptureStdout();
    // The process logger writes this line to stdout, and the macro fills the file's own
    // s_pMvLogSource slot, whose name is the path this file was compiled under.
    MVLOGI("[TEST] global %d", 5);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - [I] [TEST] global 5\n"), std::string::npos) << out;
    ASSERT_NE(s_pMvLogSource, nullptr);
    const std::string& src = s_pMvLogSource->name;
    EXPECT_EQ(src.substr(src.size() - 15), "test_logger.cpp");
    std::vector<uint64_t> ids;
    MvLogGetSourceArray(ids);
    std::string name;
    bool en;
    uint32_t m, l;
    ASSERT_TRUE(MvLogGetIDDescr(s_pMvLogSource->id, name, en, m, l));
    EXPECT_EQ(name, s_pMvLogSource->name);
    // The return value is the previous flush setting, so the process logger was running without
    // flushing.
    EXPECT_FALSE(MvLogSetFlush(false));
}

// The process logger's debug switch: while it is on, its lines name their source file and line
// and show the detail level, and the message goes in brackets.
TEST(GlobalLogger, DebugSwitchNamesFileAndLine) {
    // The switch is process-wide, so the test restores it to off at the end to keep later
    // plain-format checks valid.
    ASSERT_FALSE(MvLogGetDebug()) << "the process logger starts without debug";
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        MvLogSetDebug(debug);
        EXPECT_EQ(MvLogGetDebug(), debug);
        testing::internal::CaptureStdout();
        // Taken one line before the macro, so it matches the line number the macro reports.
        const int line = __LINE__ + 1;
        MVLOGI("[TEST] debug %d", 7);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        char expected[200];
        if (debug)
            snprintf(expected, sizeof expected, " - [%.64s][%05d][I][000][[TEST] debug 7]\n",
                     __FILE__, line);
        else
            snprintf(expected, sizeof expected, " - [I] [TEST] debug 7\n");
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
    MvLogSetDebug(false);
}

TEST(Version, StringsOfBothFlavours) {
    std::string server = MvGetVersionServer();
    // The server string is "Version: " followed by branch, commit and flavour joined with dashes,
    // a comma, and a date such as "Apr  5 2023" with a space-padded day.
    std::string prefix =
        std::string("Version: ") + MV_VER_BRANCH + "-" + MV_VER_COMMIT + "-" + MV_VER_FLAVOUR + ", ";
    ASSERT_EQ(server.compare(0, prefix.size(), prefix), 0) << server;
    EXPECT_TRUE(std::regex_match(server.substr(prefix.size()),
                                 std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}")))
        << server;
    // Both calls must return the same text.
    EXPECT_EQ(MvGetVersionServer(), MvGetVersionServer());  // built once, same buffer

    std::string tool = MvGetVersionTool();
    EXPECT_EQ(tool.rfind("Version: 1.7 build 1964 (", 0), 0u) << tool;
    EXPECT_EQ(tool.back(), ')');
    // The short form joins the major, minor and build numbers checked separately below.
    EXPECT_STREQ(MvGetVersionShort(), "1.7.1964");
    EXPECT_EQ(MvGetVersionMax(), 1);
    EXPECT_EQ(MvGetVersionMin(), 7);
    EXPECT_EQ(MvGetVersionBuild(), 1964);

    // MvGetVersion follows the current flavour, so the test sets the flavour back to Server at the
    // end.
    EXPECT_STREQ(MvGetVersion(), MvGetVersionServer());
    MvSetFlavour(MvFlavour::Tool);
    EXPECT_EQ(MvGetFlavour(), MvFlavour::Tool);
    EXPECT_STREQ(MvGetVersion(), MvGetVersionTool());
    MvSetFlavour(MvFlavour::Server);
    EXPECT_STREQ(MvGetVersion(), MvGetVersionServer());
}

}  // namespace

namespace {
// One call of the journal sink, with the strings copied so they outlive the logger's buffers.
struct JournalLine {
    int priority;
    std::string message;
    std::string file;
    int line;
};
// Shared with CaptureJournal and cleared before the checks, so it holds only the lines logged
// after that.
std::vector<JournalLine> g_journal;
void CaptureJournal(int priority, const char* message, const char* file, int line) {
    g_journal.push_back({priority, message, file, line});
}
}  // namespace

TEST_F(LoggerTest, JournalGetsEachLineWithItsSeverityAsPriority) {
    struct Case {
        int severity;
        int priority;
        const char* message;
    };
    const Case cases[] = {
        {MV_LOG_V, 7, "[V] m"}, {MV_LOG_D, 7, "[D] m"}, {MV_LOG_I, 6, "[I] m"},
        {MV_LOG_W, 4, "[W] m"}, {MV_LOG_E, 3, "[E] m"}, {32, 5, "[U] m"},
    };
    MvLogger& log = Make();
    log.SetJournalSink(CaptureJournal);
    Log(log, &slot_, "../Sources/j.cpp", 9, MV_LOG_I, 0, "registers the source");
    // Mask 63 lets severity 32 through, so the U case reaches both the journal and the file.
    log.SourceMessages(2, 63);
    g_journal.clear();
    // The journal starts disabled, so the sink is not called until EnableJournal(true).
    Log(log, &slot_, "../Sources/j.cpp", 9, MV_LOG_E, 0, "journal off");
    EXPECT_TRUE(g_journal.empty());
    log.EnableJournal(true);
    for (const Case& c : cases) {
        Log(log, &slot_, "../Sources/j.cpp", 9, c.severity, 0, "m");
        ASSERT_FALSE(g_journal.empty());
        EXPECT_EQ(g_journal.back().priority, c.priority) << c.message;
        EXPECT_EQ(g_journal.back().message, c.message);
        EXPECT_EQ(g_journal.back().file, "../Sources/j.cpp");
        EXPECT_EQ(g_journal.back().line, 9);
        EXPECT_EQ(MvLogSyslogPriority(c.severity), c.priority);
    }
    // The files keep every line as well, plain.
    EXPECT_EQ(Today().back(), "2023-04-05 12:34:56.78 - [U] m");
    // Turns the journal back off after the checks.
    log.EnableJournal(false);
}

// A repeated line: the first occurrence at once, then at most one line a second with the count
// since the line before (the due occurrence included); occurrences left waiting come out with
// the first call after their second; a clock that went back ends the second.
TEST(LogRate, FirstAtOnceThenOneLinePerIntervalWithTheCount) {
    // One millisecond in nanoseconds. Due takes its time in nanoseconds and the interval is 1000
    // ms.
    constexpr int64_t kMs = 1000000;
    struct Step {
        bool occurrence;  // Count() before Due(), or Due() alone
        int64_t ms;
        uint64_t line;  // the count of the line due now, 0 for none
    };
    // Trace: the count at 10000 is due at once with 1. The counts at 10001, 10500 and 10999 wait.
    // At 11000 the second has passed, and 3 come out. The count at 20001 comes more than a second
    // after the last line and is due at once with 1. The count at 20002 waits. At 15000 the clock
    // has gone back, which ends the second, so 2 come out: the waiting one and this one.
    const Step steps[] = {
        {false, 0, 0},        // nothing counted: no line
        {true, 10000, 1},     // the first occurrence
        {true, 10001, 0},     {true, 10500, 0}, {true, 10999, 0},
        {false, 10999, 0},    // still within the second
        {false, 11000, 3},    // the waiting ones come out once the second has passed
        {false, 20000, 0},    // nothing waits
        {true, 20001, 1},
        {true, 20002, 0},
        {true, 15000, 2},     // the clock went back
    };
    MvLogRate rate(1000 * kMs);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        if (s.occurrence) rate.Count();
        uint64_t count = 0;
        EXPECT_EQ(rate.Due(s.ms * kMs, count), s.line != 0);
        EXPECT_EQ(count, s.line);  // untouched (0) when no line is due
        // After a line is due, no occurrence is left pending.
        EXPECT_FALSE(rate.Pending() && s.line != 0);
    }
}
