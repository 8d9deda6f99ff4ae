// Channel database grammar, the comparison of loaded and running channels, and the manager's
// reload step: start order, stop order, waiting for segmenters, retention updates.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cfg.h"
#include "liveinput.h"
#include "live_test_util.h"

using livetest::CaptureLog;
using livetest::CountOf;

namespace {

// One channel the loader must produce, compared field by field against the loaded list in the same
// order. For a PROGRAM line the values map as `[R]PROGRAM STREAMID:SID:BID:CID:MINUTES:STORAGEID`:
// CID gives content, BID gives sub, SID gives program, and the last two fields give minutes and
// storage. The address and port come from the SOURCE the line names.
struct Expected {
    uint32_t content;
    uint32_t sub;
    uint64_t program;
    uint64_t storage;
    const char* address;
    uint16_t port;
    // Zero for PROGRAM. HSC_CHANNEL_RPROGRAM for an RPROGRAM line.
    uint32_t flags;
    uint32_t minutes;
};

// One row of the grammar table: the file text, the channels it must load in order, and log
// substrings that must or must not appear. An empty `channels` means every line is dropped, yet
// the load still reports success.
struct GrammarCase {
    const char* what;
    std::string file;
    std::vector<Expected> channels;
    std::vector<std::string> logged;     // substrings that must be printed
    std::vector<std::string> notLogged;  // substrings that must not
};

// Builds the oversized fields and lines used by the length-limit rows below.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::vector<GrammarCase> GrammarCases() {
    // A valid source 1 shared by most rows. Its address and port reappear in the expected
    // channels.
    const std::string src = "SOURCE 1:ts2v3:239.1.1.1:1234\n";
    std::vector<GrammarCase> cases;
    cases.push_back({"PROGRAM and RPROGRAM after their SOURCE",
                     src + "PROGRAM 1:100:0:5:60:2\nRPROGRAM 1:101:1:5:30:3\n",
                     {{5, 0, 100, 2, "239.1.1.1", 1234, 0, 60},
                      {5, 1, 101, 3, "239.1.1.1", 1234, HSC_CHANNEL_RPROGRAM, 30}},
                     {},
                     {"Invalid"}});
    // A PROGRAM naming a source not yet declared is refused at info level, not error. Only the
    // second PROGRAM, content 6, after the SOURCE, survives.
    cases.push_back({"PROGRAM before its SOURCE is refused",
                     "PROGRAM 1:100:0:5:60:2\n" + src + "PROGRAM 1:100:0:6:60:2\n",
                     {{6, 0, 100, 2, "239.1.1.1", 1234, 0, 60}},
                     {"[I] [DB] Invalid SOURCE (1)"},
                     {}});
    cases.push_back({"a repeated SOURCE id replaces the source for later lines",
                     src + "PROGRAM 1:1:0:7:10:1\nSOURCE 1:ts2v3:239.9.9.9:5000\nPROGRAM 1:1:0:8:10:1\n",
                     {{7, 0, 1, 1, "239.1.1.1", 1234, 0, 10}, {8, 0, 1, 1, "239.9.9.9", 5000, 0, 10}},
                     {},
                     {}});
    // BID 257 is 0x101, so keeping the low 8 bits gives sub-stream 1.
    cases.push_back({"only the low 8 bits of BID are kept",
                     src + "PROGRAM 1:1:257:9:10:1\n",
                     {{9, 1, 1, 1, "239.1.1.1", 1234, 0, 10}},
                     {},
                     {}});
    // A line with a leading space, a keyword with no value, and lower-case `program` are all
    // dropped silently. None of them may log "Invalid".
    cases.push_back({"comments, empty lines, DUMMY, unknown and lower-case keywords are ignored",
                     "# SOURCE 2:ts2v3:239.2.2.2:1\n\n" + src +
                         "DUMMY anything:at:all\nCHANNEL 1:1:0:3:1:1\nprogram 1:1:0:4:1:1\n"
                         " PROGRAM 1:1:0:5:1:1\nPROGRAM\n#PROGRAM 1:1:0:6:1:1\n",
                     {},
                     {},
                     {"Invalid"}});
    // A trailing CR is not part of the last field, and anything after a second space is dropped,
    // so both lines load.
    cases.push_back({"CRLF line ends and words after a second space",
                     "SOURCE 3:ts2v3:239.3.3.3:3333\r\nPROGRAM 3:4:0:11:120:2\r\n"
                     "PROGRAM 3:4:0:12:120:2 ignored words here\n",
                     {{11, 0, 4, 2, "239.3.3.3", 3333, 0, 120}, {12, 0, 4, 2, "239.3.3.3", 3333, 0, 120}},
                     {},
                     {"Invalid"}});
    // In order, these are: a missing port, an unknown type, a non-numeric port, a port above
    // 65535, and an empty id. Each is logged with its value. Because no source 1 is left, the
    // PROGRAM is then refused as "Invalid SOURCE (1)".
    cases.push_back({"malformed SOURCE values",
                     "SOURCE 1:ts2v3:239.1.1.1\nSOURCE 1:ts2v4:239.1.1.1:1234\nSOURCE 1:ts2v3:239.1.1.1:x\n"
                     "SOURCE 1:ts2v3:239.1.1.1:70000\nSOURCE :ts2v3:239.1.1.1:1234\n"
                     "PROGRAM 1:1:0:5:1:1\n",
                     {},
                     {"[I] [DB] Invalid SOURCE declaration (1:ts2v3:239.1.1.1)",
                      "[DB] Invalid SOURCE declaration (1:ts2v4:239.1.1.1:1234)",
                      "[DB] Invalid SOURCE declaration (1:ts2v3:239.1.1.1:x)",
                      "[DB] Invalid SOURCE declaration (1:ts2v3:239.1.1.1:70000)",
                      "[DB] Invalid SOURCE declaration (:ts2v3:239.1.1.1:1234)",
                      "[DB] Invalid SOURCE (1)"},
                     {}});
    // Five fields, an empty SID, and an empty last field are each refused. After them the usage
    // line is logged at error level.
    cases.push_back({"malformed PROGRAM values",
                     src + "PROGRAM 1:100:0:5:60\nRPROGRAM 1::0:5:60:2\nPROGRAM 1:100:0:5:60:\n",
                     {},
                     {"[E] [DB] Invalid PROGRAM declaration (1:100:0:5:60)",
                      "[DB] Invalid PROGRAM declaration (1::0:5:60:2)",
                      "[DB] Invalid PROGRAM declaration (1:100:0:5:60:)",
                      "[E] [DB] Use '[R]PROGRAM STREAMID:SID:BID:CID:MINUTES_TO_KEEP:STORAGEID'"},
                     {}});

