// Key frames of a transport stream's video: the codec-specific finders over the start of a video
// PES, the gathering of that start from the packets of the video PID, and the whole decision
// taken at a video unit start. The live segmenter and the VOD push tool decide with this one code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mvdvbts_misc.h"

// Key-frame finder results, named by the segmenter's finish criterion.
enum : int {
    MV_KF_RAI = 0,    // random_access_indicator (RPROGRAM channels)
    MV_KF_MPEG2 = 2,
    MV_KF_H264 = 4,
    MV_KF_HEVC = 5,
};

// ---------------------------------------------------------------------------------------------
// Finders over the start of a video PES (the payload of the unit-start packet and of the
// following packets of the same PID). `state` is the key-frame mode: 0 nothing decided yet, 1 an
// IDR picture was found, 2 key frames come from the random_access_indicator. All finders return
// false when length is 5 or less or state is 2 or more, and look at start codes at offsets 0 to
// length - 6 only (a start code in the last five bytes is not seen).

// MPEG-2 video: a group_of_pictures start code 00 00 01 B8.
bool MvFindKFMPEG2(const uint8_t* data, int length, int state);
// H.264: with `idr` (the IDR option of the configuration, passed by the caller), an IDR slice
// (NAL type 5) sets state 1 and is a key frame at once; while state is 0 an access unit
// delimiter with primary_pic_type 0 (byte 0x10, I slices only) is one.
bool MvFindKFMPEG4(const uint8_t* data, int length, int& state, bool idr);
// HEVC: an IDR picture (NAL type 19 or 20) sets state 1 and is a key frame; while state is 0 an
// access unit delimiter (type 35) with pic_type 0 is one.
bool MvFindKFMPEG5(const uint8_t* data, int length, int& state);

// Codec flags of a program's video stream, from its PMT stream type.
struct MvVideoCodecs {
    bool h264 = false;
    bool hevc = false;
    bool mpeg2 = false;
};

// Runs the finders of the codecs whose flags are set, in the order H.264, HEVC, MPEG-2 (a later
// finder that answers true overrides an earlier one). Returns true for a key frame and sets
// `criterion` to MV_KF_H264, MV_KF_HEVC or MV_KF_MPEG2.
bool MvFindKeyFrame(bool h264, bool hevc, bool mpeg2, const uint8_t* data, int length,
                    int& state, bool idr, int& criterion);

// True when the window holds the start of a coded slice (a VCL NAL unit of a flagged codec) at
// an offset the finders look at: the picture's type is then settled by what came before it.
bool MvSliceSeen(const uint8_t* data, int length, bool h264, bool hevc);

// ---------------------------------------------------------------------------------------------
// Gathering. Payload is gathered until more than MV_KF_GATHER_LIMIT bytes are held, or to the
// next unit start of the PID. Encoders may put kilobytes of SEI or parameter sets before the
// first slice of a picture (x265 writes its settings before every key picture): when the first
// window shows no slice, the PES is gathered on up to MV_KF_EXTENDED_LIMIT bytes.
constexpr int MV_KF_GATHER_LIMIT = 1024;
// Largest first window: the limit plus one more packet's payload.
constexpr int MV_KF_GATHER_SIZE = MV_KF_GATHER_LIMIT + 184;
constexpr int MV_KF_EXTENDED_LIMIT = 65536;
// Buffer a whole key-frame decision needs.
constexpr int MV_KF_BUFFER_SIZE = MV_KF_EXTENDED_LIMIT + kMvTSPacketSize;

// The payload bytes of a parsed packet that gathering takes: none without payload, at most 184.
inline int MvGatherablePayload(const MvDVBTSPacket& p) {
    if ((p.adaptation_field_control & 0x01) == 0 || p.payload == nullptr) return 0;
    return p.payload_length > 184 ? 184 : p.payload_length;
}

// Copies into `out` (capacity bytes) the payload of packet `from` and of the following packets
// of `pid`. `packetAt(i)` gives the parsed packet i, or nullptr past the last one available; a
// packet without payload adds nothing. Stops at the next unit start of the PID, once more than
// `limit` bytes are gathered or the buffer is full (each sets `ended`), or where the packets
// run out (`ended` false: more packets could still change the answer). Never writes more than
// capacity bytes. Returns the number of bytes gathered.
template <typename PacketAt>
int MvGatherVideoPayload(PacketAt&& packetAt, size_t from, uint16_t pid, int limit, uint8_t* out,
                         int capacity, bool& ended) {
    int size = 0;
    ended = false;
    for (size_t i = from;; ++i) {
        const MvDVBTSPacket* p = packetAt(i);
        if (p == nullptr) break;
        if (p->PID != pid) continue;
        if (i != from && p->payload_unit_start_indicator) {
            ended = true;
            break;
        }
        int n = MvGatherablePayload(*p);
        if (n > capacity - size) n = capacity - size;
        if (n > 0) memcpy(out + size, p->payload, static_cast<size_t>(n));
        size += n;
        if (size > limit || size >= capacity) {
            ended = true;
            break;
        }
    }
    return size;
}

enum class MvKeyFrameAnswer {
    No,
    Yes,
    NeedMore,  // the packets ran out before the picture's start could be judged
};

// The key-frame decision at the video unit start `from` (see MvGatherVideoPayload for
// `packetAt`): the first window goes to the finders; when they find nothing, the codec has
// slices (H.264, HEVC), the PES goes on and no slice was in the window, the extended window
// decides instead. When that one is cut short by the end of the packets the answer is NeedMore,
// unless `complete` says no more packets will come (then what there is decides). `state` and
// `criterion` are the finders'; `buffer` holds MV_KF_BUFFER_SIZE bytes and keeps the gathered
// bytes (their count in `gathered`) for the caller to read the PES header from.
template <typename PacketAt>
MvKeyFrameAnswer MvKeyFrameAtUnitStart(PacketAt&& packetAt, size_t from, uint16_t pid,
                                       const MvVideoCodecs& codecs, bool idr, bool complete,
                                       int& state, int& criterion, uint8_t* buffer,
                                       int& gathered) {
    const int startState = state;
    criterion = 0;
    bool ended = false;
    const int n = MvGatherVideoPayload(packetAt, from, pid, MV_KF_GATHER_LIMIT, buffer,
                                       MV_KF_BUFFER_SIZE, ended);
    gathered = n;
    // The first window ends at the next unit start when the PES is shorter.
    const bool wholePes = ended && n <= MV_KF_GATHER_LIMIT;
    bool key = MvFindKeyFrame(codecs.h264, codecs.hevc, codecs.mpeg2, buffer, n, state, idr,
                              criterion);
    if (!key && (codecs.h264 || codecs.hevc) && !wholePes &&
        !MvSliceSeen(buffer, n, codecs.h264, codecs.hevc)) {
        bool extendedEnded = false;
        const int n2 = MvGatherVideoPayload(packetAt, from, pid, MV_KF_EXTENDED_LIMIT, buffer,
                                            MV_KF_BUFFER_SIZE, extendedEnded);
        gathered = n2;
        if (!extendedEnded && !complete) return MvKeyFrameAnswer::NeedMore;
        if (n2 > n) {
            state = startState;
            criterion = 0;
            key = MvFindKeyFrame(codecs.h264, codecs.hevc, codecs.mpeg2, buffer, n2, state, idr,
                                 criterion);
        }
    }
    return key ? MvKeyFrameAnswer::Yes : MvKeyFrameAnswer::No;
}
