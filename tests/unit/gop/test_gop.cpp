// The GOP object: packet records, the mapped data block, duplication, the factory and the
// reference protocol; the copy of a PID's audio state.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mvcommondata.h"
#include "mvstorageformat.h"
#include "mvtest_log.h"

namespace {

// True when no page of [p, p + n) is mapped (msync reports ENOMEM for unmapped ranges).
bool Unmapped(const void* p, size_t n) {
    // msync fails with ENOMEM when the range takes in unmapped pages. MS_ASYNC asks for no waiting
    // on writeback, and the const_cast is there only because msync takes a non-const pointer.
    return msync(const_cast<void*>(p), n, MS_ASYNC) == -1 && errno == ENOMEM;
}
// A zero return means msync accepted every page of the range, so one call checks a whole block.
bool Mapped(const void* p, size_t n) { return msync(const_cast<void*>(p), n, MS_ASYNC) == 0; }

// Reads four bytes as a big-endian value, the byte order of the RTP header fields; bytes 00 02 0F
// 58 give 135000.
uint32_t BE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Little-endian read for the two timestamp words at the front of a record: the loop starts at p[7]
// and shifts each earlier byte in, so p[0] ends up least significant.
int64_t LE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// A record whose slots carry a recognisable pattern: slot k's bytes 4..187 hold `tag + k`.
std::vector<uint8_t> PatternRecord(uint8_t tag, uint16_t seq) {
    // Zero fill, then MvInitRTPData writes the timestamp, the RTP header and each slot's four TS
    // header bytes; the loop below overwrites only bytes 4 to 187 of each slot.
    std::vector<uint8_t> rec(MV_GOP_RECORD_SIZE, 0);
    MvInitRTPData(timespec{100, 0}, rec.data(), seq);
    // Slots start after MV_GOP_RECORD_HEADER_SIZE and are 188 bytes apart; with tag 0x10, slot 3
    // holds 0x13, and tag + k wraps modulo 256.
    for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k)
        memset(&rec[MV_GOP_RECORD_HEADER_SIZE + k * MV_TS_PACKET_SIZE + 4], tag + k, 184);
    return rec;
}

// Adds n copies of value through the buffer's own Add, so the buffer holds its own bytes and
// GetLength reports n.
void FillBuffer(MvBuffer& b, uint8_t value, int n) {
    std::vector<uint8_t> bytes(n, value);
    b.Add(bytes.data(), n);
}

// Shared set-up for factory-built GOPs: a one-packet PAT, a two-packet PMT, an empty ECM buffer,
// and PID data where PCR and video share PID 0x101, so the PID set must hold that PID once.
struct GopFixture : ::testing::Test {
    MvBuffer pat, pmt, ecm;
    HSCPIDData pids;
    // Passed to MvInitGOP, which gives the new GOP this id and advances the counter, as the
    // factory test checks with 41 and then 42.
    uint64_t nextGop = 41;
    void SetUp() override {
        FillBuffer(pat, 0x47, 188);
        FillBuffer(pmt, 0x48, 376);
        pids.pmtPid = 0x100;
        pids.pcrPid = 0x101;
        pids.videoPid = 0x101;
        pids.audioPids = {0x102, 0x103};
        pids.caPids = {0x200};
        pids.otherPids = {0x300};
    }
    // The GOP comes back with a reference count of zero; tests take a reference with AddRef and
    // then Release it, which deletes the GOP.
    HSCGop* NewLiveGop() {
        return MvInitGOP(MvCIDMake(12, 1, 0), nullptr, nextGop, pat, pmt, ecm, pids,
                         MV_GOP_CAPACITY_LIVE);
    }
};

// Counts destructions, to see which Release deleted the GOP and that it happened once.
struct CountedGop : HSCGop {
    // Points at a counter owned by the test, so the count is still readable after the object is
    // deleted.
    explicit CountedGop(std::atomic<int>* d) : deaths(d) {}
    // The override keyword needs HSCGop's destructor to be virtual, so deleting through the base
    // pointer inside Release reaches this destructor.
    ~CountedGop() override { deaths->fetch_add(1); }
    std::atomic<int>* deaths;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(GopRecord, LayoutOfAFreshRecord) {
    // Prefilling with 0xAA shows which bytes the init writes and which it leaves alone.
    std::vector<uint8_t> rec(MV_GOP_RECORD_SIZE, 0xAA);
    MvInitRTPData(timespec{1, 500000000}, rec.data(), 0xBEEF);
    // The timespec of 1.5 s is stored as seconds and then nanoseconds, each a little-endian 64-bit
    // word, at bytes 0 and 8.
    EXPECT_EQ(LE64(&rec[0]), 1);
    EXPECT_EQ(LE64(&rec[8]), 500000000);
    // RTP fixed header: 0x80 is version 2 with no padding, no extension and no CSRCs, and 0x21 is
    // payload type 33 with the marker bit clear.
    EXPECT_EQ(rec[16], 0x80);
    EXPECT_EQ(rec[17], 0x21);
    EXPECT_EQ(rec[18], 0xBE);  // sequence, big-endian
    EXPECT_EQ(rec[19], 0xEF);
    // 1.5 s at 90 kHz is 135000 ticks. Bytes 24 to 27, the SSRC field, are zero.
    EXPECT_EQ(BE32(&rec[20]), 135000u);  // 90000 + 45000
    EXPECT_EQ(BE32(&rec[24]), 0u);
    // Each of the 7 slots gets a TS header: sync byte 0x47, PID 0x1FFF from 0x1F 0xFF, and 0x10
    // for payload only with continuity counter zero.
    for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k) {
        const uint8_t* slot = &rec[28 + 188 * k];
        EXPECT_EQ(slot[0], 0x47) << k;
        EXPECT_EQ(slot[1], 0x1F) << k;
        EXPECT_EQ(slot[2], 0xFF) << k;
        EXPECT_EQ(slot[3], 0x10) << k;
        // The rest of a slot is left as it was.
        for (int i = 4; i < 188; ++i) ASSERT_EQ(slot[i], 0xAA) << k << ':' << i;
    }
    // 16 bytes of timestamp plus 12 of RTP header make the 28-byte prefix, and seven 188-byte
    // packets bring the record to 1344 bytes.
    EXPECT_EQ(28 + 188 * 7, MV_GOP_RECORD_SIZE);
}

