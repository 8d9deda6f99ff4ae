// Initial load of configuration files: value forms, checks and their messages.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <net/if.h>

#include <functional>
#include <vector>

#include "cfg_test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each case is loaded into its own fresh record; check inspects that record afterwards, while logs
// and notLogs are substrings matched against the log output captured during that single load.
struct ParseCase {
    const char* name;
    std::string text;
    std::function<void(const ITGMainConf&)> check;
    std::vector<std::string> logs;     // each must appear in the output
    std::vector<std::string> notLogs;  // none may appear
};

// Adds nothing to CfgFiles, so these tests share its scratch folder and its Load helper under
// their own suite name.
class CfgParse : public CfgFiles {};

// These are the values of a record that no file has touched, and the cases below compare against
// them when a line is refused. For example, an overflowing CACHESIZE leaves 64 << 30 in place, and
// a bad V3DEFAULT leaves storage 1 and time 5.
TEST_F(CfgParse, DefaultsOfAFreshRecord) {
    ITGMainConf c;
    EXPECT_TRUE(c.SCREENLOG);
    EXPECT_FALSE(c.FILELOG);
    EXPECT_TRUE(c.LOGENABLED);
    EXPECT_FALSE(c.LOGFLUSH);
    EXPECT_FALSE(c.VERBOSE);
    EXPECT_FALSE(c.IDR);
    EXPECT_FALSE(c.PATCHPAT);
    EXPECT_TRUE(c.PATPROGSONLY);
    EXPECT_EQ(c.CACHEDISTANCE, 0);
    EXPECT_TRUE(c.SECONDFIELD);
    // MINFREEMEM and MINFREEBLOCKMEM are held in bytes while the file gives MiB, so 16 here is 16
    // << 20 = 16777216 bytes.
    EXPECT_EQ(c.MINFREEMEM, 16ull << 20);
    EXPECT_EQ(c.MINFREEBLOCKMEM, 24ull << 20);
    EXPECT_EQ(c.DEFERSECS, 3);
    EXPECT_TRUE(c.STORAGE.empty());
    EXPECT_EQ(c.GetString(ITGConfString::DATABASE), "channels.lst");
    EXPECT_EQ(c.GetString(ITGConfString::XML), "");
    EXPECT_EQ(c.ID, 0);
    EXPECT_TRUE(c.NOGOP);
    EXPECT_FALSE(c.WAITPING);
    EXPECT_FALSE(c.WAITBUFFER);
    EXPECT_TRUE(c.SYNCDATA);
    EXPECT_FALSE(c.SYNCBUFFERS);
    EXPECT_TRUE(c.BULKWRITE);
    EXPECT_EQ(c.READERSLOTS, 32);
    EXPECT_EQ(c.BWMINOH, 20);
    EXPECT_EQ(c.BWMAXOH, 60);
    EXPECT_EQ(c.BWMAXLEN, 50);
    EXPECT_EQ(c.SHIFTLL, 5);
    EXPECT_EQ(c.SHIFTHL, 15);
    EXPECT_EQ(c.SENDPARTS, 32);
    EXPECT_EQ(c.ABRTHRESHOLDMS, 0);
    EXPECT_EQ(c.ABRWAITTIME, 1);
    EXPECT_EQ(c.RCVTIMEOUT, 10);
    // 64ull << 30 = 68719476736 bytes, the value the overflow case expects to find after it
    // refuses its input.
    EXPECT_EQ(c.CACHESIZE, 64ull << 30);
    EXPECT_TRUE(c.READCACHE);
    EXPECT_DOUBLE_EQ(c.HLSSEGMENTDURATION, 15.0);
    EXPECT_EQ(c.HLSSEGMENTGOPS, 13);
    EXPECT_EQ(c.HLSSEGMENTCOUNT, 10);
    // Every listen address starts empty and unresolved, with port 0 and a port count of 1. The
    // count of 1 is also what OTTMP keeps when no third field is given.
    for (const tagITGListenAddr* b : {&c.HLS, &c.VODINGEST, &c.CAS, &c.WS, &c.WSS, &c.OTTMP,
                                      &c.MONITOR}) {
        EXPECT_STREQ(b->addr, "");
        EXPECT_EQ(b->ip, 0u);
        EXPECT_EQ(b->port, 0);
        EXPECT_EQ(b->portCount, 1);
    }
    EXPECT_TRUE(c.CASMODE);
    // The default CASPASS is only checked to be 32 hex digits, not a fixed text, so the test holds
    // whatever generated value the record carries.
    std::string pass = c.GetString(ITGConfString::CASPASS);
    EXPECT_EQ(pass.size(), 32u);
    EXPECT_EQ(pass.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
    EXPECT_EQ(c.GetString(ITGConfString::ALLOWORIGINS), "");
    EXPECT_EQ(c.IPFILTERFILE, "");
    EXPECT_EQ(c.WHITELISTFILE, "");
    EXPECT_EQ(c.BLACKLISTFILE, "");
    EXPECT_EQ(c.WSSCERTFILE, "");
    EXPECT_EQ(c.WSNOGOPDELAYMS, 100000);
    EXPECT_EQ(c.WSGETFRAGSMAX, 10);
    EXPECT_EQ(c.WSTIMEOUTSEC, 10);
    EXPECT_EQ(c.WSBURSTMAX, 4);
    EXPECT_EQ(c.WSWORKERS, 1);
    EXPECT_EQ(c.WSVERBOSE, 0);
    // Each CPU set starts as the mask with only bit 0 set, i.e. CPU 0. The SNDCPUS case below
    // expects this mask to survive an unparsable list.
    for (ITGCpuSet s : {ITGCpuSet::GENCPUS, ITGCpuSet::RCVCPUS, ITGCpuSet::WRTCPUS,
                        ITGCpuSet::SNDCPUS})
        EXPECT_EQ(c.GetCPUSet(s), (MvMask128{1, 0}));
    EXPECT_EQ(c.STACKSIZE, 1u);
    // With no V3DEFAULT line, any content id maps to storage 1 and time 5. The V3DEFAULT cases use
    // content 777 and compare against these numbers.
    EXPECT_EQ(c.GetStorageForContent(12345), 1);
    EXPECT_EQ(c.GetTimeForContent(12345), 5u);
}

// Each case uses a new record and an initial load, so no case sees another's values.
TEST_F(CfgParse, ValueFormsAndChecks) {
    const std::vector<ParseCase> cases = {
        {"three-line example",
         "HLS 0.0.0.0:8080\nSTORAGE 1:/dev/sdb\nCACHESIZE 4g\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.HLS.port, 8080);
             EXPECT_STREQ(c.HLS.addr, "0.0.0.0");
             EXPECT_EQ(c.HLS.ip, 0u);
             ASSERT_EQ(c.STORAGE.size(), 1u);
             const tagITGStorageInfo& s = c.STORAGE.at(1);
             EXPECT_EQ(s.id, 1);
             EXPECT_EQ(s.path, "/dev/sdb");
             EXPECT_EQ(s.descriptor, -1);
             EXPECT_EQ(s.countU + s.countI + s.countW + s.countR, 0u);
             // 4g is 4 × 2^30 = 4294967296, so the size suffixes count in powers of 1024; 3M and
             // 512k below follow the same rule.
             EXPECT_EQ(c.CACHESIZE, 4294967296ull);
         },
         {},
         {"Invalid", "FATAL"}},
        {"cache size suffixes", "CACHESIZE 3M\n", [](const ITGMainConf& c) {
             EXPECT_EQ(c.CACHESIZE, 3ull * 1048576);
         }, {}, {}},
        {"cache size k", "CACHESIZE 512k\n", [](const ITGMainConf& c) {
             EXPECT_EQ(c.CACHESIZE, 512ull * 1024);
         }, {}, {}},
        {"cache size other suffix is bytes", "CACHESIZE 1000x\n", [](const ITGMainConf& c) {
             // An unknown suffix is not an error: the digits before it are taken as a plain byte
             // count. In the next case, 99999999999999 × 2^30 is about 1.07e23, past the 64-bit
             // limit, so it is refused and the 64 GiB default stays.
             EXPECT_EQ(c.CACHESIZE, 1000u);
         }, {}, {}},
        {"cache size overflow refused", "CACHESIZE 99999999999999g\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.CACHESIZE, 64ull << 30); },
         {"Invalid CACHESIZE value (99999999999999g)"}, {}},
        {"OTTMP without port count",
         "OTTMP 10.0.0.1:5000\n",
         [](const ITGMainConf& c) {
             EXPECT_STREQ(c.OTTMP.addr, "10.0.0.1");
             // inet_addr yields network byte order, so ip is stored in that order, while addr
             // keeps the text as written.
             EXPECT_EQ(c.OTTMP.ip, inet_addr("10.0.0.1"));
             EXPECT_EQ(c.OTTMP.port, 5000);
             EXPECT_EQ(c.OTTMP.portCount, 1);
         },
         {}, {}},
        {"OTTMP with port count", "OTTMP 10.0.0.1:5000:4\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.OTTMP.port, 5000);
             // The optional third field of OTTMP sets the port count; without it the count stays
             // 1.
             EXPECT_EQ(c.OTTMP.portCount, 4);
         },
         {}, {}},
        {"CAS without port is port 80", "CAS 10.0.0.2\n",
         [](const ITGMainConf& c) {
             EXPECT_STREQ(c.CAS.addr, "10.0.0.2");
             EXPECT_EQ(c.CAS.ip, inet_addr("10.0.0.2"));
             // A CAS line without a port gets port 80.
             EXPECT_EQ(c.CAS.port, 80);
         },
         {}, {}},
        {"CAS with port", "CAS 10.0.0.2:8081\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.CAS.port, 8081); }, {}, {}},
        {"VODINGEST and MONITOR", "VODINGEST 127.0.0.1:7000\nMONITOR 127.0.0.1:7001\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.VODINGEST.port, 7000);
             // htonl(INADDR_LOOPBACK) is the same network-order value inet_addr gives for
             // 127.0.0.1.
             EXPECT_EQ(c.VODINGEST.ip, htonl(INADDR_LOOPBACK));
             EXPECT_EQ(c.MONITOR.port, 7001);
         },
         {}, {}},
        {"V3DEFAULT below 10 minutes", "V3DEFAULT 2:5\n",
         [](const ITGMainConf& c) {
             // The format is storage:minutes. A time of 5 is raised to 10 with a warning, while
             // storage 2 is still taken.
             EXPECT_EQ(c.GetStorageForContent(777), 2);
             EXPECT_EQ(c.GetTimeForContent(777), 10u);
         },
         {"[CFG] Warning, V3DEFAULT time parameter is defaulted to 10, auto is not supported "
          "anymore"},
         {}},
        {"V3DEFAULT without minutes is invalid", "V3DEFAULT 2\n",
         [](const ITGMainConf& c) {
             // Without the colon part the whole V3DEFAULT line is refused: storage and time stay
             // at 1 and 5, and no warning appears.
             EXPECT_EQ(c.GetStorageForContent(777), 1);
             EXPECT_EQ(c.GetTimeForContent(777), 5u);
         },
         {"[CFG] Invalid V3DEFAULT keyword (V3DEFAULT 2)"}, {"Warning"}},
        {"V3DEFAULT accepted", "V3DEFAULT 3:1440\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.GetStorageForContent(777), 3);
             EXPECT_EQ(c.GetTimeForContent(777), 1440u);
         },
         {}, {"Warning"}},
        {"CPU ranges and single CPUs", "GENCPUS 0-3,8\n",
         [](const ITGMainConf& c) {
             // 0-3 sets bits 0..3 (0xF) and 8 sets bit 8 (0x100), giving 0x10F. The log prints the
             // high word first, then the low word, each as 16 hex digits.
             EXPECT_EQ(c.GetCPUSet(ITGCpuSet::GENCPUS), (MvMask128{0x10F, 0}));
         },
         {"[CFG] GENCPUS 0x0000000000000000,000000000000010f"}, {"Error"}},
        {"CPU range written backwards", "RCVCPUS 3-1\n",
         [](const ITGMainConf& c) {
             // A range written high to low is swapped, so 3-1 sets bits 1..3 = 0xE.
             EXPECT_EQ(c.GetCPUSet(ITGCpuSet::RCVCPUS), (MvMask128{0xE, 0}));
         },
         {"[CFG] RCVCPUS 0x0000000000000000,000000000000000e"}, {}},
        {"CPU 127 is the top bit of the high word", "WRTCPUS 127, 64\n",
         [](const ITGMainConf& c) {
             // CPUs 64..127 go to the second word: 127 is its bit 63 and 64 its bit 0, giving
             // 0x8000000000000001. The space after the comma is accepted.
             EXPECT_EQ(c.GetCPUSet(ITGCpuSet::WRTCPUS), (MvMask128{0, 0x8000000000000001ull}));
         },
         {"[CFG] WRTCPUS 0x8000000000000001,0000000000000000"}, {}},
        {"CPU list that is no list keeps the previous set", "SNDCPUS x\n",
         [](const ITGMainConf& c) {
             // A list with no valid piece logs one error for the piece and one for the statement,
             // prints no new mask line and leaves the default CPU 0.
             EXPECT_EQ(c.GetCPUSet(ITGCpuSet::SNDCPUS), (MvMask128{1, 0}));
         },
         {"Error in CPU mask 'SNDCPUS x', statement 'x' is invalid",
          "Error in CPU mask, statement 'SNDCPUS x' is invalid"},
         {"[CFG] SNDCPUS 0x"}},
        {"bad CPU piece skipped", "GENCPUS 1, 2-\n",
         [](const ITGMainConf& c) {
             // The bad piece " 2-" is reported and skipped while "1" is still taken (bit 1 = 2).
             // Because one piece parsed, the statement-level error is not logged.
             EXPECT_EQ(c.GetCPUSet(ITGCpuSet::GENCPUS), (MvMask128{2, 0}));
         },
         {"Error in CPU mask 'GENCPUS 1, 2-', statement ' 2-' is invalid"},
         {"Error in CPU mask, statement"}},
        {"tab does not separate key and value", "VERBOSE\t1\n",
         [](const ITGMainConf& c) { EXPECT_FALSE(c.VERBOSE); },
         {"[CFG] Skipping invalid CFG line(VERBOSE\t1)"}, {}},
        {"key without value", "VERBOSE\n", [](const ITGMainConf& c) { EXPECT_FALSE(c.VERBOSE); },
         {"[CFG] Skipping invalid CFG line(VERBOSE)"}, {}},
        {"several spaces and trailing words", "SENDPARTS   12 extra words\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.SENDPARTS, 12); },
         {"[CFG] Will send 12 V3 parts at once"}, {"Invalid"}},
        {"repeated key: the last wins", "SENDPARTS 10\nVERBOSE 1\nSENDPARTS 20\nVERBOSE 0\n",
         [](const ITGMainConf& c) {
             // The later line overrides the earlier one, yet during an initial load every
             // SENDPARTS line is logged, so both 10 and 20 appear.
             EXPECT_EQ(c.SENDPARTS, 20);
             EXPECT_FALSE(c.VERBOSE);
         },
         {"[CFG] Will send 10 V3 parts at once", "[CFG] Will send 20 V3 parts at once"}, {}},
        {"duplicate storage ids keep the first", "STORAGE 1:/a\nSTORAGE 1:/b\nSTORAGE 2:/c:d\n",
         [](const ITGMainConf& c) {
             // A repeated id 1 is refused with a message and the first path kept. The extra ":d"
             // field after "/c" is dropped, and entries are ordered by id, so the first one is 1.
             ASSERT_EQ(c.STORAGE.size(), 2u);
             EXPECT_EQ(c.STORAGE.at(1).path, "/a");
             EXPECT_EQ(c.STORAGE.at(2).path, "/c");
             EXPECT_EQ(c.STORAGE.begin()->first, 1);
         },
         {"[CFG] Storage IDs should be unique"}, {}},
        {"comments, empty lines and CRLF", "# a comment\r\n\r\n\nVERBOSE 1\r\n#VERBOSE 0\n",
         [](const ITGMainConf& c) { EXPECT_TRUE(c.VERBOSE); }, {}, {"Invalid", "Skipping"}},
        {"unknown and lower-case keys", "FOO 1\nverbose 1\n",
         [](const ITGMainConf& c) { EXPECT_FALSE(c.VERBOSE); },
         {"Invalid keyword in file 'FOO'", "Invalid keyword in file 'verbose'"}, {}},
        {"flags and integers", "VERBOSE 7\nREADCACHE 0\nSYNCDATA abc\nIDR 1\nPATCHPAT 1\n"
                               "ABRTHRESHOLDMS 100\nHLSSEGMENTDURATION 6.5\n"
                               "WSNOGOPDELAYMS 5000000000\nSTACKSIZE 8\nID 42\n"
                               "CACHEDISTANCE 30\nSHIFTLL 2\nSHIFTHL 9\nWSWORKERS 3\n",
         [](const ITGMainConf& c) {
             // VERBOSE 7 counts as on and SYNCDATA abc as off, and neither logs an error.
             EXPECT_TRUE(c.VERBOSE);
             EXPECT_FALSE(c.READCACHE);
             EXPECT_FALSE(c.SYNCDATA);
             EXPECT_TRUE(c.IDR);
             EXPECT_TRUE(c.PATCHPAT);
             // ABRTHRESHOLDMS is stored as 90 times the figure in the file: 100 becomes 9000 (and
             // 10 becomes 900 on reload).
             EXPECT_EQ(c.ABRTHRESHOLDMS, 9000);
             EXPECT_DOUBLE_EQ(c.HLSSEGMENTDURATION, 6.5);
             // 5000000000 exceeds the 32-bit range, so WSNOGOPDELAYMS keeps a 64-bit value.
             EXPECT_EQ(c.WSNOGOPDELAYMS, 5000000000ll);
             EXPECT_EQ(c.STACKSIZE, 8u);
             EXPECT_EQ(c.ID, 42);
             EXPECT_EQ(c.CACHEDISTANCE, 30);
             EXPECT_EQ(c.SHIFTLL, 2);
             EXPECT_EQ(c.SHIFTHL, 9);
             EXPECT_EQ(c.WSWORKERS, 3);
         },
         {}, {"Invalid", "Error"}},
        {"free-memory figures in MiB", "MINFREEMEM 100\nMINFREEBLOCKMEM 2047\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.MINFREEMEM, 100ull * 1048576);
             // 2047 is the highest accepted MiB figure; 2047 × 1048576 bytes is stored.
             EXPECT_EQ(c.MINFREEBLOCKMEM, 2047ull * 1048576);
         },
         {}, {"range"}},
        {"free-memory figures out of range are refused", "MINFREEMEM -1\nMINFREEBLOCKMEM 2048\n",
         [](const ITGMainConf& c) {
             // -1 and 2048 fall outside 0-2047, so each is reported and the defaults of 16 and 24
             // MiB stay.
             EXPECT_EQ(c.MINFREEMEM, 16ull * 1048576);
             EXPECT_EQ(c.MINFREEBLOCKMEM, 24ull * 1048576);
         },
         {"[CFG] MINFREEMEM should be in range 0-2047",
          "[CFG] MINFREEBLOCKMEM should be in range 0-2047"},
         {}},
        {"bandwidth values out of range are kept with a message",
         "BWMINOH 5\nBWMAXOH 61\nBWMAXLEN 9\n",
         [](const ITGMainConf& c) {
             // Unlike the free-memory figures, bandwidth values out of range are stored anyway and
             // only a message is logged. BWMINOH allows 10-30; the other two allow 10-60.
             EXPECT_EQ(c.BWMINOH, 5);
             EXPECT_EQ(c.BWMAXOH, 61);
             EXPECT_EQ(c.BWMAXLEN, 9);
         },
         {"[CFG] BWMINOH should be in range 10-30", "[CFG] BWMAXOH should be in range 10-60",
          "[CFG] BWMAXLEN should be in range 10-60"},
         {}},
        {"bandwidth values in range", "BWMINOH 10\nBWMAXOH 60\nBWMAXLEN 30\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.BWMAXLEN, 30); }, {}, {"range"}},
        {"READERSLOTS below 1 becomes 1", "READERSLOTS 0\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.READERSLOTS, 1); },
         {"READERSLOTS should be at least 1"}, {}},
        {"WSGETFRAGSMAX 0 is not taken", "WSGETFRAGSMAX 0\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.WSGETFRAGSMAX, 10); },
         {"[CFG] WSGETFRAGSMAX should be positive integer"}, {}},
        {"WSGETFRAGSMAX taken", "WSGETFRAGSMAX 3\n",
         [](const ITGMainConf& c) { EXPECT_EQ(c.WSGETFRAGSMAX, 3); }, {}, {"positive"}},
        {"database file", "DATABASE FILE:/srv/tv/channels.lst\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.GetString(ITGConfString::DATABASE), "/srv/tv/channels.lst");
         },
         {}, {"Unsupported"}},
        {"unsupported database keeps the path", "DATABASE SQL:tv\n",
         [](const ITGMainConf& c) {
             // Only the FILE: form is accepted, and its prefix is stripped. Any other form is
             // reported, and the default path stays.
             EXPECT_EQ(c.GetString(ITGConfString::DATABASE), "channels.lst");
         },
         {"[CFG] Unsupported database (SQL:tv)"}, {}},
        {"allowed origins take the rest of the line",
         "ALLOWORIGINS http://a.example, http://b.example\n",
         [](const ITGMainConf& c) {
             // ALLOWORIGINS takes the rest of the line with its spaces and commas, whereas
             // SENDPARTS above stops at its first word.
             EXPECT_EQ(c.GetString(ITGConfString::ALLOWORIGINS),
                       "http://a.example, http://b.example");
         },
         {}, {}},
        {"allowed origins end at the not sign", "ALLOWORIGINS a b\xC2\xAC" "c\n",
         [](const ITGMainConf& c) {
             // The value ends right before the two bytes that follow "a b"; those bytes and
             // everything after them are dropped.
             EXPECT_EQ(c.GetString(ITGConfString::ALLOWORIGINS), "a b");
         },
         {}, {}},
        {"text settings", "CASPASS s3cret\nCASMODE 0\nIPFILTERFILE /etc/f.json\n"
                          "WHITELISTFILE /etc/w\nBLACKLISTFILE /etc/b\nWSSCERTFILE c.pem\n"
                          "WSSKEYFILE k.pem\nWSSCAFILE ca.pem\n",
         [](const ITGMainConf& c) {
             EXPECT_EQ(c.GetString(ITGConfString::CASPASS), "s3cret");
             EXPECT_FALSE(c.CASMODE);
             EXPECT_EQ(c.IPFILTERFILE, "/etc/f.json");
             EXPECT_EQ(c.WHITELISTFILE, "/etc/w");
             EXPECT_EQ(c.BLACKLISTFILE, "/etc/b");
             EXPECT_EQ(c.WSSCERTFILE, "c.pem");
             EXPECT_EQ(c.WSSKEYFILE, "k.pem");
             EXPECT_EQ(c.WSSCAFILE, "ca.pem");
         },
         {}, {}},
        {"WebSocket on all interfaces", "WS 0.0.0.0:9000\n",
         [](const ITGMainConf& c) {
             EXPECT_STREQ(c.WS.addr, "");
             EXPECT_EQ(c.WS.port, 9000);
         },
         {}, {"FATAL"}},
        {"WebSocket on a local address keeps the interface name", "WSS 127.0.0.1:9443\n",
         [](const ITGMainConf& c) {
             // For WSS a local address is replaced in addr by the name of the interface holding
             // it, which is why if_nametoindex finds it; ip_to_iface is tested below.
             EXPECT_NE(if_nametoindex(c.WSS.addr), 0u) << c.WSS.addr;
             EXPECT_EQ(c.WSS.port, 9443);
         },
         {}, {"FATAL"}},
    };
    for (const ParseCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        ITGMainConf conf;
        bool ok = false;
        std::string out = Load(conf, pc.text, true, &ok);
        // Every case expects the load itself to succeed, even the ones with refused values; only a
        // file that cannot be opened makes it fail.
        EXPECT_TRUE(ok);
        pc.check(conf);
        // Matching is by substring over the whole captured output, so the order of the messages is
        // not checked.
        for (const std::string& s : pc.logs) EXPECT_THAT(out, HasSubstr(s));
        for (const std::string& s : pc.notLogs) EXPECT_THAT(out, Not(HasSubstr(s)));
    }
}