    // Fields, values and lines longer than their buffers are refused whole.
    const std::string longField = Repeat('5', 128);
    // 128 characters exceed the field buffer, so the line is refused. The second line's field of
    // 126 zeros plus "5" is 127 characters, fits, and parses as content 5. This shows the limit is
    // 127 characters per field.
    cases.push_back({"a PROGRAM field of 128 characters",
                     src + "PROGRAM 1:100:0:" + longField + ":60:2\nPROGRAM 1:100:0:" +
                         Repeat('0', 126) + "5:60:2\n",
                     {{5, 0, 100, 2, "239.1.1.1", 1234, 0, 60}},
                     {"[DB] Invalid PROGRAM declaration (1:100:0:" + longField + ":60:2)"},
                     {}});
    // The overflow check also covers the final field, which has no trailing colon.
    cases.push_back({"a last PROGRAM field of 128 characters",
                     src + "PROGRAM 1:100:0:5:60:" + Repeat('2', 128) + "\n",
                     {},
                     {"[DB] Invalid PROGRAM declaration"},
                     {}});
    // The overlong address invalidates the SOURCE, so the PROGRAM that needs source 1 fails too.
    cases.push_back({"a SOURCE address of 128 characters",
                     "SOURCE 1:ts2v3:" + Repeat('a', 128) + ":1234\nPROGRAM 1:1:0:5:1:1\n",
                     {},
                     {"[DB] Invalid SOURCE declaration", "[DB] Invalid SOURCE (1)"},
                     {}});
    // The value "1:100:0:5:60:" is 13 characters, and 13 + 579 = 592. The log shows 511 of them,
    // that is 13 + 498.
    cases.push_back({"a PROGRAM value of 600 characters is shown cut to 511",
                     src + "PROGRAM 1:100:0:5:60:" + Repeat('2', 579) + "\n",
                     {},
                     {"[DB] Invalid PROGRAM declaration (1:100:0:5:60:" + Repeat('2', 498) + ")"},
                     {}});
    // An overlong keyword is not an error. The line is ignored like any unknown keyword.
    cases.push_back({"a keyword of 600 characters matches nothing",
                     src + Repeat('P', 600) + " 1:100:0:5:60:2\n",
                     {},
                     {},
                     {"Invalid"}});
    {
        // Exactly 1023 characters is still a line; 1024 is refused, and its tail (which a
        // reader cutting lines at 1023 characters would take as a line of its own) is not read.
        const std::string head = "PROGRAM 1:100:0:5:60:2 ";
        // The head is 23 characters, so this line is exactly 1023 characters and must load as
        // content 5.
        const std::string ok = head + Repeat('x', 1023 - head.size());
        // This tail would parse as content 99, sub 0. The log would then show "CID(0)(0)(99)",
        // which the row forbids.
        const std::string tail = "PROGRAM 1:1:0:99:1:1";
        // The same 23-character head plus 1000 'x' puts the tail at offset 1023, making a
        // 1043-character line. It must be refused as content 6, and its tail must not be read.
        // Content 7 on the next line must still load.
        const std::string bad = "PROGRAM 1:100:0:6:60:2 " + Repeat('x', 1023 - head.size()) + tail;
        cases.push_back({"lines of 1023 and 1024+ characters",
                         src + ok + "\n" + bad + "\nPROGRAM 1:100:0:7:60:2\n",
                         {{5, 0, 100, 2, "239.1.1.1", 1234, 0, 60}, {7, 0, 100, 2, "239.1.1.1", 1234, 0, 60}},
                         {"[DB] Invalid PROGRAM declaration (1:100:0:6:60:2)"},
                         {"CID(0)(0)(99)"}});
        // A comment of 1031 characters, followed by a valid program for content 8.
        const std::string longComment = "#" + Repeat('c', 1030) + "\nPROGRAM 1:1:0:8:1:1\n";
        // The first comment is "#" plus 1022 'c', so the PROGRAM tail starts at offset 1023. Only
        // content 8 may load.
        cases.push_back({"a long comment line does not leak its tail",
                         src + "#" + Repeat('c', 1022) + tail + "\n" + longComment,
                         {{8, 0, 1, 1, "239.1.1.1", 1234, 0, 1}},
                         {},
                         {"Invalid"}});
    }
    // Only comments and empty lines: success with an empty list.
    cases.push_back({"a file of comments only", "# nothing\n#\n\n", {}, {}, {"Invalid"}});
    return cases;
}

