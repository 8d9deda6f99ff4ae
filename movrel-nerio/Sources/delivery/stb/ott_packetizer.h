// The set-top-box packetizer: cuts one GOP into MSS-sized parts, each a 98-byte header and a
// share of the GOP's video or audio records (12-byte head: time stamp, elementary-stream length;
// then the elementary-stream bytes), keeping only the parts the command's mask selects. A pure
// function of GOP, accessors, command and part size, with HSCGetSMData feeding it GOP by GOP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "accessor.h"
#include "mvcommondata.h"
#include "mvottwire.h"
#include "ott_fcc.h"

class HSCCIDInfo;
class HSCCIDUserRef;
class HSCStorageManager;

// Audio records by PID (ascending), the packetizer's per-PID state (MvAData). Records are kept
// for reuse when the map is emptied, so building a map GOP by GOP allocates nothing once warm.
class MvADatas {
public:
    MvADatas() = default;
    virtual ~MvADatas() = default;
    MvADatas(const MvADatas&) = delete;
    MvADatas& operator=(const MvADatas&) = delete;

    // Empties the map.
    void ResetDatas();
    // The record of a PID, null when absent.
    MvAData* Find(uint16_t pid);
    const MvAData* Find(uint16_t pid) const;
    // A fresh record for the PID (an existing one is replaced), every field cleared but the PID.
    MvAData& Add(uint16_t pid);
    // Makes this map a copy of `other`, carry buffers included.
    void CopyFrom(const MvADatas& other);
    // Exchanges the contents of the two maps (no copy).
    void Swap(MvADatas& other);
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    MvAData& at(size_t i) { return *m_records[i]; }
    const MvAData& at(size_t i) const { return *m_records[i]; }
    // Sum of the lengths of the carry buffers.
    uint32_t CarryBytes() const;

private:
    std::vector<std::unique_ptr<MvAData>> m_records;  // [0, m_count) in use, by PID
    size_t m_count = 0;
};

// What the packetizer takes besides GOP, command and part size.
struct MvOTTPackOptions {
    bool secondField = true;  // SECONDFIELD: trick play takes two frames instead of one
    // The content's sub-stream bitrates in kbit/s (at most 16 are used); none: one entry 128.
    const uint16_t* rates = nullptr;
    uint32_t rateCount = 0;
};

// Outcome of the last GOP. The parts are planned from what is written (Vw, Aw); the figures the
// accessor summary gives (Vb, Ab) are only compared with them, and a difference is logged.
struct MvOTTPackStats {
    uint32_t plannedVideo = 0;   // Vb, from the summary (trick play: the first frame records)
    uint32_t plannedAudio = 0;   // Ab, from the summary and the carried bytes
    uint32_t writtenVideo = 0;   // Vw
    uint32_t writtenAudio = 0;   // Aw (records, payload and carried frames)
    uint32_t remainder = 0;      // carried-frame bytes written
    uint32_t videoFrames = 0;    // video frames written
    bool checkFailed = false;    // Vb + Ab or its part count differed from the written ones
};

class Packetizer {
public:
    Packetizer() = default;
    virtual ~Packetizer() = default;
    Packetizer(const Packetizer&) = delete;
    Packetizer& operator=(const Packetizer&) = delete;

    // Cuts `gop` into parts for `cmd` (mask, step, session) at part size `mss` (MvOTTPartSize
    // applied). `sessionMap` carries audio frames across GOPs (normal play replaces it by the
    // GOP's map at the end; trick play leaves it). Returns the part buffer; the parts to send are
    // slots 0 .. EndIndex() - 1. A GOP without its per-packet index or video accessor plans no
    // part (SelectionIndex() -1: a dummy GOP goes out in its place).
    const uint8_t* Build(const HSCGop& gop, const MvOTTCMD& cmd, uint32_t mss,
                         MvADatas& sessionMap, const MvOTTPackOptions& options);

    uint8_t* Part(uint32_t slot) { return m_parts.data() + static_cast<size_t>(slot) * m_mss; }
    uint32_t PartSize() const { return m_mss; }
    // Storage slots used + 1 (E): the parts stored, in increasing part index from slot 0.
    int32_t EndIndex() const { return m_lastSlot + 1; }
    // Parts the mask selects among the planned ones.
    uint32_t SelectedCount() const { return m_selected; }
    // The highest selected part index, -1 when none is selected (a dummy GOP is sent then).
    int32_t SelectionIndex() const { return m_selectionIndex; }
    uint32_t PlannedParts() const { return m_planned; }
    // The GOP just built, also when no part was stored (for a dummy GOP).
    uint64_t GopNumber() const { return m_gopNumber; }
    const MvOTTPackStats& Stats() const { return m_stats; }

private:
    // One stream's part being filled.
    struct Stream {
        int64_t part = -1;     // part index, -1 before the stream's first byte
        uint32_t offset = 0;   // fill offset in the part's payload
        int32_t slot = -1;     // storage slot of the part, -1 when not selected
        uint64_t bytes = 0;    // bytes written into the stream
        uint8_t type = 0;      // MV_OTT_PART_VIDEO or MV_OTT_PART_AUDIO
    };
    // Walk state of one audio PID of the GOP's map (same order).
    struct PidWalk {
        bool started = false;      // a PES of the PID started in this GOP
        bool open = false;         // its frame is being written (or carried)
        bool carry = false;        // the frame continues past the GOP: collected, not written
        uint32_t skip = 0;         // PES header bytes still to skip
        uint32_t remaining = 0;    // payload bytes the frame still takes
        uint64_t sessionCarry = 0; // length of the session's carried frame for the PID
    };
    // Walk state of the video frame being written.
    struct VideoWalk {
        bool open = false;         // a frame with a record is being written
        uint32_t skip = 0;         // PES header bytes still to skip
        uint32_t remaining = 0;    // payload bytes the frame still takes
        size_t frame = 0;          // the next of m_frames
    };
    // Walks the GOP's packets once: Store false counts what each stream takes (the plan), Store
    // true writes the selected parts.
    template <bool Store>
    void Walk(const HSCGop& gop, MvADatas& sessionMap);
    void StartWalk(const HSCGop& gop, const MvADatas& sessionMap);
    // False when trick play has its frames: the walk ends.
    template <bool Store>
    bool WalkVideo(const MvTSInfo& info, const uint8_t* packet);
    template <bool Store>
    void CloseVideo();
    template <bool Store>
    void WalkAudio(const HSCGop& gop, const MvTSInfo& info, const uint8_t* packet,
                   MvADatas& sessionMap);
    // A PES of the PID starts: ends its previous frame and opens the next one.
    template <bool Store>
    void StartAudioFrame(MvAData& rec, PidWalk& w, MvAData* sess);
    template <bool Store>
    void Put(Stream& s, const uint8_t* bytes, uint32_t n);
    bool LoadAudioMap(const HSCGop& gop);