TEST_F(CfgParse, XmlDocumentIsLoadedInPieces) {
    // 70 bytes span three 31-byte pieces (31 + 31 + 8), so a match here shows that the pieces are
    // joined across their borders.
    std::string plain(70, 'x');
    plain[0] = '<';
    plain[69] = '>';
    // A zero byte at offset 5 drops the rest of the first 31-byte piece (offsets 5..30).
    std::string withZero = std::string("abcde") + '\0' + std::string(25, 'q') + "NEXT";
    // The two files are 70 and 35 bytes long. In the second, "abcde", the zero byte and 25 'q's
    // fill exactly the first 31-byte piece, and "NEXT" starts the second piece.
    std::string plainPath = Write("policy.xml", plain);
    std::string zeroPath = Write("zero.xml", withZero);

    ITGMainConf conf;
    std::string out = Load(conf, "XML " + plainPath + "\n");
    EXPECT_EQ(conf.GetString(ITGConfString::XML), plain);
    EXPECT_THAT(out, HasSubstr("[CFG] Loaded XML from (" + plainPath + "), sized (70)"));

    out = Load(conf, "XML " + zeroPath + "\n");
    // 5 bytes before the zero plus the 4 of "NEXT" give 9.
    EXPECT_EQ(conf.GetString(ITGConfString::XML), "abcdeNEXT");
    EXPECT_THAT(out, HasSubstr("sized (9)"));

    out = Load(conf, "XML " + m_dir + "/missing.xml\n");
    // The same record is reused, so a file that cannot be opened logs a message and keeps the
    // document of the previous load.
    EXPECT_EQ(conf.GetString(ITGConfString::XML), "abcdeNEXT");
    EXPECT_THAT(out, HasSubstr("[CFG] Could not open XML file (" + m_dir + "/missing.xml)"));
}

