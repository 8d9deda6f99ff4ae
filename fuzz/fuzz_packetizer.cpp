// The set-top-box packetizer on arbitrary GOPs with arbitrary accessors. The input gives a
// control byte, the command's mask, step and part size, optionally raw accessor entries and
// buffers that replace the built video and audio accessors, then packets in the accessor
// target's form (control byte, receive time for a record's first packet, 187 bytes after the
// sync byte). The GOP's data is moved to a heap block of exactly its size, so that a read past
// it is caught. The GOP goes through normal play twice (an audio frame carried over), then
// through trick play; after each build the stored parts must be whole, in increasing index
// order, within the plan, and with every part selected the video records must read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "accessor.h"
#include "cfg.h"
#include "fuzz_gop_input.h"
#include "mvbyteorder.h"
#include "mvcommondata.h"
#include "mvcrc.h"
#include "mvlogger.h"
#include "ott_packetizer.h"

namespace {

using namespace mvfuzz;

// Raw entries and buffer bytes for one accessor.
void RawAccessor(Reader& in, MvAccessor& acc) {
    acc.entries.clear();
    const int entries = in.Byte() % 24;
    for (int i = 0; i < entries; ++i) {
        MvSeqEntry e;
        e.type = in.Byte();
        e.a = in.U16();
        e.b = in.Byte();
        e.c = in.Byte();
        acc.entries.push_back(e);
    }
    acc.buffer.m_length = 0;
    std::vector<uint8_t> bytes(in.Byte() * 2u);
    in.Bytes(bytes.data(), bytes.size());
    acc.buffer.Add(bytes.data(), static_cast<int>(bytes.size()));
}

void CheckBuild(Packetizer& p, const HSCGop& gop, const MvOTTCMD& cmd) {
    const uint32_t mss = p.PartSize();
    Check(mss >= MV_OTT_MIN_MSS && mss <= MV_OTT_MAX_MSS);
    Check(p.GopNumber() == gop.gopId);
    Check(p.EndIndex() >= 0 && static_cast<uint32_t>(p.EndIndex()) == p.SelectedCount());
    Check(p.SelectedCount() <= p.PlannedParts());
    Check((p.SelectionIndex() < 0) == (p.SelectedCount() == 0));
    Check(p.SelectionIndex() < static_cast<int32_t>(p.PlannedParts()));
    const MvOTTPackStats& st = p.Stats();
    const uint32_t P = mss - MV_OTT_HEADER_SIZE;
    Check(p.PlannedParts() == (st.writtenVideo + P - 1) / P + (st.writtenAudio + P - 1) / P);
    int64_t previous = -1;
    std::vector<uint8_t> video;
    for (int32_t slot = 0; slot < p.EndIndex(); ++slot) {
        const uint8_t* part = p.Part(static_cast<uint32_t>(slot));
        MvOTTPartHeader h;
        Check(MvOTTPartHeaderDecode(part, mss, h));
        Check(static_cast<int64_t>(h.index) > previous);
        previous = h.index;
        Check(h.index < p.PlannedParts() && cmd.Selected(h.index));
        Check(h.parts == p.PlannedParts() && h.payload <= P && h.payload > 0);
        Check(h.Mss() == mss && h.session == cmd.session && h.gop == gop.gopId);
        const uint8_t base = h.type & ~MV_OTT_PART_LAST;
        Check(base == MV_OTT_PART_VIDEO || base == MV_OTT_PART_AUDIO);
        Check(((h.type & MV_OTT_PART_LAST) != 0) == (static_cast<int32_t>(h.index) == p.SelectionIndex()));
        for (uint32_t i = MV_OTT_HEADER_SIZE + h.payload; i < mss; ++i) Check(part[i] == 0);
        if (base == MV_OTT_PART_VIDEO) video.insert(video.end(), part + MV_OTT_HEADER_SIZE, part + MV_OTT_HEADER_SIZE + h.payload);
    }
    if (cmd.mask == MV_OTT_MASK_ALL) {
        // The video records read back: head, then exactly the length it names.
        Check(video.size() == st.writtenVideo);
        size_t at = 0;
        while (at < video.size()) {
            Check(video.size() - at >= 12);
            const uint32_t n = MvGetLE32(video.data() + at + 8);
            Check(video.size() - at - 12 >= n);
            at += 12 + n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MvLogEnable(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t control = in.Byte();
    MvOTTCMD cmd;
    cmd.session = 0x1234;
    cmd.cid = MvCIDMake(1, 0, 0);
    cmd.mask = (control & 0x40) ? in.U32() : MV_OTT_MASK_ALL;
    cmd.step = in.Byte() % 8;
    cmd.direction = 1;
    const uint32_t mss = in.U16() % 1600;

    std::unique_ptr<HSCGop> gop(NewGop(in, control, 1 + control));

    // Raw accessors, read now, applied after the build.
    const bool raw = (control & 0x20) != 0;
    MvAccessor rawVideo(MV_ACC_VPES), rawAudio(MV_ACC_APES);
    if (raw) {
        RawAccessor(in, rawVideo);
        RawAccessor(in, rawAudio);
    }

    AppendPackets(in, *gop, false);
    const ExactData exact(*gop);

    ITGGetMainConf()->SECONDFIELD.store(control & 0x01);
    gop->MvBuildAccessors();
    if (raw) {
        for (MvAccessor* raws : {&rawVideo, &rawAudio}) {
            MvAccessor* acc = gop->accessors.at(raws->id);
            acc->entries = raws->entries;
            acc->buffer.m_length = 0;
            acc->buffer.Add(&raws->buffer);
        }
    }

    Packetizer p;
    MvADatas session;
    MvOTTPackOptions options;
    options.secondField = (control & 0x80) != 0;
    const uint16_t rates[20] = {100, 200, 300};
    options.rates = rates;
    options.rateCount = control & 0x1F;
    p.Build(*gop, cmd, mss, session, options);
    CheckBuild(p, *gop, cmd);
    gop->gopId++;
    p.Build(*gop, cmd, mss, session, options);
    CheckBuild(p, *gop, cmd);
    MvOTTCMD trick = cmd;
    trick.step = 4;
    p.Build(*gop, trick, mss, session, options);
    CheckBuild(p, *gop, trick);
    return 0;
}
