// VOD ingest protocol: encoders of the push tool and decoders of the server.
#include "mvvodwire.h"

#include <climits>
#include <cstring>

#include "mvbyteorder.h"
#include "mvdvbts_misc.h"
#include "mvlogger.h"
#include "mvsock.h"

namespace {

// Grows `out` by sizeof(T), then writes the value into the new bytes through Put. For example,
// MvVodPutU32 on an empty vector leaves it 4 bytes long, in the byte order of MvPutLE32.
template <typename T, void (*Put)(uint8_t*, T)>
void Append(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    // The pointer is taken only after the resize, because resize may move the storage.
    out.resize(at + sizeof(T));
    Put(out.data() + at, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoding

void MvVodPutU16(std::vector<uint8_t>& out, uint16_t value) { Append<uint16_t, MvPutLE16>(out, value); }
void MvVodPutU32(std::vector<uint8_t>& out, uint32_t value) { Append<uint32_t, MvPutLE32>(out, value); }
void MvVodPutU64(std::vector<uint8_t>& out, uint64_t value) { Append<uint64_t, MvPutLE64>(out, value); }

// An empty buffer is encoded as a u32 length of 0 with no bytes after it.
void MvVodPutBuffer(std::vector<uint8_t>& out, const MvBuffer& buffer) {
    const int n = buffer.GetLength();
    MvVodPutU32(out, static_cast<uint32_t>(n));
    if (n > 0) out.insert(out.end(), buffer.GetData(), buffer.GetData() + n);
}

// This writes 20 bytes (MV_VOD_HEADER_SIZE) at offsets 0, 8 and 16, the same offsets
// MvVodDecodeHeader reads.
void MvVodEncodeHeader(std::vector<uint8_t>& out, tagMvCID cid, uint64_t storageId,
                       uint32_t gopCount) {
    MvVodPutU64(out, cid);
    MvVodPutU64(out, storageId);
    MvVodPutU32(out, gopCount);
}

// The field order must match MvVodDecodePidData. With all three lists empty this writes 8 + 3 × 4
// = 20 bytes.
void MvVodEncodePidData(std::vector<uint8_t>& out, const HSCPIDData& pids) {
    MvVodPutU16(out, pids.pmtPid);
    MvVodPutU16(out, pids.pcrPid);
    MvVodPutU16(out, pids.videoPid);
    MvVodPutU16(out, pids.ecmPid);
    for (const std::vector<uint16_t>* list : {&pids.audioPids, &pids.caPids, &pids.otherPids}) {
        MvVodPutU32(out, static_cast<uint32_t>(list->size()));
        for (uint16_t pid : *list) MvVodPutU16(out, pid);
    }
}

void MvVodEncodeInitialData(std::vector<uint8_t>& out, uint64_t firstGop, const MvBuffer& pat,
                            const MvBuffer& pmt, const MvBuffer& ecm, const HSCPIDData& pids) {
    MvVodPutU64(out, firstGop);
    MvVodPutBuffer(out, pat);
    MvVodPutBuffer(out, pmt);
    MvVodPutBuffer(out, ecm);
    // The PID data's size is not known until it has been encoded, so a zero length goes in first
    // and is patched afterwards.
    const size_t lengthAt = out.size();
    MvVodPutU32(out, 0);
    MvVodEncodePidData(out, pids);
    // The patched length leaves out its own 4 bytes. With empty lists it is 20. The pointer is
    // taken again from out.data() because encoding may have reallocated the vector.
    MvPutLE32(out.data() + lengthAt, static_cast<uint32_t>(out.size() - lengthAt - 4));
}

// `packets` must point at MV_VOD_MSG_PAYLOAD (1316) bytes. The message is 2 + 2 + 4 × 8 + 1316 =
// 1352 bytes, which is MV_VOD_DATA_MSG_SIZE.
void MvVodEncodeDataMessage(std::vector<uint8_t>& out, bool newGop, const timespec& time,
                            const uint8_t* packets) {
    MvVodPutU16(out, 0);               // end
    MvVodPutU16(out, newGop ? 1 : 0);  // new GOP
    MvVodPutU64(out, 0);               // reserved
    MvVodPutU64(out, 0);               // reserved
    MvVodPutU64(out, static_cast<uint64_t>(time.tv_sec));
    MvVodPutU64(out, static_cast<uint64_t>(time.tv_nsec));
    out.insert(out.end(), packets, packets + MV_VOD_MSG_PAYLOAD);
}

// The end message is 2 bytes. The server tells it apart from a data message by this first flag
// being true.
void MvVodEncodeEnd(std::vector<uint8_t>& out) { MvVodPutU16(out, 1); }

const char* MvVodStatusText(uint32_t status) {
    switch (status) {
        case MV_VOD_STATUS_STORED: return "stored";
        case MV_VOD_STATUS_NOT_STORED: return "not stored: storage did not take all of it (no free block)";
        case MV_VOD_STATUS_NO_SPACE: return "refused: no free block on the storage";
        case MV_VOD_STATUS_BAD_TITLE: return "refused: not a VOD content id, or no such storage on the server";
        case MV_VOD_STATUS_BUSY: return "refused: the title is being pushed or written by another connection";
        case MV_VOD_STATUS_OLD_HELD: return "refused: the stored copy of the title could not be deleted in time";
        case MV_VOD_STATUS_INVALID: return "refused: the server found the data invalid";
        case MV_VOD_STATUS_STORAGE_FAILED: return "not stored: storage refused a GOP";
        default: return "unknown status";
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding

bool MvRecvBuffer(MvTCPSock* socket, MvBuffer& buffer, uint32_t maxLength) {
    // The length is cleared first, so every false return leaves the buffer empty.
    buffer.m_length = 0;
    uint32_t length = 0;
    // A null socket or a failed read of the length fails without closing the socket.
    if (socket == nullptr || !socket->RecvDWord(length)) return false;
    // An MvBuffer holds at most INT32_MAX bytes, whatever limit the caller gives.
    if (length > maxLength || length > static_cast<uint32_t>(INT32_MAX)) {
        MVLOGI("[VOD] Buffer length (%u) above the limit (%u), connection closed", length,
               maxLength);
        socket->Close();
        return false;
    }
    // A length of 0 succeeds with an empty buffer and allocates nothing.
    if (length == 0) return true;
    if (!buffer.Allocate(static_cast<int>(length))) {
        socket->Close();
        return false;
    }
    // If this receive fails, the buffer stays empty, since its length is only set on the next
    // line.
    if (!socket->GenRecv(buffer.GetData(), static_cast<int>(length))) return false;
    buffer.m_length = static_cast<int32_t>(length);
    return true;
}

bool MvVodDecodeHeader(const uint8_t* bytes, size_t length, MvVodTitleHeader& out) {
    if (bytes == nullptr || length < static_cast<size_t>(MV_VOD_HEADER_SIZE)) return false;
    out.cid = MvGetLE64(bytes);
    out.storageId = MvGetLE64(bytes + 8);
    out.gopCount = MvGetLE32(bytes + 16);
    return true;
}

// `at` never passes `length`, so `length - at` cannot wrap. Each check compares the bytes that
// remain.
bool MvVodDecodePidData(const uint8_t* bytes, size_t length, HSCPIDData& out) {
    size_t at = 0;
    auto u16 = [&](uint16_t& v) {
        if (length - at < 2) return false;
        v = MvGetLE16(bytes + at);
        at += 2;
        return true;
    };
    auto list = [&](std::vector<uint16_t>& v) {
        v.clear();
        if (length - at < 4) return false;
        const uint32_t count = MvGetLE32(bytes + at);
        at += 4;
        // The remaining bytes are divided by 2 rather than the count multiplied, so a huge count
        // cannot overflow. For example, 5 bytes left allow a count of at most 2.
        if (count > MV_VOD_MAX_PID_LIST || (length - at) / 2 < count) return false;
        v.reserve(count);
        for (uint32_t i = 0; i < count; ++i) v.push_back(MvGetLE16(bytes + at + 2 * i));
        at += 2 * static_cast<size_t>(count);
        return true;
    };
    // A null pointer with length 0 goes on, and the first u16 read then fails because 0 − 0 < 2.
    if (bytes == nullptr && length != 0) return false;
    // Decoding goes into a local object, so `out` is unchanged on any failure.
    HSCPIDData pids;
    if (!u16(pids.pmtPid) || !u16(pids.pcrPid) || !u16(pids.videoPid) || !u16(pids.ecmPid) ||
        !list(pids.audioPids) || !list(pids.caPids) || !list(pids.otherPids))
        return false;
    if (at != length) return false;  // bytes the counts do not account for
    pids.RebuildPidSet();
    out = pids;
    return true;
}

// An empty table passes. For 376 bytes (two packets), the bytes at 0 and 188 must be the sync
// byte.
bool MvVodCheckTable(const MvBuffer& table) {
    const int n = table.GetLength();
    if (n < 0 || static_cast<uint32_t>(n) > MV_VOD_MAX_TABLE || n % MV_TS_PACKET_SIZE != 0)
        return false;
    for (int at = 0; at < n; at += MV_TS_PACKET_SIZE)
        if (table.GetData()[at] != kMvTSSyncByte) return false;
    return true;
}

// No length is checked: the caller must provide 2 readable bytes.
bool MvVodDecodeFlag(const uint8_t* bytes) { return MvGetLE16(bytes) != 0; }

// `bytes` begins after the end flag, so each offset is 2 less than in the encoder. newGop is at 0,
// seconds at 18, nanoseconds at 26 and packets at 34, and 34 + 1316 = 1350.
bool MvVodDecodeMessage(const uint8_t* bytes, size_t length, MvVodMessage& out) {
    if (bytes == nullptr || length < static_cast<size_t>(MV_VOD_MSG_REST_SIZE)) return false;
    out.newGop = MvVodDecodeFlag(bytes);
    // bytes 2-17: two reserved u64, ignored
    const uint64_t seconds = MvGetLE64(bytes + 18);
    const uint64_t nanoseconds = MvGetLE64(bytes + 26);
    // The packets pointer points into the caller's bytes, so it stays valid only as long as they
    // do.
    out.packets = bytes + 34;
    // On this failure, out.newGop and out.packets have already been written, while out.time is
    // left as it was.
    if (seconds > MV_VOD_MAX_SECONDS || nanoseconds >= 1000000000ull) return false;
    out.time.tv_sec = static_cast<time_t>(seconds);
    out.time.tv_nsec = static_cast<long>(nanoseconds);
    return true;
}
