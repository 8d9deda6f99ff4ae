// Cost of one /metrics scrape beside the 5-second report built from the same records: a manager
// with `channels` live channels of two sub-streams each (all with a GOP, so the report prints
// every one) and two configured media. The report is the reference: it is what the server
// already built every 5 seconds before the metrics existed.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "cfg.h"
#include "gopcache.h"
#include "mvreadiness.h"
#include "mvservicecounters.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"
#include "storagemgr_metrics.h"
#include "storagemgr_stats.h"

namespace {

struct Fixture {
    explicit Fixture(int channels) {
        ITGGetMainConf()->READERSLOTS = 1;
        mgr = std::make_unique<HSCStorageManager>(false);
        media[1].path = "/srv/media/disk1";
        media[2].path = "/srv/media/disk2";
        for (int c = 0; c < channels; ++c) {
            for (uint8_t sub = 0; sub < 2; ++sub) {
                HSCCIDInfo* r = mgr->GetCIDInfoS(MvCIDMake(1000 + c, sub, 0), 1 + c % 2, false, true);
                r->m_lastGOP = 81734;
                r->m_lastReceived = MvTimeCreate(2024, 3, 1, 9, 59, 59, 0);
                r->m_rxBytes = 123456789;
                r->m_ccErrors = 3;
            }
        }
        in.manager = mgr.get();
        in.storages = &media;
        in.cache = &cache;
        in.services = &services;
        in.readiness = &readiness;
        in.scanned = true;
        in.version = "Version: bench";
        in.now = MvTimeCreate(2024, 3, 1, 10, 0, 0, 0);
        in.startTime = MvTimeCreate(2024, 3, 1, 9, 0, 0, 0);
    }
    std::unique_ptr<HSCStorageManager> mgr;
    std::map<uint16_t, tagITGStorageInfo> media;
    MvGopCache cache{1u << 30};
    MvServiceCounters services;
    MvReadiness readiness;
    HSCMetricsInputs in;
};

}  // namespace

static void BM_MetricsScrape(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = HSCBuildMetrics(f.in);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

// Reference: the report of the same records.
static void BM_ReportBuild(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    HSCStatsHeader header;
    header.version = "Version: bench";
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = HSCBuildStatisticsReport(f.mgr.get(), f.media, header);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReportBuild)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