// Each test writes its channel files into a scratch directory owned by the fixture.
class ChannelDatabase : public ::testing::Test {
protected:
    livetest::ScratchDir dir;
};

// Every row loads with verbose output on and expects success, even rows that drop every line. Each
// loaded channel must have stream id 0 and an empty name.
TEST_F(ChannelDatabase, GrammarTable) {
    for (const GrammarCase& c : GrammarCases()) {
        SCOPED_TRACE(c.what);
        // The same file name is rewritten for each row, so each load sees only that row's text.
        const std::string path = dir.Write("channels.lst", c.file);
        std::vector<HSCCompleteChannel> list;
        bool ok = false;
        const std::string log = CaptureLog([&] { ok = HSCDBLoadChannelsFrom(path.c_str(), list, true); });
        EXPECT_TRUE(ok);
        ASSERT_EQ(list.size(), c.channels.size()) << log;
        for (size_t i = 0; i < list.size(); ++i) {
            const HSCCompleteChannel& got = list[i];
            const Expected& want = c.channels[i];
            EXPECT_EQ(MvCIDContent(got.cid), want.content) << i;
            EXPECT_EQ(MvCIDSubStream(got.cid), want.sub) << i;
            EXPECT_EQ(MvCIDStreamId(got.cid), 0u) << i;
            EXPECT_EQ(got.programNumber, want.program) << i;
            EXPECT_EQ(got.storageId, want.storage) << i;
            EXPECT_STREQ(got.sourceAddress, want.address) << i;
            EXPECT_EQ(got.sourcePort, want.port) << i;
            EXPECT_EQ(got.flags, want.flags) << i;
            EXPECT_EQ(got.minutesToKeep, want.minutes) << i;
            EXPECT_STREQ(got.name, "") << i;
        }
        for (const std::string& s : c.logged) EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
        for (const std::string& s : c.notLogged) EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
    }
}

