// GOP record building and the overflow trim.
#include "mvmedia_record.h"

void MvGopRecordBuilder::Start(const timespec& time, uint16_t sequence) {
    m_sequence = sequence;
    MvInitRTPData(time, m_record, m_sequence);
    m_slots = 0;
}

void MvGopRecordBuilder::Next(const timespec& time) {
    MvInitRTPData(time, m_record, ++m_sequence);
    m_slots = 0;
}

MvRecordAppend MvGopRecordBuilder::Append(HSCGop* gop, uint32_t capacity) {
    // The record counts as empty on every outcome, NoGop included, so the next Add writes into
    // slot 0 again.
    m_slots = 0;
    if (gop == nullptr) return MvRecordAppend::NoGop;
    // The +1 keeps one byte spare: with capacity 13450, a GOP holding 12105 bytes gives end 13450
    // and takes the record, while one holding 12106 drops it.
    const uint64_t end = static_cast<uint64_t>(gop->dataSize) + MV_GOP_RECORD_SIZE + 1;
    if (end <= capacity && gop->AppendRecord(m_record)) return MvRecordAppend::Appended;
    // The entries of the dropped record point past the data.
    while (!gop->tsInfos.empty() &&
           static_cast<uint64_t>(gop->tsInfos.back().packetOffset) + MV_TS_PACKET_SIZE > gop->dataSize)
        gop->tsInfos.pop_back();
    // Only the first loss in a GOP reports Overflow; NewGop clears the flag for the next GOP.
    const bool first = !m_overflow;
    m_overflow = true;
    return first ? MvRecordAppend::Overflow : MvRecordAppend::OverflowAgain;
}
