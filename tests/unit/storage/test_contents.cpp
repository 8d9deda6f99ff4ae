// The contents list players read (/contents.json): the JSON text built from a snapshot, with the
// access filter and the token query, on fixtures.
#include <gtest/gtest.h>

#include <string>

#include "storagemgr_contents.h"

namespace {

// Builds three entries: content 101 with two substreams, content 102 with one substream that has
// no times yet, and title 100000001 with one substream.
HSCContentsSnapshot Fixture() {
    HSCContentsSnapshot s;
    s.serverTimeMs = 1797187801250;  // 2026-12-13T18:50:01.250Z
    s.utcOffsetSeconds = 3600;
    HSCContentsEntry channel;
    channel.content = 101;
    // Fields are given in the order the JSON prints them: index, bandwidth, firstGop, lastGop,
    // then the first and last times in milliseconds.
    channel.subs.push_back({0, 1500000, 4097, 7697, 1797184200000, 1797187800960});
    channel.subs.push_back({1, 800000, 4097, 7696, 1797184200040, 1797187800000});
    HSCContentsEntry young;
    young.content = 102;
    // Times of -1 print as null, while GOP numbers of 0 still print as 0.
    young.subs.push_back({0, 128000, 0, 0, -1, -1});
    HSCContentsEntry title;
    title.content = 100000001;
    title.subs.push_back({0, 500000, 1, 12, 946684800000, 946684811000});
    s.contents = {channel, young, title};
    return s;
}

TEST(ContentsJson, ExactTextOfAChannelAYoungChannelAndATitle) {
    // A null filter lists every entry, and an empty token leaves each url as
    // /CHANNEL<content>/bitrates.m3u8. An entry's first and last are the earliest first and latest
    // last over its substreams. For content 101 both come from substream 0: its first ends in 000,
    // before substream 1's 040, and its last ends in 960, after substream 1's 000.
    EXPECT_EQ(
        MvContentsJson(Fixture(), nullptr, ""),
        "{\"serverTime\":\"2026-12-13T18:50:01.250Z\",\"utcOffsetSeconds\":3600,\"contents\":["
        "{\"content\":101,\"kind\":\"channel\",\"url\":\"/CHANNEL101/bitrates.m3u8\","
        "\"first\":\"2026-12-13T17:50:00.000Z\",\"last\":\"2026-12-13T18:50:00.960Z\",\"substreams\":["
        "{\"index\":0,\"bandwidth\":1500000,\"firstGop\":4097,\"lastGop\":7697,"
        "\"first\":\"2026-12-13T17:50:00.000Z\",\"last\":\"2026-12-13T18:50:00.960Z\"},"
        "{\"index\":1,\"bandwidth\":800000,\"firstGop\":4097,\"lastGop\":7696,"
        "\"first\":\"2026-12-13T17:50:00.040Z\",\"last\":\"2026-12-13T18:50:00.000Z\"}]},"
        "{\"content\":102,\"kind\":\"channel\",\"url\":\"/CHANNEL102/bitrates.m3u8\","
        "\"first\":null,\"last\":null,\"substreams\":["
        "{\"index\":0,\"bandwidth\":128000,\"firstGop\":0,\"lastGop\":0,\"first\":null,\"last\":null}]},"
        "{\"content\":100000001,\"kind\":\"vod\",\"url\":\"/CHANNEL100000001/bitrates.m3u8\","
        "\"first\":\"2000-01-01T00:00:00.000Z\",\"last\":\"2000-01-01T00:00:11.000Z\",\"substreams\":["
        "{\"index\":0,\"bandwidth\":500000,\"firstGop\":1,\"lastGop\":12,"
        "\"first\":\"2000-01-01T00:00:00.000Z\",\"last\":\"2000-01-01T00:00:11.000Z\"}]}]}");
}

// The filter sees the content number only, and the token is appended to each url as given.
TEST(ContentsJson, FilterTokenKindsAndOffsets) {
    HSCContentsSnapshot s = Fixture();
    s.utcOffsetSeconds = -18000;
    // Content 1000000005 is listed as "pvr". Its first time is 0, which is a real time rather than
    // -1, so it prints as the epoch instead of null.
    s.contents.push_back({1000000005, {{0, 1, 1, 2, 0, 1000}}});
    const std::string json = MvContentsJson(
        s, [](uint32_t content) { return content != 101; }, "?MVTOKEN=abc");
    EXPECT_NE(json.find("\"utcOffsetSeconds\":-18000,"), std::string::npos);
    EXPECT_EQ(json.find("\"content\":101,"), std::string::npos) << "refused to this client";
    EXPECT_NE(json.find("\"url\":\"/CHANNEL102/bitrates.m3u8?MVTOKEN=abc\""), std::string::npos);
    EXPECT_NE(json.find("{\"content\":1000000005,\"kind\":\"pvr\""), std::string::npos);
    EXPECT_NE(json.find("\"first\":\"1970-01-01T00:00:00.000Z\""), std::string::npos);
    // Nothing allowed: an empty list, still a document.
    EXPECT_EQ(MvContentsJson(s, [](uint32_t) { return false; }, ""),
              "{\"serverTime\":\"2026-12-13T18:50:01.250Z\",\"utcOffsetSeconds\":-18000,"
              "\"contents\":[]}");
}

}  // namespace
