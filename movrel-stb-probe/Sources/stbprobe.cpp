// Command encoding, part header decoding and record reassembly of the set-top-box probe.
#include "stbprobe.h"

#include <cstring>

#include "mvbyteorder.h"

// Resets all per-GOP state from the header of the GOP's first part. Add rejects every part until
// Start has been called.
void StbGopAssembler::Start(const MvOTTPartHeader& h) {
    m_started = true;
    m_gop = h.gop;
    m_cid = h.cid;
    m_startTime = h.time;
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

// Rejects parts of another GOP, payloads larger than room, and types that are neither video nor
// audio once the last flag is masked off. One index out of sequence clears m_inOrder for the rest
// of the GOP. Payloads are appended in arrival order to the video or audio buffer.
bool StbGopAssembler::Add(const MvOTTPartHeader& h, const uint8_t* payload, size_t room) {
    if (!m_started || h.gop != m_gop || h.payload > room) return false;
    const uint8_t base = static_cast<uint8_t>(h.type & ~MV_OTT_PART_LAST);
    if (base != MV_OTT_PART_VIDEO && base != MV_OTT_PART_AUDIO) return false;
    if (h.index != m_nextIndex) m_inOrder = false;
    m_nextIndex = h.index + 1;
    ++m_received;
    if (h.index & 1u) ++m_odd;
    m_lag = h.Lag();
    if (h.type & MV_OTT_PART_LAST) m_last = true;
    std::string& into = base == MV_OTT_PART_VIDEO ? m_video : m_audio;
    into.append(reinterpret_cast<const char*>(payload), h.payload);
    return true;
}

// The stream is a run of records, each a head of MV_OTT_RECORD_HEAD_SIZE bytes with a 32-bit
// little-endian length, followed by that many payload bytes. Only the payload bytes are appended.
// A record with a length of 100 moves the position on by the head size + 100. A truncated head or
// body returns false, though records before it are already in out. An empty stream returns true
// and appends nothing.
bool StbSplitRecords(const std::string& stream, std::string& out, uint32_t& records) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < MV_OTT_RECORD_HEAD_SIZE) return false;
        const uint32_t len = MvGetLE32(p + at + MV_OTT_RECORD_OFF_LENGTH);
        at += MV_OTT_RECORD_HEAD_SIZE;
        if (len > stream.size() - at) return false;
        out.append(stream, at, len);
        at += len;
        ++records;
    }
    return true;
}

// Both streams are split into locals first, so a failure in either one leaves the caller's bytes
// and counts unchanged.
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
