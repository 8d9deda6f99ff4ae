// The metrics text: label escaping, the shape of the exposition (every sample after its family's
// HELP and TYPE lines, each family once), the series of channels, storages, cache and services
// on a fixture, counters that no read (of the metrics or of the report) clears, the series left
// out before the start-up scan, the request paths, the health answer and the count of a medium's
// I/O errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../storage/storage_fixture.h"
#include "stats_fixture.h"
#include "cfg.h"
#include "gopcache.h"
#include "mvreadiness.h"
#include "mvservicecounters.h"
#include "mvsources.h"
#include "storageinit.h"
#include "storagemgr.h"
#include "storagemgr_block.h"
#include "storagemgr_metrics.h"
#include "storagemgr_stats.h"

namespace {

using mvtest::Has;
using mvtest::TestMedium;

// Checks the text exposition format line by line; returns the samples (line without value ->
// value) and fails the test on a line out of place.
std::map<std::string, std::string> ParseExposition(const std::string& text) {
    // A HELP line opens a family; the name may not start with a digit and may contain colons, and
    // the text after it must not be empty.
    static const std::regex kHelp(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+$)");
    // Only the counter and gauge types are accepted, so a family of any other type fails at this
    // line.
    static const std::regex kType(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
    // Group 1 is the name. The optional braces hold name="value" pairs, each followed by an
    // optional comma, and a value may only use the escapes \\, \" and \n. Group 5 is the value,
    // which contains no spaces.
    static const std::regex kSample(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (\S+)$)");
    std::map<std::string, std::string> samples;
    std::set<std::string> families;
    std::string current, currentType;
    // An exposition that is not empty must end with a newline, or its last sample would be
    // unterminated.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, kHelp)) {
            current = m[1];
            // A second HELP line for a name already seen means the family was split or repeated.
            EXPECT_TRUE(families.insert(current).second) << "family twice: " << current;
            // The type is cleared so that a sample after HELP but before TYPE fails the
            // currentType check below.
            currentType.clear();
        } else if (std::regex_match(line, m, kType)) {
            // TYPE must name the family whose HELP line came just before it.
            EXPECT_EQ(m[1], current) << line;
            currentType = m[2];
        } else if (std::regex_match(line, m, kSample)) {
            // A sample whose name differs from the open family, for example an x_total sample
            // after y_seconds' HELP, is out of place.
            EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
            EXPECT_FALSE(currentType.empty()) << line;
            // The name ends in _total only if it is longer than six characters and the last six
            // are "_total"; a family named just "_total" is not counted as such.
            const bool total = current.size() > 6 && current.substr(current.size() - 6) == "_total";
            // The suffix rule in both directions: a name ending in _total must be a counter, and
            // any counter must end in _total.
            EXPECT_EQ(total, currentType == "counter") << current;
            const std::string value = m[5];
            // The key is the line without its value and the space before it, so
            // "y_seconds{k=\"v\"} -3" is stored as "y_seconds{k=\"v\"}" -> "-3". A repeated series
            // keeps its last value.
            samples[line.substr(0, line.size() - value.size() - 1)] = value;
        } else {
            // Blank lines and comments other than HELP and TYPE also land here and fail the test.
            ADD_FAILURE() << "not an exposition line: [" << line << "]";
        }
    }
    return samples;
}

}  // namespace

