// The media fixtures of tests/fixtures/ (transport streams made by ffmpeg) read into memory, and
// the packets of their PAT and PMT, for the unit tests and the benchmarks alike.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mvdvbts_misc.h"

namespace mvtest {

using Bytes = std::vector<uint8_t>;

// The whole fixture file; empty when it is missing.
inline Bytes LoadFixture(const std::string& name) {
    std::ifstream in(std::string(MV_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds the packets of one PID to a table assembler (MvDVBPAT, MvDVBPMT) until it is ready;
// returns the packets of the section that made it ready (from its starting packet on), or
// nothing when no section completes.
template <class Table>
Bytes TablePackets(Table* table, const Bytes& ts, uint16_t pid) {
    Bytes packets;
    MvDVBTSPacket pkt;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        if (!MvDVBParseTS(ts.data() + off, &pkt) || pkt.PID != pid) continue;
        if (pkt.payload_unit_start_indicator) packets.clear();
        packets.insert(packets.end(), ts.begin() + static_cast<long>(off),
                       ts.begin() + static_cast<long>(off + 188));
        table->AddData(pkt.payload_unit_start_indicator != 0, pkt.payload, pkt.payload_length);
        if (table->Ready()) return packets;
    }
    return {};
}

}  // namespace mvtest
