// The set-top-box packetizer and the GOP feed of a box session (see ott_packetizer.h).
//
// A GOP is walked twice with one walker: first counting what the walk writes into each stream
// (the plan: part count and total, exact by construction), then writing the selected parts. The
// accessor summary is kept as a cross-check that only logs.
#include "ott_packetizer.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "cfg.h"
#include "mvbyteorder.h"
#include "mvdvbts_pmt.h"
#include "mvlogger.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

namespace {

constexpr uint32_t kPacket = MV_TS_PACKET_SIZE;
// Every video frame and every audio frame written to a stream begins with a record head of this
// size, holding the stamp and the payload length (see WalkVideo and StartAudioFrame).
constexpr uint32_t kHead = MV_OTT_RECORD_HEAD_SIZE;
// The accessor summary counts one record head per PES: its figures are what the walk writes.
static_assert(kHead == MV_ACC_PES_OVERHEAD);
// A carried audio frame that grows past this (its PID's PES never starts again) is dropped, so
// that a stream that stops starting frames cannot grow a session's memory without bound.
constexpr uint64_t kCarryMax = 1u << 20;

// Offset of the payload in a TS packet. An offset beyond the packet size is taken as 4, just after
// the 4-byte TS header. An offset equal to the packet size is returned unchanged, and callers
// treat that as no payload.
uint32_t PayloadAt(const MvTSInfo& info) { return info.payloadOffset > kPacket ? 4 : info.payloadOffset; }

// Exchanges the storage pointer, capacity and length of two buffers, so no bytes are copied. Build
// uses it to hand a carry buffer between a GOP record and a session record.
void SwapBuffer(MvBuffer& a, MvBuffer& b) {
    std::swap(a.m_data, b.m_data);
    std::swap(a.m_capacity, b.m_capacity);
    std::swap(a.m_length, b.m_length);
}

// Resets every per-PID field to its empty state except the PID. Buffers only get their length set
// to zero, so a reused record keeps its capacity.
void ClearRecord(MvAData& r, uint16_t pid) {
    r.pid = pid;
    r.index = 0;
    r.codecKind = 3;
    r.language = 0;
    r.collecting = false;
    r.pesPackets.m_length = 0;
    r.shelvedPackets.m_length = 0;
    r.pesIndex.clear();
    r.shelvedIndex.clear();
    r.pesBytes.m_length = 0;
    r.reservedRecord = -1;
    r.pesLength = 0;
    r.frameOpen = 0;
    r.carry = 0;
    r.pendingHeaderLength = 0;
    r.carryBuffer.m_length = 0;
}

}  // namespace

// ---- MvADatas ----

void MvADatas::ResetDatas() { m_count = 0; }

// Linear scan over the records in use, returning the first one whose PID matches.
MvAData* MvADatas::Find(uint16_t pid) {
    for (size_t i = 0; i < m_count; ++i)
        if (m_records[i]->pid == pid) return m_records[i].get();
    return nullptr;
}

const MvAData* MvADatas::Find(uint16_t pid) const {
    // The non-const Find does not modify the map, so casting away const here only shares its code.
    return const_cast<MvADatas*>(this)->Find(pid);
}

// Keeps [0, m_count) sorted by ascending PID. It scans for the first record whose PID is not below
// the new one.
MvAData& MvADatas::Add(uint16_t pid) {
    size_t at = 0;
    while (at < m_count && m_records[at]->pid < pid) ++at;
    // A duplicate PID does not take a new slot. Its record is cleared in place and returned.
    if (at < m_count && m_records[at]->pid == pid) {
        ClearRecord(*m_records[at], pid);
        return *m_records[at];
    }
    // The pool grows only when every record is in use. Example: PIDs [100, 200, 300] in use and
    // 150 added: at is 1, the spare record at index 3 rotates to index 1, and 200 and 300 move to
    // indexes 2 and 3.
    if (m_count == m_records.size()) m_records.push_back(std::make_unique<MvAData>());
    // The spare record at m_count moves into place; the ones after `at` shift up by one.
    std::rotate(m_records.begin() + static_cast<std::ptrdiff_t>(at),
                m_records.begin() + static_cast<std::ptrdiff_t>(m_count),
                m_records.begin() + static_cast<std::ptrdiff_t>(m_count) + 1);
    ++m_count;
    ClearRecord(*m_records[at], pid);
    return *m_records[at];
}

// Copies the identity fields and the carry state of each record. The per-walk PES buffers and
// indexes stay as Add cleared them.
void MvADatas::CopyFrom(const MvADatas& other) {
    // Without this guard, ResetDatas followed by Add would clear the very records being read.
    if (&other == this) return;
    ResetDatas();
    for (size_t i = 0; i < other.m_count; ++i) {
        const MvAData& src = *other.m_records[i];
        MvAData& dst = Add(src.pid);
        dst.index = src.index;
        dst.codecKind = src.codecKind;
        dst.language = src.language;
        dst.frameOpen = src.frameOpen;
        dst.carry = src.carry;
        dst.pendingHeaderLength = src.pendingHeaderLength;
        // Add appends, and dst's buffer was just emptied by ClearRecord, so it ends up equal to
        // the source's buffer.
        dst.carryBuffer.Add(&src.carryBuffer);
    }
}

