/*
 * Assembles a program map table (table id 2) from transport packet payloads through the shared
 * MvDVBSectionAdd acceptance and buffering rule, then reads the PCR PID, the program descriptors
 * and one MvDVBStrm per elementary stream entry. The descriptor and stream objects in m_descs and
 * m_streams belong to the assembler and are deleted by Prepare and the destructor through
 * DeleteAll. The section checks decide when every section of the table has been taken. A stream
 * type lookup table and a helper that feeds whole packets complete the file.
 */
#include "mvdvbts_pmt.h"

#include <memory>

#include "mvdvbts_pat.h"

// MvGetStreamType stops at the row whose type is 0xFFFFFFFF, so that row must stay last; rows
// before it may be in any order.
const MvStreamTypeRow MvStreamType[kMvStreamTypeRows] = {
    {0x01, "ISO/IEC 11172-2 (MPEG-1 video)", kMvStreamVideo},
    {0x02, "ITU-T Rec. H.262 and ISO/IEC 13818-2 (MPEG-2 higher rate interlaced video)", kMvStreamVideo},
    {0x10, "ISO/IEC 14496-2 (MPEG-4 H.263 based video)", kMvStreamVideo},
    {0x1B, "ITU-T Rec. H.264 and ISO/IEC 14496-10 (Lower bit-rate video)", kMvStreamVideo},
    {0x24, "ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x25, "Annex A of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x26, "Annex A of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x27, "Annex G of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x28, "Annex G of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x29, "Annex H of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x2A, "Annex H of ITU-T Rec. H.265 and ISO/IEC 23008-2 (Ultra HD video)", kMvStreamVideo},
    {0x80, "ITU-T Rec. H.262 and ISO/IEC 13818-2 with DES-64-CBC or PCM audio for Blu-ray", kMvStreamVideo},
    {0xDB, "ITU-T Rec. H.264 and ISO/IEC 14496-10 with AES-128-CBC slice encryption", kMvStreamVideo},
    {0xEA, "Microsoft Windows Media Video 9 (Lower bit-rate video)", kMvStreamVideo},
    {0x03, "ISO/IEC 11172-3 (MPEG-1 audio)", kMvStreamAudio},
    {0x04, "ISO/IEC 13818-3 (MPEG-2 halved sample rate audio)", kMvStreamAudio},
    {0x05, "ITU-T Rec. H.222 and ISO/IEC 13818-1 (MPEG-2 tabled data)", kMvStreamAudio},
    {0x06, "ITU-T Rec. H.222 and ISO/IEC 13818-1 (MPEG-2 packetized data)", kMvStreamAudio},
    {0x0F, "ISO/IEC 13818-7 ADTS AAC (MPEG-2 lower bit-rate audio)", kMvStreamAudio},
    {0x11, "ISO/IEC 14496-3 (MPEG-4 LOAS based on LATM multi-format framed audio)", kMvStreamAudio},
    {0x81, "Dolby Digital (AC-3) up to six channel audio for ATSC and Blu-ray", kMvStreamAudio},
    {0x8A, "DTS (Digital Theater Systems) Audio", kMvStreamAudio},
    {0xFFFFFFFF, "Unknown stream", kMvStreamOther},
};

// Linear search that never returns null: an unlisted type yields the last row. For example, 0x1B
// returns the H.264 row, while 0x42 returns the "Unknown stream" row with kMvStreamOther.
const MvStreamTypeRow* MvGetStreamType(uint32_t type) {
    const MvStreamTypeRow* row = MvStreamType;
    for (; row->type != 0xFFFFFFFF; ++row)
        if (row->type == type) return row;
    return row;
}

MvDVBPMT::MvDVBPMT() { Prepare(0, true); }

// DeleteAll frees only the objects the PMT holds; copies already handed out by GetDescs or
// GetStreams are not touched.
MvDVBPMT::~MvDVBPMT() { DeleteAll(); }

void MvDVBPMT::DeleteAll() {
    for (MvDVBDesc* d : m_descs) delete d;
    m_descs.clear();
    for (MvDVBStrm* s : m_streams) delete s;
    m_streams.clear();
}

// Clears parsed state and owned objects, but keeps m_buffer and m_sectionDone. 0xFFFFFFFF in
// m_version and m_pcrPid means nothing accepted or read yet.
void MvDVBPMT::Prepare(uint32_t programNumber, bool wantCurrent) {
    m_programNumber = programNumber;
    m_wantCurrent = wantCurrent;
    m_hasCurrent = false;
    m_hasAnnounces = false;
    PrepareChecks();
    m_version = 0xFFFFFFFF;
    DeleteAll();
    m_pcrPid = 0xFFFFFFFF;
}

void MvDVBPMT::RePrepare() { Prepare(m_programNumber, m_wantCurrent); }

// Ready() is evaluated before this payload is parsed, so a new section start that arrives after
// the table is complete is refused.
bool MvDVBPMT::AddData(bool start, const uint8_t* bytes, int length) {
    return MvDVBSectionAdd(m_buffer, m_sectionDone, Ready(), start, bytes, length,
                           [this](const uint8_t* data, int n) { return ParseData(data, n); });
}

