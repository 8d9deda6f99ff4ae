// Storage requests and the four prioritised I/O threads of a thread set: Update (reset, save),
// Write (append), ReadBulk (whole block) and ReadDirect (one GOP), each fed by its own FIFO and
// semaphore eventfd, so that writes to a block are serialised and waiters block only on their
// own request's eventfd.
#include "storagemgr_holder.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "cfg.h"
#include "mvlogger.h"
#include "mvthread.h"
#include "storagemgr.h"
#include "storagemgr_block.h"

namespace {

// Number of live holders. It rises only after a holder's eventfd was created and falls in the
// destructor; HSCPriorityHolderCount reads it.
std::atomic<uint64_t> g_holderCount{0};

bool Verbose() { return ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed); }

// The interval counter and its lifetime twin.
void Count(tagITGStorageInfo* counters, std::atomic<uint64_t> tagITGStorageInfo::*field) {
    // Null counters count nothing. Every field other than countU, countI and countW has its
    // lifetime twin in totalR.
    if (counters == nullptr) return;
    (counters->*field).fetch_add(1, std::memory_order_relaxed);
    std::atomic<uint64_t> tagITGStorageInfo::*total =
        field == &tagITGStorageInfo::countU   ? &tagITGStorageInfo::totalU
        : field == &tagITGStorageInfo::countI ? &tagITGStorageInfo::totalI
        : field == &tagITGStorageInfo::countW ? &tagITGStorageInfo::totalW
                                              : &tagITGStorageInfo::totalR;
    (counters->*total).fetch_add(1, std::memory_order_relaxed);
}

// Completes a request that will not be served.
void Refuse(HSCPriorityHolder* holder) {
    // The result is stored before SetDone, so the woken waiter reads 0.
    holder->result = 0;
    holder->SetDone();
}

}  // namespace

uint64_t HSCPriorityHolderCount() { return g_holderCount.load(std::memory_order_relaxed); }

// ---- one request ----

HSCPriorityHolder::HSCPriorityHolder(uint32_t requestCode) : code(requestCode) {
    // A semaphore eventfd: each SetDone adds one count and each Wait takes exactly one, so one
    // completion releases one Wait. On failure it throws before the live count is raised.
    eventFd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (eventFd < 0) {
        MVLOGE("[DBG] Error creating event file descriptor, errno(%d)", errno);
        throw std::bad_alloc();
    }
    g_holderCount.fetch_add(1, std::memory_order_relaxed);
}

HSCPriorityHolder::~HSCPriorityHolder() {
    if (eventFd >= 0) close(eventFd);
    g_holderCount.fetch_sub(1, std::memory_order_relaxed);
}

void HSCPriorityHolder::SetDone() {
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = write(eventFd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
    // A failed or short write is only logged.
    if (r != static_cast<ssize_t>(sizeof(one))) MVLOGE("[PTH_EFD] EFD write error %d", errno);
}

// Blocks until SetDone has written, retrying after signals; returns false only when the read
// fails.
bool HSCPriorityHolder::Wait() {
    uint64_t value = 0;
    ssize_t r;
    do {
        r = read(eventFd, &value, sizeof(value));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof(value))) {
        MVLOGE("[PTH_EFD] EFD read error %d", errno);
        return false;
    }
    return true;
}

// If poll times out (HSC_WAIT_ASYNC_MS) it returns false without consuming the count, so a later
// Wait can still collect it. After EINTR the poll restarts with the full timeout.
bool HSCPriorityHolder::WaitAsync() {
    pollfd p{eventFd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, HSC_WAIT_ASYNC_MS);
        if (r > 0) {
            if ((p.revents & POLLIN) == 0) return false;
            return Wait();
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        MVLOGE("[PTH_EFD] EFD check/read error %d", errno);
        return false;
    }
}

// ---- request queue ----

HSCHolderQueue::HSCHolderQueue() {
    // Counts queued requests, one per push. Without it the queue cannot work, so the process
    // exits.
    m_eventFd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (m_eventFd < 0) {
        MVLOGE("[CHUNK] Priority Manager creation error (%d)", errno);
        exit(1);
    }
}

HSCHolderQueue::~HSCHolderQueue() {
    if (m_eventFd >= 0) close(m_eventFd);
}

