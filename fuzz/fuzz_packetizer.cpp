// The set-top-box packetizer on arbitrary GOPs with arbitrary accessors. The input gives a
// control byte, the command's mask, step and part size, optionally raw accessor entries and
// buffers that replace the built video and audio accessors, then packets in the accessor
// target's form (control byte, receive time for a record's first packet, 187 bytes after the
// sync byte). The GOP's data is moved to a heap block of exactly its size, so that a read past
// it is caught. The GOP goes through normal play twice (an audio frame carried over), then
// through trick play; after each build the stored parts must be whole, in increasing index
// order, within the plan, and with every part selected the video records must read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "accessor.h"
#include "cfg.h"
#include "mvbyteorder.h"
#include "mvcommondata.h"
#include "mvcrc.h"
#include "mvlogger.h"
#include "ott_packetizer.h"

namespace {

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

// One PMT packet: video stream 0x1B on kVideoPid, then the audio streams on 0x101, 0x102, ...
std::vector<uint8_t> PmtPacket(const std::vector<uint8_t>& audioTypes, bool language) {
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

void Check(bool ok) {
    if (!ok) abort();
}

// Raw entries and buffer bytes for one accessor.
void RawAccessor(Reader& in, MvAccessor& acc) {
    acc.entries.clear();
    const int entries = in.Byte() % 24;
    for (int i = 0; i < entries; ++i) {
        MvSeqEntry e;
        e.type = in.Byte();
        e.a = in.U16();
        e.b = in.Byte();
        e.c = in.Byte();
        acc.entries.push_back(e);
    }
    acc.buffer.m_length = 0;
    std::vector<uint8_t> bytes(in.Byte() * 2u);
    in.Bytes(bytes.data(), bytes.size());
    acc.buffer.Add(bytes.data(), static_cast<int>(bytes.size()));
}

void CheckBuild(Packetizer& p, const HSCGop& gop, const MvOTTCMD& cmd) {
    const uint32_t mss = p.PartSize();
    Check(mss >= MV_OTT_MIN_MSS && mss <= MV_OTT_MAX_MSS);
    Check(p.GopNumber() == gop.gopId);
    Check(p.EndIndex() >= 0 && static_cast<uint32_t>(p.EndIndex()) == p.SelectedCount());
    Check(p.SelectedCount() <= p.PlannedParts());
    Check((p.SelectionIndex() < 0) == (p.SelectedCount() == 0));
    Check(p.SelectionIndex() < static_cast<int32_t>(p.PlannedParts()));
    const MvOTTPackStats& st = p.Stats();
    const uint32_t P = mss - MV_OTT_HEADER_SIZE;
    Check(p.PlannedParts() == (st.writtenVideo + P - 1) / P + (st.writtenAudio + P - 1) / P);
    int64_t previous = -1;
    std::vector<uint8_t> video;
    for (int32_t slot = 0; slot < p.EndIndex(); ++slot) {
        const uint8_t* part = p.Part(static_cast<uint32_t>(slot));
        MvOTTPartHeader h;
        Check(MvOTTPartHeaderDecode(part, mss, h));
        Check(static_cast<int64_t>(h.index) > previous);
        previous = h.index;
        Check(h.index < p.PlannedParts() && cmd.Selected(h.index));
        Check(h.parts == p.PlannedParts() && h.payload <= P && h.payload > 0);
        Check(h.Mss() == mss && h.session == cmd.session && h.gop == gop.gopId);
        const uint8_t base = h.type & ~MV_OTT_PART_LAST;
        Check(base == MV_OTT_PART_VIDEO || base == MV_OTT_PART_AUDIO);
        Check(((h.type & MV_OTT_PART_LAST) != 0) == (static_cast<int32_t>(h.index) == p.SelectionIndex()));
        for (uint32_t i = MV_OTT_HEADER_SIZE + h.payload; i < mss; ++i) Check(part[i] == 0);
        if (base == MV_OTT_PART_VIDEO) video.insert(video.end(), part + MV_OTT_HEADER_SIZE, part + MV_OTT_HEADER_SIZE + h.payload);
    }
    if (cmd.mask == MV_OTT_MASK_ALL) {
        // The video records read back: head, then exactly the length it names.
        Check(video.size() == st.writtenVideo);
        size_t at = 0;
        while (at < video.size()) {
            Check(video.size() - at >= 12);
            const uint32_t n = MvGetLE32(video.data() + at + 8);
            Check(video.size() - at - 12 >= n);
            at += 12 + n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MvLogEnable(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t control = in.Byte();
    MvOTTCMD cmd;
    cmd.session = 0x1234;
    cmd.cid = MvCIDMake(1, 0, 0);
    cmd.mask = (control & 0x40) ? in.U32() : MV_OTT_MASK_ALL;
    cmd.step = in.Byte() % 8;
    cmd.direction = 1;
    const uint32_t mss = in.U16() % 1600;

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
    pids.BuildPidSet();
    MvBuffer pat, pmtBuf(pmt.data(), static_cast<int>(pmt.size())), ecm;
    uint64_t next = 1 + control;
    HSCGop* gop = MvInitGOP(MvCIDMake(1, 0, 0), nullptr, next, pat, pmtBuf, ecm, pids, 1 << 20);

    // Raw accessors, read now, applied after the build.
    const bool raw = (control & 0x20) != 0;
    MvAccessor rawVideo(MV_ACC_VPES), rawAudio(MV_ACC_APES);
    if (raw) {
        RawAccessor(in, rawVideo);
        RawAccessor(in, rawAudio);
    }

    uint8_t record[MV_GOP_RECORD_SIZE];
    int slots = 0;
    uint16_t seq = 0;
    while (in.More() && gop->tsInfos.size() < 4000) {
        const uint8_t ctl = in.Byte();
        if (slots == 0)
            MvInitRTPData(timespec{static_cast<time_t>(in.U32()), static_cast<long>(in.U32() % 1000000000u)}, record,
                          ++seq);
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
        info.recordOffset = gop->dataSize;
        info.packetOffset = gop->dataSize + MV_GOP_RECORD_HEADER_SIZE + 188 * slots;
        if (ctl & 0x80) info.flags = in.Byte();
        if (ctl & 0x40) info.payloadOffset = in.Byte();
        if (ctl & 0x20) info.packetOffset = in.U32();
        gop->tsInfos.push_back(info);
        if (++slots == MV_GOP_RECORD_PACKETS) {
            gop->AppendRecord(record);
            slots = 0;
        }
    }
    if (slots > 0) gop->AppendRecord(record);
    gop->closedSize = gop->dataSize;

    uint8_t* mapped = gop->data;
    const uint32_t mappedSize = gop->mappedSize;
    std::vector<uint8_t> exact(gop->data, gop->data + gop->dataSize);
    gop->data = exact.empty() ? nullptr : exact.data();
    gop->mappedSize = gop->dataSize;

    ITGGetMainConf()->SECONDFIELD.store(control & 0x01);
    gop->MvBuildAccessors();
    if (raw) {
        for (MvAccessor* raws : {&rawVideo, &rawAudio}) {
            MvAccessor* acc = gop->accessors.at(raws->id);
            acc->entries = raws->entries;
            acc->buffer.m_length = 0;
            acc->buffer.Add(&raws->buffer);
        }
    }

    Packetizer p;
    MvADatas session;
    MvOTTPackOptions options;
    options.secondField = (control & 0x80) != 0;
    const uint16_t rates[20] = {100, 200, 300};
    options.rates = rates;
    options.rateCount = control & 0x1F;
    p.Build(*gop, cmd, mss, session, options);
    CheckBuild(p, *gop, cmd);
    gop->gopId++;
    p.Build(*gop, cmd, mss, session, options);
    CheckBuild(p, *gop, cmd);
    MvOTTCMD trick = cmd;
    trick.step = 4;
    p.Build(*gop, trick, mss, session, options);
    CheckBuild(p, *gop, trick);

    gop->data = mapped;
    gop->mappedSize = mappedSize;
    delete gop;
    return 0;
}
