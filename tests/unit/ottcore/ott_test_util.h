// Helpers of the set-top-box core tests: the parts a packetizer stored, decoded and put back
// together into the video and audio record streams a box reads, and the records parsed out of
// those streams; the elementary-stream frames of a GOP's source packets to compare them with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "../accessor/accessor_helpers.h"
#include "mvbyteorder.h"
#include "mvottwire.h"
#include "ott_packetizer.h"

namespace otttest {

using Bytes = std::vector<uint8_t>;

// The stored parts of the last Build, decoded.
struct Built {
    std::vector<MvOTTPartHeader> headers;
    std::vector<Bytes> payloads;
    Bytes video;  // payloads of the video parts in part order
    Bytes audio;
};

inline Built Collect(Packetizer& p) {
    Built b;
    for (int32_t slot = 0; slot < p.EndIndex(); ++slot) {
        const uint8_t* part = p.Part(static_cast<uint32_t>(slot));
        MvOTTPartHeader h;
        EXPECT_TRUE(MvOTTPartHeaderDecode(part, p.PartSize(), h)) << "slot " << slot;
        EXPECT_LE(h.payload, p.PartSize() - MV_OTT_HEADER_SIZE);
        Bytes payload(part + MV_OTT_HEADER_SIZE, part + MV_OTT_HEADER_SIZE + h.payload);
        // Past the payload the part is zero.
        for (uint32_t i = MV_OTT_HEADER_SIZE + h.payload; i < p.PartSize(); ++i)
            if (part[i] != 0) {
                ADD_FAILURE() << "slot " << slot << " byte " << i << " not zero";
                break;
            }
        Bytes& stream = (h.type & ~MV_OTT_PART_LAST) == MV_OTT_PART_VIDEO ? b.video : b.audio;
        stream.insert(stream.end(), payload.begin(), payload.end());
        b.headers.push_back(h);
        b.payloads.push_back(std::move(payload));
    }
    return b;
}

struct Record {
    uint64_t stamp = 0;
    Bytes bytes;
};

// The records of a stream: 12-byte head (u64 stamp, u32 length) and that many bytes. A record
// cut short by the end of the stream fails the test.
inline std::vector<Record> Records(const Bytes& stream) {
    std::vector<Record> out;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 12) {
            ADD_FAILURE() << "record head cut at " << at;
            break;
        }
        Record r;
        r.stamp = MvGetLE64(stream.data() + at);
        const uint32_t n = MvGetLE32(stream.data() + at + 8);
        at += 12;
        if (stream.size() - at < n) {
            ADD_FAILURE() << "record of " << n << " bytes cut at " << at;
            break;
        }
        r.bytes.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
        out.push_back(std::move(r));
    }
    return out;
}

// PES payloads (after the PES header) of one PID in a run of packets, split at unit starts;
// bytes before the first unit start are not a PES of their own and are left out. `complete`
// drops the last PES (it may go on past the packets).
inline std::vector<Bytes> PesPayloads(const std::vector<const uint8_t*>& packets, uint16_t pid,
                                      bool dropLast) {
    std::vector<Bytes> pes;
    bool open = false;
    for (const uint8_t* p : packets) {
        MvDVBTSPacket pkt;
        if (!MvDVBParseTS(p, &pkt) || pkt.PID != pid || pkt.payload_length <= 0) continue;
        if (pkt.payload_unit_start_indicator) {
            pes.emplace_back();
            open = true;
        }
        if (open) pes.back().insert(pes.back().end(), pkt.payload, pkt.payload + pkt.payload_length);
    }
    for (Bytes& b : pes) {
        const size_t header = b.size() >= 9 ? 9u + b[8] : b.size();
        b.erase(b.begin(), b.begin() + static_cast<long>(std::min(header, b.size())));
    }
    if (dropLast && !pes.empty()) pes.pop_back();
    return pes;
}

// GOPs cut from a fixture with their accessors built, each owning one reference.
struct FixtureGops {
    acctest::Program program;
    Bytes ts;
    std::vector<acctest::CutGop> gops;
    bool Load(const char* file, uint16_t programNumber = 0) {
        ts = mvtest::LoadFixture(file);
        if (ts.empty() || !acctest::FindProgram(ts, programNumber, &program)) return false;
        gops = acctest::CutIntoGops(ts, program);
        for (acctest::CutGop& g : gops) {
            g.gop->cid = acctest::kCid;
            g.gop->MvBuildAccessors();
        }
        return !gops.empty();
    }
    ~FixtureGops() { acctest::FreeGops(gops); }
};

inline MvOTTCMD PlayCmd(uint32_t mask = MV_OTT_MASK_ALL, uint8_t step = 1) {
    MvOTTCMD c;
    c.command = MV_OTT_CMD_PLAY;
    c.session = 0x5E55;
    c.cid = acctest::kCid;
    c.mask = mask;
    c.step = step;
    c.direction = 1;
    return c;
}

}  // namespace otttest
