// Command conversion for the set-top-box and WebSocket services (see ott_cmd.h).
#include "ott_cmd.h"

#include "storagemgr.h"

// Returns default-constructed settings; nothing is read from the configuration here.
MvOTTConvSettings MvOTTConvSettings::FromConfig() { return MvOTTConvSettings{}; }

// Looks up the process-wide manager and hands over to the overload that takes a manager, passing
// the settings from FromConfig. With no manager, the command stays as it is and false comes back.
bool HSCGopConv(MvOTTCMD& cmd, uint64_t rateLimit) {
    HSCStorageManager* manager = HSCGetChunkManager();
    if (manager == nullptr) return false;
    return HSCGopConv(*manager, MvOTTConvSettings::FromConfig(), cmd, rateLimit);
}

bool HSCGopConv(HSCStorageManager&, const MvOTTConvSettings&, MvOTTCMD&, uint64_t) { return false; }

// Both outputs are zeroed first, so a caller sees 0 and 0 whenever false comes back, including
// when there is no manager.
bool HSCGetNearest(const MvOTTCMD& cmd, uint64_t& first, uint64_t& second) {
    first = second = 0;
    HSCStorageManager* manager = HSCGetChunkManager();
    return manager != nullptr && HSCGetNearest(*manager, cmd, first, second);
}

bool HSCGetNearest(HSCStorageManager&, const MvOTTCMD&, uint64_t& first, uint64_t& second) {
    first = second = 0;
    return false;
}

// Without a manager the count falls back to 1, the same value the manager overload returns.
uint32_t MvGetSubCount(tagMvCID content) {
    HSCStorageManager* manager = HSCGetChunkManager();
    return manager == nullptr ? 1 : MvGetSubCount(*manager, content);
}

uint32_t MvGetSubCount(HSCStorageManager&, tagMvCID) { return 1; }

uint32_t MvOTTLag(const MvOTTCMD&, uint64_t, uint64_t) { return 0; }

// The next value is value + 1 whatever the command is; at UINT64_MAX it wraps to 0.
uint64_t MvOTTNextValue(const MvOTTCMD&, uint64_t value) { return value + 1; }