// The verbose load logs one "Parsed" line per SOURCE and PROGRAM. BID 1 becomes sub-stream 1 of
// content 5, shown as CID(0)(1)(5).
TEST_F(ChannelDatabase, VerboseMessagesAndTheDocumentedExample) {
    const std::string path =
        dir.Write("channels.lst", "SOURCE 1:ts2v3:239.1.1.1:1234\nPROGRAM 1:100:1:5:60:2\n");
    std::vector<HSCCompleteChannel> list;
    std::string log = CaptureLog([&] { HSCDBLoadChannelsFrom(path.c_str(), list, true); });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].cid, MvCIDMake(5, 1, 0));
    EXPECT_NE(log.find("[I]     [DB] Parsed source: (1) = (239.1.1.1:1234)"), std::string::npos) << log;
    EXPECT_NE(log.find("[I]     [DB] Parsed program: source(1) -> CID(0)(1)(5)"), std::string::npos) << log;
    // Loading again into the filled list still yields one entry, so the load replaces the list
    // rather than appending. With verbose off, no "Parsed" line appears.
    log = CaptureLog([&] { HSCDBLoadChannelsFrom(path.c_str(), list, false); });
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(log.find("Parsed"), std::string::npos) << log;
}

// The two default entries must be gone after the failed open. A failure therefore also empties the
// list.
TEST_F(ChannelDatabase, AMissingFileFailsAndLeavesTheListEmpty) {
    std::vector<HSCCompleteChannel> list(2);
    const std::string path = dir.Path() + "/missing.lst";
    bool ok = true;
    const std::string log = CaptureLog([&] { ok = HSCDBLoadChannelsFrom(path.c_str(), list, false); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.find("[I] [DB] Could not open channel file (" + path + ")"), std::string::npos) << log;
}

TEST_F(ChannelDatabase, LoadsTheFileNamedByTheConfiguration) {
    const std::string path =
        dir.Write("db.lst", "SOURCE 4:ts2v3:239.4.4.4:4444\nPROGRAM 4:1:0:44:5:1\n");
    // HSCDBLoadChannels takes its path from the DATABASE setting of the process-wide
    // configuration.
    ITGGetMainConf()->SetString(ITGConfString::DATABASE, path);
    std::vector<HSCCompleteChannel> list;
    EXPECT_TRUE(HSCDBLoadChannels(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(MvCIDContent(list[0].cid), 44u);
    // Puts the shared setting back so later tests see the usual file name.
    ITGGetMainConf()->SetString(ITGConfString::DATABASE, "channels.lst");
}

// ---------------------------------------------------------------------------------------------

HSCCompleteChannel Channel(uint32_t content, uint32_t sub, uint32_t minutes = 60) {
    // Every helper channel uses storage 3 and stream id 0. The retention test checks both through
    // the global lookups.
    HSCCompleteChannel ch;
    ch.cid = MvCIDMake(content, sub, 0);
    ch.storageId = 3;
    ch.minutesToKeep = minutes;
    return ch;
}

// Channels with the same content but another sub-stream count as different. Here 2/1 is deleted
// and 2/2 is added, while 2/0 stays.
TEST(ChannelLists, AddedAndDeletedCompareWholeIdentifiers) {
    std::vector<HSCWriterControl*> running = {new HSCWriterControl(Channel(1, 0)),
                                              new HSCWriterControl(Channel(2, 0)),
                                              new HSCWriterControl(Channel(2, 1)),
                                              new HSCWriterControl(Channel(3, 0))};
    HSCWriterControl* keep2 = running[1];
    // Content 2 sub-stream 1 and content 3 disappear; content 2 sub-stream 2 and content 4 come.
    const std::vector<HSCCompleteChannel> loaded = {Channel(4, 0), Channel(2, 0), Channel(1, 0),
                                                    Channel(2, 2)};
    std::vector<HSCCompleteChannel> added;
    HSCDetectAdded(running, added, loaded);
    // Added channels come out in the loaded list's order: 4/0 before 2/2.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].cid, MvCIDMake(4, 0, 0));
    EXPECT_EQ(added[1].cid, MvCIDMake(2, 2, 0));

    std::vector<HSCWriterControl*> deleted;
    HSCDetectDeleted(running, deleted, loaded);
    // HSCDetectDeleted moves deleted controls out of `running`, visiting it from the back, so 3/0
    // comes before 2/1. Survivors keep their order and their pointers.
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]->cid, MvCIDMake(3, 0, 0));  // walked from last to first
    EXPECT_EQ(deleted[1]->cid, MvCIDMake(2, 1, 0));
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0]->cid, MvCIDMake(1, 0, 0));
    EXPECT_EQ(running[1], keep2);
    // The controls were made with new here and are not deleted by either detector, so the test
    // frees both lists.
    for (auto* w : running) delete w;
    for (auto* w : deleted) delete w;
}