// The push happens under the mutex and the count is written after it is released. A consumer may
// pop before the count lands, and GetHolder's blocking read covers that case.
void HSCHolderQueue::AddHolderCommon(HSCPriorityHolder* holder) {
    {
        MvSyncGuard g(m_sync);
        m_queue.push_back(holder);
    }
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = write(m_eventFd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof(one)))
        MVLOGE("[CHUNK] Catastrophic, EFD write error (%d)", errno);
}

size_t HSCHolderQueue::Pending() {
    MvSyncGuard guard(m_sync);
    return m_queue.size();
}

// pending is the queue size before the pop, so it includes the returned request. An empty queue
// returns null without touching the eventfd.
HSCPriorityHolder* HSCHolderQueue::GetHolder(uint32_t& pending) {
    HSCPriorityHolder* holder = nullptr;
    {
        MvSyncGuard g(m_sync);
        pending = static_cast<uint32_t>(m_queue.size());
        if (pending == 0) return nullptr;
        holder = m_queue.front();
        m_queue.pop_front();
    }
    // One count per queued request; the producer may still be about to write its count, in
    // which case this read waits for it.
    uint64_t value = 0;
    ssize_t r;
    do {
        r = read(m_eventFd, &value, sizeof(value));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof(value)))
        MVLOGE("[CHUNK] Catastrophic, EFD read error (%d)", errno);
    return holder;
}

// ---- thread set ----

HSCHolderThread::HSCHolderThread(uint16_t storageId, tagITGStorageInfo* counters,
                                 const HSCStorageManager* manager)
    : m_storageId(storageId), m_counters(counters), m_manager(manager) {}

// Stops and waits for the threads before the queues they use are destroyed.
HSCHolderThread::~HSCHolderThread() { StopHolderThreads(); }

// The manager is only asked for its terminating flag; the dynamic-type check of the sanitizer
// build is left out here so that a thread set does not need the manager's type information
// (tests build sets without any manager).
__attribute__((no_sanitize("vptr"))) static bool ManagerTerminating(const HSCStorageManager* m) {
    // A null manager never counts as terminating.
    return m != nullptr && m->IsTerminating();
}

bool HSCHolderThread::IsStopping() const {
    return m_stop.load(std::memory_order_acquire) || ManagerTerminating(m_manager);
}

// The stop flag and every push are ordered by the Update queue's mutex (taken before any other
// queue's mutex, never after): once a thread has seen the flag set, no request can still arrive
// behind its final drain.
static MvMutexSync& StopGuard(HSCHolderThread* set) { return set->m_update.m_sync; }

// Routes by code: append to Write, reset and save to Update, bulk read to ReadBulk, and a read to
// ReadDirect only if gopNumber or readDirect is non-zero. Refused requests are completed with
// result 0 and return false, so their waiters are released.
bool HSCHolderThread::AddHolder(HSCPriorityHolder* holder) {
    if (holder == nullptr) return false;
    HSCHolderQueue* queue = nullptr;
    switch (holder->code) {
        case HSC_REQ_APPEND:
            queue = &m_write;
            break;
        case HSC_REQ_RESET:
        case HSC_REQ_SAVEINFO:
            queue = &m_update;
            break;
        case HSC_REQ_READBULK:
            queue = &m_readBulk;
            break;
        case HSC_REQ_READ:
            if (holder->gopNumber != 0 || holder->readDirect != 0) {
                queue = &m_readDirect;
            } else {
                // It would reach the bulk reader, which takes its payload for a list.
                MVLOGE("[CHUNK] AddHolder refused: read of GOP 0 without a queue flag");
                Refuse(holder);
                return false;
            }
            break;
        default:
            MVLOGE("AddHolder invalid command (%d)", static_cast<int>(holder->code));
            Refuse(holder);
            return false;
    }
    {
        // The stop check and the push happen under one lock. Update requests are pushed directly,
        // because AddHolderCommon would lock m_update.m_sync, which is already held here. Other
        // queues take their own mutex inside this one, keeping the stated lock order.
        MvSyncGuard g(StopGuard(this));
        if (!IsStopping()) {
            if (queue == &m_update) {
                m_update.m_queue.push_back(holder);
            } else {
                queue->AddHolderCommon(holder);
                return true;
            }
        } else {
            // A stopping set marks refusal here, and the refusal completes outside the lock.
            queue = nullptr;
        }
    }
    if (queue == nullptr) {
        Refuse(holder);
        return false;
    }
    // The Update request was pushed under the guard (which is its own queue mutex); its count
    // is written now, outside the lock, as AddHolderCommon does.
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = write(m_update.m_eventFd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof(one)))
        MVLOGE("[CHUNK] Catastrophic, EFD write error (%d)", errno);
    return true;
}

