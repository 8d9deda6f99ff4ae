/*
 * Scans a transport-stream file already in memory and prepares it for sending as a VOD title.
 * MvVodScan makes one pass that reads the PAT of the first program, then its PMT, and then cuts
 * the program's packets into GOP spans at video key frames. Each GOP gets a time offset, which
 * MvVodClock derives from the PTS. MvVodTitle holds everything the pass found. MvVodEncodeGop
 * later reads each span back from the same data with MvVodIsTitlePacket, the filter the scan used
 * to count packets, so MessageCount predicts exactly the messages it writes. The number parsers
 * check command-line values.
 */
#include "vodpush.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mvdvbts_misc.h"
#include "mvdvbts_pat.h"
#include "mvdvbts_pmt.h"
#include "mvmedia_pmt.h"
#include "mvtime.h"

namespace {

// PTS values wrap at 2^33 ticks of the 90 kHz clock. Masking with kPts33 - 1 keeps stored values
// and their differences inside that range.
constexpr uint64_t kPts33 = 1ull << 33;
constexpr int64_t kNsPerSec = 1000000000;

// Parses one packet and checks that its payload lies inside it.
bool ParsePacket(const uint8_t* packet, MvDVBTSPacket& ts) {
    // A payload that reaches outside the packet's 188 bytes counts as a parse failure. Callers can
    // then read payload_length bytes at ts.payload without leaving the packet.
    if (!MvDVBParseTS(packet, &ts)) return false;
    if (ts.payload_length > 0 &&
        (ts.payload < packet || ts.payload + ts.payload_length > packet + MV_TS_PACKET_SIZE))
        return false;
    return true;
}

// The file's packets as the key-frame decision reads them, from a video unit start on: parsed
// one at a time, up to MV_VOD_LOOKAHEAD_PACKETS past the start, and never past a lost sync
// (the scan stops there anyway). A packet that does not parse is passed over (an empty record
// adds nothing).
class FilePackets {
public:
    // start is below packets, so packets - start - 1 cannot underflow. With L for
    // MV_VOD_LOOKAHEAD_PACKETS, 10000 packets and start 100: if 9899 > L the end is 101 + L,
    // otherwise the end of the file bounds the look-ahead.
    FilePackets(const uint8_t* data, uint64_t packets, uint64_t start)
        : m_data(data),
          m_end(packets - start - 1 > MV_VOD_LOOKAHEAD_PACKETS ? start + 1 + MV_VOD_LOOKAHEAD_PACKETS
                                                               : packets) {}
    const MvDVBTSPacket* operator()(size_t i) {
        if (i >= m_end) return nullptr;
        const uint8_t* p = m_data + i * MV_TS_PACKET_SIZE;
        if (p[0] != kMvTSSyncByte) return nullptr;
        // The same member object is returned on every call, so each call overwrites what the
        // previous pointer showed. An unparsable packet comes back empty, with no PID and no
        // payload.
        if (!ParsePacket(p, m_packet)) m_packet = MvDVBTSPacket{};
        return &m_packet;
    }

private:
    const uint8_t* m_data;
    uint64_t m_end;
    MvDVBTSPacket m_packet{};
};

// Both values are always passed, so a format may use at most two 64-bit conversions. The result is
// cut to 255 characters.
std::string Format(const char* format, uint64_t a, uint64_t b = 0) {
    char text[256];
    snprintf(text, sizeof(text), format, a, b);
    return text;
}

}  // namespace

const char* MvVodScanResultText(MvVodScanResult result) {
    switch (result) {
        case MvVodScanResult::Ok: return "ok";
        case MvVodScanResult::Empty: return "the file is empty";
        case MvVodScanResult::NotTS: return "not an MPEG transport stream";
        case MvVodScanResult::NoPAT: return "no program association table (PAT) found";
        case MvVodScanResult::NoProgram: return "the PAT lists no program";
        case MvVodScanResult::NoPMT: return "no program map table (PMT) found for the program";
        case MvVodScanResult::NoVideo: return "the program has no video stream";
        case MvVodScanResult::NoKeyFrame: return "no video key frame found";
        case MvVodScanResult::GopTooLarge: return "a GOP is larger than the server accepts";
        case MvVodScanResult::TooManyGops: return "too many GOPs for one title";
    }
    return "unknown";
}

// Every field MvVodScan fills is cleared here, so a reused title starts empty.
void MvVodTitle::Reset() {
    programNumber = 0;
    pids = HSCPIDData();
    pat.Clean();
    pmt.Clean();
    ecm.Clean();
    codecs = MvVideoCodecs();
    gops.clear();
    filePackets = leadingPackets = skippedPackets = badPackets = 0;
    trailingBytes = 0;
}