// ---------------------------------------------------------------------------------------------
// Manager with a recording segmenter: each started channel gets a real thread that waits for its
// stop flag, records the stop, lingers a little and then sets its finished flag.

struct Recorder {
    // Guards every field below. The fake segmenter threads and the test thread all read and write
    // them.
    std::mutex m;
    std::vector<tagMvCID> started;
    std::vector<tagMvCID> stopped;
    std::vector<tagMvCID> finished;
    std::vector<std::pair<char, tagMvCID>> events;  // 's' stop seen, 'f' finished, in order
    // Controls whose thread is alive. A segmenter removes itself just before it sets its finished
    // flag.
    std::vector<HSCWriterControl*> controls;
    std::vector<tagMvCID> stoppedAlone;  // saw its stop while a sibling of its index had none
    // When set, FakeStart records the start but creates no thread and reports failure.
    bool failStarts = false;
};
// FakeStart receives only the control, so the fake functions reach the current test's recorder
// through this pointer. The Manager fixture sets it.
Recorder* g_rec = nullptr;

// True when every started writer of this sub-stream index has its stop flag set.
bool SiblingsStopped(const HSCWriterControl* self) {
    // Holds the recorder lock for the whole scan. `self` is counted too, but its own stop flag is
    // already set. With no siblings the result is true.
    std::lock_guard<std::mutex> g(g_rec->m);
    for (const HSCWriterControl* o : g_rec->controls)
        if (MvCIDSubStream(o->cid) == MvCIDSubStream(self->cid) && o->stop.load() == 0) return false;
    return true;
}

// Polls the stop flag every millisecond. It then logs 's', waits up to 2000 polls for its
// siblings' stop flags, and sleeps 30 ms. Finally it logs 'f' and raises the finished flag.
void* FakeSegmenter(void* arg) {
    auto* w = static_cast<HSCWriterControl*>(arg);
    while (w->stop.load() == 0) usleep(1000);
    const tagMvCID cid = w->cid;
    {
        std::lock_guard<std::mutex> g(g_rec->m);
        g_rec->stopped.push_back(cid);
        g_rec->events.emplace_back('s', cid);
    }
    // Like a channel with a silent source, this one lingers after its stop flag. Its siblings of
    // the same index must have been asked to stop meanwhile (bounded wait of 2 s).
    bool together = false;
    for (int i = 0; i < 2000 && !together; ++i) {
        together = SiblingsStopped(w);
        if (!together) usleep(1000);
    }
    // A manager that waited only on the stop flag would move on during this sleep. The ordering
    // checks in the stop test would then fail.
    usleep(30000);  // the manager must wait for the finished flag, not for the stop flag
    {
        std::lock_guard<std::mutex> g(g_rec->m);
        if (!together) g_rec->stoppedAlone.push_back(cid);
        g_rec->finished.push_back(cid);
        g_rec->events.emplace_back('f', cid);
        // The manager deletes the control once it is finished.
        g_rec->controls.erase(std::find(g_rec->controls.begin(), g_rec->controls.end(), w));
    }
    // The last access to the control. Nothing may touch `w` after this store.
    w->finished.store(1);
    return nullptr;
}

bool FakeStart(HSCWriterControl* w) {
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->started.push_back(w->cid);
    // A failed start leaves the control unlisted and its thread unset. The manager still counts it
    // as running.
    if (g_rec->failStarts) return false;  // handle stays 0
    g_rec->controls.push_back(w);
    pthread_t t;
    if (pthread_create(&t, nullptr, FakeSegmenter, w) != 0) return false;
    // The thread is detached, so the manager can only learn it ended through the finished flag.
    pthread_detach(t);
    w->thread = t;
    return true;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override { g_rec = &rec; }
    void TearDown() override { g_rec = nullptr; }
    Recorder rec;
};

