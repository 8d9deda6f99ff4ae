// GOP record building: slot layout, index entries, RTP sequence and receive time of each record,
// and the overflow trim at a GOP's capacity (the dropped record takes its index entries along).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mvbyteorder.h"
#include "mvgopref.h"
#include "mvmedia_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint8_t tag) {
    Bytes p(188, tag);
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x10;
    return p;
}

HSCGopRef NewGop() {
    uint64_t next = 1;
    MvBuffer none;
    return HSCGopRef::Adopt(MvInitGOP(MvCIDMake(7, 0, 0), nullptr, next, none, none, none, HSCPIDData(),
                                      MV_GOP_CAPACITY_LIVE));
}

MvTSInfo Info(uint8_t flags) {
    MvTSInfo i{};
    i.flags = flags;
    i.payloadOffset = 4;
    return i;
}

}  // namespace

TEST(GopRecords, SlotsIndexSequenceAndTime) {
    HSCGopRef gop = NewGop();
    MvGopRecordBuilder b;
    b.Start(timespec{1000, 5}, 0xFFFF);
    for (int i = 0; i < 9; ++i) {
        const bool full = b.Add(gop.get(), Packet(static_cast<uint8_t>(i)).data(), Info(0x10));
        EXPECT_EQ(full, i == 6) << i;
        if (full) {
            EXPECT_EQ(b.Append(gop.get(), MV_GOP_CAPACITY_LIVE), MvRecordAppend::Appended);
            b.Next(timespec{2000, 7});
        }
    }
    ASSERT_EQ(gop->dataSize, static_cast<uint32_t>(MV_GOP_RECORD_SIZE));
    const uint8_t* r = gop->data;
    EXPECT_EQ(MvGetLE64(r), 1000u);
    EXPECT_EQ(MvGetLE64(r + 8), 5u);
    EXPECT_EQ(MvGetBE16(r + MV_GOP_RECORD_RTP_OFFSET + 2), 0xFFFF);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(r[MV_GOP_RECORD_HEADER_SIZE + i * 188 + 10], i);
    // The second record: the next sequence number (wrapping) and its own time; two packets, the
    // other slots null packets once appended.
    EXPECT_EQ(b.Slots(), 2);
    EXPECT_EQ(b.Append(gop.get(), MV_GOP_CAPACITY_LIVE), MvRecordAppend::Appended);
    ASSERT_EQ(gop->dataSize, 2u * MV_GOP_RECORD_SIZE);
    const uint8_t* r2 = gop->data + MV_GOP_RECORD_SIZE;
    EXPECT_EQ(MvGetLE64(r2), 2000u);
    EXPECT_EQ(MvGetBE16(r2 + MV_GOP_RECORD_RTP_OFFSET + 2), 0);  // 0xFFFF + 1
    EXPECT_EQ(r2[MV_GOP_RECORD_HEADER_SIZE + 188 + 10], 8);
    const uint8_t nullHead[4] = {0x47, 0x1F, 0xFF, 0x10};
    EXPECT_EQ(memcmp(r2 + MV_GOP_RECORD_HEADER_SIZE + 2 * 188, nullHead, 4), 0);

    ASSERT_EQ(gop->tsInfos.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        const uint32_t record = static_cast<uint32_t>(i / 7) * MV_GOP_RECORD_SIZE;
        EXPECT_EQ(gop->tsInfos[i].recordOffset, record) << i;
        EXPECT_EQ(gop->tsInfos[i].packetOffset, record + 28 + (i % 7) * 188) << i;
        EXPECT_EQ(gop->tsInfos[i].flags, 0x10);
    }
}

TEST(GopRecords, OverflowDropsTheRecordWithItsIndexEntries) {
    // A capacity of three records: a record is appended while the GOP holds at most
    // capacity - 1345 bytes, so the third one is the first to be dropped.
    const uint32_t capacity = 3 * MV_GOP_RECORD_SIZE;
    HSCGopRef gop = NewGop();
    MvGopRecordBuilder b;
    b.Start(timespec{1, 0}, 0);
    std::vector<MvRecordAppend> results;
    for (int record = 0; record < 4; ++record) {
        for (int i = 0; i < 7; ++i) b.Add(gop.get(), Packet(1).data(), Info(0x20));
        results.push_back(b.Append(gop.get(), capacity));
        b.Next(timespec{1, 0});
    }
    EXPECT_EQ(results, (std::vector<MvRecordAppend>{MvRecordAppend::Appended, MvRecordAppend::Appended,
                                                   MvRecordAppend::Overflow, MvRecordAppend::OverflowAgain}));
    EXPECT_EQ(gop->dataSize, 2u * MV_GOP_RECORD_SIZE);
    EXPECT_TRUE(b.Overflowed());
    ASSERT_EQ(gop->tsInfos.size(), 14u);
    for (const MvTSInfo& e : gop->tsInfos) EXPECT_LE(e.packetOffset + 188, gop->dataSize);

    // A partial record at the close is dropped the same way; a new GOP starts clean.
    b.Add(gop.get(), Packet(2).data(), Info(0x20));
    EXPECT_EQ(b.Append(gop.get(), capacity), MvRecordAppend::OverflowAgain);
    EXPECT_EQ(gop->tsInfos.size(), 14u);
    b.NewGop();
    EXPECT_FALSE(b.Overflowed());
    HSCGopRef next = NewGop();
    b.Next(timespec{1, 0});
    b.Add(next.get(), Packet(3).data(), Info(0x20));
    EXPECT_EQ(b.Append(next.get(), capacity), MvRecordAppend::Appended);
    EXPECT_EQ(next->tsInfos.size(), 1u);

    // Without a GOP the record is just dropped.
    b.Next(timespec{1, 0});
    b.Add(nullptr, Packet(4).data(), Info(0x20));
    EXPECT_EQ(b.Append(nullptr, capacity), MvRecordAppend::NoGop);
    EXPECT_EQ(b.Slots(), 0);
}