// The record objects and their buffer storage change owner. At the end of Build this makes the GOP
// map the session map, and the old session records become the GOP map's spare pool.
void MvADatas::Swap(MvADatas& other) {
    std::swap(m_records, other.m_records);
    std::swap(m_count, other.m_count);
}

// Summed in 64 bits and saturated, so many large carries report UINT32_MAX instead of wrapping.
uint32_t MvADatas::CarryBytes() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < m_count; ++i)
        sum += static_cast<uint64_t>(m_records[i]->carryBuffer.GetLength());
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// ---- Packetizer ----

bool Packetizer::LoadAudioMap(const HSCGop& gop) {
    const uint8_t* pmtBytes = gop.pmtPackets.GetData();
    // The buffer length is signed, so a negative length is treated as no PMT.
    const size_t pmtLength = static_cast<size_t>(std::max(gop.pmtPackets.GetLength(), 0));
    // Channels keep their PMT for hours: parse it only when it changes.
    const bool same = pmtLength == m_pmtSeen.size() &&
                      (pmtLength == 0 || memcmp(pmtBytes, m_pmtSeen.data(), pmtLength) == 0);
    // A parse that fails still caches the bytes, with an empty audio list. The same PMT is then
    // not parsed again, and its GOPs have no audio PIDs.
    if (!same) {
        m_pmtSeen.assign(pmtBytes, pmtBytes + pmtLength);
        m_pmtAudio.clear();
        MvDVBPMT pmt;
        if (pmtLength > 0 &&
            MvDVBPMTLoadPackets(&pmt, pmtBytes, static_cast<int>(pmtLength))) {
            // Counts only the audio streams, in PMT order. Example: audio 0x101, video, audio
            // 0x102 gives indexes 0 and 1. A stream that replaces another still uses up an index.
            uint16_t index = 0;
            for (const MvDVBStrm* s : pmt.m_streams) {
                if (s == nullptr || MvGetStreamKind(s->stream_type) != kMvStreamAudio) continue;
                const PmtAudio a{s->elementary_PID, index++, MvAudioCodecKind(s->stream_type),
                                 MvAudioLanguage(*s)};
                // A second stream on the same PID replaces the first one's record.
                auto it = std::find_if(m_pmtAudio.begin(), m_pmtAudio.end(),
                                       [&](const PmtAudio& o) { return o.pid == a.pid; });
                // The replacing stream keeps the first one's place in the list but takes its own
                // index, codec and language.
                if (it != m_pmtAudio.end())
                    *it = a;
                else
                    m_pmtAudio.push_back(a);
            }
        }
    }
    // Rebuilt from the cached list for every GOP. Because Add sorts, m_gopMap and m_pidWalk follow
    // ascending PID, not PMT order.
    m_gopMap.ResetDatas();
    for (const PmtAudio& a : m_pmtAudio) {
        MvAData& r = m_gopMap.Add(a.pid);
        r.index = a.index;
        r.codecKind = a.codecKind;
        r.language = a.language;
    }
    // Always true, and Build does not read the result.
    return true;
}

template <bool Store>
void Packetizer::Put(Stream& s, const uint8_t* bytes, uint32_t n) {
    // Both passes count here. With Store false this count is all that happens, and it is what the
    // plan is made from.
    s.bytes += n;
    if constexpr (!Store) return;
    const uint32_t P = m_payload;
    while (n > 0) {
        // A new part is opened when the stream has none yet or its current part's payload is full.
        if (s.part < 0 || s.offset >= P) {
            // Video and audio share one index sequence: a new part takes one past the highest
            // index either stream has opened. Example: video holds part 0 and audio starts, so
            // audio gets part 1; when video fills part 0, its next part is 2.
            s.part = std::max(m_video.part, m_audio.part) + 1;
            s.offset = 0;
            s.slot = -1;
            // A part beyond the plan gets no slot. Its index is pinned at m_planned, later bytes
            // are only counted, and every further part boundary logs again.
            if (s.part >= static_cast<int64_t>(m_planned)) {
                MVLOGE("[%s] ERROR: Packet index(%d) >= parts(%d)", "Add",
                       static_cast<int>(s.part), static_cast<int>(m_planned));
                s.part = static_cast<int64_t>(m_planned);  // stays past the plan: nothing stored
                return;
            }
            // Slots are handed out consecutively from 0 as selected parts open. Since each new
            // index exceeds all earlier ones, slot order is increasing part index.
            if (m_cmd.Selected(static_cast<uint32_t>(s.part))) {
                s.slot = ++m_lastSlot;
                uint8_t* part = Part(static_cast<uint32_t>(s.slot));
                memcpy(part, m_header, MV_OTT_HEADER_SIZE);
                MvPutLE32(part + MV_OTT_OFF_INDEX, static_cast<uint32_t>(s.part));
                // The highest selected part index is also marked as the last part.
                part[MV_OTT_OFF_TYPE] = static_cast<uint8_t>(
                    s.type + (s.part == m_selectionIndex ? MV_OTT_PART_LAST : 0));
            }
        }
        // A chunk never crosses a part boundary. The remainder of n goes into the next part on the
        // next loop turn.
        const uint32_t chunk = std::min(n, P - s.offset);
        if (s.slot >= 0) {
            uint8_t* part = Part(static_cast<uint32_t>(s.slot));
            uint8_t* at = part + MV_OTT_HEADER_SIZE + s.offset;
            // Null bytes means padding: zeros stand in for payload that a record announced but the
            // packets did not carry.
            if (bytes != nullptr)
                memcpy(at, bytes, chunk);
            else
                memset(at, 0, chunk);
            // Rewritten after every chunk, so the field always holds the part's fill so far.
            MvPutLE32(part + MV_OTT_OFF_PAYLOAD, s.offset + chunk);
        }
        s.offset += chunk;
        if (bytes != nullptr) bytes += chunk;
        n -= chunk;
    }
}

