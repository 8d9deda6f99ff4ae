// The box side of the set-top-box protocol for the probe (the command and part header codec is
// the common one of mvottwire.h): the reassembly of a GOP's video and audio records
// (12-byte head: 8-byte time stamp, 4-byte elementary-stream length; then the bytes) from parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mvottwire.h"

// The parts of one GOP as they arrive, in index order; video and audio payload streams are
// concatenated, then split into records once the GOP is whole.
class StbGopAssembler {
public:
    void Start(const MvOTTPartHeader& h);
    // Adds one part (its header and its payload of h.payload bytes, checked against the part).
    // False when the part does not belong to this GOP or its payload size is impossible.
    bool Add(const MvOTTPartHeader& h, const uint8_t* payload, size_t room);
    bool Started() const { return m_started; }
    uint64_t Gop() const { return m_gop; }
    uint32_t Planned() const { return m_planned; }
    uint32_t Received() const { return m_received; }
    uint32_t Bytes() const { return static_cast<uint32_t>(m_video.size() + m_audio.size()); }
    uint32_t Lag() const { return m_lag; }
    uint64_t Cid() const { return m_cid; }
    uint64_t StartTime() const { return m_startTime; }
    // Parts received whose index is odd (a mask of even bits must leave none).
    uint32_t OddParts() const { return m_odd; }
    bool LastSeen() const { return m_last; }
    // Every planned part arrived, in order.
    bool Whole() const { return m_started && m_received == m_planned && m_inOrder; }
    // Splits the payload streams into records and appends their elementary-stream bytes. False
    // when a record head points past the data (the GOP is then left out of both outputs).
    bool Extract(std::string& video, std::string& audio, uint32_t& videoRecords,
                 uint32_t& audioRecords) const;
    const std::string& VideoPayload() const { return m_video; }
    const std::string& AudioPayload() const { return m_audio; }

private:
    bool m_started = false;
    uint64_t m_gop = 0;
    uint64_t m_cid = 0;
    uint64_t m_startTime = 0;
    uint32_t m_odd = 0;
    uint32_t m_planned = 0;
    uint32_t m_received = 0;
    uint32_t m_nextIndex = 0;
    uint32_t m_lag = 0;
    bool m_inOrder = true;
    bool m_last = false;
    std::string m_video;
    std::string m_audio;
};

// Splits a payload stream into records and appends their elementary-stream bytes to out.
bool StbSplitRecords(const std::string& stream, std::string& out, uint32_t& records);
