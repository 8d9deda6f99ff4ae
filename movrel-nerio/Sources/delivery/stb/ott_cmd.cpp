// Command conversion for the set-top-box and WebSocket services (see ott_cmd.h).
#include "ott_cmd.h"

#include <vector>

#include "cfg.h"
#include "mvlogger.h"
#include "storagemgr.h"

// Resolves a set-top-box command against the recording records and computes the position
// arithmetic that follows a play. The overloads that take an HSCStorageManager do the work. The
// short overloads fetch the process-wide chunk manager (and, for the conversion, a fresh snapshot
// of the configuration) and fail when there is none. HSCGopConv rewrites the command in place in a
// fixed order: it fixes the sub-stream, steps down the bitrate, then translates a time or the live
// edge into a GOP number. MvOTTLag and MvOTTNextValue are pure arithmetic on the command's
// direction and step.
MvOTTConvSettings MvOTTConvSettings::FromConfig() {
    const ITGMainConf* conf = ITGGetMainConf();
    MvOTTConvSettings s;
    s.shiftLL = conf->SHIFTLL.load(std::memory_order_relaxed);
    s.shiftHL = conf->SHIFTHL.load(std::memory_order_relaxed);
    s.verbose = conf->VERBOSE.load(std::memory_order_relaxed);
    return s;
}

// No manager means false with `cmd` untouched; the settings are re-read from the configuration on
// every call.
bool HSCGopConv(MvOTTCMD& cmd, uint64_t rateLimit) {
    HSCStorageManager* manager = HSCGetChunkManager();
    if (manager == nullptr) return false;
    return HSCGopConv(*manager, MvOTTConvSettings::FromConfig(), cmd, rateLimit);
}

bool HSCGopConv(HSCStorageManager& manager, const MvOTTConvSettings& settings, MvOTTCMD& cmd,
                uint64_t rateLimit) {
    // The sub-stream is fixed before the lookup so the record found matches it; the record's own
    // CID then replaces the command's, so later steps and the caller see that form.
    manager.FixContentSubMvCID(cmd.cid);
    HSCCIDInfo* record = manager.GetCIDInfoNOS(cmd.cid);
    if (record == nullptr) {
        MVLOGI("[OOT-DBG] NO CIDINFO found for " MV_CID_FMT, MV_CID_ARGS(cmd.cid));
        return false;
    }
    cmd.cid = record->GetCID();

    if (rateLimit != 0) {
        if (settings.verbose)
            MVLOGI("[OOT-DBG] Bitrate limitation is on way on " MV_CID_FMT " = (%u)",
                   MV_CID_ARGS(cmd.cid), static_cast<unsigned>(rateLimit));
        // Steps down one sub-stream at a time, and each step needs a record. Example: 3,000,000 /
        // 1024 = 2929 against a limit of 2000 at sub-stream 2 moves to sub-stream 1. It stops at
        // sub-stream 0 even when still over the limit. A missing lower record fails the whole
        // call, with `cmd.cid` left at the last record found.
        while (record->m_bitrate.load(std::memory_order_relaxed) / 1024 > rateLimit &&
               MvCIDSubStream(cmd.cid) > 0) {
            const tagMvCID lower = MvCIDWithSubStream(cmd.cid, MvCIDSubStream(cmd.cid) - 1);
            record = manager.GetCIDInfoNOS(lower);
            if (record == nullptr) return false;
            cmd.cid = record->GetCID();
        }
    }

    // A non-zero `settings.now` pins the clock, as the live check below compares against it.
    const MvTime now = settings.now != 0 ? settings.now : MvTimeNow();
    if (cmd.IsTime()) {
        const MvTime t = cmd.value;
        const uint64_t gop = manager.TranslateGOP(record, t);
        // When no GOP matches, the time flag and the time value stay, yet the call still returns
        // true.
        if (gop != 0) {
            // Only the time bit goes: low latency and output-queue mode stay as the box asked.
            cmd.flags &= ~MV_OTT_FLAG_TIME;
            cmd.value = gop;
        }
        if (settings.verbose) {
            char text[32];
            MVLOGI("[OOT-DBG] OTT TRANSLATION TIME (%s) " MV_CID_FMT " = (%u)",
                   MvTimeToStrR(text, t), MV_CID_ARGS(cmd.cid), static_cast<unsigned>(cmd.value));
        }
        return true;
    }

    // Only the live-edge value is rewritten; any other GOP number passes through unchanged and is
    // accepted below.
    if (cmd.value == MV_OTT_VALUE_LIVE) {
        uint64_t start = 1;
        if (MvIsChannel(cmd.cid)) {
            const MvTime lastWrite = record->m_lastReceived.load(std::memory_order_acquire);
            const uint64_t last = record->m_lastGOP.load(std::memory_order_acquire);
            // The recording counts as absent when it was never written, its last write is more
            // than 10 seconds before `now`, or it has no GOP. The command then becomes a time
            // command for time 0.
            if (lastWrite == 0 || MvTimeAddSecs(lastWrite, 10) < now || last == 0) {
                MVLOGI("OTT TRANSLATION FOR CID(%llu)(%u)(%llu) - NO RECORDING",
                       static_cast<unsigned long long>(MvCIDStreamId(cmd.cid)),
                       MvCIDSubStream(cmd.cid),
                       static_cast<unsigned long long>(MvCIDContent(cmd.cid)));
                cmd.flags = MV_OTT_FLAG_TIME;
                cmd.value = 0;
                return false;
            }
            // Example: last GOP 100 with low latency and shiftLL 5 gives 95. Last GOP 3 with
            // shiftHL 15 gives 1. A negative shift counts as 0, so play starts at the last GOP.
            const int32_t shift = cmd.IsLowLatency() ? settings.shiftLL : settings.shiftHL;
            const uint64_t back = shift > 0 ? static_cast<uint64_t>(shift) : 0;
            // A recording younger than the shift starts at its first GOP.
            start = last > back ? last - back : 1;
        }
        cmd.value = start;
        if (settings.verbose) {
            char text[32];
            MVLOGI("[OOT-DBG] OTT TRANSLATION (%s) LAST GOP FOR " MV_CID_FMT " = (%u)",
                   MvTimeToStrR(text, now), MV_CID_ARGS(cmd.cid), static_cast<unsigned>(start));
        }
        return true;
    }
    return true;
}