// Starts go by sub-stream index, then by order in the list. Index 0 gives 5 then 6, index 1 gives
// 6 then 5, and index 2 gives 5. Channel 7/16 is skipped, yet the "Starting 6 writers" count still
// includes it.
TEST_F(Manager, StartsBySubStreamAndNeverAbove15) {
    ITGLiveInputManager m(FakeStart);
    const std::vector<HSCCompleteChannel> loaded = {Channel(5, 2), Channel(5, 0), Channel(6, 1),
                                                    Channel(6, 0), Channel(7, 16), Channel(5, 1)};
    std::string log = CaptureLog([&] { m.Apply(loaded); });
    const std::vector<tagMvCID> want = {MvCIDMake(5, 0, 0), MvCIDMake(6, 0, 0), MvCIDMake(6, 1, 0),
                                        MvCIDMake(5, 1, 0), MvCIDMake(5, 2, 0)};
    EXPECT_EQ(rec.started, want);
    EXPECT_EQ(m.Running().size(), 5u);
    EXPECT_EQ(CountOf(log, "[I] [LIVE] Loaded (6) channels for handling"), 1) << log;
    EXPECT_NE(log.find("[I] [LIVE] Starting 6 writers"), std::string::npos) << log;
    // Each "Starting" message must come no earlier in the log than the previous one.
    size_t prev = 0;
    for (const char* s : {"Starting CID(0)(0)(5)", "Starting CID(0)(0)(6)", "Starting CID(0)(1)(6)",
                          "Starting CID(0)(1)(5)", "Starting CID(0)(2)(5)"}) {
        const size_t at = log.find(s);
        ASSERT_NE(at, std::string::npos) << s << "\n" << log;
        EXPECT_GE(at, prev) << s;
        prev = at;
    }
    EXPECT_EQ(log.find("CID(0)(16)(7)"), std::string::npos) << log;

    // The same list again: nothing stops, the sub-stream 16 channel is offered again but never
    // started, and the first-load message is not repeated.
    log = CaptureLog([&] { m.Apply(loaded); });
    // The second Apply with the same list starts nothing new. The 16 channel is still refused.
    EXPECT_EQ(rec.started.size(), 5u);
    EXPECT_EQ(log.find("Loaded ("), std::string::npos) << log;
    EXPECT_EQ(log.find("Stopping"), std::string::npos) << log;

    // The five started writers are stopped. Their fake threads end, so Running becomes empty.
    log = CaptureLog([&] { m.StopAll(); });
    EXPECT_TRUE(m.Running().empty());
    EXPECT_NE(log.find("[I] [LIVE] Stopping 5 writer threads"), std::string::npos) << log;
}

TEST_F(Manager, StopsHighestSubStreamFirstAndWaitsForEverySegmenterOfAnIndex) {
    ITGLiveInputManager m(FakeStart);
    CaptureLog([&] {
        m.Apply({Channel(5, 0), Channel(5, 1), Channel(5, 2), Channel(6, 0), Channel(6, 1),
                 Channel(7, 0)});
    });
    const std::string log = CaptureLog([&] { m.StopAll(); });
    std::lock_guard<std::mutex> g(rec.m);
    // Six writers give one stop and one finish event each.
    ASSERT_EQ(rec.events.size(), 12u);
    // Every writer of a higher index has finished before any writer of a lower index is asked
    // to stop: other bitrates go before their primary stream.
    for (size_t i = 0; i < rec.events.size(); ++i) {
        // After any stop of index k, every later finish must have index at most k. So all writers
        // of a higher index finish before a lower index is asked to stop.
        if (rec.events[i].first != 's') continue;
        for (size_t j = i + 1; j < rec.events.size(); ++j)
            if (rec.events[j].first == 'f') {
                EXPECT_LE(MvCIDSubStream(rec.events[j].second), MvCIDSubStream(rec.events[i].second))
                    << "a sub-stream " << MvCIDSubStream(rec.events[j].second)
                    << " writer finished after a lower index was asked to stop";
            }
    }
    // Writers of one index were asked to stop together, not one after another.
    EXPECT_TRUE(rec.stoppedAlone.empty());
    EXPECT_EQ(rec.finished.size(), 6u);
    // Only writer 5/2 has index 2, so it is stopped and finishes first.
    EXPECT_EQ(rec.finished.front(), MvCIDMake(5, 2, 0));
    // Content 5 has three writers, and each stop logs the content with an empty name.
    EXPECT_EQ(CountOf(log, "[I] [LIVE] Stopping thread that writes content ID = 5 ()"), 3) << log;
    // Content 6's first stop, at index 1, is logged before content 5's last one, at index 0.
    EXPECT_LT(log.find("content ID = 6 ()"), log.rfind("content ID = 5 ()")) << log;
}

