// A program's tables: the packets of PAT, PMT and ECM occurrences kept for every GOP, and the
// program learnt from a complete PMT into an HSCPIDData (PCR, video PID and codec, audio, CA and
// ECM PIDs). The live segmenter and the VOD push tool learn programs with this one code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mvbuffer.h"
#include "mvcommondata.h"
#include "mvdvbts_pmt.h"
#include "mvmedia_kf.h"

// Packets of one table occurrence at most. A section has at most 1024 bytes, six packets: an
// occurrence longer than this is not a table and is not collected.
constexpr int MV_TABLE_PACKETS_MAX = 32;

// CA system whose CA PID becomes the ECM PID.
constexpr uint16_t MV_CA_SYSTEM_VERIMATRIX = 0x5601;
// ECM PID value that marks a program protected without an ECM PID (private data indicator
// "zavc" in the program descriptors).
constexpr uint16_t MV_PROTECTION_MARK = 1;

// Collects the packets of a table's occurrences on its PID (PAT, ECM): an occurrence runs from a
// payload-unit start to the next. A unit start moves the occurrence being collected (when it
// holds packets) into `stored` and starts a new one; packets before the first unit start are not
// collected; an occurrence that reaches MV_TABLE_PACKETS_MAX packets is forgotten until the next
// unit start. `raw` is one 188-byte packet.
void MvCollectTable(MvBuffer& accumulator, bool& accumulating, MvBuffer& stored,
                    const uint8_t* raw, bool start);

// Collects the packets of the PMT section being assembled: a unit start empties `packets`; a
// packet is kept while fewer than MV_TABLE_PACKETS_MAX are held.
void MvCollectSectionPackets(MvBuffer& packets, const uint8_t* raw, bool start);

// Told what program learning finds, for the caller's log lines.
class MvProgramLearnLog {
public:
    virtual ~MvProgramLearnLog() = default;
    // Each elementary stream of the PMT, in order, before it is looked at.
    virtual void Stream(uint8_t streamType, uint16_t pid) {
        (void)streamType;
        (void)pid;
    }
    // A CA PID taken into the CA PID list; `verimatrix` when it became the ECM PID. In the
    // program descriptors `inStream` is false and the stream fields are 0.
    virtual void CA(uint16_t caSystemId, uint16_t caPid, bool verimatrix, bool inStream,
                    uint8_t streamType, uint16_t streamPid) {
        (void)caSystemId, (void)caPid, (void)verimatrix, (void)inStream, (void)streamType,
            (void)streamPid;
    }
};

// Learns the program of a complete PMT into `pids` (whose PMT PID the caller has set):
// - the PCR PID (MV_PID_NONE when the PMT gives none);
// - program descriptors: a CA descriptor (tag 9) with CA_system_ID not 0xFFFF whose CA_PID is
//   not 0 or 0xFFFF, differs from the PCR, video and ECM PIDs and is in none of the three lists
//   is appended to the CA PID list, and becomes the ECM PID for MV_CA_SYSTEM_VERIMATRIX; a
//   private data indicator (tag 15) of "zavc" sets the ECM PID to MV_PROTECTION_MARK;
// - streams in PMT order: a video stream type gives the video PID and the codec (0x1B and 0xDB
//   H.264, 0x24 to 0x2A HEVC, any other MPEG-2); an audio type (private data included) is
//   appended to the audio PIDs; then the stream's CA descriptors as above;
// and builds the PID set.
void MvLearnProgram(MvDVBPMT& pmt, HSCPIDData& pids, MvVideoCodecs& codecs,
                    MvProgramLearnLog* log = nullptr);

// The one-line description of a learnt program: "VPID=256 PCR=VPID PROTECTION=FTA APID=257".
std::string MvDescribeProgram(const HSCPIDData& pids);

// What recording takes from a learnt program: the PMT version, the PCR PID, every elementary
// stream's type and PID in PMT order, and the CA and ECM PIDs. A PMT of the same shape is recorded
// as before; one of another shape (a new version, a stream added, removed or moved to another PID)
// is a change of program that the segmenter follows.
struct MvProgramShape {
    uint32_t version = 0xFFFFFFFF;
    uint16_t pcrPid = MV_PID_NONE;
    uint16_t ecmPid = MV_PID_NONE;
    std::vector<std::pair<uint8_t, uint16_t>> streams;  // stream type, elementary PID
    std::vector<uint16_t> caPids;
    bool operator==(const MvProgramShape&) const = default;
};

// The shape of a complete `pmt` whose program MvLearnProgram learnt into `pids`.
MvProgramShape MvShapeOfProgram(MvDVBPMT& pmt, const HSCPIDData& pids);
