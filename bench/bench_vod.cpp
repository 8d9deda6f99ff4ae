// VOD ingest rate: a whole title of one-second 5 Mbit/s GOPs pushed through a connection thread
// (socket pair), assembled, handed to a real writer pair and stored on a medium in $TMPDIR
// (default /tmp; page-cache figures). With the 30 ms pause after each GOP the bound is 33.3
// GOPs per second; the figure says how close the server comes to it. Without the pause the same
// run shows what the rest of the path costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_medium.h"
#include "cfg.h"
#include "gopcache.h"
#include "mvcrc.h"
#include "mvdvbts_misc.h"
#include "mvgopmem.h"
#include "mvlogger.h"
#include "mvstorageformat.h"
#include "storageinit.h"
#include "storagemgr.h"
#include "storagemgr_monitor.h"
#include "vodingest.h"

namespace {

// The heap set up as the server sets it up at start-up.
[[maybe_unused]] const bool kHeapKept = (MvKeepFreedHeapMemory(), true);

constexpr uint64_t kBlocks = 4;
constexpr int kGops = 40;
constexpr int kPacketsPerGop = 3325;  // one second at 5 Mbit/s
constexpr tagMvCID kCid = 100000900;
constexpr uint16_t kVideo = 0x100, kAudio = 0x101, kPmt = 0x1000;

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first; e.g. Put(b, 0x0102, 2) appends 0x02 then
// 0x01, so every header field in the title is little-endian.
void Put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds one 188-byte TS packet on pid: the start flag sets the unit-start bit, the low four bits
// of n go into the continuity counter, and the payload is filled with (n + i) cut to a byte. A
// start packet's payload begins with a PES header whose stream id depends on whether pid is
// kVideo.
Bytes Packet(uint16_t pid, bool start, uint32_t n) {
    Bytes p(188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (n & 0x0F));
    for (int i = 4; i < 188; ++i) p[i] = static_cast<uint8_t>(n + i);
    if (start) {
        const uint8_t pes[] = {0, 0, 1, static_cast<uint8_t>(pid == kVideo ? 0xE0 : 0xC0), 0, 0,
                               0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
        memcpy(&p[4], pes, sizeof(pes));
    }
    return p;
}

// Wraps the fixed PMT section in one packet on kPmt: a zero pointer field, the section with its
// length and CRC-32 filled in, then 0xFF fill to 188 bytes.
Bytes PmtPacket() {
    Bytes sec = {0x02, 0xB0, 0, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0,
                 0x1B, 0xE1, 0x00, 0xF0, 0, 0x0F, 0xE1, 0x01, 0xF0, 0};
    // The length counts the bytes after the first three plus the four CRC bytes still to be
    // appended: 22 − 3 + 4 = 23.
    sec[2] = static_cast<uint8_t>(sec.size() - 3 + 4);
    const uint32_t crc = MvCalcCRC32(sec.data(), static_cast<int>(sec.size()));
    for (int i = 3; i >= 0; --i) sec.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x40 | (kPmt >> 8);
    p[2] = kPmt & 0xFF;
    p[3] = 0x10;
    p[4] = 0;
    memcpy(&p[5], sec.data(), sec.size());
    return p;
}

// The whole byte stream of the title.
Bytes Title(size_t& payloadBytes) {
    Bytes b;
    Put(b, kCid, 8);
    Put(b, 1, 8);
    Put(b, kGops, 4);
    Put(b, 1, 8);
    Bytes pat(188);
    MvDVBCreatePAT(pat.data(), 1, kPmt, 0);
    const Bytes pmt = PmtPacket();
    // Each table goes out as a 4-byte size followed by its bytes.
    for (const Bytes* t : std::initializer_list<const Bytes*>{&pat, &pmt}) {
        Put(b, t->size(), 4);
        b.insert(b.end(), t->begin(), t->end());
    }
    Put(b, 0, 4);
    // The PID block is built apart so its size can be written before it.
    Bytes pids;
    for (uint16_t v : {kPmt, kVideo, kVideo, static_cast<uint16_t>(0xFFFF)}) Put(pids, v, 2);
    Put(pids, 1, 4);
    Put(pids, kAudio, 2);
    Put(pids, 0, 4);
    Put(pids, 0, 4);
    Put(b, pids.size(), 4);
    b.insert(b.end(), pids.begin(), pids.end());
    // Only the TS packet bytes are counted, so the Mbit/s figure leaves out all header bytes.
    payloadBytes = 0;
    uint32_t n = 0;
    for (int g = 0; g < kGops; ++g) {
        // Messages of seven packets: m runs 0 to 474, giving 475 × 7 = 3325 packets and 475 × 1316
        // = 625,100 payload bytes per GOP, 25,004,000 for the 40 GOPs.
        for (int m = 0; m * 7 < kPacketsPerGop; ++m) {
            // A 36-byte header opens each message; its second field is 1 only on a GOP's first
            // message and its fifth field grows by one per GOP.
            Put(b, 0, 2);
            Put(b, m == 0 ? 1 : 0, 2);
            Put(b, 0, 8);
            Put(b, 0, 8);
            Put(b, 946684800 + g, 8);
            Put(b, 0, 8);
            // k is the packet's index within its GOP, while n runs on across the whole title so
            // continuity counters never restart.
            for (int i = 0; i < 7; ++i, ++n) {
                const int k = m * 7 + i;
                // Every tenth packet (k = 9, 19, …) is audio; unit starts fall on k = 0 and 9 and
                // on video packets 1000, 2000 and 3000.
                const bool audio = k % 10 == 9;
                const Bytes p = Packet(audio ? kAudio : kVideo, k == 0 || k == 9 || k % 1000 == 0, n);
                b.insert(b.end(), p.begin(), p.end());
            }
            payloadBytes += 1316;
        }
    }
    Put(b, 1, 2);
    return b;
}

struct Medium : MvBenchMedium {
    Medium() : MvBenchMedium(kBlocks, "mvbenchvod") {}
};

// Hands the outcome from the ingest thread to the bench thread: Report is the onDone callback with
// the Done itself as its argument, and the bench thread waits on cv until done is set.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    HSCVODOutcome outcome = HSCVODOutcome::Refused;
    static void Report(void* arg, HSCVODOutcome o) {
        Done* d = static_cast<Done*>(arg);
        std::lock_guard<std::mutex> lock(d->m);
        d->outcome = o;
        d->done = true;
        d->cv.notify_all();
    }
};

void BM_VodIngestTitle(benchmark::State& state) {
    // The pause after each GOP in microseconds; 0 removes it.
    const uint32_t pauseUs = static_cast<uint32_t>(state.range(0));
    MvLogEnable(false);
    ITGMainConf* conf = ITGGetMainConf();
    conf->READERSLOTS = 2;
    MvGopCache::ITGCacheInit(64ull << 20);
    Medium medium;
    std::map<uint16_t, tagITGStorageInfo> media;
    media[1].path = medium.path;
    auto mgr = std::make_unique<HSCStorageManager>(false);
    // The one medium must load, otherwise the run aborts.
    if (MvLoadStorages(*mgr, media) != 1) abort();
    size_t payload = 0;
    const Bytes title = Title(payload);

    double seconds = 0;
    for (auto _ : state) {
        int fds[2];
        // fds[0] is handed to the ingest thread inside MvTCPSock; fds[1] is the client end, closed
        // after the join.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        Done done;
        HSCVODSetup setup;
        setup.manager = mgr.get();
        setup.gopPauseUs = pauseUs;
        setup.onDone = Done::Report;
        setup.onDoneArg = &done;
        const auto t0 = std::chrono::steady_clock::now();
        if (!HSCStartVODThreadWith(std::make_unique<MvTCPSock>(fds[0]), setup)) abort();
        std::thread client([&] {
            uint8_t ready[4];
            // The client sends nothing until four bytes have come from the server.
            if (recv(fds[1], ready, 4, MSG_WAITALL) != 4) abort();
            const uint8_t* p = title.data();
            size_t left = title.size();
            while (left > 0) {
                const ssize_t rc = send(fds[1], p, left, MSG_NOSIGNAL);
                if (rc <= 0) abort();
                p += rc;
                left -= static_cast<size_t>(rc);
            }
            uint8_t byte;
            // Drains until recv returns 0 or fails, so the client ends only once the server end is
            // closed.
            while (recv(fds[1], &byte, 1, 0) > 0) {
            }
        });
        {
            std::unique_lock<std::mutex> lock(done.m);
            done.cv.wait(lock, [&] { return done.done; });
        }
        // The clock stops at the outcome report, before the join, so the client's drain is not
        // timed.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        client.join();
        close(fds[1]);
        // Any outcome other than Complete aborts the whole benchmark.
        if (done.outcome != HSCVODOutcome::Complete) abort();
        state.SetIterationTime(s);
        seconds += s;

        // Untimed: the title's blocks go back to the pool for the next push.
        HSCCIDInfo* record = mgr->GetCIDInfoNOS(kCid);
        // Retention passes run with the current time until WaitFreeAll reports every block freed,
        // so each push meets the same free pool.
        uint64_t count = 0;
        record->ForceFreeAll(count);
        HSCRetentionState rs;
        HSCRetentionStart(*record, rs);
        while (!record->WaitFreeAll()) HSCRetentionPass(*mgr, *record, rs, MvTimeNow());
    }
    // E.g. 3 titles in 4.5 s give 120 / 4.5 = 26.7 GOP/s, 3 × 200.0 Mbit / 4.5 s = 133 Mbit/s, and
    // with a 30000 µs pause a bound of 33.3, so of_bound 0.80.
    const double gops = static_cast<double>(kGops) * static_cast<double>(state.iterations());
    state.counters["GOP/s"] = gops / seconds;
    state.counters["Mbit/s"] =
        static_cast<double>(payload) * 8.0 * static_cast<double>(state.iterations()) / seconds / 1e6;
    if (pauseUs != 0) state.counters["of_bound"] = gops / seconds / (1e6 / pauseUs);

    mvtest::CloseStorage(mgr, media);
    MvLogEnable(true);
}
// Two runs, 30 ms pause and none, three titles each, timed by SetIterationTime.
BENCHMARK(BM_VodIngestTitle)->Arg(30000)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