TEST(GopRecord, RtpTimestampIs90kHzTruncatedTo32Bits) {
    struct Case { int64_t sec; long nsec; uint32_t ts; };
    // Ticks are nanoseconds times 90000 over 1e9, truncated, then cut to 32 bits. For example,
    // 47722 s gives 4294980000, which wraps to 12704.
    const Case cases[] = {
        {0, 0, 0},
        {0, 11111, 0},              // 0.99 ticks
        {0, 11112, 1},              // 1.00008 ticks
        {0, 999999999, 89999},
        {47721, 0, 4294890000u},    // just below 2^32
        {47722, 0, 4294980000ull & 0xFFFFFFFFull},  // wraps
        {1700000000, 123456789, static_cast<uint32_t>(1700000000ull * 90000 + 11111)},
    };
    for (const auto& c : cases) {
        timespec t{};
        t.tv_sec = c.sec;
        t.tv_nsec = c.nsec;
        EXPECT_EQ(MvRTPTimestamp(t), c.ts) << c.sec << "s " << c.nsec << "ns";
        // The same value must appear big-endian at byte 20 of a record built from the same time.
        std::vector<uint8_t> rec(MV_GOP_RECORD_SIZE);
        MvInitRTPData(t, rec.data(), 1);
        EXPECT_EQ(BE32(&rec[20]), c.ts);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(GopBlock, NewObjectIsEmpty) {
    // A default-constructed GOP owns no block, and 0xFFFF marks each of its PIDs as unset.
    HSCGop gop;
    EXPECT_EQ(gop.refCount.load(), 0);
    EXPECT_EQ(gop.accessorVersion, 0u);
    EXPECT_EQ(gop.data, nullptr);
    EXPECT_EQ(gop.mappedSize, 0u);
    EXPECT_EQ(gop.pmtPid, 0xFFFF);
    EXPECT_EQ(gop.pcrPid, 0xFFFF);
    EXPECT_EQ(gop.videoPid, 0xFFFF);
    EXPECT_EQ(gop.ecmPid, 0xFFFF);
    EXPECT_TRUE(gop.pidSet.empty());
    // 128 is the footprint of the bare object; the duplicate test adds buffer, block and index
    // sizes on top of it.
    EXPECT_EQ(gop.ComputeFootprint(), 128u);
}

TEST(GopBlock, ReAllocRoundsToPagesAndDropsContents) {
    struct Case { uint32_t dataSize; uint32_t mapped; };
    // Sizes round up to 4096-byte pages: 1 and 1344 give one page, 4097 gives two, and the live
    // capacity is already a multiple of the page size.
    const Case cases[] = {{1, 4096}, {1344, 4096}, {4096, 4096}, {4097, 8192}, {3 * 1344, 4096},
                          {MV_GOP_CAPACITY_LIVE, MV_GOP_CAPACITY_LIVE}};
    for (const auto& c : cases) {
        HSCGop gop;
        gop.dataSize = c.dataSize;
        // ReAlloc maps a fresh block of dataSize rounded up and gives back any earlier block;
        // fresh anonymous pages read as zero.
        ASSERT_TRUE(gop.ReAlloc());
        ASSERT_NE(gop.data, nullptr);
        EXPECT_EQ(gop.mappedSize, c.mapped) << c.dataSize;
        EXPECT_TRUE(Mapped(gop.data, gop.mappedSize));
        EXPECT_EQ(gop.data[0], 0);
        EXPECT_EQ(gop.data[gop.mappedSize - 1], 0);
        // Marks every byte of the block, so any page handed back by the next ReAlloc would show
        // 0x5A.
        memset(gop.data, 0x5A, gop.mappedSize);
        // The old block goes back to the page pool and is most likely handed out again at once:
        // the new block must not show any of its bytes.
        ASSERT_TRUE(gop.ReAlloc());
        // Sampling every 256th byte and the last byte is enough to catch a reused page that still
        // holds 0x5A.
        for (uint32_t i = 0; i < c.mapped; i += 256) ASSERT_EQ(gop.data[i], 0) << i;
        EXPECT_EQ(gop.data[c.mapped - 1], 0);
    }
}

TEST(GopBlock, ReAllocOfZeroLeavesNothingMapped) {
    HSCGop gop;
    // With dataSize zero, ReAlloc succeeds but maps nothing.
    ASSERT_TRUE(gop.ReAlloc());
    EXPECT_EQ(gop.data, nullptr);
    EXPECT_EQ(gop.mappedSize, 0u);

    gop.dataSize = 10000;
    ASSERT_TRUE(gop.ReAlloc());
    uint8_t* old = gop.data;
    // 10000 rounds up to three pages, 12288 bytes, and all of them are written here.
    memset(old, 0x33, 12288);
    gop.dataSize = 0;
    ASSERT_TRUE(gop.ReAlloc());
    EXPECT_EQ(gop.data, nullptr);
    EXPECT_EQ(gop.mappedSize, 0u);
    // A later GOP of the same size may get those pages, zeroed.
    HSCGop next;
    // Same 12288 bytes as the block just freed; if the kernel hands back those pages, they must
    // read as zero.
    next.dataSize = 12288;
    ASSERT_TRUE(next.ReAlloc());
    for (uint32_t i = 0; i < 12288; ++i) ASSERT_EQ(next.data[i], 0) << i;
}

TEST(GopBlock, ReAllocRefusesASizeThatDoesNotFitThirtyTwoBits) {
    HSCGop gop;
    gop.dataSize = 0xFFFFF000u;  // the largest that rounds within 32 bits
    ASSERT_TRUE(gop.ReAlloc());  // address space only (no swap reservation)
    EXPECT_EQ(gop.mappedSize, 0xFFFFF000u);
    gop.dataSize = 0xFFFFF001u;
    // 0xFFFFF001 would round up to 2^32, which does not fit the 32-bit size, so ReAlloc refuses
    // and leaves no block behind.
    EXPECT_FALSE(gop.ReAlloc());
    EXPECT_EQ(gop.data, nullptr);
    EXPECT_EQ(gop.mappedSize, 0u);
}

TEST_F(GopFixture, ReMapShrinksInPlaceAndKeepsData) {
    HSCGop* gop = NewLiveGop();
    ASSERT_EQ(gop->mappedSize, MV_GOP_CAPACITY_LIVE);
    // Three 1344-byte records fill 4032 bytes, which is less than one page.
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(gop->AppendRecord(PatternRecord(0x10 * r, r).data()));
    ASSERT_EQ(gop->dataSize, 4032u);
    uint8_t* before = gop->data;
    std::vector<uint8_t> copy(gop->data, gop->data + gop->dataSize);

    // ReMap resizes the mapping to dataSize rounded up, here 4096, in place at the same address.
    ASSERT_TRUE(gop->ReMap());
    EXPECT_EQ(gop->mappedSize, 4096u);
    EXPECT_EQ(gop->data, before) << "the block never moves";
    EXPECT_EQ(0, memcmp(gop->data, copy.data(), copy.size()));
    // Everything past the first page of the live capacity must now be unmapped.
    EXPECT_TRUE(Unmapped(before + 4096, MV_GOP_CAPACITY_LIVE - 4096)) << "tail given back";
    // 4032 bytes are 3 records of 7 slots each, 21 slots.
    EXPECT_EQ(HSCPacketSlots(gop->dataSize), 21u);
    // A fourth record would need 5376 bytes, more than the 4096 still mapped, so AppendRecord
    // refuses and dataSize stays the same.
    EXPECT_FALSE(gop->AppendRecord(PatternRecord(1, 1).data())) << "no room after the shrink";
    EXPECT_EQ(gop->dataSize, 4032u);

    // Same size again: nothing to do.
    ASSERT_TRUE(gop->ReMap());
    EXPECT_EQ(gop->data, before);
    gop->AddRef();
    // Release returns true because it dropped the only reference and deleted the GOP.
    EXPECT_TRUE(gop->Release());
}

TEST_F(GopFixture, ReMapOfAnEmptyGopKeepsTheReservation) {
    HSCGop* gop = NewLiveGop();
    uint8_t* before = gop->data;
    // With dataSize zero, ReMap keeps the full live reservation instead of shrinking it.
    ASSERT_TRUE(gop->ReMap());
    EXPECT_EQ(gop->mappedSize, MV_GOP_CAPACITY_LIVE);
    EXPECT_EQ(gop->data, before);
    gop->AddRef();
    gop->Release();
}

TEST(GopBlock, FailedReMapKeepsTheOldMapping) {
    HSCGop gop;
    gop.dataSize = 3 * 4096;
    ASSERT_TRUE(gop.ReAlloc());
    uint8_t* real = gop.data;
    gop.data = real + 1;  // not page-aligned: the kernel refuses the resize
    gop.dataSize = 4096;
    // The resize request fails, so ReMap returns false and leaves data, mappedSize and all three
    // pages as they were.
    EXPECT_FALSE(gop.ReMap());
    EXPECT_EQ(gop.data, real + 1);
    EXPECT_EQ(gop.mappedSize, 3u * 4096);
    EXPECT_TRUE(Mapped(real, 3 * 4096));
    // Restores the real pointer so the destructor unmaps the block that was mapped.
    gop.data = real;
}

TEST(GopBlock, ReMapNeverMovesTheBlock) {
    // A block of one page with another mapping right behind it: growing in place is impossible,
    // and the block must not be moved to make room.
    void* area = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // The GOP takes the first page of the two-page mapping as its block, and the second page rules
    // out growth in place.
    HSCGop gop;
    gop.data = static_cast<uint8_t*>(area);
    gop.mappedSize = 4096;
    gop.data[0] = 9;
    gop.dataSize = 5000;
    // 5000 bytes need two pages. ReMap may not move the block, so it fails and the address, size
    // and contents stay.
    EXPECT_FALSE(gop.ReMap());
    EXPECT_EQ(gop.data, area);
    EXPECT_EQ(gop.mappedSize, 4096u);
    EXPECT_EQ(gop.data[0], 9);
    munmap(static_cast<uint8_t*>(area) + 4096, 4096);  // the GOP unmaps its own page
}

TEST(GopBlock, BlockReservesNoSwap) {
    // Mode 2 is strict overcommit, where the kernel ignores MAP_NORESERVE, so the flag check could
    // not pass.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    overcommit >> mode;
    if (mode == 2) GTEST_SKIP() << "strict overcommit ignores the no-reserve request";
    HSCGop gop;
    gop.dataSize = MV_GOP_CAPACITY_VOD;
    ASSERT_TRUE(gop.ReAlloc());
    char start[32];
    // Each smaps entry begins with the start address in lowercase hex and a dash; that prefix
    // finds the block's entry.
    snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(gop.data));
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inBlock = false, found = false;
    while (std::getline(smaps, line)) {
        // Marks the block's entry; its VmFlags line comes later in the same entry.
        if (line.rfind(start, 0) == 0) inBlock = true;
        else if (inBlock && line.rfind("VmFlags:", 0) == 0) {
            // "nr" in VmFlags marks a mapping made without swap reservation. The appended space
            // lets a flag at the end of the line still match " nr ".
            EXPECT_NE((line + " ").find(" nr "), std::string::npos) << line;
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found) << "mapping not listed";
}

TEST(GopBlock, AppendStopsAtTheCapacity) {
    HSCGop gop;
    gop.dataSize = MV_GOP_CAPACITY_LIVE;
    ASSERT_TRUE(gop.ReAlloc());
    // dataSize is reset after mapping, so appends start at offset zero while the 8 MiB stay
    // mapped.
    gop.dataSize = 0;
    std::vector<uint8_t> rec = PatternRecord(1, 1);
    int appended = 0;
    while (gop.AppendRecord(rec.data())) ++appended;
    // 8388608 / 1344 is 6241 with 704 bytes left over, less than one record, so the next append
    // fails.
    EXPECT_EQ(appended, 6241);  // whole records in 8 MiB
    EXPECT_EQ(gop.dataSize, 6241u * 1344);
    EXPECT_EQ(HSCPacketSlots(gop.dataSize), 6241u * 7);

    HSCGop none;  // nothing mapped: nothing appended
    // With nothing mapped, AppendRecord fails and dataSize stays zero.
    EXPECT_FALSE(none.AppendRecord(rec.data()));
    EXPECT_EQ(none.dataSize, 0u);
}

// ---------------------------------------------------------------------------------------------

TEST_F(GopFixture, FactoryFillsTheNewGop) {
    HSCGop* gop = NewLiveGop();
    EXPECT_EQ(gop->gopId, 41u);
    EXPECT_EQ(nextGop, 42u);
    // The factory hands out a GOP with no references and accessorVersion 1; under that version,
    // Duplicate also copies the packet index and the accessors.
    EXPECT_EQ(gop->refCount.load(), 0);
    EXPECT_EQ(gop->accessorVersion, 1u);
    EXPECT_EQ(gop->cid, MvCIDMake(12, 1, 0));
    EXPECT_EQ(gop->dataSize, 0u);
    EXPECT_EQ(gop->mappedSize, MV_GOP_CAPACITY_LIVE);
    EXPECT_TRUE(Mapped(gop->data, gop->mappedSize));
    EXPECT_NE(gop->startTime, 0u);
    EXPECT_EQ(gop->pts, 0u);
    EXPECT_EQ(gop->closedSize, 0u);
    EXPECT_EQ(gop->patPackets.GetLength(), 188);
    EXPECT_EQ(gop->pmtPackets.GetLength(), 376);
    EXPECT_EQ(gop->pmtPackets.GetData()[375], 0x48);
    EXPECT_EQ(gop->ecmPackets.GetLength(), 0);
    // Differing data pointers show the GOP holds its own copy of the PAT bytes.
    EXPECT_NE(gop->patPackets.GetData(), pat.GetData()) << "copied, not shared";
    EXPECT_EQ(gop->pmtPid, 0x100);
    EXPECT_EQ(gop->ecmPid, 0xFFFF);
    EXPECT_EQ(gop->audioPids, (std::vector<uint16_t>{0x102, 0x103}));
    // The set holds PID 0 and each PID from the fields, so the shared PCR and video PID appears
    // only once.
    const std::map<uint16_t, bool> want = {{0, true},     {0x100, true}, {0x101, true},
                                           {0x102, true}, {0x103, true}, {0x200, true},
                                           {0x300, true}, {0xFFFF, true}};
    EXPECT_EQ(gop->pidSet, want) << "an unset ECM PID puts 0xFFFF in the set";

    // CID 0 with the VOD capacity; nextGop is now 42, and this GOP takes that id.
    HSCGop* second = MvInitGOP(0, nullptr, nextGop, pat, pmt, ecm, pids, MV_GOP_CAPACITY_VOD);
    EXPECT_EQ(second->gopId, 42u);
    EXPECT_EQ(second->mappedSize, MV_GOP_CAPACITY_VOD);
    second->AddRef();
    second->Release();
    gop->AddRef();
    gop->Release();
}

TEST(GopPidSet, RebuiltFromScratch) {
    HSCGop gop;
    // RebuildPidSet must clear this entry rather than add to it.
    gop.pidSet[0x777] = true;  // stale entry
    gop.pmtPid = 0x20;
    gop.pcrPid = 0x21;
    gop.videoPid = 0x21;
    gop.ecmPid = 1;  // protection marker
    gop.otherPids = {0x30};
    // The new set is PID 0 plus the PMT, PCR, video, ECM and other PIDs; 0x21 appears once
    // although two fields hold it.
    gop.RebuildPidSet();
    const std::map<uint16_t, bool> want = {{0, true}, {1, true}, {0x20, true}, {0x21, true},
                                           {0x30, true}};
    EXPECT_EQ(gop.pidSet, want);

    HSCPIDData pd;
    // A default HSCPIDData has every PID unset at 0xFFFF and empty lists, so its set holds only
    // PID 0 and 0xFFFF.
    pd.RebuildPidSet();
    EXPECT_EQ(pd.pidSet, (std::map<uint16_t, bool>{{0, true}, {0xFFFF, true}}));
}

// The one copy of a program's PID fields (GOP set-up, GOP copy, extra data decode): every field
// arrives, by copy and by move, and pidSet follows the fields, never a stale set on either side.
TEST(GopPidSet, SetProgramPidsTakesEveryFieldAndRebuildsTheSet) {
    HSCPIDData from;
    from.pmtPid = 0x20;
    from.pcrPid = 0x21;
    from.videoPid = 0x22;
    from.ecmPid = 0x23;
    from.audioPids = {0x30, 0x31};
    from.caPids = {0x40};
    from.otherPids = {0x50, 0x51, 0x52};
    from.pidSet = {{0x999, true}};  // not what the fields say: must not be copied
    const std::map<uint16_t, bool> want = {{0, true},    {0x20, true}, {0x21, true}, {0x22, true},
                                           {0x23, true}, {0x30, true}, {0x31, true}, {0x40, true},
                                           {0x50, true}, {0x51, true}, {0x52, true}};
    // Checks each field against the source, and checks the set against want, which is built from
    // the fields and never from from.pidSet.
    auto expectSame = [&](const HSCProgramPids& got, const char* how) {
        EXPECT_EQ(got.pmtPid, from.pmtPid) << how;
        EXPECT_EQ(got.pcrPid, from.pcrPid) << how;
        EXPECT_EQ(got.videoPid, from.videoPid) << how;
        EXPECT_EQ(got.ecmPid, from.ecmPid) << how;
        EXPECT_EQ(got.audioPids, from.audioPids) << how;
        EXPECT_EQ(got.caPids, from.caPids) << how;
        EXPECT_EQ(got.otherPids, from.otherPids) << how;
        EXPECT_EQ(got.pidSet, want) << how;
    };

    HSCGop copied;
    copied.pidSet[0x777] = true;  // stale entries of the target go
    copied.audioPids = {0x555};
    copied.SetProgramPids(from);
    expectSame(copied, "copy");
    // from.audioPids still has its two entries after the copy.
    EXPECT_EQ(from.audioPids.size(), 2u) << "a copy leaves its source as it was";

    // A copy of from is the one moved in, so from stays intact for the comparisons in expectSame.
    HSCProgramPids source = from;
    HSCGop moved;
    moved.SetProgramPids(std::move(source));
    expectSame(moved, "move");
}

// ---------------------------------------------------------------------------------------------

struct DuplicateFixture : GopFixture {
    HSCGop* src = nullptr;
    void SetUp() override {
        // The base SetUp has to run first, since it fills the pat and pmt buffers that NewLiveGop
        // copies.
        GopFixture::SetUp();
        // Unlike the base fixture, the ECM buffer here holds one packet, so the copies can be
        // checked for it.
        FillBuffer(ecm, 0x49, 188);
        src = NewLiveGop();
        // Five records are 6720 bytes, so the ReMap below shrinks the block to two pages, 8192
        // bytes.
        for (int r = 0; r < 5; ++r) ASSERT_TRUE(src->AppendRecord(PatternRecord(r, r).data()));
        src->closedSize = src->dataSize;
        src->ReMap();
        src->spare32 = 0;
        src->pts = 0x12345678;
        src->footprint = 999;
        // Self-links, a nonzero footprint and three references, none of which Duplicate may carry
        // into the copy.
        src->cacheNext = src;
        src->cachePrev = src;
        src->refCount = 3;
        FillBuffer(src->extraData, 0xEE, 77);
        MvTSInfo info;
        info.flags = MV_TSINFO_VIDEO;
        info.packetOffset = 28;
        // Ten index entries of MV_TSINFO_SIZE bytes each, 100 bytes of the footprint.
        src->tsInfos.assign(10, info);
        // Two accessors, ids 1 and 4, each with one sequence entry; accessor 1 also has a 4-byte
        // buffer.
        MvAccessor* a = src->MvAccessorAllocate(1, true);
        a->headerCount = 1;
        a->entries.push_back(MvSeqEntry{2, 0, 4, 0});
        FillBuffer(a->buffer, 0x24, 4);
        src->MvAccessorAllocate(4, true)->entries.push_back(MvSeqEntry{16, 0, 18, 0});
    }
    void TearDown() override {
        // Forces the count to one whatever the test did, so this Release deletes the source.
        src->refCount = 1;
        src->Release();
    }
};

TEST_F(DuplicateFixture, CopyIsEqualAndIndependent) {
    HSCGop* copy = src->Duplicate();
    // The copy starts with no references, no cache links and a zero footprint.
    EXPECT_EQ(copy->refCount.load(), 0);
    EXPECT_EQ(copy->cacheNext, nullptr);
    EXPECT_EQ(copy->cachePrev, nullptr);
    EXPECT_EQ(copy->footprint, 0u);
    EXPECT_EQ(copy->gopId, src->gopId);
    EXPECT_EQ(copy->cid, src->cid);
    EXPECT_EQ(copy->startTime, src->startTime);
    EXPECT_EQ(copy->pts, src->pts);
    EXPECT_EQ(copy->closedSize, src->closedSize);
    EXPECT_EQ(copy->accessorVersion, 1u);
    ASSERT_EQ(copy->dataSize, 5u * 1344);
    // The copy maps only dataSize rounded up to pages: 8192 for 6720 bytes.
    EXPECT_EQ(copy->mappedSize, 8192u) << "only its own size, not the capacity";
    EXPECT_NE(copy->data, src->data);
    EXPECT_EQ(0, memcmp(copy->data, src->data, copy->dataSize));
    EXPECT_EQ(copy->ecmPackets.GetLength(), 188);
    EXPECT_EQ(copy->extraData.GetLength(), 77);
    EXPECT_EQ(copy->pidSet, src->pidSet);
    EXPECT_EQ(copy->tsInfos.size(), 10u);
    ASSERT_EQ(copy->accessors.size(), 2u);
    // at(1) looks up the accessor with id 1; a different pointer from the source's shows it was
    // copied deeply.
    MvAccessor* a = copy->accessors.at(1);
    EXPECT_NE(a, src->accessors.at(1));
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(a->headerCount, 1);
    ASSERT_EQ(a->entries.size(), 1u);
    EXPECT_EQ(a->entries[0].b, 4u);
    EXPECT_EQ(a->buffer.GetLength(), 4);

    // Changing the original leaves the copy alone.
    src->data[100] ^= 0xFF;
    // Every change here goes to the source alone; the copy's block, accessor buffer and index must
    // stay as they were.
    src->accessors.at(1)->buffer.Add(uint8_t{1});
    src->ClearAccessors();
    EXPECT_NE(copy->data[100], src->data[100]);
    EXPECT_EQ(a->buffer.GetLength(), 4);
    EXPECT_EQ(copy->tsInfos.size(), 10u);
    // The total is 128 for the object, 77 of extra data, the 8192-byte block, PAT 188, PMT 376,
    // ECM 188, ten 10-byte index entries, then accessor 1 with a 13-byte entry and a 4-byte
    // buffer, and accessor 4 with one entry.
    EXPECT_EQ(copy->ComputeFootprint(),
              128u + 77 + 8192 + 188 + 376 + 188 + 10 * 10 + (13 + 4) + 13);
    copy->AddRef();
    copy->Release();
}

TEST_F(DuplicateFixture, VersionZeroCopiesNeitherIndexNorAccessors) {
    src->accessorVersion = 0;
    // With accessorVersion 0, Duplicate copies the block, the packet buffers, the extra data and
    // the PIDs, but leaves tsInfos and accessors empty.
    HSCGop* copy = src->Duplicate();
    EXPECT_EQ(copy->accessorVersion, 0u);
    EXPECT_TRUE(copy->tsInfos.empty());
    EXPECT_TRUE(copy->accessors.empty());
    ASSERT_EQ(copy->dataSize, src->dataSize);
    EXPECT_EQ(0, memcmp(copy->data, src->data, copy->dataSize));
    EXPECT_EQ(copy->patPackets.GetLength(), 188);
    EXPECT_EQ(copy->pmtPackets.GetLength(), 376);
    EXPECT_EQ(copy->ecmPackets.GetLength(), 188);
    EXPECT_EQ(copy->extraData.GetLength(), 77);
    EXPECT_EQ(copy->pmtPid, 0x100);
    EXPECT_EQ(copy->caPids, src->caPids);
    EXPECT_EQ(copy->otherPids, src->otherPids);
    EXPECT_EQ(copy->pidSet, src->pidSet);
    copy->AddRef();
    copy->Release();
}

TEST(GopDuplicate, EmptyAndInconsistentSources) {
    HSCGop empty;
    // A GOP with no block gives a copy with no block, and the copy's set is rebuilt from the unset
    // fields.
    HSCGop* c1 = empty.Duplicate();
    EXPECT_EQ(c1->data, nullptr);
    EXPECT_EQ(c1->mappedSize, 0u);
    EXPECT_EQ(c1->pidSet.size(), 1u + 1u) << "PID 0 and 0xFFFF";
    // The copy has no references to release, so it is deleted directly.
    delete c1;

    // dataSize beyond the source's mapping: the copy gets its size but only the mapped bytes.
    HSCGop odd;
    odd.dataSize = 4096;
    ASSERT_TRUE(odd.ReAlloc());
    memset(odd.data, 7, 4096);
    // dataSize now claims three pages while only one is mapped.
    odd.dataSize = 3 * 4096;
    HSCGop* c2 = odd.Duplicate();
    // The copy maps three pages for dataSize but copies only the one mapped page, so the rest
    // reads as zero.
    ASSERT_EQ(c2->mappedSize, 3u * 4096);
    EXPECT_EQ(c2->data[4095], 7);
    EXPECT_EQ(c2->data[4096], 0);
    delete c2;
}

// The audio state of a PID: the copy holds every field and its own buffers and index arrays.
TEST(AudioStateDuplicate, CopyIsEqualAndIndependent) {
    MvAData src;
    src.pid = 0x101;
    src.index = 2;
    src.codecKind = 1;
    src.language = 9;
    src.collecting = true;
    const uint8_t bytes[] = {0x47, 0x41, 0x01, 0x10, 0xAA};
    src.pesPackets.Add(bytes, 5);
    src.shelvedPackets.Add(bytes, 3);
    src.pesBytes.Add(bytes + 1, 4);
    MvTSInfo info;
    info.packetOffset = 28;
    info.flags = MV_TSINFO_AUDIO | MV_TSINFO_PUSI;
    src.pesIndex.assign(2, info);
    src.shelvedIndex.assign(3, info);
    src.reservedRecord = 17;
    src.pesLength = 5000;
    src.frameOpen = 1;
    src.carry = 1;
    src.pendingHeaderLength = 14;
    src.carryBuffer.Add(bytes, 2);

    // Duplicate returns a new object that the caller owns, held here by a unique_ptr.
    std::unique_ptr<MvAData> copy(src.Duplicate());
    EXPECT_EQ(copy->pid, 0x101);
    EXPECT_EQ(copy->index, 2);
    EXPECT_EQ(copy->codecKind, 1);
    EXPECT_EQ(copy->language, 9);
    EXPECT_TRUE(copy->collecting);
    EXPECT_EQ(copy->reservedRecord, 17);
    EXPECT_EQ(copy->pesLength, 5000u);
    EXPECT_EQ(copy->frameOpen, 1);
    EXPECT_EQ(copy->carry, 1);
    EXPECT_EQ(copy->pendingHeaderLength, 14u);
    // Holds references to both buffers of each pair, so one loop checks the length, the separate
    // storage and the equal bytes.
    struct Buffers {
        const char* name;
        const MvBuffer& original;
        const MvBuffer& copied;
    };
    const Buffers buffers[] = {
        {"PES packets", src.pesPackets, copy->pesPackets},
        {"shelved packets", src.shelvedPackets, copy->shelvedPackets},
        {"PES bytes", src.pesBytes, copy->pesBytes},
        {"carry", src.carryBuffer, copy->carryBuffer},
    };
    for (const Buffers& b : buffers) {
        SCOPED_TRACE(b.name);
        ASSERT_EQ(b.copied.GetLength(), b.original.GetLength());
        // Different data pointers show each buffer was copied, not shared.
        EXPECT_NE(b.copied.GetData(), b.original.GetData());
        EXPECT_EQ(0, memcmp(b.copied.GetData(), b.original.GetData(),
                            static_cast<size_t>(b.original.GetLength())));
    }
    ASSERT_EQ(copy->pesIndex.size(), 2u);
    ASSERT_EQ(copy->shelvedIndex.size(), 3u);
    EXPECT_EQ(copy->shelvedIndex[2].packetOffset, 28u);
    EXPECT_EQ(copy->shelvedIndex[2].flags, MV_TSINFO_AUDIO | MV_TSINFO_PUSI);

    // Changing the original leaves the copy alone.
    src.pesPackets.GetData()[0] = 0;
    src.carryBuffer.Clean();
    src.shelvedIndex.clear();
    EXPECT_EQ(copy->pesPackets.GetData()[0], 0x47);
    EXPECT_EQ(copy->carryBuffer.GetLength(), 2);
    EXPECT_EQ(copy->shelvedIndex.size(), 3u);
}

TEST(GopAccessors, AllocateAndClear) {
    HSCGop gop;
    gop.tsInfos.resize(3);
    MvAccessor* a = gop.MvAccessorAllocate(3, false);
    EXPECT_EQ(a->id, 3u);
    EXPECT_EQ(a->headerCount, 0);
    // Allocating an existing id returns that accessor; the bool argument does not create a second
    // one.
    EXPECT_EQ(gop.MvAccessorAllocate(3, true), a) << "an existing accessor is returned";
    gop.MvAccessorAllocate(5, false);
    EXPECT_EQ(gop.accessors.size(), 2u);
    // ClearAccessors drops the accessors and also empties tsInfos.
    gop.ClearAccessors();
    EXPECT_TRUE(gop.accessors.empty());
    EXPECT_TRUE(gop.tsInfos.empty());
    gop.MvAccessorAllocate(1, false);  // deleted with the GOP (the leak checker watches)
}

// ---------------------------------------------------------------------------------------------

TEST(GopReference, LastReleaseDeletesOnce) {
    std::atomic<int> deaths{0};
    auto* gop = new CountedGop(&deaths);
    // AddRef returns the count after the increment.
    EXPECT_EQ(gop->AddRef(), 1);
    EXPECT_EQ(gop->AddRef(), 2);
    // Release returns true only on the call that brings the count to zero and deletes.
    EXPECT_FALSE(gop->Release());
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_TRUE(gop->Release());
    EXPECT_EQ(deaths.load(), 1);
}

TEST(GopReference, ConcurrentHoldersAndReleasers) {
    // Threads take and give back references while the creator holds one: never deleted early.
    std::atomic<int> deaths{0};
    auto* gop = new CountedGop(&deaths);
    // The creator's reference keeps the count at one or more for the whole first phase.
    gop->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([gop] {
            // Each round leaves the count as it found it, so after the joins it must be back at
            // one.
            for (int i = 0; i < 20000; ++i) {
                gop->AddRef();
                gop->AddRef();
                gop->Release();
                gop->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_EQ(gop->refCount.load(), 1);

    // Many holders let go at once: exactly one of them deletes.
    for (int t = 0; t < 7; ++t) gop->AddRef();
    // With seven more references the count is 8, one for each thread below.
    std::atomic<int> deleters{0};
    // go holds every thread until all of them have started, so their releases overlap.
    std::atomic<bool> go{false};
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (gop->Release()) deleters.fetch_add(1);
        });
    go = true;
    for (auto& t : threads) t.join();
    // Exactly one Release sees the count reach zero and deletes; no thread touches gop after its
    // own Release.
    EXPECT_EQ(deleters.load(), 1);
    EXPECT_EQ(deaths.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Fatal paths. The logger and the underflow message write to standard output; the dying child
// sends it to standard error, unbuffered, where the death test reads it.

struct GopDeathTest : ::testing::Test {
    // The threadsafe style runs the death test's child by re-executing the test binary, instead of
    // forking this process with its threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GopDeathTest, ReleaseBelowZeroEndsTheProcess) {
    // Releasing a GOP that has no references prints this message and ends the process; the regex
    // expects the message just after a newline.
    EXPECT_DEATH(
        {
            mvtest::StdoutToStderr();
            auto* gop = new HSCGop;
            gop->Release();
        },
        "\nUnlock InQueue error\\.\\.\\.");
}

TEST_F(GopDeathTest, FailedMapEndsTheProcess) {
    // Capping the address space 256 MiB above current use makes the 0x7FFFF000-byte map fail with
    // ENOMEM, errno 12; 2147479552 is that size in decimal.
    EXPECT_DEATH(
        {
            mvtest::StdoutToStderr();
            // Cap the address space a little above what the process uses now.
            std::ifstream status("/proc/self/status");
            std::string key;
            unsigned long long kb = 0;
            while (status >> key)
                if (key == "VmSize:") { status >> kb; break; }
            rlimit lim{};
            lim.rlim_cur = lim.rlim_max = (kb + 256 * 1024) * 1024;
            setrlimit(RLIMIT_AS, &lim);
            HSCGop gop;
            gop.dataSize = 0x7FFFF000u;
            gop.ReAlloc();
        },
        "\\[GQ\\] mmap returned NULL for size\\(2147479552\\), errno\\(12\\)");
}

TEST_F(GopDeathTest, FailedUnmapInReAllocEndsTheProcess) {
    // The second ReAlloc first unmaps the old block. The misaligned pointer makes munmap fail with
    // EINVAL, errno 22, and the "(1)" message ends the process.
    EXPECT_DEATH(
        {
            mvtest::StdoutToStderr();
            HSCGop gop;
            gop.dataSize = 4096;
            gop.ReAlloc();
            gop.data += 1;  // not page-aligned: the kernel refuses the unmap
            gop.ReAlloc();
        },
        "\\[GQ\\] \\(1\\) Unmap failed: 22, \\(0x[0-9a-f]+\\)\\(4096\\)");
}

TEST(GopBlock, FailedUnmapInDestructorOnlyLogs) {
    uint8_t* real = nullptr;
    {
        auto* gop = new HSCGop;
        gop->dataSize = 4096;
        ASSERT_TRUE(gop->ReAlloc());
        real = gop->data;
        gop->data = real + 1;
        testing::internal::CaptureStdout();
        delete gop;  // logs and carries on
        const std::string out = testing::internal::GetCapturedStdout();
        // The destructor logs the failed unmap under its own "(2)" marker and returns.
        EXPECT_NE(out.find("[GQ] (2) Unmap failed: 22"), std::string::npos) << out;
    }
    // The block is still mapped because the unmap failed, so the test unmaps it itself.
    EXPECT_TRUE(Mapped(real, 4096));
    munmap(real, 4096);
}
