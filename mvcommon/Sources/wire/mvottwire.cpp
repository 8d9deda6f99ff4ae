// The set-top-box protocol's records (see mvottwire.h).
#include "mvottwire.h"

#include <cstring>

#include "mvbyteorder.h"

const uint8_t MV_OTT_MAGIC[4] = {'M', 'O', 'T', 'T'};

// Bytes past the first 34 are ignored. Step and direction are stored raw, so a step of 0 survives
// here and is only mapped to 1 by Step().
bool MvOTTCMDDecode(const uint8_t* in, size_t length, MvOTTCMD& out) {
    if (in == nullptr || length < MV_OTT_CMD_SIZE) return false;
    out.command = MvGetLE32(in + 0);
    out.flags = MvGetLE32(in + 4);
    out.session = MvGetLE32(in + 8);
    out.cid = MvGetLE64(in + 12);
    out.mask = MvGetLE32(in + 20);
    out.value = MvGetLE64(in + 24);
    out.direction = in[32];
    out.step = in[33];
    return true;
}

// No length check: out34 must hold 34 bytes.
void MvOTTCMDEncode(const MvOTTCMD& cmd, uint8_t* out34) {
    MvPutLE32(out34 + 0, cmd.command);
    MvPutLE32(out34 + 4, cmd.flags);
    MvPutLE32(out34 + 8, cmd.session);
    MvPutLE64(out34 + 12, cmd.cid);
    MvPutLE32(out34 + 20, cmd.mask);
    MvPutLE64(out34 + 24, cmd.value);
    out34[32] = cmd.direction;
    out34[33] = cmd.step;
}

// Compares only the first four bytes, so `part` must hold at least four.
bool MvOTTPartHasMagic(const uint8_t* part) {
    return part != nullptr && memcmp(part, MV_OTT_MAGIC, sizeof(MV_OTT_MAGIC)) == 0;
}

// Bytes 8 to 11 are neither read nor checked. All 16 rate entries are read whatever rateCount
// says: 66 + 16 × 2 = 98, so the last entry ends exactly at the header size.
bool MvOTTPartHeaderDecode(const uint8_t* in, size_t length, MvOTTPartHeader& out) {
    if (in == nullptr || length < MV_OTT_HEADER_SIZE || !MvOTTPartHasMagic(in)) return false;
    out.session = MvGetLE32(in + MV_OTT_OFF_SESSION);
    out.cid = MvGetLE64(in + MV_OTT_OFF_CID);
    out.gop = MvGetLE64(in + MV_OTT_OFF_GOP);
    out.time = MvGetLE64(in + MV_OTT_OFF_TIME);
    out.pts = MvGetLE64(in + MV_OTT_OFF_PTS);
    out.total = MvGetLE32(in + MV_OTT_OFF_TOTAL);
    out.index = MvGetLE32(in + MV_OTT_OFF_INDEX);
    out.parts = MvGetLE32(in + MV_OTT_OFF_PARTS);
    out.payload = MvGetLE32(in + MV_OTT_OFF_PAYLOAD);
    out.type = in[MV_OTT_OFF_TYPE];
    out.flags = MvGetLE32(in + MV_OTT_OFF_FLAGS);
    out.rateCount = in[MV_OTT_OFF_RATECOUNT];
    for (uint32_t i = 0; i < MV_OTT_MAX_RATES; ++i)
        out.rates[i] = MvGetLE16(in + MV_OTT_OFF_RATES + 2 * i);
    return true;
}

namespace {

void StatusHead(uint8_t* part, uint32_t mss, uint32_t session, uint8_t type, uint32_t flags) {
    // Clears at least 98 bytes even for a smaller mss (60 still clears 98), so `part` must hold
    // that many. Every field not written afterwards reads as zero.
    memset(part, 0, mss < MV_OTT_HEADER_SIZE ? MV_OTT_HEADER_SIZE : mss);
    memcpy(part, MV_OTT_MAGIC, sizeof(MV_OTT_MAGIC));
    MvPutLE32(part + MV_OTT_OFF_SESSION, session);
    part[MV_OTT_OFF_TYPE] = type;
    MvPutLE32(part + MV_OTT_OFF_FLAGS, flags);
}

}  // namespace

void MvOTTBuildVersionPart(uint8_t* part, uint32_t mss, uint32_t session, tagMvCID cid) {
    StatusHead(part, mss, session, MV_OTT_PART_VERSION, 1);
    MvPutLE64(part + MV_OTT_OFF_CID, cid);
}

void MvOTTBuildDummyPart(uint8_t* part, uint32_t mss, uint32_t session) {
    // Lag is 0 and MSS sits in the upper half: mss 1448 gives flags 0x05A80000, and Mss() returns
    // 1448.
    StatusHead(part, mss, session, MV_OTT_PART_DUMMY, mss << 16);
}

void MvOTTBuildNotReadyPart(uint8_t* part, uint32_t mss, uint32_t session, uint64_t first,
                            uint64_t second) {
    StatusHead(part, mss, session, MV_OTT_PART_NOTREADY, mss << 16);
    // The two nearest values reuse the GOP number and GOP start time fields.
    MvPutLE64(part + MV_OTT_OFF_GOP, first);
    MvPutLE64(part + MV_OTT_OFF_TIME, second);
}