// DEBUGSTB addresses go into a set outside the record, which MvIPMapExists queries. Every load,
// initial or reload, clears that set first, so a reload without DEBUGSTB lines empties it.
TEST_F(CfgParse, DebugSetIsRebuiltAtEveryLoad) {
    ITGMainConf conf;
    Load(conf, "DEBUGSTB 10.1.2.3\nDEBUGSTB 10.1.2.4\n");
    EXPECT_TRUE(MvIPMapExists(inet_addr("10.1.2.3")));
    EXPECT_TRUE(MvIPMapExists(inet_addr("10.1.2.4")));
    EXPECT_FALSE(MvIPMapExists(inet_addr("10.1.2.5")));
    Load(conf, "DEBUGSTB 10.1.2.5\n", false);
    EXPECT_FALSE(MvIPMapExists(inet_addr("10.1.2.3")));
    EXPECT_TRUE(MvIPMapExists(inet_addr("10.1.2.5")));
    Load(conf, "VERBOSE 0\n", false);
    EXPECT_FALSE(MvIPMapExists(inet_addr("10.1.2.5")));
}

TEST_F(CfgParse, MissingFileFailsAndKeepsValues) {
    ITGMainConf conf;
    conf.SENDPARTS = 7;
    // Flushing before the capture keeps earlier buffered output out of it, and flushing again
    // before reading puts the message into it. Load is not used here, since it would write the
    // file that must be missing.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::string path = m_dir + "/nothing.cfg";
    EXPECT_FALSE(ITGLoadConfigInto(conf, path.c_str(), false));
    fflush(stdout);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Could not open config file '" + path + "'"));
    // The load fails before anything is read, so the value set by hand stays.
    EXPECT_EQ(conf.SENDPARTS, 7);
}