    std::vector<uint8_t> m_parts;     // grows only
    uint32_t m_mss = MV_OTT_MAX_MSS;
    uint32_t m_payload = MvOTTPayloadSize(MV_OTT_MAX_MSS);
    uint32_t m_planned = 0;
    uint32_t m_selected = 0;
    int32_t m_selectionIndex = -1;
    int32_t m_lastSlot = -1;
    uint64_t m_gopNumber = 0;
    tagMvCID m_gopCid = 0;
    uint8_t m_header[MV_OTT_HEADER_SIZE] = {};
    MvOTTPackStats m_stats;
    MvADatas m_gopMap;                // the map of the GOP being built, reused
    std::vector<PidWalk> m_pidWalk;
    VideoWalk m_videoWalk;
    const MvAccessor* m_audioAcc = nullptr;  // the GOP's audio accessor, read in PES order
    size_t m_audioEntry = 0;
    Stream m_video;
    Stream m_audio;
    bool m_trick = false;
    uint32_t m_frameLimit = 1;
    uint64_t m_remainder = 0;
    uint32_t m_framesWritten = 0;
    std::vector<MvAccVideoPes> m_frames;  // the video accessor's frame records, reused
    std::vector<uint8_t> m_pmtSeen;       // PMT packets the audio map was last built from
    struct PmtAudio {
        uint16_t pid, index, codecKind, language;
    };
    std::vector<PmtAudio> m_pmtAudio;
    MvOTTCMD m_cmd;
};

// What HSCGetSMData uses: the loader, the storage manager for record lookups and bitrate lists,
// SECONDFIELD and VERBOSE as in force at each call, and the waits after a miss.
struct MvOTTLoadEnv {
    MvFCCEnv fcc;
    HSCStorageManager* manager = nullptr;
    bool secondField = true;
    bool verbose = false;
    uint32_t noRecordSleepMs = 100;  // no record, or a time that could not be converted
    uint32_t notYetSleepMs = 300;    // the position is beyond the newest GOP
    static MvOTTLoadEnv Process();
};

// The parts of the next GOP of `cmd` (the GOP numbered `cmd.value`), or null when none is
// available now. Holds the command's record in `record` (its full identifier is copied into
// `cmd.cid`), refills `list` through MvGetFCCData when it holds no GOP of that number (other GOPs
// in it are released), and runs the packetizer with the bitrate list of the content. `unit`: as
// MvGetFCCData (0 when nothing was loaded).
const uint8_t* HSCGetSMData(Packetizer& packetizer, HSCCIDUserRef& record, MvOTTCMD& cmd,
                            int& unit, MvGopList& list, MvADatas& audioMap, uint32_t mss,
                            MvFCCClient& holder);
const uint8_t* HSCGetSMData(const MvOTTLoadEnv& env, Packetizer& packetizer,
                            HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                            MvADatas& audioMap, uint32_t mss, MvFCCClient& holder);

// HSCGetSMData in steps for an event loop: it never sleeps and never waits for storage. Null
// with `load` pending: a storage read is queued; once its descriptor (load.GetFD()) is readable,
// HSCGetSMDataDone takes its GOPs and builds the parts (null again, still pending, when a failed
// bulk read was followed by a single read). Null otherwise: nothing now, and `waitMs` is the
// pause before asking again (the one the synchronous form sleeps). HSCGetSMData is this with the
// read waited for and the pause slept.
const uint8_t* HSCGetSMDataStart(const MvOTTLoadEnv& env, Packetizer& packetizer,
                                 HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                                 MvADatas& audioMap, uint32_t mss, MvFCCClient& holder,
                                 MvFCCLoad& load, uint32_t& waitMs);
const uint8_t* HSCGetSMDataDone(const MvOTTLoadEnv& env, Packetizer& packetizer,
                                HSCCIDUserRef& record, MvOTTCMD& cmd, int& unit, MvGopList& list,
                                MvADatas& audioMap, uint32_t mss, MvFCCLoad& load);