template <bool Store>
void Packetizer::Walk(const HSCGop& gop, MvADatas& sessionMap) {
    StartWalk(gop, sessionMap);
    const uint8_t* data = gop.data;
    // Null data gives a limit of 0, so every packet is skipped and the walk writes only the
    // padding of frames that never opened, which is none.
    const uint64_t limit = data == nullptr ? 0 : std::min(gop.dataSize, gop.mappedSize);
    for (const MvTSInfo& info : gop.tsInfos) {
        // Packets not wholly inside the data actually present are skipped, in both passes alike.
        if (static_cast<uint64_t>(info.packetOffset) + kPacket > limit) continue;
        const uint8_t* packet = data + info.packetOffset;
        if (info.flags & MV_TSINFO_VIDEO) {
            // False only in trick play once the frame limit is reached. Later packets, audio
            // included, are not walked.
            if (!WalkVideo<Store>(info, packet)) break;
            continue;
        }
        // Trick play writes video only.
        if (!(info.flags & MV_TSINFO_AUDIO) || m_trick) continue;
        WalkAudio<Store>(gop, info, packet, sessionMap);
    }
    // Closes the last video frame, padding it to its recorded length.
    CloseVideo<Store>();
    for (size_t k = 0; k < m_pidWalk.size(); ++k) {
        PidWalk& w = m_pidWalk[k];
        // Audio frames that end inside the GOP are padded to their recorded length. Carried frames
        // stay in their carry buffer for the session.
        if (w.open && !w.carry && w.remaining > 0) Put<Store>(m_audio, nullptr, w.remaining);
        w.open = false;
    }
}

// Both passes must start from identical state, or the byte counts of the store pass would differ
// from the plan.
void Packetizer::StartWalk(const HSCGop& gop, const MvADatas& sessionMap) {
    m_video = Stream{};
    m_video.type = MV_OTT_PART_VIDEO;
    m_audio = Stream{};
    m_audio.type = MV_OTT_PART_AUDIO;
    m_remainder = 0;
    m_framesWritten = 0;
    m_lastSlot = -1;
    m_videoWalk = VideoWalk{};

    const size_t pids = m_gopMap.size();
    m_pidWalk.assign(pids, PidWalk{});
    for (size_t i = 0; i < pids; ++i) {
        const MvAData* s = sessionMap.Find(m_gopMap.at(i).pid);
        // The plan pass does not touch session buffers, so both passes start from the same carried
        // length for each PID.
        m_pidWalk[i].sessionCarry = s != nullptr ? static_cast<uint64_t>(s->carryBuffer.GetLength()) : 0;
    }

    m_audioAcc = nullptr;
    // One audio accessor entry is consumed per audio PES start, across all PIDs, in packet order.
    if (auto it = gop.accessors.find(MV_ACC_APES); it != gop.accessors.end()) m_audioAcc = it->second;
    m_audioEntry = 0;
}

template <bool Store>
void Packetizer::CloseVideo() {
    // A frame whose packets carried less than its record says is padded, so the record stream
    // stays whole for the box.
    VideoWalk& v = m_videoWalk;
    // Example: a record of 1000 payload bytes of which 900 arrived gets 100 zero bytes.
    if (v.open && v.remaining > 0) Put<Store>(m_video, nullptr, v.remaining);
    v.open = false;
    // Resetting remaining keeps the second call, which Walk makes after a WalkVideo that returned
    // false, from padding twice.
    v.remaining = 0;
}

