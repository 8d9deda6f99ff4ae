// Command encoding, part header decoding and record reassembly of the set-top-box probe.
#include "stbprobe.h"

#include <cstring>

#include "mvbyteorder.h"

void StbEncodeCommand(const StbCommand& c, uint8_t* out) {
    MvPutLE32(out + 0, c.command);
    MvPutLE32(out + 4, c.flags);
    MvPutLE32(out + 8, c.session);
    MvPutLE64(out + 12, c.cid);
    MvPutLE32(out + 20, c.mask);
    MvPutLE64(out + 24, c.value);
    out[32] = c.direction;
    out[33] = c.step;
}

bool StbPartHeader::MagicOK() const { return memcmp(magic, "MOTT", 4) == 0; }

StbPartHeader StbDecodeHeader(const uint8_t* p) {
    StbPartHeader h{};
    memcpy(h.magic, p, 4);
    h.session = MvGetLE32(p + 4);
    h.cid = MvGetLE64(p + 12);
    h.gop = MvGetLE64(p + 20);
    h.startTime = MvGetLE64(p + 28);
    h.pts = MvGetLE64(p + 36);
    h.total = MvGetLE32(p + 44);
    h.index = MvGetLE32(p + 48);
    h.parts = MvGetLE32(p + 52);
    h.payload = MvGetLE32(p + 56);
    h.type = p[60];
    h.flags = MvGetLE32(p + 61);
    h.rates = p[65];
    for (int i = 0; i < 16; ++i) h.rate[i] = MvGetLE16(p + 66 + 2 * i);
    return h;
}

void StbGopAssembler::Start(const StbPartHeader& h) {
    m_started = true;
    m_gop = h.gop;
    m_cid = h.cid;
    m_startTime = h.startTime;
    m_odd = 0;
    m_planned = h.parts;
    m_received = 0;
    m_nextIndex = 0;
    m_lag = h.Lag();
    m_inOrder = true;
    m_last = false;
    m_video.clear();
    m_audio.clear();
}

bool StbGopAssembler::Add(const StbPartHeader& h, const uint8_t* payload, size_t room) {
    if (!m_started || h.gop != m_gop || h.payload > room) return false;
    const uint8_t base = h.type & ~1u;
    if (base != STB_PART_VIDEO && base != STB_PART_AUDIO) return false;
    if (h.index != m_nextIndex) m_inOrder = false;
    m_nextIndex = h.index + 1;
    ++m_received;
    if (h.index & 1u) ++m_odd;
    m_lag = h.Lag();
    if (h.type & 1u) m_last = true;
    std::string& into = base == STB_PART_VIDEO ? m_video : m_audio;
    into.append(reinterpret_cast<const char*>(payload), h.payload);
    return true;
}

bool StbSplitRecords(const std::string& stream, std::string& out, uint32_t& records) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 12) return false;
        const uint32_t len = MvGetLE32(p + at + 8);
        at += 12;
        if (len > stream.size() - at) return false;
        out.append(stream, at, len);
        at += len;
        ++records;
    }
    return true;
}

bool StbGopAssembler::Extract(std::string& video, std::string& audio, uint32_t& videoRecords,
                              uint32_t& audioRecords) const {
    std::string v, a;
    uint32_t vr = 0, ar = 0;
    if (!StbSplitRecords(m_video, v, vr) || !StbSplitRecords(m_audio, a, ar)) return false;
    video += v;
    audio += a;
    videoRecords += vr;
    audioRecords += ar;
    return true;
}
