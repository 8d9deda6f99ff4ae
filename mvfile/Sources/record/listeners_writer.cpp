// The channel writer pair. The front thread serves the producer: it claims the content, makes
// every GOP available in the cache at once, records it in the content's history and queues it
// for the back thread, so that neither the producer nor the cache ever waits for the disk. The
// back thread owns the content's current storage block and appends the GOPs to it, switching
// blocks when one is full or the GOP sequence breaks, so that every block holds one unbroken
// run of GOP numbers and is saved exactly when the writer leaves it.
#include "listeners_writer.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "cfg.h"
#include "gopcache.h"
#include "mvthread.h"
#include "mvcommondata.h"
#include "mvgopref.h"
#include "mvlogger.h"
#include "mvsync.h"
#include "mvtime.h"
#include "storagemgr.h"

namespace {

constexpr int kFrontPriority = 17;
constexpr int kBackPriority = 16;
constexpr useconds_t kRetryPause = 100 * 1000;  // between attempts to get or start a block
constexpr size_t kOverloadMark = 10;            // queued GOPs above which the back thread warns

bool Verbose() { return ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed); }

const char* StatusText(const HSCCIDInfo* record) {
    return record->GetWritingStatus() == 1 ? "r/w" : "r/o";
}

// Both writer threads run on WRTCPUS at real-time FIFO priority; a refusal (an unprivileged
// process) is logged and the thread carries on at normal priority.
MvThreadAttrs WriterAttrs(size_t stack, bool detached, int priority, const char* name) {
    MvThreadAttrs attrs = MvThreadRealtime(ITGGetCPUSet(ITGCpuSet::WRTCPUS), priority, name);
    attrs.stackSize = stack;
    attrs.detached = detached;
    return attrs;
}

MvThreadAttrs FrontAttrs() {
    return WriterAttrs(HSC_WRITER_STACK, true, kFrontPriority, "HSCWriterThreadFM");
}

