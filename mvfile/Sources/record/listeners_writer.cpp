// The channel writer pair. The front thread serves the producer: it claims the content, makes
// every GOP available in the cache at once, records it in the content's history and queues it
// for the back thread, so that neither the producer nor the cache ever waits for the disk. The
// back thread owns the content's current storage block and appends the GOPs to it, switching
// blocks when one is full or the GOP sequence breaks, so that every block holds one unbroken
// run of GOP numbers and is saved exactly when the writer leaves it.
#include "listeners_writer.h"

#include <poll.h>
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
#include "mvreadiness.h"
#include "mvsync.h"
#include "mvtime.h"
#include "storagemgr.h"

namespace {

constexpr int kFrontPriority = 17;
constexpr int kBackPriority = 16;
constexpr useconds_t kRetryPause = 100 * 1000;  // between attempts to get or start a block
constexpr size_t kOverloadMark = 10;            // queued GOPs above which the back thread warns
// A writer whose medium refuses writes tries again at most this often (below the storage's
// recovery time, so that a medium still refusing them stays degraded).
constexpr int64_t kWriteRetryMs = 1000;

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

// DiskSave counts GOPs whose bytes reached the medium: a direct append at once, the GOPs of a
// data copy when a checkpoint or the final save has written them.
class SavedCount {
public:
    void NewBlock() { m_counted = 0; }
    // `durable`: the block's GOPs on the medium now.
    void Update(HSCWriterContext& ctx, uint64_t durable);

private:
    uint64_t m_counted = 0;  // GOPs of the current block counted so far
};

// The writer leaves its block: the final save, or for a VOD title the data only (the block is
// described once the title is complete). False when the block stays the writer's: its data copy
// could not be written (a live block, unless `giveUp`, which drops what did not reach the
// medium and lets the block go).
bool LeaveBlock(HSCWriterContext& ctx, HSCSingleChunk* block, SavedCount& saved,
                bool giveUp = false) {
    uint64_t durable = 0;
    if (!ctx.vod) {
        if (!ctx.manager->StopChunk(block, giveUp ? HSC_SAVE_GIVE_UP : HSC_SAVE_FINAL, &durable))
            return ctx.manager->IsTerminating();
        saved.Update(ctx, durable);
        return true;
    }
    const bool holdsGops = !block->IsFree() && block->GetGOPCount() > 0;
    const uint64_t appended = block->GetGOPCount();
    if (!ctx.manager->StopChunk(block, HSC_SAVE_DATA, &durable)) {
        if (holdsGops) ctx.Lost();
        return true;
    }
    saved.Update(ctx, durable);
    // Data that did not reach the medium is gone from the block: the title is not whole.
    if (durable < appended) ctx.Lost();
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
    return true;
}

void SavedCount::Update(HSCWriterContext& ctx, uint64_t durable) {
    if (durable <= m_counted) return;
    ctx.record->m_diskSave.fetch_add(durable - m_counted, std::memory_order_relaxed);
    m_counted = durable;
}

// The back thread's view of a medium that refuses its writes (full, read-only, failing): one
// warning when it starts, writes tried again at most once a second meanwhile, one line when a
// write succeeds again with how long it lasted and how many GOPs were not stored. The storage's
// own state (degraded, its error lines) is kept by the blocks' I/O.
class WriteFault {
public:
    bool Active() const { return m_active; }
    bool RetryDue(int64_t nowMs) const { return m_active && nowMs >= m_retryAt; }
    int64_t MsToRetry(int64_t nowMs) const { return m_retryAt > nowMs ? m_retryAt - nowMs : 0; }
    void Failed(const HSCWriterContext& ctx, int64_t nowMs) {
        if (!m_active) {
            m_active = true;
            m_since = nowMs;
            m_dropped = 0;
            MVLOGW("[FM] " MV_CID_FMT " storage(%u) refuses writes: GOPs stay in the cache only, "
                   "writing is tried again every second",
                   MV_CID_ARGS(ctx.cid), ctx.storageId);
        }
        m_retryAt = nowMs + kWriteRetryMs;
    }
    void Dropped(HSCWriterContext& ctx) {
        ++m_dropped;
        ctx.Lost();
    }
    void Cleared(const HSCWriterContext& ctx, int64_t nowMs) {
        if (!m_active) return;
        m_active = false;
        MVLOGI("[FM] " MV_CID_FMT " storage(%u) takes writes again after (%lld) ms, (%llu) GOPs "
               "were not stored",
               MV_CID_ARGS(ctx.cid), ctx.storageId, static_cast<long long>(nowMs - m_since),
               static_cast<unsigned long long>(m_dropped));
    }

private:
    bool m_active = false;
    int64_t m_since = 0;
    int64_t m_retryAt = 0;
    uint64_t m_dropped = 0;
};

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

// Waits at most `ms` for a queued entry: true when one is there to take (TakeQueued), false
// after the time.
bool QueuedWithin(const HSCWriterContext& ctx, int64_t ms) {
    pollfd p{ctx.eventFd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, static_cast<int>(ms));
        if (r >= 0) return r > 0;
        if (errno != EINTR) return true;  // TakeQueued's read reports what is wrong
    }
}

