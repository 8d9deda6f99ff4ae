#include "storageinit.h"

#include <pthread.h>

#include <memory>
#include <vector>

#include "gopcache.h"
#include "mvlogger.h"
#include "mvreadiness.h"
#include "mvstoragecheck.h"
#include "mvthread.h"

uint64_t MvBlockBitrate(const HSCChunkInfoV3& info) {
    const MvTime start = info.nStartTime;
    const MvTime end = info.nEndTime;
    if (start == 0 || end == 0 || start >= end) return 0;
    const uint64_t span = MvTimeDiffCentiSecs(end, start);
    if (span <= 100) return 0;
    // Bits per second, rounded up to the next whole 1024 bytes per second.
    return ((static_cast<uint64_t>(info.nDataSize) * 100 / span >> 10) + 1) << 13;
}

namespace {

// Hands the block over to the manager, then registers it with its content. A refused block (the
// manager is terminating) is gone and not registered.
void HandOver(HSCStorageManager& manager, std::unique_ptr<HSCSingleChunk> block,
              uint16_t storageId, uint64_t lastGOP, MvTime startTime, MvTime endTime,
              uint64_t bitrate) {
    HSCSingleChunk* kept = block.get();
    if (!manager.AddChunk(std::move(block))) return;
    manager.CIDStartupRegisterChunk(kept, storageId, lastGOP, startTime, endTime, bitrate);
}

void ScanMedium(HSCStorageManager& manager, HSCChunkInitParams& params) {
    const unsigned storage = params.storageId;
    const int count = static_cast<int>(params.blockCount);
    MVLOGI("[MAIN] Storage(%u), will be allocated (%d) blocks...", storage, count);
    uint64_t blockId = params.blockId;
    for (uint64_t index = 0; index < params.blockCount; ++index, ++blockId) {
        HSCChunkInitParams one = params;
        one.blockId = blockId;
        one.position = index;
        one.holderThread = manager.GetThreadForBlockID(params.storageId, blockId);
        auto block = std::make_unique<HSCSingleChunk>(one);
        // A used block must also hold the GOP records its index describes (a block saved by an
        // older writer killed between its description and its data does not): one that does
        // not is damaged and reset as any other.
        if (block->IsValid() && !block->CheckGopRecords()) {
            HSCChunkInfoV3 info;
            block->GetInfo(&info);
            MVLOGW("[MAIN] Storage(%u), block (%u) GOP records do not match its index (%s)",
                   storage, static_cast<unsigned>(index),
                   HSCRecordCheckName(HSCCheckGopRecords(params.fd, block->GetDataOffset(), info,
                                                         block->m_index)));
        } else if (block->IsValid()) {
            HSCChunkInfoV3 info;
            block->GetInfo(&info);
            HandOver(manager, std::move(block), params.storageId, info.nEndGOP, info.nStartTime,
                     info.nEndTime, MvBlockBitrate(info));
            continue;
        }
        MVLOGW("[MAIN] Storage(%u), block (%u) of (%u) integrity error, resetting...", storage,
               static_cast<unsigned>(index), static_cast<unsigned>(params.blockCount));
        if (block->ResetChunkDirect()) {
            HandOver(manager, std::move(block), params.storageId, 0, 0, 0, 0);
        } else {
            // The block goes with this iteration.
            MVLOGE("[MAIN] Storage(%u), block (%u) of (%u) reset failure, removing from block "
                   "list...",
                   storage, static_cast<unsigned>(index), static_cast<unsigned>(params.blockCount));
        }
    }
    MVLOGI("[MAIN] Storage(%u), block allocation done (%d), storage handle (%d)...", storage, count,
           params.fd);
}

// The scan threads are joined; they keep the starter's CPU set and the stack size the C
// library gives a thread by default, as a block load may use more than the usual 256 KiB.
MvThreadAttrs ScanThreadAttrs() {
    MvThreadAttrs attrs;
    attrs.stackSize = 8u << 20;
    attrs.detached = false;
    return attrs;
}

}  // namespace

void* MvEachStorageInit(void* arg) {
    const std::unique_ptr<MvStorageInitParams> params(static_cast<MvStorageInitParams*>(arg));
    HSCStorageManager* manager =
        params->manager != nullptr ? params->manager : HSCGetChunkManager();
    if (manager != nullptr) ScanMedium(*manager, *params);
    return nullptr;
}

int MvLoadStorages(HSCStorageManager& manager, std::map<uint16_t, tagITGStorageInfo>& media) {
    MVLOGI("[MAIN] Initializing storage...");
    std::vector<pthread_t> threads;
    int opened = 0;
    uint64_t nextBlockId = 1;  // counted across the media that open
    for (auto& [id, medium] : media) {
        int fd = -1;
        HSCStorageInfoV3 info;
        if (!manager.OpenStorage(fd, medium.path.c_str(), info)) {
            // The server runs on without it, but it is not healthy.
            MvProcessReadiness().Fail("storage(" + std::to_string(id) + ")",
                                      "could not be opened");
            continue;
        }
        medium.descriptor = fd;  // reached by the housekeeping fsync
        medium.blocks.store(info.nBlocks, std::memory_order_relaxed);
        ++opened;
        auto params = std::make_unique<MvStorageInitParams>();
        params->storageId = id;
        params->blockId = nextBlockId;
        params->position = 0;
        params->fd = fd;
        params->blockCount = info.nBlocks;
        params->manager = &manager;
        pthread_t thread;
        const int rc = MvThreadStart(MvEachStorageInit, params.get(), ScanThreadAttrs(), &thread);
        if (rc != 0) {
            MVLOGI("[MAIN] Thread creation for storage initialization failed, error : %d", rc);
        } else {
            (void)params.release();  // the scan thread owns it now
            threads.push_back(thread);
        }
        // The medium keeps its block ids even when its blocks could not be loaded.
        nextBlockId += info.nBlocks;
    }
    MVLOGI("[MAIN] Waiting for storage initialization...");
    for (pthread_t thread : threads) pthread_join(thread, nullptr);

    std::vector<HSCCIDInfo*> records;
    manager.GetAllCID(records);
    for (HSCCIDInfo* record : records) {
        record->InitialSort();
        // Contents found on the media keep their blocks unless the configuration says
        // otherwise. A free pool is no content: its identifier's content number is the storage
        // id, and an entry under it would give that channel number a retention of its own.
        if (!record->IsPool())
            ITGSetTimeAndStorageForContent(MvCIDContent(record->GetCID()), record->GetStorageID(),
                                           kMvFoundContentMinutes, false);
    }
    return opened;
}

namespace {

void ApplyCacheSize(uint64_t bytes) { MvGopCache::ITGSetCacheSize(bytes); }

}  // namespace

void MvStartCacheAndStorage() {
    ITGMainConf* conf = ITGGetMainConf();
    MVLOGI("[MAIN] Starting Cache Manager...");
    MvGopCache::ITGCacheInit(conf->CACHESIZE.load());
    ITGSetCacheSizeCallback(ApplyCacheSize);
    HSCStorageManager* manager = HSCInitChunkManager();
    if (!conf->STORAGE.empty()) MvLoadStorages(*manager, conf->STORAGE);
    MvMarkStorageInitialized();
    MvProcessReadiness().MarkScanned();
}
