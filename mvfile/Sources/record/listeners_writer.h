// Channel writers: the front thread takes GOPs from a producer (live segmenter or VOD
// ingest) over an ITCTC pair, caches them and records them in the content's history; the
// back thread appends them block by block to storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "itg-threadcontrol.h"

class HSCStorageManager;

// Command of the stop request that completes a VOD title.
constexpr uint64_t HSC_WRITER_STOP_COMPLETE = 1;

// What a VOD producer learns of its title from the writer: the writer counts the GOPs it took
// for storage and those it appended, and marks the title lost when a GOP was dropped or a block
// could not be had, saved or described. Owned by the producer; it must outlive the writer's
// final reply, after which the counts are final.
struct HSCWriterOutcome {
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> written{0};
    std::atomic<bool> lost{false};
    // Every GOP taken was written (read after the final reply).
    bool Stored() const {
        const uint64_t q = queued.load(std::memory_order_acquire);
        return !lost.load(std::memory_order_acquire) && q != 0 &&
               q == written.load(std::memory_order_acquire);
    }
};

// A VOD writer that finds no free block waits this long (in 100 ms attempts) before it gives
// the title up (the title is then lost): VOD titles recycle no blocks, not even their own, and
// only the retention of other contents frees any.
constexpr uint32_t HSC_WRITER_VOD_BLOCK_ATTEMPTS = 100;

// Producer protocol over the ITCTC (each item a (u64 command, pointer) pair):
//   request: (content id, HSCWriterOutcome* or null) then (storage id, -)
//   reply:   (0, HSCCIDInfo* or null)   null: another writer already records the content, or
//                                       the writer could not start its back thread
//   request: (any, HSCGop*) per GOP, in GOP-number order, without a reference kept
//   request: (any, null)                stop; for a VOD title the command
//                                       HSC_WRITER_STOP_COMPLETE says that its end message was
//                                       stored: only then are its blocks described on the
//                                       medium (any other stop leaves the title absent there)
//   reply:   (0, null)                  stopped, the content released
// After the null record the writer has ended: no GOP and no stop request may follow. The
// writer also stops by itself (and sends the final reply) once the storage manager terminates.
// Starts HSCWriterThreadFM detached with a 256 KiB stack (on WRTCPUS at FIFO 17; its back thread
// runs there at FIFO 16); false when it could not be started.
bool HSCStartWriterThread(ITCTC* control);
void* HSCWriterThreadFM(void* control);   // front thread, argument: ITCTC*
void* HSCWriterThreadFMX(void* context);  // back thread, argument: its writer context

// Stack size of each writer thread.
constexpr size_t HSC_WRITER_STACK = 256 * 1024;

// What a writer pair works with. The server's writers use the process-wide storage manager;
// tests hand their own manager (which must outlive the writer) and may give the back thread a
// stack it cannot be started with.
struct HSCWriterSetup {
    HSCStorageManager* manager = nullptr;     // null: HSCGetChunkManager()
    size_t backStackSize = HSC_WRITER_STACK;  // stack of the back thread
    uint32_t vodBlockAttempts = HSC_WRITER_VOD_BLOCK_ATTEMPTS;  // tests shorten the wait
};
// Starts a front thread with this setup, detached with a 256 KiB stack; the protocol is the one
// above. False (logged as for HSCStartWriterThread) when it could not be started.
bool HSCStartWriterThreadWith(ITCTC* control, const HSCWriterSetup& setup);
