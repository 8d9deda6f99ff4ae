// Reloads: which keys a reload applies, and what it logs and calls.
#include <gmock/gmock.h>

#include <vector>

#include "cfg_test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The cache-size callback is cleared after each test so that a registered RecordSize is not called
// from later tests.
class CfgReload : public CfgFiles {
protected:
    void TearDown() override {
        ITGSetCacheSizeCallback(nullptr);
        CfgFiles::TearDown();
    }
};

// Holds the sizes passed to the callback across tests; the test that reads it clears it first.
std::vector<uint64_t> g_sizes;
void RecordSize(uint64_t size) { g_sizes.push_back(size); }

// On a reload (initial = false), listen addresses, reader slots, storage, V3DEFAULT,
// HLSSEGMENTGOPS, WSWORKERS, IPFILTERFILE and PATCHPAT keep their first-loaded values, while
// VERBOSE follows the new file.
TEST_F(CfgReload, NonReloadableKeysStayAsLoadedAtStart) {
    ITGMainConf conf;
    Load(conf, "HLS 0.0.0.0:8080\nREADERSLOTS 4\nSTORAGE 1:/a\nV3DEFAULT 2:60\n"
               "HLSSEGMENTGOPS 7\nWSWORKERS 2\nIPFILTERFILE /f\nPATCHPAT 1\nVERBOSE 0\n");
    std::string out = Load(conf,
                           "HLS 0.0.0.0:9090\nREADERSLOTS 8\nSTORAGE 2:/b\nV3DEFAULT 3:90\n"
                           "HLSSEGMENTGOPS 9\nWSWORKERS 5\nIPFILTERFILE /g\nPATCHPAT 0\n"
                           "FOO 1\nVERBOSE 1\n",
                           false);
    EXPECT_EQ(conf.HLS.port, 8080);
    EXPECT_EQ(conf.READERSLOTS, 4);
    ASSERT_EQ(conf.STORAGE.size(), 1u);
    EXPECT_EQ(conf.STORAGE.at(1).path, "/a");
    EXPECT_EQ(conf.GetStorageForContent(5), 2);
    EXPECT_EQ(conf.GetTimeForContent(5), 60u);
    EXPECT_EQ(conf.HLSSEGMENTGOPS, 7);
    EXPECT_EQ(conf.WSWORKERS, 2);
    EXPECT_EQ(conf.IPFILTERFILE, "/f");
    EXPECT_TRUE(conf.PATCHPAT);
    EXPECT_TRUE(conf.VERBOSE);  // reloadable
    // Keys ignored at a reload, and unknown keys, are not reported then.
    EXPECT_THAT(out, Not(HasSubstr("Invalid keyword")));
}

// Each key here is applied by a reload. ABRTHRESHOLDMS 10 becomes 900, showing the same ×90
// scaling as the initial load.
TEST_F(CfgReload, ReloadableKeysTakeEffect) {
    ITGMainConf conf;
    Load(conf, "VERBOSE 0\n");
    Load(conf,
         "VERBOSE 1\nSYNCDATA 0\nBWMINOH 25\nSHIFTHL 3\nCASPASS other\nMINFREEBLOCKMEM 100\n"
         "DATABASE FILE:/x.lst\nALLOWORIGINS a, b\nWSVERBOSE 2\nABRTHRESHOLDMS 10\n"
         "STACKSIZE 4\nLOGFLUSH 1\n",
         false);
    EXPECT_TRUE(conf.VERBOSE);
    EXPECT_FALSE(conf.SYNCDATA);
    EXPECT_EQ(conf.BWMINOH, 25);
    EXPECT_EQ(conf.SHIFTHL, 3);
    EXPECT_EQ(conf.GetString(ITGConfString::CASPASS), "other");
    EXPECT_EQ(conf.MINFREEBLOCKMEM, 100ull << 20);
    EXPECT_EQ(conf.GetString(ITGConfString::DATABASE), "/x.lst");
    EXPECT_EQ(conf.GetString(ITGConfString::ALLOWORIGINS), "a, b");
    EXPECT_EQ(conf.WSVERBOSE, 2);
    EXPECT_EQ(conf.ABRTHRESHOLDMS, 900);
    EXPECT_EQ(conf.STACKSIZE, 4u);
    EXPECT_TRUE(conf.LOGFLUSH);
}

TEST_F(CfgReload, BoundedSecondsReloadAndRefuseValuesOutOfRange) {
    const struct {
        const char* key;
        // A pointer to member lets one loop check both keys, each on its own fresh record.
        std::atomic<int32_t> ITGMainConf::*field;
        int32_t byDefault;
    } keys[] = {
        {"CHECKPOINTSECS", &ITGMainConf::CHECKPOINTSECS, 5},
        {"RCVTIMEOUT", &ITGMainConf::RCVTIMEOUT, 10},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        ITGMainConf conf;
        EXPECT_EQ(conf.*k.field, k.byDefault);
        Load(conf, std::string(k.key) + " 2\n");
        EXPECT_EQ(conf.*k.field, 2);
        // 0 lies inside the allowed range, so a reload can turn either key off.
        Load(conf, std::string(k.key) + " 0\n", false);  // off, by a reload
        EXPECT_EQ(conf.*k.field, 0);
        // -1 and 3601 lie just outside 0-3600. Each is reported, and the previous value 0 is kept.
        for (const char* bad : {"-1", "3601"}) {
            std::string out = Load(conf, std::string(k.key) + " " + bad + "\n", false);
            EXPECT_THAT(out, HasSubstr(std::string("[CFG] ") + k.key + " should be in range 0-3600")) << bad;
            EXPECT_EQ(conf.*k.field, 0) << bad;
        }
    }
}

