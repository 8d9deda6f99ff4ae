// The set-top-box packetizer on one core: a one-second 5 Mbit/s GOP (the first GOP of
// tests/fixtures/h264_aac.ts with its frames grown to about 3325 packets, 25 frames with AAC
// audio) cut into 1448-byte parts, every part selected, in normal play; and beside it a plain
// memcpy of the same payload bytes, the floor any packetizer copying the payload stands on.
// Figures (rates per second of CPU time): parts and Gbit of payload. Target: far above what boxes draw (a
// 5 Mbit/s stream is about 470 parts a second).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gop_source.h"
#include "ott_packetizer.h"

namespace {

constexpr size_t kPackets = 3325;

struct Source {
    std::unique_ptr<HSCGop> gop;
    uint64_t payload = 0;  // payload bytes of one GOP's parts
    uint32_t parts = 0;
    Source() : gop(benchgop::MakeGop(kPackets)) {
        if (!gop) return;
        Packetizer p;
        MvADatas session;
        p.Build(*gop, Cmd(1), 1448, session, {});
        payload = static_cast<uint64_t>(p.Stats().writtenVideo) + p.Stats().writtenAudio;
        parts = p.PlannedParts();
    }
    static MvOTTCMD Cmd(uint8_t step) {
        MvOTTCMD c;
        c.session = 1;
        c.mask = MV_OTT_MASK_ALL;
        c.step = step;
        return c;
    }
};

void Report(benchmark::State& state, uint64_t payload, uint32_t parts) {
    state.counters["parts"] = benchmark::Counter(static_cast<double>(parts) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["Gbit"] =
        benchmark::Counter(static_cast<double>(payload) * 8e-9 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["GOP_parts"] = parts;
}

void BM_Packetize(benchmark::State& state) {
    Source src;
    if (!src.gop) {
        state.SkipWithError("fixture not found");
        return;
    }
    Packetizer p;
    MvADatas session;
    const MvOTTCMD cmd = Source::Cmd(1);
    for (auto _ : state) {
        const uint8_t* parts = p.Build(*src.gop, cmd, 1448, session, {});
        benchmark::DoNotOptimize(parts);
        benchmark::ClobberMemory();
    }
    Report(state, src.payload, src.parts);
}
BENCHMARK(BM_Packetize)->Unit(benchmark::kMicrosecond);

// The reference: the same number of payload bytes copied from the GOP's data in one memcpy.
void BM_MemcpySamePayload(benchmark::State& state) {
    Source src;
    if (!src.gop) {
        state.SkipWithError("fixture not found");
        return;
    }
    const size_t n = std::min<uint64_t>(src.payload, src.gop->dataSize);
    std::vector<uint8_t> out(static_cast<size_t>(src.parts) * 1448);
    for (auto _ : state) {
        memcpy(out.data(), src.gop->data, n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state, n, src.parts);
}
BENCHMARK(BM_MemcpySamePayload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