bool MvDVBPMT::Ready() { return SecsReady(); }
bool MvDVBPMT::HasCurrent() { return m_hasCurrent; }
bool MvDVBPMT::HasAnnounces() { return m_hasAnnounces; }
uint32_t MvDVBPMT::GetVersion() { return m_version; }
uint32_t MvDVBPMT::GetSID() { return m_programNumber; }
uint32_t MvDVBPMT::GetPCR() { return m_pcrPid; }

// Appends without emptying list first, unlike MvDVBPAT::GetProgs; each element is what Duplicate
// returns.
void MvDVBPMT::GetDescs(std::vector<MvDVBDesc*>* list) {
    if (list == nullptr) return;
    for (const MvDVBDesc* d : m_descs) list->push_back(d->Duplicate());
}

void MvDVBPMT::GetStreams(std::vector<MvDVBStrm*>* list) {
    if (list == nullptr) return;
    for (const MvDVBStrm* s : m_streams) list->push_back(s->Duplicate());
}

void MvDVBPMT::PrepareChecks() { m_checks.Clear(); }
void MvDVBPMT::AddCheck(uint8_t section, uint8_t last) { m_checks.Add(section, last); }
bool MvDVBPMT::SecsReady() { return m_checks.Ready(); }

namespace {

// Reads the descriptors of b[pos, end) into out. False when a descriptor is cut off.
bool ReadDescriptors(const uint8_t* b, int pos, int end, std::vector<MvDVBDesc*>* out) {
    // Each descriptor is tag, length, then length bytes. With 09 02 AA BB and end = pos + 4, one
    // descriptor is read and pos lands on end. Descriptors pushed before a cut-off one stay in
    // out.
    while (pos < end) {
        const uint8_t tag = b[pos++];
        if (pos >= end) return false;  // a tag without its length
        const int len = b[pos++];
        if (len > end - pos) return false;
        out->push_back(new MvDVBDesc(tag, b + pos, len));
        pos += len;
    }
    return true;
}

}  // namespace

bool MvDVBPMT::ParseData(const uint8_t* b, int length) {
    m_sectionDone = false;
    MvDVBSectionHeader h;
    // Table id 2 with the section syntax indicator set and the '0' bit clear. The fixed part up
    // to program_info_length and the CRC must lie inside the section (13 bytes).
    const MvDVBSectionRead read = MvDVBReadSectionHeader(b, length, 0x02, 0xC0, 13, h);
    // kIncomplete returns true so that the buffer is kept for the next packet.
    if (read != MvDVBSectionRead::kComplete) return read == MvDVBSectionRead::kIncomplete;
    if (!MvDVBNoteCurrentNext(h, m_wantCurrent, m_hasCurrent, m_hasAnnounces)) return false;

    const uint8_t* fixed = b + h.BodyStart();  // PCR_PID, program_info_length
    // m_pcrPid is written before the CRC check, so a section that fails it still replaces the
    // value.
    m_pcrPid = static_cast<uint32_t>(((fixed[0] & 0x1F) << 8) | fixed[1]);
    const int infoLength = ((fixed[2] & 0x0F) << 8) | fixed[3];
    if (infoLength > 1021) return false;

    const int end = h.CRCStart();
    // Skips PCR_PID and program_info_length (4 bytes) to reach the program descriptors.
    int pos = h.BodyStart() + 4;
    if (infoLength > end - pos) return false;  // program_info runs past the section

    // A section already taken is only checked again, so its descriptors and streams are not added
    // twice.
    if (!m_checks.seen.test(h.sectionNumber)) {
        if (!ReadDescriptors(b, pos, pos + infoLength, &m_descs)) return false;
        pos += infoLength;
        // Fewer than 5 bytes left before the CRC cannot hold an entry header and are skipped.
        while (end - pos >= 5) {
            auto strm = std::make_unique<MvDVBStrm>();
            strm->stream_type = b[pos];
            strm->elementary_PID = static_cast<uint16_t>(((b[pos + 1] & 0x1F) << 8) | b[pos + 2]);
            const int esLength = ((b[pos + 3] & 0x0F) << 8) | b[pos + 4];
            pos += 5;
            // An early return frees strm through unique_ptr; entries already appended to m_streams
            // or m_descs remain.
            if (esLength > 1021 || esLength > end - pos) return false;
            if (!ReadDescriptors(b, pos, pos + esLength, &strm->descriptors)) return false;
            pos += esLength;
            m_streams.push_back(strm.release());
        }
    }
    // Version and section checks change only after the CRC matches.
    if (!MvDVBSectionCRCOk(b, h)) return false;
    m_version = h.version;
    AddCheck(h.sectionNumber, h.lastSection);
    m_sectionDone = true;
    return true;
}

bool MvDVBPMTLoadPackets(MvDVBPMT* pmt, const uint8_t* packets, int length) {
    if (pmt == nullptr || packets == nullptr) return false;
    MvDVBTSPacket ts;
    // Only whole packets are read. With a length of 400, packets start at offsets 0 and 188, and
    // the last 24 bytes are ignored.
    for (int off = 0; off + kMvTSPacketSize <= length; off += kMvTSPacketSize) {
        // The PID is not checked, so packets of other PIDs are fed too unless the caller passes
        // only PMT packets.
        if (!MvDVBParseTS(packets + off, &ts)) continue;
        pmt->AddData(ts.payload_unit_start_indicator != 0, ts.payload, ts.payload_length);
        if (pmt->Ready()) break;
    }
    return pmt->Ready();
}
