// Table packet collection and program learning from a PMT.
#include "mvmedia_pmt.h"

#include <cstring>
#include <vector>

namespace {

// Linear scan of the list; true as soon as one entry equals pid, false for an empty list.
bool InList(const std::vector<uint16_t>& list, uint16_t pid) {
    for (uint16_t p : list)
        if (p == pid) return true;
    return false;
}

// Takes a CA descriptor's PID into the CA list only once and only if it is new. It is compared
// with the PCR, video and ECM PIDs and the three lists as `pids` holds them at the time of the
// call. For program descriptors that is before this PMT's streams are learnt. For a stream's
// descriptors it is after that stream's own PID was recorded, so a CA PID equal to it is skipped.
void LearnCA(const MvDVBDesc* desc, HSCPIDData& pids, MvProgramLearnLog* log, bool inStream,
             uint8_t streamType, uint16_t streamPid) {
    if (desc == nullptr || desc->tag != 9) return;
    const MvDVBDescCA ca(desc);
    if (ca.CA_system_ID == 0xFFFF) return;
    const uint16_t caPid = ca.CA_PID;
    if (caPid == 0 || caPid == 0xFFFF) return;
    if (caPid == pids.pcrPid || caPid == pids.videoPid || caPid == pids.ecmPid) return;
    if (InList(pids.audioPids, caPid) || InList(pids.caPids, caPid) || InList(pids.otherPids, caPid))
        return;
    const bool verimatrix = ca.CA_system_ID == MV_CA_SYSTEM_VERIMATRIX;
    if (log != nullptr) log->CA(ca.CA_system_ID, caPid, verimatrix, inStream, streamType, streamPid);
    // A later Verimatrix descriptor with a different PID replaces the ECM PID. Once set, the
    // equality test above rejects the same PID when it is listed again at stream level.
    if (verimatrix) pids.ecmPid = caPid;
    pids.caPids.push_back(caPid);
}

// Decimal values joined by commas, for example 257,258; appends nothing for an empty list.
void AppendList(std::string& text, const std::vector<uint16_t>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(list[i]);
    }
}

}  // namespace

// Example: an occurrence of exactly 32 packets followed by a unit start is moved into `stored`. If
// a 33rd non-start packet arrives first, the 32 held are dropped and nothing reaches `stored`. The
// size check runs after the reset on a start, so it never fires on a unit-start packet.
void MvCollectTable(MvBuffer& accumulator, bool& accumulating, MvBuffer& stored,
                    const uint8_t* raw, bool start) {
    if (start) {
        if (accumulating && accumulator.GetLength() > 0) {
            // `stored` is replaced, not appended to, and is left as it was when no packets were
            // collected.
            stored.m_length = 0;
            stored.Add(accumulator.GetData(), accumulator.GetLength());
        }
        accumulator.m_length = 0;
        accumulating = true;
    } else if (!accumulating) {
        return;
    }
    if (accumulator.GetLength() >= MV_TABLE_PACKETS_MAX * MV_TS_PACKET_SIZE) {
        // Not a table occurrence: forget it until the next unit start.
        accumulator.m_length = 0;
        accumulating = false;
        return;
    }
    accumulator.Add(raw, MV_TS_PACKET_SIZE);
}

// Unlike MvCollectTable, packets past the cap are dropped while those held are kept. Packets
// arriving before any unit start are kept too.
void MvCollectSectionPackets(MvBuffer& packets, const uint8_t* raw, bool start) {
    if (start) packets.m_length = 0;
    if (packets.GetLength() < MV_TABLE_PACKETS_MAX * MV_TS_PACKET_SIZE)
        packets.Add(raw, MV_TS_PACKET_SIZE);
}

