// HLS playlist building per request: a live window (10 segments of 13 GOPs) and a catch-up
// playlist (START without END: 43200 GOPs) from nominal durations, beside a memcpy of the same
// playlist bytes; and playlists of 1, 100 and 16,000 two-GOP segments whose EXTINF comes from
// stored GOP timings (PTS and times), with the cost of taking those timings from the blocks of
// a content (the source a 24-hour START/END playlist needs), beside the same text built with
// snprintf alone.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_medium.h"
#include "hls_playlist.h"
#include "storagemgr.h"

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
    for (auto _ : state) benchmark::DoNotOptimize(MvHLSMediaPlaylist(p).text.size());
}
BENCHMARK(BM_LivePlaylist);

void BM_CatchUpPlaylist(benchmark::State& state) {
    const MvHLSMediaParams p = Params(413010, 413010 + MV_HLS_START_REACH, false);
    for (auto _ : state) benchmark::DoNotOptimize(MvHLSMediaPlaylist(p).text.size());
}
BENCHMARK(BM_CatchUpPlaylist)->Unit(benchmark::kMicrosecond);

// Reference: copying the bytes of the same playlists.
void BM_MemcpyPlaylistBytes(benchmark::State& state) {
    const bool live = state.range(0) == 0;
    const std::string text =
        MvHLSMediaPlaylist(live ? Params(413010, 413140, true)
                                : Params(413010, 413010 + MV_HLS_START_REACH, false))
            .text;
    std::vector<char> out(text.size());
    for (auto _ : state) {
        memcpy(out.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetLabel(live ? "live window bytes" : "catch-up bytes");
}
BENCHMARK(BM_MemcpyPlaylistBytes)->Arg(0)->Arg(1);

// ---- playlists from stored timings ------------------------------------------------------------

constexpr uint64_t kFirst = 500001;
constexpr uint64_t kG = 2;

// 1-second GOPs with PTS across the wrap and times with a centisecond of jitter.
MvHLSTimeline Timeline(uint64_t gops) {
    MvHLSTimeline t;
    for (uint64_t i = 0; i < gops; ++i) {
        const uint64_t pts = ((1ull << 33) - 90000ull * 50 + i * 90000) & 0x1FFFFFFFEull;
        t.gops.push_back({kFirst - 8 + i, static_cast<int64_t>(i * 100 + (i % 3 == 0)), pts});
    }
    t.runs = {{kFirst - 8, kFirst - 8 + gops - 1}};
    t.newest = t.runs.back().second;
    return t;
}

// Args: segments listed. A closed playlist of that many two-GOP segments.
void BM_TimedPlaylist(benchmark::State& state) {
    const uint64_t segments = static_cast<uint64_t>(state.range(0));
    const MvHLSTimeline t = Timeline(segments * kG + 9);
    MvHLSMediaParams p;
    p.startGop = kFirst;
    p.endGop = kFirst + segments * kG - 1;
    p.gopsPerSegment = kG;
    p.event = true;
    p.timeline = &t;
    size_t listed = 0;
    for (auto _ : state) {
        const MvHLSMediaPlaylistResult r = MvHLSMediaPlaylist(p);
        listed = r.segments;
        benchmark::DoNotOptimize(r.text.data());
    }
    if (listed != segments) state.SkipWithError("segments missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segments));
}
BENCHMARK(BM_TimedPlaylist)->Arg(1)->Arg(100)->Arg(16000)->Unit(benchmark::kMicrosecond);

// Reference: the same lines built with snprintf alone (no durations computed).
void BM_SnprintfSameText(benchmark::State& state) {
    const uint64_t segments = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
                          "#EXT-X-MEDIA-SEQUENCE:250000\n#EXT-X-TARGETDURATION:2\n";
        char line[128];
        for (uint64_t s = 0; s < segments; ++s) {
            const uint64_t a = kFirst + s * kG;
            const int n = snprintf(line, sizeof(line), "#EXTINF:%.3f,\nGOPSTART%" PRIu64
                                   "/GOPEND%" PRIu64 "/data.ts\n", 2.0, a, a + kG - 1);
            out.append(line, static_cast<size_t>(n));
        }
        out += "#EXT-X-ENDLIST\n";
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segments));
}
BENCHMARK(BM_SnprintfSameText)->Arg(1)->Arg(100)->Arg(16000)->Unit(benchmark::kMicrosecond);

// The stored timings of a content recorded in full blocks of 1024 one-second GOPs (a 24-hour
// START/END playlist spans 85 of them): its block chain, then each block's index times and PTS
// table. Blocks are described in memory as a writer leaves them; no GOP data is read.
class TimedContent {
public:
    explicit TimedContent(uint64_t blocks) : m_medium(blocks, "hls_timings") {
        m_manager = std::make_unique<HSCStorageManager>(false);
        m_record = m_manager->GetCIDInfoS(m_cid, 1, false, true);
        const timespec base = MvTimeToTimespec(MvTimeCreate(2026, 12, 13, 0, 0, 0, 0));
        for (uint64_t b = 0; b < blocks; ++b) {
            HSCChunkInitParams params;
            params.storageId = 1;
            params.blockId = b + 1;
            params.position = b;
            params.fd = m_medium.Fd();
            params.blockCount = blocks;
            auto block = std::make_unique<HSCSingleChunk>(params);
            HSCChunkInfoV3& info = block->m_info;
            info.nContentID = m_cid;
            info.nGOPCount = kHSCIndexEntries;
            info.nStartGOP = kFirst + b * kHSCIndexEntries;
            info.nEndGOP = info.nStartGOP + kHSCIndexEntries - 1;
            timespec t = base;
            t.tv_sec += static_cast<time_t>(b * kHSCIndexEntries);
            info.nStartTime = MvTimeFromTimespec(t);
            t.tv_sec += kHSCIndexEntries - 1;
            info.nEndTime = MvTimeFromTimespec(t);
            for (size_t k = 0; k < kHSCIndexEntries; ++k) {
                block->m_index[k].nTimeOffset = static_cast<uint16_t>(k * 100 % 65536);
                block->m_ptsHalf[k] = static_cast<uint32_t>((b * kHSCIndexEntries + k) * 45000 + 1);
            }
            HSCSingleChunk* kept = block.get();
            m_manager->AddChunk(std::move(block));
            m_record->StartChunk(kept->GetBlockID());
        }
    }
    ~TimedContent() { m_manager->PrepareTerminate(); }
    HSCCIDInfo* Record() { return m_record; }

private:
    const tagMvCID m_cid = MvCIDMake(101, 0, 0);
    MvBenchMedium m_medium;
    std::unique_ptr<HSCStorageManager> m_manager;
    HSCCIDInfo* m_record = nullptr;
};

// Args: segments. The timings of segments x 2 GOPs (plus the look-back and the next GOP) taken
// from the blocks of a 24-hour content.
void BM_TimingsFromBlocks(benchmark::State& state) {
    static TimedContent content(86);
    const uint64_t segments = static_cast<uint64_t>(state.range(0));
    std::vector<HSCBlockSpan> spans;
    std::vector<HSCGopTiming> out;
    for (auto _ : state) {
        content.Record()->GetSpans(spans);
        content.Record()->GetTimings(spans, kFirst + 1000 - 8, kFirst + 1000 + segments * kG, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != segments * kG + 9) state.SkipWithError("timings missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segments));
}
BENCHMARK(BM_TimingsFromBlocks)->Arg(1)->Arg(100)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