// Writes one count to a semaphore eventfd; errno of a failure, else 0.
int Signal(int fd) {
    const uint64_t one = 1;
    for (;;) {
        if (write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return 0;
        if (errno != EINTR) return errno;
    }
}

// Takes one count from a semaphore eventfd, blocking; errno of a failure, else 0.
int Consume(int fd) {
    uint64_t value = 0;
    for (;;) {
        if (read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

// Shared by the two threads of one content; owned by the front thread.
struct HSCWriterContext {
    MvMutexSync sync;                 // guards queue
    // Oldest first; each entry holds the front thread's reference, which passes to the back
    // thread with it. An empty entry means "stop".
    std::deque<HSCGopRef> queue;
    int eventFd = -1;                 // semaphore mode: one count per queued entry
    HSCStorageManager* manager = nullptr;
    HSCCIDInfo* record = nullptr;
    uint16_t storageId = 0;
    tagMvCID cid = 0;
    pthread_t back{};
    bool backStarted = false;
    // Set by the stop sequence before it queues the stop entry: a back thread that cannot get a
    // block then gives up instead of retrying for ever, so the stop never hangs.
    std::atomic<bool> stopping{false};
    // A VOD title is all or nothing: its blocks get no checkpoints, and a block it leaves gets
    // only its data written; the descriptions of all of them follow once the producer's stop
    // request says the title is complete (titleComplete, set before the stop reaches the back
    // thread).
    bool vod = false;
    std::atomic<bool> titleComplete{false};
    HSCWriterOutcome* outcome = nullptr;  // the producer's, or null
    uint32_t vodBlockAttempts = HSC_WRITER_VOD_BLOCK_ATTEMPTS;
    std::vector<HSCSingleChunk*> undescribed;  // back thread only

    bool GivingUp() const {
        return manager->IsTerminating() || stopping.load(std::memory_order_acquire);
    }
    // Something of the title will not be on storage.
    void Lost() const {
        if (outcome != nullptr) outcome->lost.store(true, std::memory_order_release);
    }
};

namespace {

struct FrontParams {
    ITCTC* control = nullptr;
    HSCWriterSetup setup;
};

// Returns a block that was taken for the writer but could not be started to its storage's
// free pool, where the next writer finds it.
void GiveBack(HSCWriterContext& ctx, HSCSingleChunk* block) {
    HSCCIDInfo* pool = ctx.manager->GetCIDInfoS(HSCFreePoolCID(block->GetStorageID()),
                                                block->GetStorageID(), false, true);
    if (pool != nullptr) pool->StartChunk(block->GetBlockID());
}

// A block for the back thread, retried every 100 ms until it is started. Null when the manager
// terminates, or when the writer is stopping and no block can be had.
HSCSingleChunk* AcquireBlock(HSCWriterContext& ctx) {
    HSCStorageManager* mgr = ctx.manager;
    HSCSingleChunk* block = nullptr;
    for (uint32_t attempt = 2;; ++attempt) {
        if (mgr->IsTerminating()) return nullptr;
        // A VOD title takes free blocks only: recycling its own oldest block, as a channel
        // does, would cut its beginning off while it is still being written.
        block = ctx.vod ? mgr->CIDGetFreeForStorage(ctx.storageId)
                        : mgr->GetFreeChunk(ctx.record, ctx.storageId);
        if (block != nullptr) break;
        if (ctx.GivingUp()) return nullptr;
        if (ctx.vod && attempt > ctx.vodBlockAttempts) {
            MVLOGW("[FM] " MV_CID_FMT " no free blocks on storage(%u) after (%u) attempts, the "
                   "title cannot be stored", MV_CID_ARGS(ctx.cid), ctx.storageId, attempt - 1);
            ctx.Lost();
            return nullptr;
        }
        if (Verbose())
            MVLOGW("[FM] " MV_CID_FMT " no free blocks on storage(%u), attempt(%u)",
                   MV_CID_ARGS(ctx.cid), ctx.storageId, attempt);
        usleep(kRetryPause);
    }
    for (uint32_t attempt = 2;; ++attempt) {
        if (mgr->StartChunk(ctx.record, block)) return block;
        if (ctx.GivingUp()) {
            if (!mgr->IsTerminating()) GiveBack(ctx, block);
            return nullptr;
        }
        if (Verbose())
            MVLOGW("[FM] " MV_CID_FMT " unable to start free chunk(%u) on storage(%u), attempt(%u)",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(block->GetBlockID()),
                   ctx.storageId, attempt);
        usleep(kRetryPause);
    }
}

// The next queued GOP with the queue's reference. Empty when the back thread must end: the stop
// entry, or a wake-up that found the queue empty.
// The writer leaves its block: the final save, or for a VOD title the data only (the block is
// described once the title is complete).
void LeaveBlock(HSCWriterContext& ctx, HSCSingleChunk* block) {
    if (!ctx.vod) {
        ctx.manager->StopChunk(block);
        return;
    }
    const bool holdsGops = !block->IsFree() && block->GetGOPCount() > 0;
    if (!ctx.manager->StopChunk(block, HSC_SAVE_DATA)) {
        if (holdsGops) ctx.Lost();
        return;
    }
    if (holdsGops) {
        try {
            ctx.undescribed.push_back(block);
        } catch (const std::bad_alloc&) {
            // Left undescribed: the title then lacks this block, as after a crash.
            ctx.Lost();
            MVLOGE("[FM] " MV_CID_FMT " block(%u) left without its description",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(block->GetBlockID()));
        }
    }
}

// Checkpoints of a live block being written: after its first GOP, then whenever CHECKPOINTSECS
// (read per GOP: the key is reloadable) have passed since the last one, on the clock or in the
// recording's own time (GOP times): a writer draining a backlog appends many seconds of
// recording in a moment, and a crash must still lose no more than the interval.
class CheckpointClock {
public:
    void NewBlock() { m_last = -1; }
    bool Due(uint64_t gopsInBlock, MvTime gopTime) const {
        const int32_t secs = ITGGetMainConf()->CHECKPOINTSECS.load(std::memory_order_relaxed);
        if (secs <= 0) return false;
        if (gopsInBlock == 1 || m_last < 0) return true;
        const uint64_t interval = static_cast<uint64_t>(secs);
        if (Now() - m_last >= static_cast<int64_t>(interval * 1000)) return true;
        return gopTime > m_lastGopTime &&
               MvTimeDiffCentiSecs(gopTime, m_lastGopTime) >= interval * 100;
    }
    void Done(MvTime gopTime) {
        m_last = Now();
        m_lastGopTime = gopTime;
    }

private:
    static int64_t Now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    int64_t m_last = -1;      // milliseconds, CLOCK_MONOTONIC; -1: none in this block yet
    MvTime m_lastGopTime = 0;  // time of the last GOP the last checkpoint described
};

HSCGopRef TakeQueued(HSCWriterContext& ctx) {
    if (const int err = Consume(ctx.eventFd); err != 0)
        MVLOGE("[FM] Writer thread event error/R: %d", err);
    HSCGopRef gop;
    size_t queued = 0;
    {
        MvSyncGuard guard(ctx.sync);
        queued = ctx.queue.size();
        if (queued != 0) {
            gop = std::move(ctx.queue.front());
            ctx.queue.pop_front();
            ctx.record->m_writerQueue.store(ctx.queue.size(), std::memory_order_relaxed);
        }
    }
    if (queued == 0) {
        MVLOGE("[FM] Bogus, there is no GOP after event signaling");
        return HSCGopRef();
    }
    if (queued > kOverloadMark)
        MVLOGW("[FM] " MV_CID_FMT " writer queue is overloaded by (%u) GOPS", MV_CID_ARGS(ctx.cid),
               static_cast<unsigned>(queued));
    return gop;
}

// The back thread's loop. `block` and `pending` are the caller's so that whatever this leaves
// behind (also through an exception) is saved or released by the caller.
void BackLoop(HSCWriterContext& ctx, HSCSingleChunk*& block, HSCGopRef& pending) {
    HSCStorageManager* mgr = ctx.manager;
    uint64_t lastSaved = 0;  // 0: nothing saved in the current run
    CheckpointClock checkpoint;
    for (;;) {
        if (block == nullptr) {
            block = AcquireBlock(ctx);
            if (block == nullptr) return;
            checkpoint.NewBlock();
        }
        if (!pending) {
            pending = TakeQueued(ctx);
            if (!pending) return;
        }
        const uint64_t number = pending->gopId;

        // A block holds one unbroken run of GOP numbers: a gap or a step back closes it.
        if (lastSaved != 0 && number != lastSaved + 1) {
            MVLOGW("[FM] " MV_CID_FMT " sequence mismatch OLD(%u)/NEW(%u) on storage (%u)",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(lastSaved),
                   static_cast<unsigned>(number), ctx.storageId);
            LeaveBlock(ctx, block);
            block = nullptr;
            const uint64_t old = lastSaved;
            lastSaved = 0;
            if (number <= old) {
                ctx.Lost();
                pending.reset();
            }
            continue;
        }

        if (mgr->AppendGOP(ctx.record, block, pending.get())) {
            ctx.record->m_diskSave.fetch_add(1, std::memory_order_relaxed);
            if (ctx.outcome != nullptr) ctx.outcome->written.fetch_add(1, std::memory_order_release);
            if (Verbose())
                MVLOGI("[FM] " MV_CID_FMT " saved GOP(%u), lock count(%d)", MV_CID_ARGS(ctx.cid),
                       static_cast<unsigned>(number), pending->refCount.load());
            lastSaved = number;
            const MvTime gopTime = pending->startTime;
            pending.reset();
            if (!ctx.vod && checkpoint.Due(block->GetGOPCount(), gopTime)) {
                // A failed checkpoint leaves the previous description: the next GOP tries again.
                if (mgr->CheckpointChunk(block)) checkpoint.Done(gopTime);
            }
            continue;
        }
        if (mgr->IsTerminating()) return;
        if (block->GetGOPCount() == 0) {
            // Not even an empty block takes it (a record above the block size, or a medium
            // refusing writes): a new block would fail the same way and only recycle recorded
            // data. The GOP is dropped and the empty block starts a new run.
            MVLOGE("[FM] " MV_CID_FMT " GOP(%u) could not be stored on empty chunk(%u), storage(%u):"
                   " dropped",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(number),
                   static_cast<unsigned>(block->GetBlockID()), ctx.storageId);
            ctx.Lost();
            pending.reset();
            lastSaved = 0;
            continue;
        }
        if (Verbose())
            MVLOGI("[FM] " MV_CID_FMT " could not append GOP(%u) on storage(%u), attempt(%u)",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(number), ctx.storageId, 1u);
        LeaveBlock(ctx, block);
        block = nullptr;
    }
}

// One GOP from the producer: the front thread takes the first reference, which either passes to
// the back thread with the queue entry or is dropped here (also when something throws).
void FrontTakeGop(HSCWriterContext& ctx, HSCGop* arrived) {
    HSCGopRef gop = HSCGopRef::Adopt(arrived);
    // A lost title takes nothing more: its GOPs would only fill memory and the cache.
    if (ctx.outcome != nullptr && ctx.outcome->lost.load(std::memory_order_acquire)) return;
    gop->extraData.Clean();  // the block rebuilds it from the fields below
    gop->cid = ctx.cid;
    if (gop->accessorVersion == 1) gop->MvBuildAccessors();
    ITGAddGopAdv(ctx.cid, gop.get(), false);
    // Older than the content's newest GOP: it stays only in the cache (if it took it).
    if (!ctx.manager->PreAppendGOP(ctx.record, gop.get())) {
        ctx.Lost();
        return;
    }
    if (ctx.outcome != nullptr) ctx.outcome->queued.fetch_add(1, std::memory_order_release);
    ctx.record->ClaimWriting();  // 0 -> 1 when something had cleared it
    if (Verbose())
        MVLOGI("[FM] " MV_CID_FMT " saving GOP(%u) / sizes (%u)/(%u), PTS(%u)",
               MV_CID_ARGS(ctx.cid), static_cast<unsigned>(gop->gopId), gop->dataSize,
               static_cast<unsigned>(gop->footprint), static_cast<unsigned>(gop->pts));
    {
        MvSyncGuard guard(ctx.sync);
        ctx.queue.push_back(std::move(gop));
        ctx.record->m_writerQueue.store(ctx.queue.size(), std::memory_order_relaxed);
    }
    if (const int err = Signal(ctx.eventFd); err != 0)
        MVLOGE("[FM] Writer thread event error/W: %d", err);
}

// Ends the back thread, releases what it left queued, destroys the context and frees the
// content. The final reply is the last thing that touches `control`; `record` and the manager
// are not touched after it either.
void FrontStop(ITCTC* control, std::unique_ptr<HSCWriterContext> ctx) {
    HSCCIDInfo* record = ctx->record;
    const tagMvCID cid = ctx->cid;
    const uint16_t storageId = ctx->storageId;
    MVLOGI("[FM] " MV_CID_FMT " starting termination sequence, storage (%u), status(%s)",
           MV_CID_ARGS(cid), storageId, StatusText(record));
    if (ctx->backStarted) {
        ctx->stopping.store(true, std::memory_order_release);
        try {
            MvSyncGuard guard(ctx->sync);
            ctx->queue.push_back(HSCGopRef());
        } catch (const std::bad_alloc&) {
            // Without the stop entry the wake-up below finds no entry at the end of the queue,
            // which ends the back thread as well.
        }
        if (const int err = Signal(ctx->eventFd); err != 0)
            MVLOGE("[FM] Writer thread event error/W: %d", err);
        pthread_join(ctx->back, nullptr);
    }
    ctx->queue.clear();  // gives back the references of GOPs never written
    record->m_writerQueue.store(0, std::memory_order_relaxed);
    if (ctx->eventFd >= 0) close(ctx->eventFd);
    ctx.reset();

    record->ReleaseWriting();
    MVLOGI("[FM] " MV_CID_FMT " released writing status, storage(%u)", MV_CID_ARGS(cid),
           storageId);
    const char* status = StatusText(record);
    control->m_reply->Push(0, nullptr);
    MVLOGI("[FM] " MV_CID_FMT " stopping writing, storage (%u), status(%s)", MV_CID_ARGS(cid),
           storageId, status);
}

void* FrontThread(ITCTC* control, const HSCWriterSetup& setup) {
    uint64_t cidValue = 0, storageValue = 0;
    void* outcome = nullptr;
    void* ignored = nullptr;
    if (!control->m_request->Pop(cidValue, outcome) ||
        !control->m_request->Pop(storageValue, ignored)) {
        control->m_reply->Push(0, nullptr);
        return nullptr;
    }
    const tagMvCID cid = cidValue;
    const uint16_t storageId = static_cast<uint16_t>(storageValue & 0xFFFF);
    HSCStorageManager* mgr = setup.manager != nullptr ? setup.manager : HSCGetChunkManager();
    HSCCIDInfo* record = mgr != nullptr ? mgr->GetCIDInfoS(cid, storageId, true, true) : nullptr;
    if (record == nullptr) {
        control->m_reply->Push(0, nullptr);
        MVLOGI("[FM] " MV_CID_FMT " error starting channel on storage(%u), probably channel is "
               "still in use",
               MV_CID_ARGS(cid), storageId);
        return nullptr;
    }

    std::unique_ptr<HSCWriterContext> ctx(new (std::nothrow) HSCWriterContext());
    if (ctx != nullptr) {
        ctx->manager = mgr;
        ctx->record = record;
        ctx->storageId = storageId;
        ctx->cid = cid;
        ctx->vod = MvIsVOD(MvCIDContent(cid));
        ctx->outcome = static_cast<HSCWriterOutcome*>(outcome);
        ctx->vodBlockAttempts = setup.vodBlockAttempts;
        ctx->eventFd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
        if (ctx->eventFd < 0) {
            MVLOGE("[WRT] New WRTX event creation error %d", errno);
        } else {
            const int rc = MvThreadStart(
                HSCWriterThreadFMX, ctx.get(),
                WriterAttrs(setup.backStackSize, false, kBackPriority, "HSCWriterThreadFMX"),
                &ctx->back);
            if (rc != 0)
                MVLOGE("[WRT] New WRTX creation error %d", rc);
            else
                ctx->backStarted = true;
        }
    }
    if (ctx == nullptr || !ctx->backStarted) {
        // Without a back thread nothing would ever be written: the content is refused and left
        // free for another writer.
        if (ctx != nullptr && ctx->eventFd >= 0) close(ctx->eventFd);
        ctx.reset();
        record->ReleaseWriting();
        control->m_reply->Push(0, nullptr);
        MVLOGI("[FM] " MV_CID_FMT " error starting channel on storage(%u), no writer thread",
               MV_CID_ARGS(cid), storageId);
        return nullptr;
    }
    control->m_reply->Push(0, record);

    for (;;) {
        if (mgr->IsTerminating()) break;
        // Polled so that a terminating manager is noticed while the producer is silent.
        if (!control->m_request->PopCheck()) continue;
        uint64_t command = 0;
        void* pointer = nullptr;
        if (!control->m_request->Pop(command, pointer)) break;  // broken queue: logged by Pop
        HSCGop* gop = static_cast<HSCGop*>(pointer);
        if (gop == nullptr) {
            MVLOGI("[FM] " MV_CID_FMT " thread termination request received, storage(%u)",
                   MV_CID_ARGS(cid), storageId);
            if (command == HSC_WRITER_STOP_COMPLETE)
                ctx->titleComplete.store(true, std::memory_order_release);
            break;
        }
        try {
            FrontTakeGop(*ctx, gop);
        } catch (...) {
            MVLOGI("[FM] Exception in writer thread");
            break;
        }
    }
    FrontStop(control, std::move(ctx));
    return nullptr;
}

void* FrontTrampoline(void* arg) {
    const std::unique_ptr<FrontParams> params(static_cast<FrontParams*>(arg));
    return FrontThread(params->control, params->setup);
}

}  // namespace

bool HSCStartWriterThread(ITCTC* control) {
    const int rc = MvThreadStart(HSCWriterThreadFM, control, FrontAttrs());
    if (rc != 0) MVLOGE("[WRT] New FMWT creation error %d", rc);
    return rc == 0;
}

bool HSCStartWriterThreadWith(ITCTC* control, const HSCWriterSetup& setup) {
    std::unique_ptr<FrontParams> params(new (std::nothrow) FrontParams{control, setup});
    if (params == nullptr) {
        MVLOGE("[WRT] New FMWT creation error %d", ENOMEM);
        return false;
    }
    const int rc = MvThreadStart(FrontTrampoline, params.get(), FrontAttrs());
    if (rc != 0) {
        MVLOGE("[WRT] New FMWT creation error %d", rc);
        return false;
    }
    (void)params.release();  // the started thread owns it now
    return true;
}

void* HSCWriterThreadFM(void* control) {
    return FrontThread(static_cast<ITCTC*>(control), HSCWriterSetup{});
}

void* HSCWriterThreadFMX(void* context) {
    HSCWriterContext& ctx = *static_cast<HSCWriterContext*>(context);
    MVLOGI("[FM] " MV_CID_FMT " starting writing to storage(%u)", MV_CID_ARGS(ctx.cid),
           ctx.storageId);
    HSCSingleChunk* block = nullptr;
    HSCGopRef pending;
    try {
        BackLoop(ctx, block, pending);
    } catch (...) {
        MVLOGE("[FM] Exception in writer/X thread");
    }
    pending.reset();
    if (block != nullptr) LeaveBlock(ctx, block);
    if (ctx.vod && ctx.titleComplete.load(std::memory_order_acquire)) {
        // Every block's data is on the medium by now: the title becomes visible as a whole.
        for (HSCSingleChunk* left : ctx.undescribed) {
            if (ctx.manager->DescribeChunk(left, ctx.cid)) continue;
            ctx.Lost();
            MVLOGE("[FM] " MV_CID_FMT " block(%u) of the title could not be described",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(left->GetBlockID()));
        }
    }
    ctx.undescribed.clear();
    return nullptr;
}
