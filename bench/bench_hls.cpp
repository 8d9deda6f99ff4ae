// HLS playlist building per request: a live window (10 segments of 13 GOPs) and a catch-up
// playlist (START without END: 43200 GOPs), beside a memcpy of the same playlist bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "hls_playlist.h"

namespace {

MvHLSMediaParams Params(uint64_t start, uint64_t end, bool live) {
    MvHLSMediaParams p;
    p.startGop = start;
    p.endGop = end;
    p.gopsPerSegment = 13;
    p.duration = 13;
    p.live = live;
    return p;
}

void BM_LivePlaylist(benchmark::State& state) {
    const MvHLSMediaParams p = Params(413010, 413140, true);
    const auto recorded = [](uint64_t, uint64_t) { return true; };
    for (auto _ : state) benchmark::DoNotOptimize(MvHLSMediaPlaylist(p, recorded).text.size());
}
BENCHMARK(BM_LivePlaylist);

void BM_CatchUpPlaylist(benchmark::State& state) {
    const MvHLSMediaParams p = Params(413010, 413010 + MV_HLS_START_REACH, false);
    const auto recorded = [](uint64_t, uint64_t) { return true; };
    for (auto _ : state) benchmark::DoNotOptimize(MvHLSMediaPlaylist(p, recorded).text.size());
}
BENCHMARK(BM_CatchUpPlaylist)->Unit(benchmark::kMicrosecond);

// Reference: copying the bytes of the same playlists.
void BM_MemcpyPlaylistBytes(benchmark::State& state) {
    const bool live = state.range(0) == 0;
    const std::string text =
        MvHLSMediaPlaylist(live ? Params(413010, 413140, true)
                                : Params(413010, 413010 + MV_HLS_START_REACH, false),
                           nullptr)
            .text;
    std::vector<char> out(text.size());
    for (auto _ : state) {
        memcpy(out.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetLabel(live ? "live window bytes" : "catch-up bytes");
}
BENCHMARK(BM_MemcpyPlaylistBytes)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
