// Input reading and GOP building shared by the fuzz targets that run on whole GOPs: a byte
// reader that yields zeros (filler 0xFF for byte runs) past the input's end, a well-formed PMT
// packet, a GOP built from the input's PMT choice and packets, and the move of its data to a heap
// block of exactly its size so that AddressSanitizer sees any read past it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mvcommondata.h"
#include "mvcrc.h"
#include "mvdvbts_misc.h"

namespace mvfuzz {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    uint8_t Byte() { return m_pos < m_n ? m_d[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    void Bytes(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = m_pos < m_n ? m_d[m_pos++] : 0xFF;
    }
    bool More() const { return m_pos < m_n; }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_pos = 0;
};

inline void Check(bool ok) {
    if (!ok) abort();
}

// One PMT packet: video stream 0x1B on kVideoPid, then the audio streams on 0x101, 0x102, ...
inline std::vector<uint8_t> PmtPacket(const std::vector<uint8_t>& audioTypes, bool language) {
    std::vector<uint8_t> s{0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<uint8_t>(kVideoPid), 0xF0, 0x00,
                           0x1B, static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<uint8_t>(kVideoPid), 0xF0, 0x00};
    for (size_t k = 0; k < audioTypes.size(); ++k) {
        const uint16_t pid = static_cast<uint16_t>(0x101 + k);
        s.push_back(audioTypes[k]);
        s.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
        s.push_back(static_cast<uint8_t>(pid));
        s.push_back(0xF0);
        if (language) {
            s.push_back(6);
            s.insert(s.end(), {10, 4, 'e', 'n', 'g', 0});
        } else {
            s.push_back(0);
        }
    }
    const size_t length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
    s[2] = static_cast<uint8_t>(length);
    const uint32_t crc = MvCalcCRC32(s.data(), static_cast<int>(s.size()));
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    std::vector<uint8_t> pkt(188, 0xFF);
    pkt[0] = 0x47;
    pkt[1] = static_cast<uint8_t>(0x40 | (kPmtPid >> 8));
    pkt[2] = static_cast<uint8_t>(kPmtPid);
    pkt[3] = 0x10;
    pkt[4] = 0x00;  // pointer field
    memcpy(&pkt[5], s.data(), s.size());
    return pkt;
}

// A new GOP whose PMT is, with control bit 0x02, one or two packets of raw input bytes, else a
// well-formed PMT with (control >> 2) & 3 audio streams of types read from the input, described
// with a language with control bit 0x10.
inline HSCGop* NewGop(Reader& in, uint8_t control, uint64_t next) {
    HSCPIDData pids;
    pids.pmtPid = kPmtPid;
    pids.pcrPid = kVideoPid;
    pids.videoPid = kVideoPid;
    std::vector<uint8_t> pmt;
    if (control & 0x02) {
        pmt.resize(188 * (1 + (in.Byte() & 1)));
        in.Bytes(pmt.data(), pmt.size());
    } else {
        std::vector<uint8_t> types((control >> 2) & 3);
        for (uint8_t& t : types) t = in.Byte();
        pmt = PmtPacket(types, control & 0x10);
        for (size_t k = 0; k < types.size(); ++k) pids.audioPids.push_back(static_cast<uint16_t>(0x101 + k));
    }
    pids.RebuildPidSet();
    MvBuffer pat, pmtBuf(pmt.data(), static_cast<int>(pmt.size())), ecm;
    return MvInitGOP(MvCIDMake(1, 0, 0), nullptr, next, pat, pmtBuf, ecm, pids, 1 << 20);
}

// Packets from the rest of the input, in records, up to 4000: each a control byte, for a
// record's first packet its receive time, then 187 bytes after the sync byte. Control bits 0x80,
// 0x40 and 0x20 replace the index flags, payload offset and packet offset with raw values; with
// rawRecords also 0x10 the record offset, and 0x08 on a record's first packet its first 16 bytes.
inline void AppendPackets(Reader& in, HSCGop& gop, bool rawRecords) {
    uint8_t record[MV_GOP_RECORD_SIZE];
    int slots = 0;
    uint16_t seq = 0;
    while (in.More() && gop.tsInfos.size() < 4000) {
        const uint8_t ctl = in.Byte();
        if (slots == 0) {
            // Receive times from the input too: any value, damaged ones included.
            MvInitRTPData(timespec{static_cast<time_t>(in.U32()), static_cast<long>(in.U32() % 1000000000u)}, record,
                          ++seq);
            if (rawRecords && (ctl & 0x08)) {
                for (int i = 0; i < 16; ++i) record[i] = in.Byte();
            }
        }
        uint8_t* packet = record + MV_GOP_RECORD_HEADER_SIZE + 188 * slots;
        packet[0] = 0x47;
        in.Bytes(packet + 1, 187);
        MvTSInfo info;
        MvDVBTSPacket ts;
        const bool parsed = MvDVBParseTS(packet, &ts);
        const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
        info.flags = static_cast<uint8_t>((packet[1] & 0x40 ? MV_TSINFO_PUSI : 0) |
                                          (pid == kVideoPid ? MV_TSINFO_VIDEO : 0) |
                                          (pid >= 0x101 && pid <= 0x103 ? MV_TSINFO_AUDIO : 0));
        info.payloadOffset = parsed ? static_cast<uint8_t>(188 - ts.payload_length) : 4;
        if (!parsed) info.flags |= MV_TSINFO_BADPAYLOAD;
        info.recordOffset = gop.dataSize;
        info.packetOffset = gop.dataSize + MV_GOP_RECORD_HEADER_SIZE + 188 * slots;
        if (ctl & 0x80) info.flags = in.Byte();
        if (ctl & 0x40) info.payloadOffset = in.Byte();
        if (ctl & 0x20) info.packetOffset = in.U32();
        if (rawRecords && (ctl & 0x10)) info.recordOffset = in.U32();
        gop.tsInfos.push_back(info);
        if (++slots == MV_GOP_RECORD_PACKETS) {
            gop.AppendRecord(record);
            slots = 0;
        }
    }
    if (slots > 0) gop.AppendRecord(record);
    gop.closedSize = gop.dataSize;
}

// While alive, the GOP's data lies in a heap block of exactly dataSize bytes; the mapped block
// is given back on destruction, before the GOP is deleted.
class ExactData {
public:
    explicit ExactData(HSCGop& gop)
        : m_gop(gop), m_mapped(gop.data), m_mappedSize(gop.mappedSize), m_exact(gop.data, gop.data + gop.dataSize) {
        gop.data = m_exact.empty() ? nullptr : m_exact.data();
        gop.mappedSize = gop.dataSize;
    }
    ~ExactData() {
        m_gop.data = m_mapped;
        m_gop.mappedSize = m_mappedSize;
    }
    ExactData(const ExactData&) = delete;
    ExactData& operator=(const ExactData&) = delete;

private:
    HSCGop& m_gop;
    uint8_t* m_mapped;
    uint32_t m_mappedSize;
    std::vector<uint8_t> m_exact;
};

}  // namespace mvfuzz
