// The probe's side of the box protocol: the reassembly of a
// GOP's records from parts as the server cuts them (records straddling parts, interleaved video
// and audio parts, parts missing or out of order, record heads that point past the data).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mvbyteorder.h"
#include "stbprobe.h"

namespace {

constexpr uint32_t kMss = 120;  // 22 payload bytes per part
constexpr uint32_t kPayload = kMss - MV_OTT_HEADER_SIZE;

std::string Record(const std::string& es) {
    std::string r(12, '\0');
    MvPutLE32(reinterpret_cast<uint8_t*>(&r[8]), static_cast<uint32_t>(es.size()));
    return r + es;
}

struct Part {
    std::vector<uint8_t> bytes;
    MvOTTPartHeader h;
};

// Cuts the two payload streams into parts: video first, then audio (as a GOP without leading
// audio is cut); the last part is marked.
std::vector<Part> Cut(uint64_t gop, const std::string& video, const std::string& audio) {
    std::vector<Part> out;
    auto add = [&](const std::string& s, uint8_t type) {
        for (size_t at = 0; at < s.size(); at += kPayload) {
            Part p;
            p.bytes.assign(kMss, 0);
            memcpy(p.bytes.data(), "MOTT", 4);
            MvPutLE64(p.bytes.data() + 20, gop);
            MvPutLE32(p.bytes.data() + 48, static_cast<uint32_t>(out.size()));
            const size_t n = std::min<size_t>(kPayload, s.size() - at);
            MvPutLE32(p.bytes.data() + 56, static_cast<uint32_t>(n));
            p.bytes[60] = type;
            MvPutLE32(p.bytes.data() + 61, kMss << 16 | 3);
            memcpy(p.bytes.data() + MV_OTT_HEADER_SIZE, s.data() + at, n);
            out.push_back(p);
        }
    };
    add(video, MV_OTT_PART_VIDEO);
    add(audio, MV_OTT_PART_AUDIO);
    for (Part& p : out) MvPutLE32(p.bytes.data() + 52, static_cast<uint32_t>(out.size()));
    out.back().bytes[60] |= 1;
    for (Part& p : out) MvOTTPartHeaderDecode(p.bytes.data(), p.bytes.size(), p.h);
    return out;
}

TEST(StbProbe, WholeGopGivesTheElementaryStreams) {
    const std::string v1(30, 'a'), v2(41, 'b'), a1(7, 'x'), a2(25, 'y');
    const auto parts = Cut(77, Record(v1) + Record(v2), Record(a1) + Record(a2));
    StbGopAssembler g;
    g.Start(parts[0].h);
    for (const Part& p : parts)
        ASSERT_TRUE(g.Add(p.h, p.bytes.data() + MV_OTT_HEADER_SIZE, kPayload));
    EXPECT_TRUE(g.Whole());
    EXPECT_TRUE(g.LastSeen());
    EXPECT_EQ(g.Lag(), 3u);
    std::string video, audio;
    uint32_t vr = 0, ar = 0;
    ASSERT_TRUE(g.Extract(video, audio, vr, ar));
    EXPECT_EQ(video, v1 + v2);
    EXPECT_EQ(audio, a1 + a2);
    EXPECT_EQ(vr, 2u);
    EXPECT_EQ(ar, 2u);
}

TEST(StbProbe, IncompleteOrBrokenGops) {
    const auto parts = Cut(5, Record(std::string(60, 'v')), Record(std::string(10, 'a')));
    ASSERT_GE(parts.size(), 4u);
    struct Case {
        const char* name;
        std::vector<size_t> order;
    } cases[] = {
        {"missing part", {0, 2, 3}},
        {"out of order", {1, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        StbGopAssembler g;
        g.Start(parts[0].h);
        for (size_t i : c.order) g.Add(parts[i].h, parts[i].bytes.data() + MV_OTT_HEADER_SIZE, kPayload);
        EXPECT_FALSE(g.Whole()) << c.name;
    }
    // A part of another GOP, and a payload larger than its part, are refused.
    StbGopAssembler g;
    g.Start(parts[0].h);
    MvOTTPartHeader other = parts[1].h;
    other.gop = 6;
    EXPECT_FALSE(g.Add(other, parts[1].bytes.data() + MV_OTT_HEADER_SIZE, kPayload));
    MvOTTPartHeader big = parts[1].h;
    big.payload = kPayload + 1;
    EXPECT_FALSE(g.Add(big, parts[1].bytes.data() + MV_OTT_HEADER_SIZE, kPayload));
    // A record head that claims more bytes than follow is not taken.
    std::string out;
    uint32_t records = 0;
    EXPECT_FALSE(StbSplitRecords(Record("abc").substr(0, 14), out, records));
    EXPECT_FALSE(StbSplitRecords(std::string(5, '\0'), out, records));
    EXPECT_TRUE(out.empty());
}

}  // namespace