void MvLearnProgram(MvDVBPMT& pmt, HSCPIDData& pids, MvVideoCodecs& codecs,
                    MvProgramLearnLog* log) {
    const uint32_t pcr = pmt.GetPCR();
    // Any value above 0x1FFF, including the 0xFFFFFFFF the PMT holds before a section is parsed,
    // becomes MV_PID_NONE.
    pids.pcrPid = pcr > 0x1FFF ? MV_PID_NONE : static_cast<uint16_t>(pcr);

    std::vector<MvDVBDesc*> descs;
    pmt.GetDescs(&descs);
    for (MvDVBDesc* d : descs) {
        LearnCA(d, pids, log, false, 0, 0);
        static const uint8_t kProtection[4] = {0x7A, 0x61, 0x76, 0x63};  // "zavc"
        // This runs after LearnCA for the same descriptor and overrides any Verimatrix ECM PID
        // found so far. A Verimatrix descriptor seen later can replace the mark again.
        if (d->tag == 15 && d->data.size() == 4 && memcmp(d->data.data(), kProtection, 4) == 0)
            pids.ecmPid = MV_PROTECTION_MARK;
        // GetDescs hands out copies owned here, so each is deleted once looked at.
        delete d;
    }

    std::vector<MvDVBStrm*> streams;
    pmt.GetStreams(&streams);
    for (MvDVBStrm* s : streams) {
        if (log != nullptr) log->Stream(s->stream_type, s->elementary_PID);
        const uint32_t kind = MvGetStreamKind(s->stream_type);
        // With several video streams the last one's PID wins. Codec flags are only ever set here,
        // never cleared, so they add up over all video streams and what `codecs` held before.
        if (kind == kMvStreamVideo) {
            pids.videoPid = s->elementary_PID;
            if (s->stream_type == 0x1B || s->stream_type == 0xDB)
                codecs.h264 = true;
            else if (s->stream_type >= 0x24 && s->stream_type <= 0x2A)
                codecs.hevc = true;
            else
                codecs.mpeg2 = true;
        } else if (kind == kMvStreamAudio) {
            pids.audioPids.push_back(s->elementary_PID);
        }
        for (const MvDVBDesc* d : s->descriptors)
            LearnCA(d, pids, log, true, s->stream_type, s->elementary_PID);
        delete s;
    }
    pids.RebuildPidSet();
}

// Example with no CA PIDs: "FTA" is printed whatever the ECM PID holds, even MV_PROTECTION_MARK.
std::string MvDescribeProgram(const HSCPIDData& pids) {
    std::string text = "VPID=" + std::to_string(pids.videoPid) + " PCR=";
    text += pids.pcrPid == pids.videoPid ? std::string("VPID") : std::to_string(pids.pcrPid);
    if (pids.caPids.empty())
        text += " PROTECTION=FTA";
    else if (pids.ecmPid == MV_PID_NONE)
        text += " PROTECTION=Scrambled/Unknown";
    else
        text += " PROTECTION=VeriMatrix(" + std::to_string(pids.ecmPid) + ")";
    // No audio PIDs gives "APIDs=()"; two give for example "APIDs=(257,258)".
    if (pids.audioPids.size() == 1) {
        text += " APID=" + std::to_string(pids.audioPids[0]);
    } else {
        text += " APIDs=(";
        AppendList(text, pids.audioPids);
        text += ")";
    }
    if (!pids.otherPids.empty()) {
        text += " OTHER=(";
        AppendList(text, pids.otherPids);
        text += ")";
    }
    return text;
}

MvProgramShape MvShapeOfProgram(MvDVBPMT& pmt, const HSCPIDData& pids) {
    MvProgramShape shape;
    shape.version = pmt.GetVersion();
    shape.pcrPid = pids.pcrPid;
    shape.ecmPid = pids.ecmPid;
    shape.caPids = pids.caPids;
    // Reads m_streams directly rather than through GetStreams, so no copies are made or deleted.
    // Type and PID are narrowed to 8 and 16 bits, and the PMT order is kept, so reordered streams
    // compare unequal.
    for (const MvDVBStrm* s : pmt.m_streams)
        shape.streams.emplace_back(static_cast<uint8_t>(s->stream_type),
                                   static_cast<uint16_t>(s->elementary_PID));
    return shape;
}
