// One way to start a thread: explicit attributes (stack size, detached or joinable) and, applied
// by the new thread before its body runs, an optional CPU set to bind to and an optional
// scheduling request. Thread bodies stay plain functions taking one pointer argument.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "mvaffinity.h"

constexpr size_t MV_THREAD_STACK = 256 * 1024;  // the stack of nearly every thread

// Scheduling the new thread asks for before its body runs.
enum class MvThreadSched {
    Inherit,  // keep what the starting thread has
    Fifo,     // real-time FIFO at `priority`
    Normal,   // normal (non-real-time) scheduling, priority 0
};

struct MvThreadAttrs {
    size_t stackSize = MV_THREAD_STACK;
    bool detached = true;
    // Bind the new thread to `cpus` first thing; a binding that fails ends the process, as a
    // thread must never run outside its set. Without it the thread inherits the starter's set.
    bool bindCpus = false;
    MvMask128 cpus;
    MvThreadSched sched = MvThreadSched::Inherit;
    int priority = 0;
    // A refused scheduling request is logged as "[<schedName>] Catastrophic, priority setting
    // error (<error>)" and the thread carries on as it is, so the server also runs without the
    // right to real-time scheduling.
    const char* schedName = "";
};

// Attributes of a detached thread with the usual stack, bound to `cpus`.
MvThreadAttrs MvThreadBound(const MvMask128& cpus);
// The same, also asking for real-time FIFO `priority`; `name` labels a refusal in the log.
MvThreadAttrs MvThreadRealtime(const MvMask128& cpus, int priority, const char* name);

// Starts body(arg) with `attrs`. 0, or the error of the attribute call or start that failed
// (nothing was started then). `out` (may be null) receives the thread of a joinable start.
int MvThreadStart(void* (*body)(void*), void* arg, const MvThreadAttrs& attrs,
                  pthread_t* out = nullptr);

// Starts body(arg) detached, bound to `cpus`, with a stack of `stackSize` bytes and the
// scheduling it inherits. 0, or the error as MvThreadStart returns it.
int MvThreadStartBound(void* (*body)(void*), void* arg, const MvMask128& cpus,
                       size_t stackSize = MV_THREAD_STACK);

// What a started thread does before its body: binds the calling thread and applies the
// scheduling request of `attrs`. Returns the error of a refused scheduling request (logged),
// else 0.
int MvThreadPlaceSelf(const MvThreadAttrs& attrs);