template <bool Store>
bool Packetizer::WalkVideo(const MvTSInfo& info, const uint8_t* packet) {
    VideoWalk& v = m_videoWalk;
    // Payload offset R; a value of kPacket or more means the packet has no payload, and nothing is
    // put.
    const uint32_t R = PayloadAt(info);
    // A payload unit start ends the previous frame before any byte of the new one is written.
    if (info.flags & MV_TSINFO_PUSI) {
        CloseVideo<Store>();
        // Checked after the close, so the last allowed frame is padded before the walk stops.
        if (m_trick && m_framesWritten >= m_frameLimit) return false;
        // Frames are matched to PES starts by order. Starts beyond the records leave the frame
        // closed, and their bytes are skipped.
        if (v.frame < m_frames.size()) {
            const MvAccVideoPes& f = m_frames[v.frame++];
            uint8_t head[kHead];
            MvPutLE64(head + MV_OTT_RECORD_OFF_STAMP, f.pts);
            MvPutLE32(head + MV_OTT_RECORD_OFF_LENGTH, f.payloadLength);
            Put<Store>(m_video, head, kHead);
            ++m_framesWritten;
            v.open = true;
            // The PES header is skipped counting from the payload start, and the skip may span
            // packets.
            v.skip = f.headerLength;
            v.remaining = f.payloadLength;
        }
    }
    // Bytes before the first frame start, and of a frame without a record, have no record head
    // to go with: skipped.
    if (v.open && R < kPacket) {
        // Example: R 4, skip 14, remaining 1000. Skip takes 14 and from becomes 18, n is min(170,
        // 1000) = 170, and 830 bytes remain.
        uint32_t from = R;
        const uint32_t skip = std::min(v.skip, kPacket - from);
        v.skip -= skip;
        from += skip;
        // Bytes past the recorded payload length are not written.
        const uint32_t n = std::min(kPacket - from, v.remaining);
        if (n > 0) Put<Store>(m_video, packet + from, n);
        v.remaining -= n;
    }
    return true;
}

template <bool Store>
void Packetizer::WalkAudio(const HSCGop& gop, const MvTSInfo& info, const uint8_t* packet,
                           MvADatas& sessionMap) {
    const size_t pids = m_gopMap.size();
    // The 13-bit PID from bytes 1 and 2 of the TS header.
    const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    size_t k = 0;
    while (k < pids && m_gopMap.at(k).pid != pid) ++k;
    MvAData* sess = sessionMap.Find(pid);
    // A PID outside this GOP's map. The warning is logged only in the store pass and only if the
    // session has no record for it either.
    if (k == pids) {
        // Not in this GOP's program: its carried frame (if any) is dropped at the end of the GOP
        // with the PID.
        if (sess == nullptr && Store)
            MVLOGW("[DBG] " MV_CID_FMT " GOP(%u) audio not found in map: PID(%u)",
                   MV_CID_ARGS(gop.cid), static_cast<unsigned>(gop.gopId), pid);
        return;
    }
    MvAData& rec = m_gopMap.at(k);
    PidWalk& w = m_pidWalk[k];
    if (info.flags & MV_TSINFO_PUSI) StartAudioFrame<Store>(rec, w, sess);
    const uint32_t R = PayloadAt(info);
    // A packet without payload changes no state beyond a frame start.
    if (R >= kPacket) return;
    uint32_t from = R;
    if (w.open) {
        const uint32_t skip = std::min(w.skip, kPacket - from);
        w.skip -= skip;
        from += skip;
        // A frame cut by the GOP's end is collected in the GOP record's carry buffer, which
        // becomes the session's at the end of Build.
        if (w.carry) {
            if constexpr (Store) {
                // Once a packet would pass kCarryMax it is dropped, while the bytes collected
                // before it are kept.
                if (static_cast<uint64_t>(rec.carryBuffer.GetLength()) + (kPacket - from) <= kCarryMax)
                    rec.carryBuffer.Add(packet + from, static_cast<int>(kPacket - from));
            }
        } else {
            const uint32_t n = std::min(kPacket - from, w.remaining);
            if (n > 0) Put<Store>(m_audio, packet + from, n);
            w.remaining -= n;
        }
    } else if (!w.started && w.sessionCarry > 0) {
        // The rest of the frame carried from the previous GOP.
        const uint32_t n = kPacket - from;
        // Over the cap, the whole carried frame is dropped. sessionCarry is tracked in both
        // passes, so both decide alike. sessionCarry above zero implies a session record exists,
        // since StartWalk took it from one.
        if (w.sessionCarry + n > kCarryMax) {
            w.sessionCarry = 0;
            if constexpr (Store) sess->carryBuffer.m_length = 0;
        } else {
            w.sessionCarry += n;
            if constexpr (Store) sess->carryBuffer.Add(packet + from, static_cast<int>(n));
        }
    }
}