// Only the backslash, the double quote and the newline are escaped; spaces, slashes and UTF-8
// bytes are copied as they are, and the empty string stays empty.
TEST(MetricsText, LabelValuesAreEscaped) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"/srv/media 1", "/srv/media 1"},
        {"back\\slash", "back\\\\slash"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},  // UTF-8 passes as it is
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The escaped value is appended to out, which starts empty for each case.
        MvMetricsEscapeLabel(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// The HELP text escapes the backslash and the newline but not quotes. Label values are escaped as
// in the test above. Values print as uint64 up to its maximum, as a shortest double (2.5) and as a
// signed int64 (-3). A sample with no labels has no braces.
TEST(MetricsText, FamiliesAndSamples) {
    MvMetricsText m;
    m.Family("x_total", "counter", "Line one\nwith a \\ back slash.");
    m.Sample("x_total", {{"a", "1"}, {"path", "C:\\m \"q\""}}, uint64_t{18446744073709551615u});
    m.Family("y_seconds", "gauge", "Age.");
    m.Sample("y_seconds", {}, 2.5);
    m.Sample("y_seconds", {{"k", "v"}}, int64_t{-3});
    EXPECT_EQ(m.Text(),
              "# HELP x_total Line one\\nwith a \\\\ back slash.\n"
              "# TYPE x_total counter\n"
              "x_total{a=\"1\",path=\"C:\\\\m \\\"q\\\"\"} 18446744073709551615\n"
              "# HELP y_seconds Age.\n"
              "# TYPE y_seconds gauge\n"
              "y_seconds 2.5\n"
              "y_seconds{k=\"v\"} -3\n");
    // The builder's own output must also pass the format check.
    ParseExposition(m.Text());
}

// The path must match exactly: a query string is ignored and HEAD is treated like GET, but a
// longer path, a trailing slash or a prefix falls back to the report. A request line without a
// version still routes, while one without a method, or an empty one, gets the report.
TEST(MetricsText, RequestPathsChooseTheAnswer) {
    const struct {
        const char* line;
        HSCStatsResource resource;
    } cases[] = {
        {"GET /metrics HTTP/1.1", HSCStatsResource::Metrics},
        {"GET /metrics?name[]=x HTTP/1.0", HSCStatsResource::Metrics},
        {"HEAD /metrics HTTP/1.1", HSCStatsResource::Metrics},
        {"GET /health HTTP/1.1", HSCStatsResource::Health},
        {"GET /health?x HTTP/1.1", HSCStatsResource::Health},
        {"GET /contents.json HTTP/1.1", HSCStatsResource::Contents},
        {"GET /contents.jsonx HTTP/1.1", HSCStatsResource::Report},
        {"GET / HTTP/1.1", HSCStatsResource::Report},
        {"GET /metricsx HTTP/1.1", HSCStatsResource::Report},
        {"GET /metrics/ HTTP/1.1", HSCStatsResource::Report},
        {"GET /a/health HTTP/1.1", HSCStatsResource::Report},
        {"GET /stats", HSCStatsResource::Report},
        {"GET /metrics", HSCStatsResource::Metrics},
        {"/metrics", HSCStatsResource::Report},
        {"", HSCStatsResource::Report},
    };
    // Only the request line is passed in, with no headers.
    for (const auto& c : cases) EXPECT_EQ(HSCStatsResourceFor(c.line), c.resource) << c.line;
}

// A ready process answers 200 with the body "ok\n". One that is not ready answers 503 with the
// reasons text as the body.
TEST(MetricsText, HealthReplyCarriesStatusAndReasons) {
    MvHttpResponse reply;
    HSCBuildHealthReply(reply, true, "", "V");
    // The time argument is 0 here, and only the prefix, the length and the body are checked.
    std::string text = reply.Text(0);
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\nServer: SMON V\r\nContent-Type: text/plain\r\n", 0), 0u)
        << text;
    // "ok\n" is three bytes long.
    EXPECT_TRUE(Has(text, "Content-Length: 3\r\n\r\nok\n")) << text;
    HSCBuildHealthReply(reply, false, "storage scan in progress\n", "V");
    text = reply.Text(0);
    EXPECT_EQ(text.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << text;
    // "storage scan in progress\n" is 24 characters plus the newline, which makes 25 bytes.
    EXPECT_TRUE(Has(text, "Content-Length: 25\r\n\r\nstorage scan in progress\n")) << text;
}

// ---------------------------------------------------------------------------------------------
// The builder on a fixture: one opened medium, one configured medium that is not there, two
// channel sub-streams, a content without a GOP, a VOD title, a cache and service counters.

class MetricsTest : public StatsStorageTest {
protected:
    // Storage 1 is a real test medium and storage 4 points to a path that does not exist, so the
    // loader reports exactly one storage opened. The quotes in path 4 test label escaping.
    void SetUp() override {
        StatsStorageTest::SetUp();
        medium_ = std::make_unique<TestMedium>(3, 1);
        media_[1].path = medium_->Path();
        media_[4].path = "/srv/missing \"4\"";
        ASSERT_EQ(MvLoadStorages(*mgr_, media_), 1);
        in_.manager = mgr_.get();
        in_.storages = &media_;
        in_.cache = &cache_;
        in_.services = &services_;
        in_.readiness = &readiness_;
        // With the scan marked done, content and pool series are emitted; the test further down
        // clears this flag.
        in_.scanned = true;
        in_.version = "Version: t-1";
        // now is one hour after startTime. The last two arguments of MvTimeCreate are seconds and
        // hundredths, as the report test's ".12" output shows.
        in_.now = MvTimeCreate(2024, 3, 1, 10, 0, 0, 0);
        in_.startTime = MvTimeCreate(2024, 3, 1, 9, 0, 0, 0);
        // This count is expected as movrel_storage_requests_in_flight below.
        in_.requestCount = 2;
    }

    std::unique_ptr<TestMedium> medium_;
    // The cache's constructor argument appears as movrel_cache_limit_bytes 1000, and the cache is
    // still empty.
    MvGopCache cache_{1000};
    MvServiceCounters services_;
    MvReadiness readiness_;
    HSCMetricsInputs in_;
};

TEST_F(MetricsTest, SeriesOfChannelsStoragesCacheAndServices) {
    // Sub-stream 0 of channel 9001 on storage 1; the fields below are set directly to known
    // values.
    HSCCIDInfo* a = mgr_->GetCIDInfoS(MvCIDMake(9001, 0, 0), 1, false, true);
    a->m_rxBytes = 1316000;
    a->m_rxGops = 40;
    a->m_ccErrors = 3;
    a->m_rxDrops = 2;
    a->m_writerQueue = 1;
    // The rate is kept in bits per second and exported in bytes: 4014080 / 8 = 501760.
    a->m_bitrate = 4014080;
    a->m_users = 5;
    // The last GOP came at 09:59:57.50 and now is 10:00:00.00, so the age is 2.5 seconds.
    a->m_lastReceived = MvTimeCreate(2024, 3, 1, 9, 59, 57, 50);
    // Sub-stream 1 has only bytes and no last-received time, so it gets no age series (checked at
    // the end).
    HSCCIDInfo* a1 = mgr_->GetCIDInfoS(MvCIDMake(9001, 1, 0), 1, false, true);
    a1->m_rxBytes = 7;
    mgr_->GetCIDInfoS(MvCIDMake(100009003, 0, 0), 1, false, true);  // VOD: no channel series
    media_[1].totalW = 40;
    media_[1].totalR = 6;
    media_[1].checkpoints = 8;
    // The medium's I/O error count becomes movrel_storage_io_errors_total.
    media_[1].ioErrors = 1;
    // Only STB sessions are set; the hls and ws services are still expected, with 0.
    services_.sessions[static_cast<int>(MvService::STB)] = 4;
    services_.vodPushesStored = 2;
    services_.vodPushesRefused = 1;
    services_.vodPushesFailed = 3;

    // The builder reads everything through in_: the manager, the storages, the cache, the services
    // and the readiness.
    const std::string text = HSCBuildMetrics(in_);
    const auto samples = ParseExposition(text);
    const std::map<std::string, std::string> expected = {
        {"movrel_build_info{version=\"Version: t-1\"}", "1"},
        {"movrel_ready", "0"},
        {"movrel_storage_scanned", "1"},
        {"movrel_channel_received_bytes_total{content=\"9001\",substream=\"0\"}", "1316000"},
        {"movrel_channel_received_bytes_total{content=\"9001\",substream=\"1\"}", "7"},
        {"movrel_channel_received_gops_total{content=\"9001\",substream=\"0\"}", "40"},
        {"movrel_channel_continuity_errors_total{content=\"9001\",substream=\"0\"}", "3"},
        {"movrel_channel_dropped_datagrams_total{content=\"9001\",substream=\"0\"}", "2"},
        {"movrel_channel_writer_queue_gops{content=\"9001\",substream=\"0\"}", "1"},
        {"movrel_channel_data_rate_bytes_per_second{content=\"9001\",substream=\"0\"}", "501760"},
        {"movrel_channel_users{content=\"9001\",substream=\"0\"}", "5"},
        {"movrel_channel_last_gop_age_seconds{content=\"9001\",substream=\"0\"}", "2.5"},
        {"movrel_storage_free_blocks{storage=\"1\",path=\"" + medium_->Path() + "\"}", "3"},
        {"movrel_storage_used_blocks{storage=\"1\",path=\"" + medium_->Path() + "\"}", "0"},
        {"movrel_storage_free_blocks{storage=\"4\",path=\"/srv/missing \\\"4\\\"\"}", "0"},
        {"movrel_storage_open{storage=\"1\",path=\"" + medium_->Path() + "\"}", "1"},
        {"movrel_storage_open{storage=\"4\",path=\"/srv/missing \\\"4\\\"\"}", "0"},
        {"movrel_storage_io_errors_total{storage=\"1\",path=\"" + medium_->Path() + "\"}", "1"},
        {"movrel_storage_checkpoints_total{storage=\"1\",path=\"" + medium_->Path() + "\"}", "8"},
        {"movrel_storage_requests_total{storage=\"1\",path=\"" + medium_->Path() + "\",kind=\"write\"}",
         "40"},
        {"movrel_storage_requests_total{storage=\"1\",path=\"" + medium_->Path() + "\",kind=\"read\"}",
         "6"},
        {"movrel_storage_requests_in_flight", "2"},
        {"movrel_cache_size_bytes", "0"},
        {"movrel_cache_limit_bytes", "1000"},
        {"movrel_cache_hits_total", "0"},
        {"movrel_sessions{service=\"hls\"}", "0"},
        {"movrel_sessions{service=\"stb\"}", "4"},
        {"movrel_sessions{service=\"ws\"}", "0"},
        {"movrel_vod_pushes_total{outcome=\"stored\"}", "2"},
        {"movrel_vod_pushes_total{outcome=\"refused\"}", "1"},
        {"movrel_vod_pushes_total{outcome=\"failed\"}", "3"},
    };
    // Each expected series is looked up. A missing one is reported with the whole text and the
    // check goes on to the next series, so a single run shows every gap.
    for (const auto& [series, value] : expected) {
        auto it = samples.find(series);
        if (it == samples.end()) {
            ADD_FAILURE() << "missing " << series << "\n" << text;
            continue;
        }
        EXPECT_EQ(it->second, value) << series;
    }
    // A channel that never had a GOP has no age; the VOD title no channel series at all.
    EXPECT_EQ(samples.count("movrel_channel_last_gop_age_seconds{content=\"9001\",substream=\"1\"}"), 0u);
    // No sample or label anywhere carries the VOD identifier.
    EXPECT_FALSE(Has(text, "100009003")) << text;
}

TEST_F(MetricsTest, CountersAreNeverClearedByAReadOfTheMetricsOrOfTheReport) {
    HSCCIDInfo* a = mgr_->GetCIDInfoS(MvCIDMake(9001, 0, 0), 1, false, true);
    a->m_ccErrors = 4;
    a->m_lastGOP = 9;
    // The storage counters the report reads and clears have lifetime twins.
    media_[1].countW = 10;
    media_[1].totalW = 10;
    const std::string series = "movrel_channel_continuity_errors_total{content=\"9001\",substream=\"0\"}";
    const std::string writes =
        "movrel_storage_requests_total{storage=\"1\",path=\"" + medium_->Path() + "\",kind=\"write\"}";

    auto first = ParseExposition(HSCBuildMetrics(in_));
    HSCStatsHeader header;
    // Building the report zeroes countW, as checked next. The metrics must still show 10, taken
    // from totalW.
    HSCBuildStatisticsReport(mgr_.get(), media_, header);  // reads and clears the report's counters
    EXPECT_EQ(media_[1].countW.load(), 0u);
    auto second = ParseExposition(HSCBuildMetrics(in_));
    // The continuity error count is the same before and after the report.
    EXPECT_EQ(first[series], "4");
    EXPECT_EQ(second[series], "4");
    EXPECT_EQ(second[writes], "10");
    // A counter that the metrics only read keeps growing: 4 + 2 = 6.
    a->m_ccErrors += 2;
    auto third = ParseExposition(HSCBuildMetrics(in_));
    EXPECT_EQ(third[series], "6");
}

// A storage that refuses writes: degraded in the metrics, its refused writes counted, and a
// DEGRADED line under its line in the report; a healthy storage's report lines are as before.
TEST_F(MetricsTest, StorageRefusingWritesIsDegradedInMetricsAndReport) {
    // The write health of a storage lives outside the fixture, so both storages are reset to keep
    // earlier tests from showing through.
    MvWriteHealth& health = HSCStorageWriteHealth(1);
    health.Reset();
    HSCStorageWriteHealth(4).Reset();
    const std::string degraded =
        "movrel_storage_degraded{storage=\"1\",path=\"" + medium_->Path() + "\"}";
    const std::string errors =
        "movrel_storage_write_errors_total{storage=\"1\",path=\"" + medium_->Path() + "\"}";
    HSCStatsHeader header;
    // Each call builds a new report, which also reads and clears the interval counters.
    auto report = [&] { return HSCBuildStatisticsReport(mgr_.get(), media_, header); };

    auto samples = ParseExposition(HSCBuildMetrics(in_));
    EXPECT_EQ(samples.at(degraded), "0");
    EXPECT_EQ(samples.at(errors), "0");
    const std::string healthy = report();
    EXPECT_FALSE(Has(healthy, "DEGRADED")) << healthy;

    // These are monotonic milliseconds, the same clock the write health uses.
    const int64_t now = MvMonotonicMs();
    // There are two failures with errno 28, 3.5 s and 0.1 s ago. The report counts 2 errors and
    // shows "failing for (3) sec", which is the 3500 ms since the first failure in whole seconds.
    health.Failed(28, now - 3500);
    health.Failed(28, now - 100);
    samples = ParseExposition(HSCBuildMetrics(in_));
    EXPECT_EQ(samples.at(degraded), "1");
    EXPECT_EQ(samples.at(errors), "2");
    const std::string text = report();
    // The DEGRADED line comes right after storage 1's line and before storage 4's line, whose own
    // line is unchanged.
    EXPECT_TRUE(Has(text, "), Util(0), MaxUtil(0)\nStorage(1): DEGRADED, writes failing for (3) sec, "
                          "write errors (2), errno (28)\nStorage(4): "))
        << text;
    // The same fault appears among the readiness reasons for write health.
    EXPECT_TRUE(Has(HSCStorageWriteReasons(), "storage(1) degraded: writes failing (errno 28)\n"));

    // A failure followed by writes that have passed for the recovery time is no fault any more.
    health.Reset();
    // The failure is older than the recovery time, and a success came 50 ms after it. Writes have
    // therefore passed for longer than kRecoveryMs, so the storage is no longer degraded.
    health.Failed(28, now - MvWriteHealth::kRecoveryMs - 100);
    health.Succeeded(now - MvWriteHealth::kRecoveryMs - 50);
    samples = ParseExposition(HSCBuildMetrics(in_));
    EXPECT_EQ(samples.at(degraded), "0");
    // Recovering does not reset the error counter: the single failure is still counted.
    EXPECT_EQ(samples.at(errors), "1");
    EXPECT_FALSE(Has(report(), "DEGRADED"));
    EXPECT_EQ(HSCStorageWriteReasons(), "");
    // Reset again so that no later test starts with storage 1 in this state.
    health.Reset();
}

TEST_F(MetricsTest, BeforeTheScanNoContentOrPoolIsRead) {
    mgr_->GetCIDInfoS(MvCIDMake(9001, 0, 0), 1, false, true)->m_rxBytes = 5;
    // Before the start-up scan is over, neither the contents nor the block pool may be read.
    in_.scanned = false;
    const std::string text = HSCBuildMetrics(in_);
    const auto samples = ParseExposition(text);
    EXPECT_EQ(samples.at("movrel_storage_scanned"), "0");
    EXPECT_FALSE(Has(text, "content=\"9001\"")) << text;
    // The medium was opened in SetUp, but before the scan it shows 0 free blocks and is not open.
    EXPECT_EQ(samples.at("movrel_storage_free_blocks{storage=\"1\",path=\"" + medium_->Path() + "\"}"), "0");
    EXPECT_EQ(samples.at("movrel_storage_open{storage=\"1\",path=\"" + medium_->Path() + "\"}"), "0");
    // The families are there, with their HELP and TYPE, even without samples.
    EXPECT_TRUE(Has(text, "# TYPE movrel_channel_continuity_errors_total counter\n")) << text;
}

// ---------------------------------------------------------------------------------------------
// A medium's I/O error: counted on its storage and failing the process readiness; errno kept.

TEST_F(MetricsTest, EveryConfiguredSourceWithItsStateFromTheStart) {
    // Sources come from their own table, not from the content records, so they are listed while
    // scanned is false.
    MvSourceTable sources;
    // Listed from the channel's start, before the scan of the media is over and without any
    // content record: a source that never sent is visible.
    auto never = sources.Add(MvCIDMake(7001, 0, 0), "239.7.0.1", 5000, true, 1700000000000);
    auto silent = sources.Add(MvCIDMake(7002, 1, 0), "239.7.0.2", 5002, true, 1700000000000);
    auto unicast = sources.Add(MvCIDMake(7003, 0, 0), "0.0.0.0", 5003, false, 1700000000000);
    // The state is stored as an int, so the enum value is cast.
    silent->state = static_cast<int>(MvSourceState::Silent);
    silent->lastDatagramMs = 1700000030500;
    silent->datagrams = 1200;
    silent->refused = 4;
    silent->invalidPackets = 33;
    silent->rejoins = 2;
    unicast->state = static_cast<int>(MvSourceState::Receiving);
    unicast->lastDatagramMs = 1700000059000;
    in_.sources = &sources;
    // Silence is measured from nowMs. 7001 never sent, so it counts from its start: 60000 ms = 60
    // s. 7002 last sent at ...30500, so 29.5 s. 7003 is receiving, so 0.
    in_.nowMs = 1700000060000;
    // Sources are still exported with the scan not done.
    in_.scanned = false;

    const auto samples = ParseExposition(HSCBuildMetrics(in_));
    const struct {
        const char* sample;
        const char* value;
    } want[] = {
        {"movrel_channel_source_info{content=\"7001\",substream=\"0\",address=\"239.7.0.1\",port=\"5000\","
         "mode=\"multicast\"}", "1"},
        {"movrel_channel_source_info{content=\"7003\",substream=\"0\",address=\"0.0.0.0\",port=\"5003\","
         "mode=\"unicast\"}", "1"},
        {"movrel_channel_source_state{content=\"7001\",substream=\"0\",state=\"never\"}", "1"},
        {"movrel_channel_source_state{content=\"7001\",substream=\"0\",state=\"receiving\"}", "0"},
        {"movrel_channel_source_state{content=\"7001\",substream=\"0\",state=\"silent\"}", "0"},
        {"movrel_channel_source_state{content=\"7002\",substream=\"1\",state=\"silent\"}", "1"},
        {"movrel_channel_source_state{content=\"7003\",substream=\"0\",state=\"receiving\"}", "1"},
        {"movrel_channel_source_silence_seconds{content=\"7001\",substream=\"0\"}", "60"},
        {"movrel_channel_source_silence_seconds{content=\"7002\",substream=\"1\"}", "29.5"},
        {"movrel_channel_source_silence_seconds{content=\"7003\",substream=\"0\"}", "0"},
        {"movrel_channel_source_last_datagram_seconds{content=\"7002\",substream=\"1\"}", "1700000030.5"},
        {"movrel_channel_received_datagrams_total{content=\"7002\",substream=\"1\"}", "1200"},
        {"movrel_channel_refused_datagrams_total{content=\"7002\",substream=\"1\"}", "4"},
        {"movrel_channel_invalid_packets_total{content=\"7002\",substream=\"1\"}", "33"},
        {"movrel_channel_source_rejoins_total{content=\"7002\",substream=\"1\"}", "2"},
        {"movrel_channel_source_rejoins_total{content=\"7001\",substream=\"0\"}", "0"},
    };
    // ASSERT stops at the first missing series, because its value could not be compared.
    for (const auto& w : want) {
        const auto it = samples.find(w.sample);
        ASSERT_NE(it, samples.end()) << w.sample;
        EXPECT_EQ(it->second, w.value) << w.sample;
    }
    // Nothing received yet: no time of a newest datagram.
    EXPECT_EQ(samples.count("movrel_channel_source_last_datagram_seconds{content=\"7001\",substream=\"0\"}"), 0u);

    // A removed channel leaves the metrics.
    never.reset();
    const auto after = ParseExposition(HSCBuildMetrics(in_));
    EXPECT_EQ(after.count("movrel_channel_source_state{content=\"7001\",substream=\"0\",state=\"never\"}"), 0u);
    EXPECT_EQ(after.count("movrel_channel_source_state{content=\"7002\",substream=\"1\",state=\"silent\"}"), 1u);
}

TEST(MediumError, CountedOnTheStorageAndFailingReadiness) {
    ITGMainConf* conf = ITGGetMainConf();
    constexpr uint16_t kId = 777;
    // Identifier 777 must be free, because the test adds and erases its own configuration entry.
    ASSERT_EQ(conf->STORAGE.count(kId), 0u);
    conf->STORAGE[kId].path = "/dev/null";
    // The error being reported is taken from errno, which must still hold EIO after the call.
    errno = EIO;
    HSCNoteMediumError(kId);
    EXPECT_EQ(errno, EIO);
    HSCNoteMediumError(kId);
    // Each call adds one to the configured storage's I/O error count.
    EXPECT_EQ(conf->STORAGE[kId].ioErrors.load(), 2u);
    const MvReadiness::Status st = MvProcessReadiness().Check();
    EXPECT_FALSE(st.ready);
    // The reason gives the storage and the errno, and EIO is 5.
    EXPECT_TRUE(Has(st.reasons, "storage(777) failed: I/O error (errno 5)\n")) << st.reasons;
    conf->STORAGE.erase(kId);
    // After the entry is erased, a call only marks readiness and does not put storage 777 back
    // into the configuration.
    HSCNoteMediumError(kId);  // a storage that is not configured: only readiness
    EXPECT_EQ(conf->STORAGE.count(kId), 0u);
}