uint64_t MvVodTitle::SentPackets() const {
    uint64_t n = 0;
    for (const MvVodGopSpan& g : gops) n += g.packets;
    return n;
}

uint64_t MvVodTitle::MessageCount() const {
    uint64_t n = 0;
    // The rounding up is done per GOP because each GOP's last message is padded. GOPs of 8 and 6
    // packets need 2 + 1 = 3 messages, although 14 packets alone would fit in 2.
    for (const MvVodGopSpan& g : gops) n += (g.packets + MV_VOD_MSG_PACKETS - 1) / MV_VOD_MSG_PACKETS;
    return n;
}

uint64_t MvVodMaxGopRecords(uint32_t capacity) {
    // The server appends a record while the GOP holds at most capacity - 1345 bytes.
    if (capacity < MV_GOP_RECORD_SIZE + 1) return 0;
    // With R = MV_GOP_RECORD_SIZE and a capacity of 3R, the result is (3R - R - 1) / R + 1 = 2. A
    // GOP already holding 2R bytes exceeds 3R - R - 1, so no third record is appended.
    return (capacity - (MV_GOP_RECORD_SIZE + 1)) / MV_GOP_RECORD_SIZE + 1;
}

bool MvVodIsTitlePacket(const MvVodTitle& title, const uint8_t* packet) {
    MvDVBTSPacket ts;
    // This is the test the scan applies before counting a packet into gop.packets. The encoder
    // therefore sends exactly the counted packets.
    if (!ParsePacket(packet, ts) || ts.PID == kMvTSNullPID) return false;
    return title.pids.pidSet.count(ts.PID) != 0;
}