template <bool Store>
void Packetizer::StartAudioFrame(MvAData& rec, PidWalk& w, MvAData* sess) {
    // The previous frame of the PID, when it ends in this GOP, is padded to its recorded length.
    if (w.open && !w.carry && w.remaining > 0) Put<Store>(m_audio, nullptr, w.remaining);
    // A carried frame shorter than a head has no head to rewrite and is not written.
    if (!w.started && w.sessionCarry >= kHead) {
        // The frame carried over from the previous GOP, completed by the bytes that came before
        // this PES start: written just before the PID's next frame.
        const uint32_t len = static_cast<uint32_t>(w.sessionCarry);
        if constexpr (Store) {
            MvBuffer& buf = sess->carryBuffer;
            // The length field is set to what was actually collected. Example: a 12-byte head plus
            // 900 bytes gives 900.
            MvPutLE32(buf.GetData() + MV_OTT_RECORD_OFF_LENGTH, len - kHead);
            Put<Store>(m_audio, buf.GetData(), len);
            buf.m_length = 0;
        } else {
            Put<Store>(m_audio, nullptr, len);
        }
        // Feeds the remainder figure in the stats.
        m_remainder += len;
        w.sessionCarry = 0;
    }
    // started stops WalkAudio from appending later packets to the session carry.
    w.started = true;
    w.open = false;
    // If the accessor is exhausted or a read fails, the frame stays closed and its packets are
    // skipped.
    if (m_audioAcc != nullptr && m_audioEntry < m_audioAcc->entries.size()) {
        MvAccAudioPes a;
        const bool ok = MvAccessorReadAudioPes(*m_audioAcc, m_audioAcc->entries[m_audioEntry++], &a);
        if (ok) {
            w.open = true;
            // A nonzero cut marks a frame that runs past this GOP's end.
            w.carry = a.cut != 0;
            w.skip = a.headerLength;
            w.remaining = a.payloadLength;
            uint8_t head[kHead];
            MvPutLE64(head + MV_OTT_RECORD_OFF_STAMP, a.stamp);
            MvPutLE32(head + MV_OTT_RECORD_OFF_LENGTH, a.payloadLength);
            if (w.carry) {
                if constexpr (Store) {
                    // The carried frame restarts with its head, so StartAudioFrame of a later GOP
                    // can rewrite the length in place.
                    rec.carryBuffer.m_length = 0;
                    rec.carryBuffer.Add(head, static_cast<int>(kHead));
                }
            } else {
                Put<Store>(m_audio, head, kHead);
            }
        }
    }
    // Saved only in the store pass. frameOpen tells the end of Build that the PID started a PES in
    // this GOP.
    if constexpr (Store) {
        rec.frameOpen = 1;
        rec.carry = w.carry ? 1 : 0;
        rec.pendingHeaderLength = w.skip;
    }
}