// Reset runs ResetChunkDirect and counts U. A save with skipSave succeeds without touching the
// block and counts I. Otherwise saveMode picks the save, any other mode falls back to SaveInfo,
// and it counts U. A null block or another code leaves result 0. SetDone always comes last.
void HSCHolderThread::ServeUpdate(HSCPriorityHolder* holder) {
    HSCSingleChunk* block = holder->block;
    bool result = false;
    try {
        if (block != nullptr) {
            if (holder->code == HSC_REQ_RESET) {
                if (Verbose()) {
                    const tagMvCID cid = block->GetContentID();
                    MVLOGW("[DBG] " MV_CID_FMT " resetting block(%u) on storage(%u)",
                           MV_CID_ARGS(cid), static_cast<unsigned>(block->GetBlockID()),
                           static_cast<unsigned>(m_storageId));
                }
                result = block->ResetChunkDirect();
                Count(m_counters, &tagITGStorageInfo::countU);
            } else if (holder->code == HSC_REQ_SAVEINFO && holder->skipSave != 0) {
                result = true;
                Count(m_counters, &tagITGStorageInfo::countI);
            } else if (holder->code == HSC_REQ_SAVEINFO) {
                result = holder->saveMode == HSC_SAVE_CHECKPOINT ? block->SaveCheckpoint()
                         : holder->saveMode == HSC_SAVE_DATA     ? block->SaveData()
                         : holder->saveMode == HSC_SAVE_GIVE_UP  ? block->SaveInfoDroppingUnwritten()
                                                                 : block->SaveInfo();
                Count(m_counters, &tagITGStorageInfo::countU);
                // Checkpoints are counted only when they succeed.
                if (result && holder->saveMode == HSC_SAVE_CHECKPOINT && m_counters != nullptr)
                    m_counters->checkpoints.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } catch (...) {
        result = false;
    }
    holder->result = result ? 1 : 0;
    if (block != nullptr) block->UpdateLastAccess();
    holder->SetDone();
}

namespace {

// Runs one request's operation (an exception counts as failure), counts it in `after` when that
// is given, stores its result, marks the block's last access and completes the request.
template <typename Op>
void Complete(HSCPriorityHolder* holder, Op&& op, tagITGStorageInfo* counters = nullptr,
              std::atomic<uint64_t> tagITGStorageInfo::*after = nullptr) {
    HSCSingleChunk* block = holder->block;
    bool result = false;
    try {
        if (block != nullptr) result = op(block);
    } catch (...) {
        result = false;
    }
    // The counter advances even when the operation failed or the block was null.
    if (after != nullptr) Count(counters, after);
    holder->result = result ? 1 : 0;
    if (block != nullptr) block->UpdateLastAccess();
    holder->SetDone();
}

}  // namespace

// Writes are counted on arrival, before the operation. probe chooses ProbeGOP over AppendGOP.
// writeFailed is stored apart from the returned result.
void HSCHolderThread::ServeWrite(HSCPriorityHolder* holder) {
    Count(m_counters, &tagITGStorageInfo::countW);
    Complete(holder, [&](HSCSingleChunk* block) {
        bool failed = false;
        const bool done = holder->probe != 0 ? block->ProbeGOP(holder->GetGop(), &failed)
                                             : block->AppendGOP(holder->GetGop(), &failed);
        holder->writeFailed = failed ? 1 : 0;
        return done;
    });
}

void HSCHolderThread::ServeReadBulk(HSCPriorityHolder* holder) {
    Complete(
        holder,
        [&](HSCSingleChunk* block) {
            // A missing list gives result 0 without calling LoadBulk.
            return holder->GetList() != nullptr &&
                   block->LoadBulk(*holder->GetList(), holder->gopNumber);
        },
        m_counters, &tagITGStorageInfo::countR);
}

void HSCHolderThread::ServeReadDirect(HSCPriorityHolder* holder) {
    // LoadGOPDirect stores the loaded GOP's footprint itself.
    Complete(
        holder,
        [&](HSCSingleChunk* block) { return block->LoadGOPDirect(holder->gopNumber, holder->GetGop()); },
        m_counters, &tagITGStorageInfo::countR);
}

// ---- threads ----

namespace {

enum class Kind { Update, Write, ReadBulk, ReadDirect };

struct KindInfo {
    const char* name;
    int priority;
    ITGCpuSet cpus;
};

// Update and Write run on WRTCPUS, both readers on SNDCPUS. The final return is only for a value
// outside the four kinds.
KindInfo InfoOf(Kind kind) {
    switch (kind) {
        case Kind::Update: return {"PriorityThreadUpdate", HSC_PRIO_UPDATE, ITGCpuSet::WRTCPUS};
        case Kind::Write: return {"PriorityThreadWrite", HSC_PRIO_WRITE, ITGCpuSet::WRTCPUS};
        case Kind::ReadBulk:
            return {"PriorityThreadReadBulk", HSC_PRIO_READBULK, ITGCpuSet::SNDCPUS};
        case Kind::ReadDirect:
            return {"PriorityThreadReadDirect", HSC_PRIO_READDIRECT, ITGCpuSet::SNDCPUS};
    }
    return {"PriorityThread", 0, ITGCpuSet::GENCPUS};
}

HSCHolderQueue& QueueOf(HSCHolderThread* set, Kind kind) {
    switch (kind) {
        case Kind::Update: return set->m_update;
        case Kind::Write: return set->m_write;
        case Kind::ReadBulk: return set->m_readBulk;
        case Kind::ReadDirect: break;
    }
    // ReadDirect leaves the switch and lands here.
    return set->m_readDirect;
}

// Closes the set to new requests (when the manager stopped it) and completes everything still
// queued with result 0, so that no waiter is left blocked.
void DrainOnStop(HSCHolderThread* set, HSCHolderQueue& queue) {
    {
        // Setting the flag under the guard means every AddHolder that got the guard first has
        // already pushed, and later ones see the flag and refuse. The queue can then be emptied
        // without a request slipping in behind.
        MvSyncGuard g(StopGuard(set));
        set->m_stop.store(true, std::memory_order_release);
    }
    for (;;) {
        HSCPriorityHolder* h = nullptr;
        {
            MvSyncGuard g(queue.m_sync);
            if (queue.m_queue.empty()) break;
            h = queue.m_queue.front();
            queue.m_queue.pop_front();
        }
        // Refused outside the queue lock. The popped requests' eventfd counts stay unconsumed.
        Refuse(h);
    }
}

void ServeWakeUp(HSCHolderThread* set, Kind kind) {
    uint32_t pending = 0;
    switch (kind) {
        // Update serves one request per wake-up. The other kinds loop until their queue is empty
        // or the set stops, each GetHolder consuming one count.
        case Kind::Update: {
            HSCPriorityHolder* h = set->GetHolderUpdate(pending);
            if (pending > HSC_UPDATE_BACKLOG)
                MVLOGE("[DBG] Data state updater overflow, queued (%u) operations", pending);
            if (h != nullptr) set->ServeUpdate(h);
            return;
        }
        case Kind::Write: {
            uint32_t served = 0;
            int rounds = 0;
            while (!set->IsStopping()) {
                HSCPriorityHolder* h = set->GetHolderWrite(pending);
                if (h == nullptr) break;
                if (pending > HSC_WRITE_BACKLOG)
                    MVLOGE("[DBG] Block writer overflow, queued (%u) GOPs to write", pending);
                set->ServeWrite(h);
                // Every HSC_WRITE_ROUND requests served in one wake-up logs a flood line, and
                // rounds counts how many.
                if (++served == HSC_WRITE_ROUND) {
                    MVLOGE("[UPDATER THREAD] Write flood on storage (%u)(%d)(%u)...",
                           static_cast<unsigned>(set->GetStorageID()), rounds, pending);
                    ++rounds;
                    served = 0;
                }
            }
            return;
        }
        case Kind::ReadBulk:
            while (!set->IsStopping()) {
                HSCPriorityHolder* h = set->GetHolderReadBulk(pending);
                if (h == nullptr) break;
                if (pending > HSC_READ_BACKLOG)
                    MVLOGW("[DBG] Block reader overflow, queued (%u) blocks to read", pending);
                set->ServeReadBulk(h);
            }
            return;
        case Kind::ReadDirect:
            while (!set->IsStopping()) {
                HSCPriorityHolder* h = set->GetHolderReadDirect(pending);
                if (h == nullptr) break;
                if (pending > HSC_READ_BACKLOG)
                    MVLOGW("[DBG] Block reader overflow, queued (%u) GOPs to read", pending);
                set->ServeReadDirect(h);
            }
            return;
    }
}

void* RunThread(HSCHolderThread* set, Kind kind) {
    HSCHolderQueue& queue = QueueOf(set, kind);
    for (;;) {
        // Stop is checked before every poll. m_running falls only after the drain, which is what
        // StopHolderThreads waits for.
        if (set->IsStopping()) {
            DrainOnStop(set, queue);
            MVLOGI("[PRIORITY THREAD] Finished handling requests, exiting...");
            set->m_running.fetch_sub(1, std::memory_order_acq_rel);
            return nullptr;
        }
        pollfd p{queue.GetFD(), POLLIN, 0};
        // poll does not consume the count; GetHolder does, once per request it pops.
        const int r = poll(&p, 1, -1);
        if (r < 0) {
            if (errno != EINTR) MVLOGE("[CHUNK] Catastrophic, poll error (%d)", errno);
            continue;
        }
        if ((p.revents & POLLIN) == 0) continue;
        // The extra count written by StopHolderThreads wakes poll here. Serving is skipped, and
        // the next loop drains.
        if (set->IsStopping()) continue;
        ServeWakeUp(set, kind);
    }
}

}  // namespace

// Thread entry points; threadSet must be the HSCHolderThread that StartHolderThreads passes.
void* PriorityThreadUpdate(void* threadSet) {
    return RunThread(static_cast<HSCHolderThread*>(threadSet), Kind::Update);
}
void* PriorityThreadWrite(void* threadSet) {
    return RunThread(static_cast<HSCHolderThread*>(threadSet), Kind::Write);
}
void* PriorityThreadReadBulk(void* threadSet) {
    return RunThread(static_cast<HSCHolderThread*>(threadSet), Kind::ReadBulk);
}
void* PriorityThreadReadDirect(void* threadSet) {
    return RunThread(static_cast<HSCHolderThread*>(threadSet), Kind::ReadDirect);
}

bool HSCHolderThread::StartHolderThreads() {
    struct Body {
        void* (*run)(void*);
        Kind kind;
    };
    const Body bodies[] = {{PriorityThreadUpdate, Kind::Update},
                           {PriorityThreadWrite, Kind::Write},
                           {PriorityThreadReadBulk, Kind::ReadBulk},
                           {PriorityThreadReadDirect, Kind::ReadDirect}};
    for (const Body& body : bodies) {
        const KindInfo info = InfoOf(body.kind);
        MvThreadAttrs attrs = MvThreadRealtime(ITGGetCPUSet(info.cpus), info.priority, info.name);
        attrs.stackSize = HSC_IO_THREAD_STACK;
        // m_running is raised before the start, so a thread that stops at once cannot take it
        // below zero. It is lowered again if the start fails.
        m_running.fetch_add(1, std::memory_order_acq_rel);
        const int rc = MvThreadStart(body.run, this, attrs);
        if (rc != 0) {
            m_running.fetch_sub(1, std::memory_order_acq_rel);
            MVLOGE("[CHUNK] Could not start storage threads (%d)", rc);
            // Threads already started keep running until StopHolderThreads.
            return false;
        }
    }
    return true;
}

void HSCHolderThread::StopHolderThreads() {
    {
        MvSyncGuard g(StopGuard(this));
        m_stop.store(true, std::memory_order_release);
    }
    // Wake the four threads: an extra count on each queue's eventfd. A stopping thread no longer
    // pairs counts with requests, so the surplus is harmless.
    const uint64_t one = 1;
    // The write result is ignored; the count only needs to wake poll.
    for (HSCHolderQueue* q : {&m_update, &m_write, &m_readBulk, &m_readDirect}) {
        const ssize_t w = write(q->m_eventFd, &one, sizeof(one));
        (void)w;
    }
    while (m_running.load(std::memory_order_acquire) > 0) usleep(1000);
    // Requests queued on a set whose threads never ran are completed here.
    for (HSCHolderQueue* q : {&m_update, &m_write, &m_readBulk, &m_readDirect}) {
        for (;;) {
            HSCPriorityHolder* h = nullptr;
            {
                MvSyncGuard g(q->m_sync);
                if (q->m_queue.empty()) break;
                h = q->m_queue.front();
                q->m_queue.pop_front();
            }
            // These are requests for which no thread remained to complete them, such as when the
            // threads never ran.
            Refuse(h);
        }
    }
}