MvVodScanResult MvVodScan(const uint8_t* data, uint64_t length, const MvVodScanOptions& options,
                          MvVodTitle& title, std::string& detail) {
    // The scan moves through two phases. Until the PMT is complete it reads only tables. After
    // that it keeps the program's packets and opens a new GOP at each video key frame.
    detail.clear();
    title.Reset();
    if (length == 0) return MvVodScanResult::Empty;
    const uint64_t packets = length / MV_TS_PACKET_SIZE;
    title.filePackets = packets;
    title.trailingBytes = static_cast<uint32_t>(length % MV_TS_PACKET_SIZE);
    if (packets == 0) {
        detail = Format("the file is shorter than one 188-byte packet (%" PRIu64 " bytes)", length);
        return MvVodScanResult::NotTS;
    }

    MvDVBPAT pat;
    MvDVBPMT pmt;
    MvBuffer patAcc, patDone;
    bool patAccOpen = false;
    bool havePmtPid = false;
    bool pmtReady = false;
    uint16_t pmtPid = MV_PID_NONE;
    bool patReady = false;
    MvBuffer ecmAcc;
    bool ecmAccOpen = false;
    const uint64_t maxRecords = MvVodMaxGopRecords(options.gopCapacity);
    int mode = 0;
    MvVodClock clock;
    std::vector<uint8_t> gather(MV_KF_BUFFER_SIZE);
    int criterion = 0;

    for (uint64_t i = 0; i < packets; ++i) {
        const uint8_t* p = data + i * MV_TS_PACKET_SIZE;
        // A lost sync anywhere rejects the whole file, even after GOPs were found.
        if (p[0] != kMvTSSyncByte) {
            detail = Format("no sync byte at offset %" PRIu64 " (packet %" PRIu64 ")",
                            i * MV_TS_PACKET_SIZE, i);
            return MvVodScanResult::NotTS;
        }
        MvDVBTSPacket ts;
        const bool parsed = ParsePacket(p, ts);
        if (!parsed) ++title.badPackets;

        // Until the PMT is complete, every packet counts as leading. Only the first program the
        // PAT lists is used, and the PAT is read only until its PMT PID is known.
        if (!pmtReady) {
            ++title.leadingPackets;
            if (!parsed) continue;
            if (!havePmtPid && ts.PID == 0) {
                MvCollectTable(patAcc, patAccOpen, patDone, p, ts.payload_unit_start_indicator != 0);
                pat.AddData(ts.payload_unit_start_indicator != 0, ts.payload, ts.payload_length);
                if (pat.Ready()) {
                    patReady = true;
                    std::vector<MvDVBPATProg> progs;
                    pat.GetProgs(&progs, true);
                    if (progs.empty()) return MvVodScanResult::NoProgram;
                    title.programNumber = progs[0].program_number;
                    pmtPid = progs[0].program_map_PID;
                    havePmtPid = true;
                    // The occurrence that completed the table.
                    title.pat.Add(&patAcc);
                    pmt.Prepare(title.programNumber, true);
                }
            } else if (havePmtPid && ts.PID == pmtPid) {
                MvCollectSectionPackets(title.pmt, p, ts.payload_unit_start_indicator != 0);
                pmt.AddData(ts.payload_unit_start_indicator != 0, ts.payload, ts.payload_length);
                if (pmt.Ready()) {
                    pmtReady = true;
                    title.pids.pmtPid = pmtPid;
                    MvLearnProgram(pmt, title.pids, title.codecs);
                    // Without a video PID no key frame can start a GOP, so the scan stops here.
                    if (title.pids.videoPid == MV_PID_NONE) return MvVodScanResult::NoVideo;
                }
            }
            continue;
        }

        // Unparsable packets, null packets and packets outside the program's PID set are never
        // sent. They count as leading until the first key frame and as skipped after it.
        if (!parsed || ts.PID == kMvTSNullPID || title.pids.pidSet.count(ts.PID) == 0) {
            if (title.gops.empty())
                ++title.leadingPackets;
            else
                ++title.skippedPackets;
            continue;
        }

        // The first complete ECM occurrence goes with every GOP.
        const uint16_t ecmPid = title.pids.ecmPid;
        if (title.ecm.GetLength() == 0 && ecmPid != MV_PID_NONE && ecmPid >= 0x10 && ts.PID == ecmPid)
            MvCollectTable(ecmAcc, ecmAccOpen, title.ecm, p, ts.payload_unit_start_indicator != 0);

        if (ts.PID == title.pids.videoPid && ts.payload_unit_start_indicator) {
            // The file is all there: the decision never waits for more packets.
            int n = 0;
            if (MvKeyFrameAtUnitStart(FilePackets(data, packets, i), i, title.pids.videoPid,
                                      title.codecs, options.idr, true, mode, criterion,
                                      gather.data(), n) == MvKeyFrameAnswer::Yes) {
                // The previous GOP ends where the new one starts. The last GOP keeps endPacket =
                // packets.
                if (!title.gops.empty()) title.gops.back().endPacket = i;
                MvDVBPESHdr pes;
                // The PTS is read from the n bytes the key-frame decision gathered. Without a
                // usable PES header the clock estimates the offset instead.
                const bool hasPts =
                    MvDVBParsePES(gather.data(), n, &pes, true) && (pes.PTS_DTS_flags & 2) != 0;
                MvVodGopSpan span;
                span.firstPacket = i;
                span.endPacket = packets;
                span.offsetNs = clock.Next(hasPts, hasPts ? pes.PTS : 0);
                title.gops.push_back(span);
                // The title header carries the GOP count as 32 bits, hence this limit.
                if (title.gops.size() > UINT32_MAX) return MvVodScanResult::TooManyGops;
            }
        }
        if (title.gops.empty()) {
            ++title.leadingPackets;
            continue;
        }
        MvVodGopSpan& gop = title.gops.back();
        // The key-frame packet itself is counted into the GOP just opened, because the count comes
        // after the push.
        ++gop.packets;
        // The size check runs as each GOP grows, in whole messages. A capacity below one record
        // plus one byte makes maxRecords 0, so the first GOP packet already fails.
        if ((gop.packets + MV_VOD_MSG_PACKETS - 1) / MV_VOD_MSG_PACKETS > maxRecords) {
            detail = Format("GOP %" PRIu64 " starting at packet %" PRIu64, title.gops.size(),
                            gop.firstPacket);
            detail += Format(" holds more than %" PRIu64 " bytes of packet records (the limit is %" PRIu64
                             " bytes)",
                             maxRecords * MV_GOP_RECORD_SIZE, options.gopCapacity);
            return MvVodScanResult::GopTooLarge;
        }
    }

    // An ECM occurrence that the end of the file completes goes with the title too.
    if (title.ecm.GetLength() == 0 && ecmAccOpen) title.ecm.Add(&ecmAcc);
    // A missing PAT is reported before a missing PMT, and both before a missing key frame.
    if (!patReady) return MvVodScanResult::NoPAT;
    if (!pmtReady) {
        detail = Format("program %" PRIu64 ", PMT PID %" PRIu64, title.programNumber, pmtPid);
        return MvVodScanResult::NoPMT;
    }
    if (title.gops.empty()) {
        if (title.codecs.h264 && !options.idr)
            detail = "H.264 pictures count as key frames only after an access unit delimiter of an "
                     "I picture; try --idr to accept IDR slices";
        return MvVodScanResult::NoKeyFrame;
    }
    return MvVodScanResult::Ok;
}