const uint8_t* Packetizer::Build(const HSCGop& gop, const MvOTTCMD& cmd, uint32_t mss,
                                 MvADatas& sessionMap, const MvOTTPackOptions& options) {
    m_cmd = cmd;
    m_mss = MvOTTPartSize(mss);
    m_payload = MvOTTPayloadSize(m_mss);
    m_gopNumber = gop.gopId;
    // A GOP without its own identifier takes the command's.
    m_gopCid = gop.cid != 0 ? gop.cid : cmd.cid;
    // Any step other than 1 is trick play: video only, limited to m_frameLimit frames.
    m_trick = cmd.Step() != 1;
    m_frameLimit = options.secondField ? 2 : 1;
    m_stats = MvOTTPackStats{};
    m_planned = 0;
    m_selected = 0;
    m_selectionIndex = -1;
    m_lastSlot = -1;

    // The frame records of the video accessor and its summary.
    m_frames.clear();
    MvAccSummary summary;
    bool haveSummary = false;
    const MvAccessor* videoAcc = nullptr;
    if (auto it = gop.accessors.find(MV_ACC_VPES); it != gop.accessors.end()) videoAcc = it->second;
    if (videoAcc != nullptr) {
        // Video PES entries become frame records in entry order. Any other entry type is skipped
        // unless it is the summary.
        for (const MvSeqEntry& e : videoAcc->entries) {
            MvAccVideoPes f;
            if (e.type == MV_SEQ_VIDEOPES && MvAccessorReadVideoPes(*videoAcc, e, &f))
                m_frames.push_back(f);
            else if (e.type == MV_SEQ_SUMMARY)
                haveSummary = MvAccessorReadSummary(*videoAcc, e, &summary);
        }
    }
    LoadAudioMap(gop);
    // Carried audio bytes of the session before this GOP (the summary's plan adds them).
    const uint32_t carriedBefore = m_trick ? 0 : sessionMap.CarryBytes();

    // Without these, nothing is walked and m_planned stays 0, so nothing is selected.
    const bool plannable = videoAcc != nullptr && !gop.tsInfos.empty() && gop.data != nullptr;
    if (plannable) {
        // The plan: what the walk writes.
        Walk<false>(gop, sessionMap);
        const uint64_t vw = m_video.bytes, aw = m_audio.bytes;
        // Each stream rounds up separately, matching Put, which never shares a part between
        // streams. Example: payload 1000, video 2500, audio 300 gives 3 + 1 = 4 parts.
        const uint64_t parts = (vw + m_payload - 1) / m_payload + (aw + m_payload - 1) / m_payload;
        m_planned = static_cast<uint32_t>(std::min<uint64_t>(parts, INT32_MAX));
        m_stats.writtenVideo = static_cast<uint32_t>(std::min<uint64_t>(vw, UINT32_MAX));
        m_stats.writtenAudio = static_cast<uint32_t>(std::min<uint64_t>(aw, UINT32_MAX));
        m_stats.remainder = static_cast<uint32_t>(std::min<uint64_t>(m_remainder, UINT32_MAX));
        m_stats.videoFrames = m_framesWritten;
    }

    // Selection: part k is selected by bit k mod 32 of the mask.
    const uint32_t full = m_planned / 32, rest = m_planned % 32;
    const uint32_t restMask = cmd.mask & ((1u << rest) - 1u);  // rest < 32
    m_selected = full * static_cast<uint32_t>(std::popcount(cmd.mask)) +
                 static_cast<uint32_t>(std::popcount(restMask));
    // If restMask is 0 but parts are selected, full is at least 1 and the mask is nonzero, so the
    // else branch indexes within the last full block.
    if (m_selected > 0) {
        if (restMask != 0)
            m_selectionIndex = static_cast<int32_t>(full * 32 + 31 - std::countl_zero(restMask));
        else
            m_selectionIndex = static_cast<int32_t>((full - 1) * 32 + 31 - std::countl_zero(cmd.mask));
    }

    // Room for one part beyond the selected ones.
    const size_t need = (static_cast<size_t>(m_selected) + 1) * m_mss;
    // Grows with 16 parts of slack and never shrinks, so a steady channel stops reallocating.
    if (m_parts.size() < need) m_parts.resize(need + 16 * static_cast<size_t>(m_mss));

    // Header template.
    memset(m_header, 0, sizeof(m_header));
    memcpy(m_header, MV_OTT_MAGIC, sizeof(MV_OTT_MAGIC));
    MvPutLE32(m_header + MV_OTT_OFF_SESSION, cmd.session);
    MvPutLE64(m_header + MV_OTT_OFF_CID, m_gopCid);
    MvPutLE64(m_header + MV_OTT_OFF_GOP, gop.gopId);
    MvPutLE64(m_header + MV_OTT_OFF_TIME, gop.startTime);
    MvPutLE64(m_header + MV_OTT_OFF_PTS, gop.pts);
    // Totals from the plan pass, so a GOP that cannot be planned sends 0 here and 0 parts.
    MvPutLE32(m_header + MV_OTT_OFF_TOTAL, m_stats.writtenVideo + m_stats.writtenAudio);
    MvPutLE32(m_header + MV_OTT_OFF_PARTS, m_planned);
    // The part size goes in the upper 16 bits of the flags word.
    MvPutLE32(m_header + MV_OTT_OFF_FLAGS, m_mss << 16);
    const uint32_t rates = std::min(options.rateCount, MV_OTT_MAX_RATES);
    if (options.rates == nullptr || rates == 0) {
        m_header[MV_OTT_OFF_RATECOUNT] = 1;
        MvPutLE16(m_header + MV_OTT_OFF_RATES, MV_OTT_DEFAULT_RATE);
    } else {
        m_header[MV_OTT_OFF_RATECOUNT] = static_cast<uint8_t>(rates);
        for (uint32_t i = 0; i < rates; ++i)
            MvPutLE16(m_header + MV_OTT_OFF_RATES + 2 * i, options.rates[i]);
    }

    if (plannable) {
        // The store pass writes exactly the parts counted above, filling the slots the mask
        // selects.
        Walk<true>(gop, sessionMap);
        // Each stream's last part ends where its bytes end: the rest of the part is zero.
        for (Stream* s : {&m_video, &m_audio})
            if (s->slot >= 0 && s->offset < m_payload)
                memset(Part(static_cast<uint32_t>(s->slot)) + MV_OTT_HEADER_SIZE + s->offset, 0,
                       m_payload - s->offset);
    }

    // Cross-check against the accessor summary made when the GOP was recorded.
    if (plannable && haveSummary) {
        // Expected figures: in trick play, the first m_frameLimit frame records with their heads
        // and no audio; otherwise, the summary's figures plus the bytes carried in from the
        // session.
        uint64_t vb, ab = 0;
        if (m_trick) {
            vb = 0;
            for (size_t i = 0; i < m_frames.size() && i < m_frameLimit; ++i)
                vb += static_cast<uint64_t>(m_frames[i].payloadLength) + kHead;
        } else {
            vb = summary.videoBytes;
            if (summary.audioPes != 0) {
                ab = summary.audioBytes;
                if (carriedBefore != 0)
                    ab += static_cast<uint64_t>(carriedBefore) + summary.continuationBytes;
            }
        }
        m_stats.plannedVideo = static_cast<uint32_t>(std::min<uint64_t>(vb, UINT32_MAX));
        m_stats.plannedAudio = static_cast<uint32_t>(std::min<uint64_t>(ab, UINT32_MAX));
        const uint64_t sumParts = (vb + m_payload - 1) / m_payload + (ab + m_payload - 1) / m_payload;
        const uint64_t vw = m_stats.writtenVideo, aw = m_stats.writtenAudio;
        // A difference only sets the flag and logs; the parts already built are kept.
        if (vb + ab != vw + aw || sumParts != m_planned) {
            m_stats.checkFailed = true;
            MVLOGE("[DBG] =======> " MV_CID_FMT " GOP(%u) V3VDATA(%u/%u), V3ADATA(%u/%u), "
                   "V3REMAINDER(%u), V3DATATOTAL(%u/%u), PARTS(%u/%u) %s",
                   MV_CID_ARGS(m_gopCid), static_cast<unsigned>(gop.gopId),
                   static_cast<unsigned>(vb), static_cast<unsigned>(vw), static_cast<unsigned>(ab),
                   static_cast<unsigned>(aw), m_stats.remainder,
                   static_cast<unsigned>(vb + ab), static_cast<unsigned>(vw + aw),
                   static_cast<unsigned>(sumParts), m_planned, "FAIL");
        }
    }
    if (plannable && m_trick && m_framesWritten != m_frameLimit)
        MVLOGE("[LIVEV3] " MV_CID_FMT " GOP(%u) found (%d) instead of (%d) frames in fast mode!",
               MV_CID_ARGS(m_gopCid), static_cast<unsigned>(gop.gopId),
               static_cast<int>(m_framesWritten), static_cast<int>(m_frameLimit));
    // Compares the slots filled with the count the mask arithmetic predicted.
    if (static_cast<uint32_t>(EndIndex()) != m_selected)
        MVLOGE("[DBG] =======> " MV_CID_FMT " GOP(%u) packetizer produced %d parts instead of %d",
               MV_CID_ARGS(m_gopCid), static_cast<unsigned>(gop.gopId), EndIndex(),
               static_cast<int>(m_selected));

    // Normal play hands the GOP's audio records to the session: frames cut by the end of this
    // GOP go out with the next one. A PID that started no PES here keeps its carried frame.
    if (!m_trick) {
        for (size_t k = 0; k < m_gopMap.size(); ++k) {
            MvAData& rec = m_gopMap.at(k);
            // A PID that started a PES here keeps the GOP record's own carry buffer, empty or
            // holding the cut frame.
            if (rec.frameOpen) continue;
            MvAData* sess = sessionMap.Find(rec.pid);
            // A PID that started no PES takes over the session's buffer, which WalkAudio extended
            // with this GOP's continuation bytes.
            if (sess != nullptr) SwapBuffer(rec.carryBuffer, sess->carryBuffer);
        }
        for (size_t k = 0; k < m_gopMap.size(); ++k) m_gopMap.at(k).frameOpen = 0;
        // The session now holds exactly this GOP's PIDs; a carried frame of a PID no longer in the
        // map goes with the old records.
        sessionMap.Swap(m_gopMap);
    }
    // Empties the map, which now holds the old session records as a spare pool. In trick play the
    // session map is left as it was.
    m_gopMap.ResetDatas();
    return m_parts.data();
}