// A reload only changes keys its file names; a line dropped from the file does not reset its key
// to the default.
TEST_F(CfgReload, RemovedLineKeepsTheLastValue) {
    ITGMainConf conf;
    Load(conf, "VERBOSE 1\nSENDPARTS 8\n");
    Load(conf, "# nothing\n", false);
    EXPECT_TRUE(conf.VERBOSE);
    EXPECT_EQ(conf.SENDPARTS, 8);
}

// SENDPARTS is logged at every initial load, but on a reload only when the value differs from the
// current one, so the repeated 32 and 40 log nothing.
TEST_F(CfgReload, SendPartsIsLoggedAtStartAndWhenItChanges) {
    ITGMainConf conf;
    const std::string line = "[CFG] Will send ";
    EXPECT_EQ(CountOf(Load(conf, "SENDPARTS 32\n"), line + "32 V3 parts at once"), 1);
    EXPECT_EQ(CountOf(Load(conf, "SENDPARTS 32\n", false), line), 0);
    EXPECT_EQ(CountOf(Load(conf, "SENDPARTS 40\n", false), line + "40 V3 parts at once"), 1);
    EXPECT_EQ(CountOf(Load(conf, "SENDPARTS 40\n", false), line), 0);
    EXPECT_EQ(conf.SENDPARTS, 40);
}

// The CPU-set log line follows the same rule: printed at the initial load, and on a reload only
// when the mask changes.
TEST_F(CfgReload, CpuSetIsLoggedWhenAReloadChangesIt) {
    ITGMainConf conf;
    EXPECT_EQ(CountOf(Load(conf, "GENCPUS 0\n"), "[CFG] GENCPUS 0x"), 1);
    EXPECT_EQ(CountOf(Load(conf, "GENCPUS 0\n", false), "[CFG] GENCPUS 0x"), 0);
    EXPECT_EQ(CountOf(Load(conf, "GENCPUS 0-1\n", false),
                      "[CFG] GENCPUS 0x0000000000000000,0000000000000003"),
              1);
    EXPECT_EQ(conf.GetCPUSet(ITGCpuSet::GENCPUS), (MvMask128{3, 0}));
}

// The callback runs only on a reload. An initial load stores the size without calling it, and a
// reload with no callback registered still stores the value. The lower-case m counts as MiB: 512
// << 20.
TEST_F(CfgReload, CacheSizeReloadCallsTheCacheAtOnce) {
    ITGMainConf conf;
    g_sizes.clear();
    // Without a registered cache nothing is called.
    Load(conf, "CACHESIZE 1g\n", false);
    EXPECT_EQ(conf.CACHESIZE, 1ull << 30);

    ITGSetCacheSizeCallback(RecordSize);
    Load(conf, "CACHESIZE 2g\n");  // the initial load sizes the cache when it is created
    EXPECT_TRUE(g_sizes.empty());
    Load(conf, "CACHESIZE 512m\n", false);
    ASSERT_EQ(g_sizes.size(), 1u);
    EXPECT_EQ(g_sizes[0], 512ull << 20);
    EXPECT_EQ(conf.CACHESIZE, 512ull << 20);
}

}  // namespace

namespace {

// Both keys start off and can be switched on by a reload. A refused value names the kept value in
// its message, and a non-number such as "10min" is reported like an out-of-range number. 31536000
// is 365 × 86400 seconds.
TEST_F(CfgReload, HlsCacheAndProgramTimeKeysAreOffByDefaultReloadableAndValidated) {
    ITGMainConf conf;
    EXPECT_EQ(conf.HLSCACHESECS, 0);
    EXPECT_FALSE(conf.HLSPROGRAMTIME);
    Load(conf, "VERBOSE 0\n");
    Load(conf, "HLSCACHESECS 3600\nHLSPROGRAMTIME 1\n", false);  // by a reload
    EXPECT_EQ(conf.HLSCACHESECS, 3600);
    EXPECT_TRUE(conf.HLSPROGRAMTIME);
    struct Case {
        const char* line;
        const char* log;
    };
    const Case bad[] = {
        {"HLSCACHESECS -5", "[CFG] HLSCACHESECS should be in range 0-31536000 (-5), keeping 3600"},
        {"HLSCACHESECS 31536001", "[CFG] HLSCACHESECS should be in range 0-31536000"},
        {"HLSCACHESECS 10min", "[CFG] HLSCACHESECS should be in range 0-31536000 (10min)"},
        {"HLSPROGRAMTIME 2", "[CFG] HLSPROGRAMTIME should be 0 or 1 (2), keeping 1"},
        {"HLSPROGRAMTIME yes", "[CFG] HLSPROGRAMTIME should be 0 or 1 (yes), keeping 1"},
    };
    for (const Case& c : bad) {
        const std::string out = Load(conf, std::string(c.line) + "\n", false);
        EXPECT_THAT(out, HasSubstr(c.log)) << c.line;
        EXPECT_EQ(conf.HLSCACHESECS, 3600) << c.line;
        EXPECT_TRUE(conf.HLSPROGRAMTIME) << c.line;
    }
    // 0 is valid for both keys, so a reload switches them off again.
    Load(conf, "HLSCACHESECS 0\nHLSPROGRAMTIME 0\n", false);
    EXPECT_EQ(conf.HLSCACHESECS, 0);
    EXPECT_FALSE(conf.HLSPROGRAMTIME);
}

}  // namespace