// The next queued GOP with the queue's reference. Empty when the back thread must end: the stop
// entry, or a wake-up that found the queue empty.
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
//
// A medium that refuses writes is met in three places, none of which gives a block up for
// another: a direct append refused leaves the block as it was, later GOPs are dropped (they stay
// in the cache) until a probe of the medium with the next GOP succeeds once a second; a
// checkpoint refused keeps the data copy, which takes the next GOPs as usual, and is tried again
// once a second; a block that cannot be left (its copy not written) is held, with its GOPs
// served from the copy, and left once its data is written, later GOPs being dropped meanwhile.
void BackLoop(HSCWriterContext& ctx, HSCSingleChunk*& block, HSCGopRef& pending,
              SavedCount& saved) {
    HSCStorageManager* mgr = ctx.manager;
    uint64_t lastSaved = 0;  // 0: nothing saved in the current run
    CheckpointClock checkpoint;
    WriteFault fault;
    bool probing = false;  // a direct append was refused: GOPs are dropped until a probe passes
    bool held = false;     // the block could not be left: its data copy is not on the medium
    // Leaves the block for the next; a block whose copy cannot be written is held instead, and
    // the pending GOP (which it cannot take) is dropped. True when the block was left.
    auto leave = [&]() {
        if (!LeaveBlock(ctx, block, saved)) {
            held = true;
            fault.Failed(ctx, MvMonotonicMs());
            fault.Dropped(ctx);
            pending.reset();
            return false;
        }
        fault.Cleared(ctx, MvMonotonicMs());
        block = nullptr;
        return true;
    };
    for (;;) {
        if (held) {
            const int64_t now = MvMonotonicMs();
            if (fault.RetryDue(now)) {
                if (LeaveBlock(ctx, block, saved)) {
                    fault.Cleared(ctx, now);
                    held = false;
                    block = nullptr;
                    lastSaved = 0;
                    continue;
                }
                fault.Failed(ctx, now);
            }
            if (!QueuedWithin(ctx, fault.MsToRetry(MvMonotonicMs()))) continue;
            HSCGopRef gop = TakeQueued(ctx);
            if (!gop) return;
            fault.Dropped(ctx);
            continue;
        }
        if (block == nullptr) {
            block = AcquireBlock(ctx);
            if (block == nullptr) return;
            checkpoint.NewBlock();
            saved.NewBlock();
        }
        if (!pending) {
            pending = TakeQueued(ctx);
            if (!pending) return;
        }
        const uint64_t number = pending->gopId;

        if (probing) {
            const int64_t now = MvMonotonicMs();
            if (!fault.RetryDue(now)) {
                fault.Dropped(ctx);
                pending.reset();
                continue;
            }
            bool refused = false;
            if (mgr->AppendGOP(ctx.record, block, pending.get(), refused, true)) {
                // The medium takes writes again; the GOPs dropped meanwhile broke the run, so
                // the sequence check below moves on to a new block.
                probing = false;
                fault.Cleared(ctx, now);
            } else if (mgr->IsTerminating()) {
                return;
            } else if (refused) {
                fault.Failed(ctx, now);
                fault.Dropped(ctx);
                pending.reset();
                continue;
            } else {
                // No room for a probe here: the block's records are all on the medium, so it
                // is left as usual and the next block is probed.
                if (!LeaveBlock(ctx, block, saved, true)) return;
                block = nullptr;
                lastSaved = 0;
                continue;
            }
        }

        // A block holds one unbroken run of GOP numbers: a gap or a step back closes it.
        if (lastSaved != 0 && number != lastSaved + 1) {
            MVLOGW("[FM] " MV_CID_FMT " sequence mismatch OLD(%u)/NEW(%u) on storage (%u)",
                   MV_CID_ARGS(ctx.cid), static_cast<unsigned>(lastSaved),
                   static_cast<unsigned>(number), ctx.storageId);
            const uint64_t old = lastSaved;
            lastSaved = 0;
            if (!leave()) continue;
            if (number <= old) {
                ctx.Lost();
                pending.reset();
            }
            continue;
        }

        bool refused = false;
        if (mgr->AppendGOP(ctx.record, block, pending.get(), refused)) {
            if (ctx.outcome != nullptr) ctx.outcome->written.fetch_add(1, std::memory_order_release);
            if (Verbose())
                MVLOGI("[FM] " MV_CID_FMT " saved GOP(%u), lock count(%d)", MV_CID_ARGS(ctx.cid),
                       static_cast<unsigned>(number), pending->refCount.load());
            lastSaved = number;
            const MvTime gopTime = pending->startTime;
            pending.reset();
            if (!ctx.vod) {
                const int64_t now = MvMonotonicMs();
                // A refused checkpoint leaves the previous description and keeps the copy: it
                // is tried again a second later (with the copy's GOPs served from memory).
                const bool due = fault.Active() ? fault.RetryDue(now)
                                                : checkpoint.Due(block->GetGOPCount(), gopTime);
                if (due) {
                    if (mgr->CheckpointChunk(block)) {
                        checkpoint.Done(gopTime);
                        fault.Cleared(ctx, now);
                    } else if (!mgr->IsTerminating()) {
                        fault.Failed(ctx, now);
                    }
                }
            }
            saved.Update(ctx, block->GetDurableGOPCount());
            continue;
        }
        if (mgr->IsTerminating()) return;
        if (refused) {
            // The medium refused the record; the block is as it was and stays the writer's.
            probing = true;
            fault.Failed(ctx, MvMonotonicMs());
            fault.Dropped(ctx);
            pending.reset();
            continue;
        }
        if (block->GetGOPCount() == 0) {
            // Not even an empty block takes it (a record above the block size): a new block
            // would fail the same way and only recycle recorded data. The GOP is dropped and
            // the empty block starts a new run.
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
        leave();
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
    SavedCount saved;
    try {
        BackLoop(ctx, block, pending, saved);
    } catch (...) {
        MVLOGE("[FM] Exception in writer/X thread");
    }
    pending.reset();
    // The last leave: what cannot be written now is given up.
    if (block != nullptr) LeaveBlock(ctx, block, saved, true);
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