// ---- the session's record and the GOP feed ----

MvOTTLoadEnv MvOTTLoadEnv::Process() {
    // Settings are read at every call, so a configuration change applies from the next GOP.
    const ITGMainConf* conf = ITGGetMainConf();
    MvOTTLoadEnv env;
    env.fcc = MvFCCEnv::Process();
    env.manager = HSCGetChunkManager();
    env.secondField = conf->SECONDFIELD.load(std::memory_order_relaxed);
    env.verbose = conf->VERBOSE.load(std::memory_order_relaxed);
    return env;
}

const uint8_t* HSCGetSMData(Packetizer& packetizer, HSCCIDUserRef& record, MvOTTCMD& cmd,
                            int& unit, MvGopList& list, MvADatas& audioMap, uint32_t mss,
                            MvFCCClient& holder) {
    return HSCGetSMData(MvOTTLoadEnv::Process(), packetizer, record, cmd, unit, list, audioMap,
                        mss, holder);
}

namespace {

void SleepMs(uint32_t ms) {
    if (ms > 0) usleep(ms * 1000u);
}

// Takes GOP `number` out of the list. GOPs the play has passed (behind it in its direction) are
// released; with no match the whole list goes, so that the caller reloads.
HSCGopRef TakeGop(MvGopList& list, uint64_t number, bool forward) {
    // Example: forward play, number 10, list 8, 9, 10, 11 gives GOP 10, and the list keeps only
    // 11.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const HSCGopRef& g) { return g->gopId == number; });
    if (it == list.end()) {
        list.clear();
        return HSCGopRef();
    }
    HSCGopRef gop = std::move(*it);
    // The taken GOP's slot is removed either way: it is empty or its number equals `number`.
    std::erase_if(list, [&](const HSCGopRef& g) {
        return !g || (forward ? g->gopId <= number : g->gopId >= number);
    });
    return gop;
}

}  // namespace

