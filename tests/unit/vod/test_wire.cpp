// Receiving and decoding the ingest protocol's fields from crafted bytes: length-prefixed
// buffers (truncations, oversize and hostile lengths, a silent peer), PID data checked against
// its own counts, table buffers and data messages.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vod_helpers.h"
#include "vodingest.h"

using namespace vodtest;

namespace {

// One crafted stream for MvRecvBuffer: the bytes the peer writes, the limit passed in, and the
// expected outcome.
struct RecvCase {
    const char* name;
    Bytes bytes;           // what the peer sends before closing
    uint32_t max;          // limit given to MvRecvBuffer
    // The expected return of MvRecvBuffer. When false, the test also expects an empty buffer and a
    // closed server socket.
    bool ok;
    Bytes want;            // the buffer on success
};

// Writes the u32 length little-endian ahead of the body without checking it against the body's
// size, so a stream can promise more than it carries. Prefixed(5, {1, 2, 3}) gives 05 00 00 00 01
// 02 03, two bytes short of what it promises.
Bytes Prefixed(uint32_t length, const Bytes& body) {
    Bytes b;
    Put32(b, length);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace

TEST(VodRecvBuffer, CraftedStreams) {
    const Bytes five = {1, 2, 3, 4, 5};
    const std::vector<RecvCase> cases = {
        {"empty buffer", Prefixed(0, {}), MV_VOD_MAX_BUFFER, true, {}},
        {"whole buffer", Prefixed(5, five), MV_VOD_MAX_BUFFER, true, five},
        {"length at the limit", Prefixed(5, five), 5, true, five},
        {"body cut short", Prefixed(5, {1, 2, 3}), MV_VOD_MAX_BUFFER, false, {}},
        {"length cut short", Bytes{5, 0}, MV_VOD_MAX_BUFFER, false, {}},
        {"nothing sent", Bytes{}, MV_VOD_MAX_BUFFER, false, {}},
        {"length above the limit", Prefixed(6, {1, 2, 3, 4, 5, 6}), 5, false, {}},
        {"length above 16 MiB", Prefixed(MV_VOD_MAX_BUFFER + 1, five), MV_VOD_MAX_BUFFER, false, {}},
        {"length 0xFFFFFFFF", Prefixed(0xFFFFFFFFu, five), MV_VOD_MAX_BUFFER, false, {}},
    };
    // Each case gets its own socket pair, so a case that fails and closes the server cannot affect
    // the next one.
    for (const RecvCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(pair.Send(c.bytes));
        // Closing the client before receiving makes a short stream end at end-of-stream rather
        // than at the time-out. All these streams are a few bytes long, so they fit in the socket
        // buffer before anything is read.
        pair.CloseClient();
        pair.server->SetTimed(true);
        // A bound on any wait, in milliseconds (the silent-peer test shows the unit).
        pair.server->SetTimeOut(2000);
        MvBuffer buffer;
        // This byte must be gone afterwards: replaced by the body on success, cleared on failure.
        buffer.Add(static_cast<uint8_t>(9));  // stale content must not survive
        EXPECT_EQ(MvRecvBuffer(pair.server.get(), buffer, c.max), c.ok);
        if (c.ok) {
            // Asserting the length first keeps the memcmp below from reading past the received
            // data.
            ASSERT_EQ(buffer.GetLength(), static_cast<int>(c.want.size()));
            // An empty expected buffer leaves nothing to compare.
            if (!c.want.empty()) {
                EXPECT_EQ(memcmp(buffer.GetData(), c.want.data(), c.want.size()), 0);
            }
        } else {
            EXPECT_EQ(buffer.GetLength(), 0);
            EXPECT_FALSE(pair.server->IsOpen()) << "a failed receive leaves the socket closed";
            // A refused length is not allocated.
            EXPECT_LT(buffer.GetCapacity(), 1 << 20);
        }
    }
}

// A body of exactly MV_VOD_MAX_BUFFER bytes must be accepted under the default limit, and the
// receive must consume exactly that many bytes and no more.
TEST(VodRecvBuffer, SixteenMiBIsAcceptedAndFollowingBytesStayInTheStream) {
    SocketPair pair;
    Bytes body(MV_VOD_MAX_BUFFER);
    // The pattern (i * 31 + 7) mod 256 makes shifted or dropped bytes show up: byte 1 is 38, byte
    // 9 is 286 mod 256 = 30.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 7);
    // The sender runs on its own thread because the socket cannot hold the whole body. Its sends
    // block until the server side reads.
    std::thread sender([&] {
        Bytes head;
        Put32(head, MV_VOD_MAX_BUFFER);
        pair.Send(head);
        pair.Send(body);
        // Two bytes after the body. They must still be in the stream once MvRecvBuffer returns.
        pair.Send(Bytes{0xAB, 0xCD});
    });
    pair.server->SetTimed(true);
    pair.server->SetTimeOut(10000);
    MvBuffer buffer;
    const bool ok = MvRecvBuffer(pair.server.get(), buffer);
    uint16_t next = 0;
    // Expecting 0xCDAB from the bytes AB CD shows that RecvWord takes the low byte first.
    const bool nextOk = pair.server->RecvWord(next);
    // Joining before any ASSERT stops an early return from destroying a joinable std::thread,
    // which would terminate the program.
    sender.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(buffer.GetLength(), static_cast<int>(MV_VOD_MAX_BUFFER));
    EXPECT_EQ(memcmp(buffer.GetData(), body.data(), body.size()), 0);
    ASSERT_TRUE(nextOk);
    EXPECT_EQ(next, 0xCDAB);
}

// The peer promises 100 bytes, sends 3 and keeps the connection open, so only the 300 ms time-out
// ends the receive. The 250 ms to 5 s window allows for scheduler slack.
TEST(VodRecvBuffer, SilentPeerEndsWithTheTimeOut) {
    SocketPair pair;
    ASSERT_TRUE(pair.Send(Prefixed(100, {1, 2, 3})));  // then holds the connection open
    pair.server->SetTimed(true);
    pair.server->SetTimeOut(300);
    MvBuffer buffer;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(MvRecvBuffer(pair.server.get(), buffer));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(pair.server->GetError(), MV_SOCK_ERR_RECV_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------------------------

TEST(VodPidData, ConsistentDataIsDecodedWithItsPidSet) {
    // The arguments are PMT, PCR, video and ECM PIDs, then the audio, CA and other lists. Laid
    // out, that is 8 + (4 + 4) + (4 + 2) + (4 + 2) = 28 bytes.
    const Bytes b = PidData(0x1000, 0x100, 0x101, 0xFFFF, {0x102, 0x103}, {0x50}, {0x104});
    HSCPIDData pids;
    ASSERT_TRUE(MvVodDecodePidData(b.data(), b.size(), pids));
    EXPECT_EQ(pids.pmtPid, 0x1000);
    EXPECT_EQ(pids.pcrPid, 0x100);
    EXPECT_EQ(pids.videoPid, 0x101);
    EXPECT_EQ(pids.ecmPid, 0xFFFF);
    EXPECT_EQ(pids.audioPids, (std::vector<uint16_t>{0x102, 0x103}));
    EXPECT_EQ(pids.caPids, (std::vector<uint16_t>{0x50}));
    EXPECT_EQ(pids.otherPids, (std::vector<uint16_t>{0x104}));
    std::map<uint16_t, bool> want;
    // The expected set includes PID 0, which the data never mentions, and keeps 0xFFFF as an
    // ordinary member.
    for (uint16_t p : {0, 0x1000, 0x100, 0x101, 0xFFFF, 0x102, 0x103, 0x50, 0x104}) want[p] = true;
    EXPECT_EQ(pids.pidSet, want);
}

TEST(VodPidData, DataThatDisagreesWithItsCountsIsRefused) {
    // The layout is 24 bytes: the other count at 18 is followed by a single PID at 22.
    const Bytes good = PidData(0x1000, 0x100, 0x100, 0xFFFF, {0x101}, {}, {0x102});
    // Overwrites one little-endian u32 count in a copy of `good`. withCount(8, 2) claims two audio
    // PIDs where one follows.
    auto withCount = [&](size_t countAt, uint32_t value) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i) b[countAt + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    };
    // Offsets in `good`: PIDs 0-7, audio count 8, audio PID 12, CA count 14, other count 18.
    Bytes extra = good;
    extra.push_back(0);
    extra.push_back(0);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"PIDs only", Bytes(good.begin(), good.begin() + 8)},
        {"cut inside a count", Bytes(good.begin(), good.begin() + 10)},
        {"last list missing", Bytes(good.begin(), good.begin() + 18)},
        {"last PID cut", Bytes(good.begin(), good.end() - 1)},
        {"audio count above its PIDs", withCount(8, 2)},
        {"audio count below its PIDs (bytes left over)", withCount(8, 0)},
        {"other count 0xFFFFFFFF", withCount(18, 0xFFFFFFFFu)},
        {"count above the PID space", withCount(18, MV_VOD_MAX_PID_LIST + 1)},
        {"trailing bytes", extra},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSCPIDData pids;
        pids.pmtPid = 77;
        EXPECT_FALSE(MvVodDecodePidData(c.bytes.data(), c.bytes.size(), pids));
        EXPECT_EQ(pids.pmtPid, 77) << "a refused decode leaves the output alone";
    }
    // `good` itself decodes, so every refusal above comes from the edit made to it.
    HSCPIDData pids;
    EXPECT_TRUE(MvVodDecodePidData(good.data(), good.size(), pids));
}

TEST(VodTables, WholePacketsUpToTheLimit) {
    // Builds `packets` PAT packets followed by `extra` loose 0x47 bytes. With badSync, the last
    // packet's sync byte becomes 0x46.
    auto table = [](int packets, int extra = 0, bool badSync = false) {
        MvBuffer b;
        auto result = [&] { return MvVodCheckTable(b); };
        for (int i = 0; i < packets; ++i) {
            Bytes p = TablePacket(0, 0);
            if (badSync && i == packets - 1) p[0] = 0x46;
            b.Add(p.data(), static_cast<int>(p.size()));
        }
        for (int i = 0; i < extra; ++i) b.Add(static_cast<uint8_t>(0x47));
        return result();
    };
    // Integer division: the number of whole packets that fit in MV_VOD_MAX_TABLE.
    const int most = static_cast<int>(MV_VOD_MAX_TABLE / MV_TS_PACKET_SIZE);
    EXPECT_TRUE((table(0)));
    EXPECT_TRUE((table(3)));
    EXPECT_TRUE((table(most)));
    EXPECT_FALSE((table(most + 1)));
    // One packet plus 100 bytes is not a whole number of packets, even though the extra bytes
    // begin with the sync value.
    EXPECT_FALSE((table(1, 100)));
    EXPECT_FALSE((table(2, 0, true)));
}

TEST(VodMessage, FieldsAndTimeChecks) {
    // DataMessage lays out the end flag at 0, the new-GOP flag at 2, reserved u64s at 4 and 12,
    // seconds at 20, nanoseconds at 28 and the seven packets at 36: 36 + 7 * 188 = 1352 bytes in
    // total.
    const std::vector<Bytes> seven(7, Packet(kVideoPid, false, 3));
    struct Case {
        const char* name;
        bool newGop;
        uint16_t flagValue;
        uint64_t sec;
        uint64_t nsec;
        bool ok;
    };
    // static_cast<uint64_t>(-1) sets all 64 bits, which is -1 when the field is read as signed.
    const std::vector<Case> cases = {
        {"plain", false, 1, 946684800, 0, true},
        {"new GOP", true, 1, 946684800, 999999999, true},
        {"any non-zero flag is true", true, 0x0100, 1, 0, true},
        {"nanoseconds of a whole second", false, 1, 946684800, 1000000000, false},
        {"negative seconds", false, 1, static_cast<uint64_t>(-1), 0, false},
        {"beyond year 9999", false, 1, MV_VOD_MAX_SECONDS + 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero here, because the time bytes are overwritten below. That also lets values be sent
        // that a timespec could not hold.
        timespec t{};
        Bytes m = DataMessage(c.newGop, t, seven, c.flagValue);
        // time fields at offsets 20 and 28 of the whole message (after the end flag: 18 and 26)
        for (int i = 0; i < 8; ++i) {
            m[20 + i] = static_cast<uint8_t>(c.sec >> (8 * i));
            m[28 + i] = static_cast<uint8_t>(c.nsec >> (8 * i));
        }
        // MV_VOD_MSG_REST_SIZE is therefore 1350, the message without its 2-byte end flag.
        ASSERT_EQ(m.size(), static_cast<size_t>(2 + MV_VOD_MSG_REST_SIZE));
        MvVodMessage msg;
        EXPECT_EQ(MvVodDecodeMessage(m.data() + 2, MV_VOD_MSG_REST_SIZE, msg), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(msg.newGop, c.newGop);
        EXPECT_EQ(static_cast<uint64_t>(msg.time.tv_sec), c.sec);
        EXPECT_EQ(static_cast<uint64_t>(msg.time.tv_nsec), c.nsec);
        // The packets are not copied: the pointer lands in the input, 34 bytes past the new-GOP
        // flag.
        EXPECT_EQ(msg.packets, m.data() + 2 + 34);
        EXPECT_EQ(memcmp(msg.packets + 6 * 188, seven[6].data(), 188), 0);
    }
}

// The decoders refuse what does not hold a whole field, whatever the bytes say.
TEST(VodMessage, ShortInputIsRefused) {
    const std::vector<Bytes> seven(7, Packet(kVideoPid, false, 1));
    const Bytes m = DataMessage(true, timespec{946684800, 0}, seven);
    MvVodMessage msg;
    EXPECT_TRUE(MvVodDecodeMessage(m.data() + 2, m.size() - 2, msg));
    // One byte short of a whole message is refused.
    EXPECT_FALSE(MvVodDecodeMessage(m.data() + 2, m.size() - 3, msg));
    EXPECT_FALSE(MvVodDecodeMessage(nullptr, 0, msg));

    // A header of 20 bytes: identifier u64, storage u64, GOP count u32.
    Bytes header;
    Put64(header, 100000123);
    Put64(header, 7);
    Put32(header, 42);
    MvVodTitleHeader h;
    ASSERT_TRUE(MvVodDecodeHeader(header.data(), header.size(), h));
    EXPECT_EQ(h.cid, 100000123u);
    EXPECT_EQ(h.storageId, 7u);
    EXPECT_EQ(h.gopCount, 42u);
    EXPECT_FALSE(MvVodDecodeHeader(header.data(), header.size() - 1, h));
}

// The push tool's encoders and the server's decoders agree field by field.
TEST(VodWireRoundTrip, EncodedFieldsDecodeToWhatWasEncoded) {
    // The video PID repeats the PCR PID and the ECM PID repeats a CA PID, so duplicate values must
    // survive the round trip.
    HSCPIDData pids;
    pids.pmtPid = 0x1000;
    pids.pcrPid = 0x100;
    pids.videoPid = 0x100;
    pids.ecmPid = 0x50;
    pids.audioPids = {0x101, 0x102};
    pids.caPids = {0x50};
    pids.otherPids = {};
    std::vector<uint8_t> pd;
    MvVodEncodePidData(pd, pids);
    HSCPIDData back;
    ASSERT_TRUE(MvVodDecodePidData(pd.data(), pd.size(), back));
    EXPECT_EQ(back.pmtPid, pids.pmtPid);
    EXPECT_EQ(back.ecmPid, pids.ecmPid);
    EXPECT_EQ(back.audioPids, pids.audioPids);
    EXPECT_EQ(back.caPids, pids.caPids);
    EXPECT_TRUE(back.otherPids.empty());

    std::vector<uint8_t> header;
    MvVodEncodeHeader(header, MvCIDMake(100000001, 2, 0), 9, 1800);
    MvVodTitleHeader h;
    ASSERT_TRUE(MvVodDecodeHeader(header.data(), header.size(), h));
    EXPECT_EQ(h.cid, MvCIDMake(100000001, 2, 0));
    EXPECT_EQ(h.storageId, 9u);
    EXPECT_EQ(h.gopCount, 1800u);

    Bytes packets;
    for (int i = 0; i < 7; ++i) {
        // Only the first of the seven packets starts a unit. Each carries its own counter, so
        // their bytes differ.
        const Bytes p = Packet(kVideoPid, i == 0, static_cast<uint32_t>(i));
        packets.insert(packets.end(), p.begin(), p.end());
    }
    for (const bool newGop : {false, true}) {
        std::vector<uint8_t> m;
        MvVodEncodeDataMessage(m, newGop, timespec{946684801, 40000000}, packets.data());
        // The encoder emits the flag together with the rest, which is why the decode skips
        // MV_VOD_FLAG_SIZE bytes.
        ASSERT_EQ(m.size(), static_cast<size_t>(MV_VOD_DATA_MSG_SIZE));
        EXPECT_FALSE(MvVodDecodeFlag(m.data()));  // not the end
        MvVodMessage msg;
        ASSERT_TRUE(MvVodDecodeMessage(m.data() + MV_VOD_FLAG_SIZE, m.size() - MV_VOD_FLAG_SIZE, msg));
        EXPECT_EQ(msg.newGop, newGop);
        EXPECT_EQ(msg.time.tv_sec, 946684801);
        EXPECT_EQ(msg.time.tv_nsec, 40000000);
        EXPECT_EQ(memcmp(msg.packets, packets.data(), packets.size()), 0);
    }
    std::vector<uint8_t> end;
    MvVodEncodeEnd(end);
    // The end message consists of the flag alone, which reads as true.
    ASSERT_EQ(end.size(), static_cast<size_t>(MV_VOD_END_MSG_SIZE));
    EXPECT_TRUE(MvVodDecodeFlag(end.data()));
}