bool HSCGetNearest(const MvOTTCMD& cmd, uint64_t& first, uint64_t& second) {
    first = second = 0;
    HSCStorageManager* manager = HSCGetChunkManager();
    return manager != nullptr && HSCGetNearest(*manager, cmd, first, second);
}

bool HSCGetNearest(HSCStorageManager& manager, const MvOTTCMD& cmd, uint64_t& first,
                   uint64_t& second) {
    first = second = 0;
    HSCCIDInfo* record = manager.GetCIDInfoNOS(cmd.cid);
    if (record == nullptr) return false;
    record->m_infoWorks.fetch_add(1, std::memory_order_relaxed);
    uint64_t gop = 0;
    MvTime time = 0;
    bool found;
    if (cmd.IsTime())
        found = manager.NearestByTime(record, cmd.value, cmd.Forward(), gop, time);
    else
        found = manager.NearestByGOP(record, cmd.value, cmd.Forward(), cmd.Step(), gop, time);
    if (!found) return false;
    first = gop;
    second = time;
    return true;
}

uint32_t MvGetSubCount(tagMvCID content) {
    std::vector<MvContentSub> subs;
    if (!MvHLSLoadContentBitrates(content, subs) || subs.empty()) return 1;
    return static_cast<uint32_t>(subs.size());
}

uint32_t MvGetSubCount(HSCStorageManager& manager, tagMvCID content) {
    std::vector<MvContentSub> subs;
    if (!manager.LoadContentBitrates(content, subs) || subs.empty()) return 1;
    return static_cast<uint32_t>(subs.size());
}

uint32_t MvOTTLag(const MvOTTCMD& cmd, uint64_t gop, uint64_t position) {
    // The subtraction is unsigned and then read as signed, so a box ahead of the server gives a
    // negative diff. Example: forward, gop 10, position 12 gives -2, hence 0; gop 20, position 8,
    // step 4 gives 3.
    const int64_t diff = cmd.Forward() ? static_cast<int64_t>(gop - position)
                                       : static_cast<int64_t>(position - gop);
    if (diff <= 0) return 0;
    const uint64_t lag = static_cast<uint64_t>(diff) / cmd.Step();
    // Clamped so a huge gap cannot wrap the 32-bit result.
    return lag > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lag);
}

uint64_t MvOTTNextValue(const MvOTTCMD& cmd, uint64_t value) {
    // Step 0 or 1 gives 1; step 6 gives 3, and step 7 also gives 3.
    const uint64_t w = cmd.step < 2 ? 1u : cmd.step / 2u;
    // Any direction but 0 is forward, as for the lag.
    if (cmd.Forward()) return value + w;
    // Backward never goes below 0: value 2 with w 3 gives 0, and so does value 3.
    return value > w ? value - w : 0;
}
