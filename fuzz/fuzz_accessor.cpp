// Accessor building on arbitrary GOPs. The input gives a control byte, then packets: each
// packet has a control byte, optional raw index values and 187 bytes (the sync byte is always
// 0x47). The GOP's PMT is a well-formed one with 0 to 3 audio streams of types from the input,
// or raw input bytes. Index entries get flags from the packet's PID or raw, and may carry raw
// payload, packet and record offsets. The GOP's data is moved to a heap block of exactly its
// size so that AddressSanitizer sees any read past it. After the build every entry of every
// accessor must lie inside its buffer, and every packet run inside the index and the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "accessor.h"
#include "cfg.h"
#include "fuzz_gop_input.h"
#include "mvcommondata.h"
#include "mvcrc.h"
#include "mvlogger.h"

namespace {

using namespace mvfuzz;

void CheckAccessors(const HSCGop& gop) {
    Check(gop.accessors.size() == MV_ACC_COUNT);
    const MvAccessor* full = gop.accessors.at(MV_ACC_FULL);
    for (const auto& item : gop.accessors) {
        const MvAccessor* acc = item.second;
        Check(acc != nullptr && acc->id == item.first);
        const MvAccessor* bytesOf = item.first == MV_ACC_VPTS ? full : acc;
        const uint64_t length = static_cast<uint64_t>(bytesOf->buffer.GetLength());
        for (const MvSeqEntry& e : acc->entries) {
            if (e.type == MV_SEQ_PACKETS) {
                Check(e.b >= 1 && e.b <= MV_ACC_RUN_PACKETS);
                Check(static_cast<uint64_t>(e.a) + e.b <= gop.tsInfos.size());
                for (uint32_t k = e.a; k < e.a + e.b; ++k)
                    Check(static_cast<uint64_t>(gop.tsInfos[k].packetOffset) + 188 <= gop.dataSize);
            } else {
                Check(static_cast<uint64_t>(e.a) + e.b <= length);
                Check(bytesOf->buffer.GetData()[e.a] == MV_ACC_MAGIC);
            }
        }
    }
    const MvAccessor* fast = gop.accessors.at(MV_ACC_FAST);
    Check(fast->buffer.GetLength() <= full->buffer.GetLength());
    Check(fast->buffer.GetLength() == 0 ||
          memcmp(fast->buffer.GetData(), full->buffer.GetData(), static_cast<size_t>(fast->buffer.GetLength())) == 0);
    const MvAccessor* video = gop.accessors.at(MV_ACC_VPES);
    MvAccSummary summary;
    Check(!video->entries.empty() && MvAccessorReadSummary(*video, video->entries.back(), &summary));
    MvAccAudioPes record;
    for (const MvSeqEntry& e : gop.accessors.at(MV_ACC_APES)->entries)
        Check(MvAccessorReadAudioPes(*gop.accessors.at(MV_ACC_APES), e, &record) && record.cut <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MvLogEnable(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t control = in.Byte();
    ITGGetMainConf()->SECONDFIELD.store(control & 0x01);

    std::unique_ptr<HSCGop> gop(NewGop(in, control, control));
    AppendPackets(in, *gop, true);
    const ExactData exact(*gop);

    gop->MvBuildAccessors();
    CheckAccessors(*gop);
    if (control & 0x80) {
        // A second build over existing accessors rebuilds the same.
        const int length = gop->accessors.at(MV_ACC_FULL)->buffer.GetLength();
        gop->MvBuildAccessors();
        CheckAccessors(*gop);
        Check(gop->accessors.at(MV_ACC_FULL)->buffer.GetLength() == length);
    }
    HSCGop* copy = gop->Duplicate();
    delete copy;
    return 0;
}
