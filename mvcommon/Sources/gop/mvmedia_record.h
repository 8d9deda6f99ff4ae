// Fills a GOP with 1344-byte packet records (16-byte receive time, 12-byte RTP header, seven
// packets) and their index entries; a record that no longer fits the GOP's capacity is dropped
// with its index entries. The live segmenter and VOD ingest build their GOPs with this code.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "mvcommondata.h"

// What became of a record handed to a GOP.
enum class MvRecordAppend {
    Appended,
    Overflow,       // dropped: the GOP is full (the first record this GOP loses)
    OverflowAgain,  // dropped: the GOP had already lost a record
    NoGop,          // dropped: no GOP to take it
};

class MvGopRecordBuilder {
public:
    MvGopRecordBuilder() = default;
    MvGopRecordBuilder(const MvGopRecordBuilder&) = delete;
    MvGopRecordBuilder& operator=(const MvGopRecordBuilder&) = delete;
    virtual ~MvGopRecordBuilder() = default;

    // Starts the first record: its receive time and RTP sequence number.
    void Start(const timespec& time, uint16_t sequence);
    // Starts the next record at `time` with the next RTP sequence number; the current record's
    // packets are forgotten.
    void Next(const timespec& time);

    // Writes one 188-byte packet into the next slot. When `gop` is given and has not lost a
    // record, `info` gets the record offset (the GOP's data size) and the packet offset (data
    // size + 28 + 188 x slot) and is appended to the GOP's index. True when the record is full.
    bool Add(HSCGop* gop, const uint8_t* packet, MvTSInfo info) {
        if (gop != nullptr && !m_overflow) {
            info.recordOffset = gop->dataSize;
            info.packetOffset = gop->dataSize + MV_GOP_RECORD_HEADER_SIZE +
                                static_cast<uint32_t>(m_slots) * MV_TS_PACKET_SIZE;
            gop->tsInfos.push_back(info);
        }
        memcpy(m_record + MV_GOP_RECORD_HEADER_SIZE + m_slots * MV_TS_PACKET_SIZE, packet,
               MV_TS_PACKET_SIZE);
        return ++m_slots == MV_GOP_RECORD_PACKETS;
    }

    // Hands the current record to `gop`: appended when the GOP holds at most capacity - 1345
    // bytes (so the record ends within the GOP's `capacity`) and the append succeeds; otherwise
    // dropped, with the index entries that point beyond the GOP's data. Unused slots keep their
    // null-packet headers. The record counts as empty afterwards; Next starts the following one.
    MvRecordAppend Append(HSCGop* gop, uint32_t capacity);

    // A new GOP is being filled: it has lost no record yet.
    void NewGop() { m_overflow = false; }

    int Slots() const { return m_slots; }
    bool Overflowed() const { return m_overflow; }

private:
    uint8_t m_record[MV_GOP_RECORD_SIZE] = {};
    int m_slots = 0;
    uint16_t m_sequence = 0;
    bool m_overflow = false;
};