const uint8_t* HSCGetSMData(const MvOTTLoadEnv& env, Packetizer& packetizer,
                            HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                            MvADatas& audioMap, uint32_t mss, MvFCCClient& holder) {
    MvFCCLoad load;
    uint32_t waitMs = 0;
    const uint8_t* parts = HSCGetSMDataStart(env, packetizer, record, cmd, unit, list, audioMap,
                                             mss, holder, load, waitMs);
    // Repeats the completion step while the load stays pending, such as when a failed bulk read
    // was followed by a single read.
    while (parts == nullptr && load.Pending())
        parts = HSCGetSMDataDone(env, packetizer, record, cmd, unit, list, audioMap, mss, load);
    // waitMs is nonzero only on paths that returned null, so a successful build does not sleep.
    SleepMs(waitMs);
    return parts;
}

namespace {

// The parts of `gop` for `cmd`, with the bitrate list of the held content.
const uint8_t* BuildParts(const MvOTTLoadEnv& env, Packetizer& packetizer, const HSCCIDInfo& held,
                          const HSCGop& gop, const MvOTTCMD& cmd, uint32_t mss,
                          MvADatas& audioMap) {
    // Reused per thread. options.rates points into `rates`, which stays valid through the Build
    // call below.
    thread_local std::vector<MvContentSub> subs;
    thread_local std::vector<uint16_t> rates;
    subs.clear();
    rates.clear();
    if (env.manager != nullptr) env.manager->LoadContentBitrates(held.GetCID(), subs);
    for (size_t i = 0; i < subs.size() && i < MV_OTT_MAX_RATES; ++i)
        rates.push_back(static_cast<uint16_t>(std::min<uint64_t>(subs[i].bitrate / 1024, UINT16_MAX)));

    MvOTTPackOptions options;
    options.secondField = env.secondField;
    options.rates = rates.data();
    options.rateCount = static_cast<uint32_t>(rates.size());
    return packetizer.Build(gop, cmd, mss, audioMap, options);
}

}  // namespace

const uint8_t* HSCGetSMDataStart(const MvOTTLoadEnv& env, Packetizer& packetizer,
                                 HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                                 MvADatas& audioMap, uint32_t mss, MvFCCClient& holder,
                                 MvFCCLoad& load, uint32_t& waitMs) {
    unit = 0;
    waitMs = 0;
    // Time commands are not served here; the caller waits and asks again.
    if (cmd.IsTime()) {
        waitMs = env.noRecordSleepMs;
        return nullptr;
    }
    HSCStorageManager* manager = env.manager;
    HSCCIDInfo* held = record.get();
    // The held record is reused for the same content and sub-stream, and the command takes its
    // full identifier.
    if (held != nullptr && MvCIDSameContentAndSub(held->GetCID(), cmd.cid)) {
        cmd.cid = held->GetCID();
    } else {
        // The old record is released before the lookup, so a failed lookup leaves none held.
        record.Reset();
        HSCCIDInfo* found = manager != nullptr ? manager->GetCIDInfoNOS(cmd.cid) : nullptr;
        if (found == nullptr) {
            waitMs = env.noRecordSleepMs;
            return nullptr;
        }
        record.Reset(found);
        held = found;
    }

    HSCGopRef gop = TakeGop(list, cmd.value, cmd.Forward());
    if (!gop) {
        // A number past the newest GOP is waited for instead of loaded.
        if (held->m_lastGOP.load(std::memory_order_acquire) < cmd.value) {
            waitMs = env.notYetSleepMs;
            return nullptr;
        }
        holder.cid = held->GetCID();
        const MvFCCLoad::Step step =
            load.Start(env.fcc, holder, held, cmd.value, list, unit, env.verbose);
        // Pending or failed: null, with `load` telling which.
        if (step != MvFCCLoad::Step::kLoaded) return nullptr;
        // The load refilled the list; the GOP is taken again with the same release of passed GOPs.
        gop = TakeGop(list, cmd.value, cmd.Forward());
        if (!gop) return nullptr;
    }
    return BuildParts(env, packetizer, *held, *gop, cmd, mss, audioMap);
}

const uint8_t* HSCGetSMDataDone(const MvOTTLoadEnv& env, Packetizer& packetizer,
                                HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                                MvADatas& audioMap, uint32_t mss, MvFCCLoad& load) {
    if (load.Complete(list, unit) != MvFCCLoad::Step::kLoaded) return nullptr;
    const HSCCIDInfo* held = record.get();
    // The record may have been released while the read was pending.
    if (held == nullptr) return nullptr;
    HSCGopRef gop = TakeGop(list, cmd.value, cmd.Forward());
    if (!gop) return nullptr;
    return BuildParts(env, packetizer, *held, *gop, cmd, mss, audioMap);
}