int64_t MvVodClock::Next(bool hasPts, uint64_t pts) {
    // Only the low 33 bits of the PTS are used.
    pts &= kPts33 - 1;
    // The first GOP is the time origin, offset 0.
    if (!m_started) {
        m_started = true;
        m_havePts = hasPts;
        m_lastPts = pts;
        return 0;
    }
    // The previous step is the default. It is used when the PTS is missing or its difference is
    // rejected.
    uint64_t step = m_stepTicks;
    if (hasPts) {
        if (m_havePts) {
            // The difference is taken modulo 2^33, so a wrap still measures forward. From 2^33 -
            // 100 to 200 the delta is 300.
            const uint64_t delta = (pts - m_lastPts) & (kPts33 - 1);
            // A zero delta or one above MV_VOD_MAX_GOP_PTS keeps the previous step. A step
            // backwards shows up as a large delta after the masking, so it is rejected too.
            if (delta > 0 && delta <= MV_VOD_MAX_GOP_PTS) step = delta;
        }
        m_lastPts = pts;
        m_havePts = true;
    } else if (m_havePts) {
        // The estimate stands in for the missing PTS, so the next one is measured from it.
        m_lastPts = (m_lastPts + step) & (kPts33 - 1);
    }
    m_stepTicks = step;
    m_offsetTicks += step;
    // One tick is 100000/9 ns. For example, 3600 ticks give 3600 * 100000 / 9 = 40000000 ns, which
    // is 40 ms.
    return static_cast<int64_t>(m_offsetTicks * 100000 / 9);  // 90 kHz ticks to ns
}

timespec MvVodTimeBase() { return MvTimeToTimespec(MvTimeCreate(2000, 1, 1, 0, 0, 0, 0)); }

timespec MvVodTimeAdd(const timespec& base, int64_t offsetNs) {
    timespec t = base;
    t.tv_sec += static_cast<time_t>(offsetNs / kNsPerSec);
    t.tv_nsec += static_cast<long>(offsetNs % kNsPerSec);
    // A single carry is enough because both nanosecond parts are below 1e9. With tv_nsec 600000000
    // and an offset of 1500000000 ns, tv_sec grows by 1, tv_nsec reaches 1100000000, and the carry
    // leaves tv_sec + 2 and 100000000.
    if (t.tv_nsec >= kNsPerSec) {
        t.tv_nsec -= kNsPerSec;
        ++t.tv_sec;
    }
    return t;
}

bool MvVodParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t& value) {
    // Only decimal digits are accepted: no sign, no spaces, no empty text.
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // This keeps v * 10 + digit within UINT64_MAX, so an overlong number is refused instead of
        // wrapping.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < min || v > max) return false;
    value = v;
    return true;
}

bool MvVodParseContentId(const char* text, uint32_t& content) {
    uint64_t v = 0;
    if (!MvVodParseNumber(text, MV_VOD_FIRST_CONTENT, MV_VOD_LAST_CONTENT, v)) return false;
    content = static_cast<uint32_t>(v);
    return true;
}

uint64_t MvVodEncodeGop(std::vector<uint8_t>& out, const MvVodTitle& title, const uint8_t* data,
                        size_t gop, const timespec& time) {
    // An index past the last GOP writes nothing and returns 0.
    if (gop >= title.gops.size()) return 0;
    const MvVodGopSpan& span = title.gops[gop];
    uint8_t slots[MV_VOD_MSG_PAYLOAD];
    int used = 0;
    uint64_t messages = 0;
    for (uint64_t i = span.firstPacket; i < span.endPacket && i < title.filePackets; ++i) {
        const uint8_t* p = data + i * MV_TS_PACKET_SIZE;
        if (!MvVodIsTitlePacket(title, p)) continue;
        memcpy(slots + used * MV_TS_PACKET_SIZE, p, MV_TS_PACKET_SIZE);
        // Only the GOP's first message is flagged, through messages == 0.
        if (++used == MV_VOD_MSG_PACKETS) {
            MvVodEncodeDataMessage(out, messages == 0, time, slots);
            ++messages;
            used = 0;
        }
    }
    if (used > 0) {
        // Null packets fill the GOP's last message, so that the next GOP's key frame is the
        // first video packet of its own message; the server skips them.
        for (int k = used; k < MV_VOD_MSG_PACKETS; ++k) {
            uint8_t* s = slots + k * MV_TS_PACKET_SIZE;
            // Bytes 1 to 3 give the null PID 0x1FFF with payload only, and the rest is 0xFF
            // stuffing.
            memset(s, 0xFF, MV_TS_PACKET_SIZE);
            s[0] = kMvTSSyncByte;
            s[1] = 0x1F;
            s[2] = 0xFF;
            s[3] = 0x10;
        }
        MvVodEncodeDataMessage(out, messages == 0, time, slots);
        ++messages;
    }
    // For the same title this equals the GOP's share of MessageCount.
    return messages;
}