TEST(CfgMask, ObtainMask128) {
    struct Case { const char* line; MvMask128 mask; };
    // Spaces around '-' and ',' are accepted: 0-2 and 5 give 0x7 | 0x20 = 0x27. 63-65 crosses into
    // the second word as its bits 0 and 1 (3). In 120-99999999 the upper end is cut at 127, so
    // bits 56..63 of the second word give 0xFF00000000000000.
    const Case cases[] = {
        {"GENCPUS 0-3,8", {0x10F, 0}},
        {"GENCPUS 3-1", {0xE, 0}},
        {"GENCPUS 0 - 2 , 5", {0x27, 0}},
        {"GENCPUS 63-65", {1ull << 63, 3}},
        {"GENCPUS 127", {0, 1ull << 63}},
        {"GENCPUS 128", {0, 0}},            // beyond the 128 CPUs of a set
        {"GENCPUS 120-99999999", {0, 0xFF00000000000000ull}},
        {"GENCPUS x", {0, 0}},
        {"GENCPUS", {0, 0}},
        {"GENCPUS 2,x", {4, 0}},            // the list ends where the CPU characters end
    };
    for (const Case& c : cases) {
        // The error messages are captured and discarded so they do not clutter the test output.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ObtainMask128(c.line), c.mask) << c.line;
        fflush(stdout);
        ::testing::internal::GetCapturedStdout();
    }
}

// ip_to_iface rewrites the text in place to the name of the interface that holds the address. When
// no local interface has it, the call returns false and the text is left as it was. A size of 0 is
// refused with a message.
TEST(CfgIface, AddressToInterfaceName) {
    char text[32] = "127.0.0.1";
    ASSERT_TRUE(ip_to_iface(text, sizeof(text)));
    EXPECT_NE(if_nametoindex(text), 0u) << text;

    char none[32] = "203.0.113.77";
    EXPECT_FALSE(ip_to_iface(none, sizeof(none)));
    EXPECT_STREQ(none, "203.0.113.77");

    fflush(stdout);
    ::testing::internal::CaptureStdout();
    char zero[4] = "x";
    EXPECT_FALSE(ip_to_iface(zero, 0));
    fflush(stdout);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("[CFG] Buffer size should be greater than zero"));
}

}  // namespace