TEST_F(Manager, RemovedChannelsStopAndChangedRetentionUpdatesInPlace) {
    ITGLiveInputManager m(FakeStart);
    CaptureLog([&] { m.Apply({Channel(10, 0, 60), Channel(11, 0, 60), Channel(11, 1, 60)}); });
    // Saved to check that a retention change keeps the same control instead of restarting it.
    const HSCWriterControl* w10 = m.Running()[0];

    // 11/1 disappears, and 10/0 changes from 60 to 90 minutes. Only 11/1 stops, and only content
    // 10 logs an update.
    std::string log = CaptureLog([&] { m.Apply({Channel(10, 0, 90), Channel(11, 0, 60)}); });
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.stopped, std::vector<tagMvCID>{MvCIDMake(11, 1, 0)});
        EXPECT_EQ(rec.finished, rec.stopped);
        EXPECT_EQ(rec.started.size(), 3u);  // nothing restarted
    }
    EXPECT_NE(log.find("[I] [LIVE] Stopping 1 writer threads"), std::string::npos) << log;
    EXPECT_NE(log.find("[I] [LIVE] Finished stopping requested writer threads"), std::string::npos) << log;
    EXPECT_NE(log.find("[I] [LIVE] Updating content ID = 10 () writing times"), std::string::npos) << log;
    EXPECT_EQ(log.find("Updating content ID = 11"), std::string::npos) << log;
    ASSERT_EQ(m.Running().size(), 2u);
    EXPECT_EQ(m.Running()[0], w10);
    EXPECT_EQ(w10->minutesToKeep, 90u);
    // The new retention also shows through the per-content lookups, along with storage 3 from the
    // helper.
    EXPECT_EQ(ITGGetTimeForContent(MvCIDMake(10, 0, 0)), 90u);
    EXPECT_EQ(ITGGetStorageForContent(MvCIDMake(10, 0, 0)), 3u);

    // A file that now holds no channel stops everything.
    log = CaptureLog([&] { m.Apply({}); });
    EXPECT_TRUE(m.Running().empty());
    EXPECT_NE(log.find("[LIVE] Stopping 2 writer threads"), std::string::npos) << log;
}

// Failed starts leave no thread and no finished flag to wait on. StopAll must still return, here
// within 2 s.
TEST_F(Manager, ASegmenterThatNeverStartedIsNotWaitedFor) {
    rec.failStarts = true;
    ITGLiveInputManager m(FakeStart);
    CaptureLog([&] { m.Apply({Channel(20, 0), Channel(20, 1)}); });
    EXPECT_EQ(m.Running().size(), 2u);
    const auto t0 = std::chrono::steady_clock::now();
    CaptureLog([&] { m.StopAll(); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(m.Running().empty());
}

TEST(ManagerThreads, RealSegmenterThreadsStartAndStop) {
    // With no start function given, the manager starts real segmenter threads, and each control
    // gets a non-zero thread handle.
    ITGLiveInputManager m;  // HSCStartThread with the segmenter thread
    std::string log = CaptureLog([&] { m.Apply({Channel(30, 0), Channel(30, 1)}); });
    ASSERT_EQ(m.Running().size(), 2u);
    for (const HSCWriterControl* w : m.Running()) EXPECT_NE(w->thread, pthread_t(0));
    log = CaptureLog([&] { m.StopAll(); });
    EXPECT_TRUE(m.Running().empty());
    EXPECT_NE(log.find("[LIVE] Stopping 2 writer threads"), std::string::npos) << log;
}

}  // namespace
