// Thread starter: explicit pthread attributes, then CPU binding and scheduling inside the new
// thread (a trampoline carries the body, its argument and the placement across the start).
#include "mvthread.h"

#include <sched.h>

#include <cerrno>
#include <new>

#include "mvlogger.h"

namespace {

// Heap-held so the start data outlives MvThreadStart's frame; once the thread is created,
// Trampoline owns and frees it.
struct Launch {
    void* (*body)(void*);
    void* arg;
    MvThreadAttrs attrs;
};

// The fields are copied out and the Launch is freed before placement and body, so a body that
// never returns holds no allocation.
void* Trampoline(void* p) {
    Launch* launch = static_cast<Launch*>(p);
    void* (*const body)(void*) = launch->body;
    void* const arg = launch->arg;
    const MvThreadAttrs attrs = launch->attrs;
    delete launch;
    MvThreadPlaceSelf(attrs);
    return body(arg);
}

}  // namespace

MvThreadAttrs MvThreadBound(const MvMask128& cpus) {
    MvThreadAttrs attrs;
    attrs.bindCpus = true;
    attrs.cpus = cpus;
    return attrs;
}

MvThreadAttrs MvThreadRealtime(const MvMask128& cpus, int priority, const char* name) {
    MvThreadAttrs attrs = MvThreadBound(cpus);
    attrs.sched = MvThreadSched::Fifo;
    attrs.priority = priority;
    attrs.schedName = name;
    return attrs;
}

// Binding comes before scheduling. Inherit returns 0 without touching the policy. Normal becomes
// SCHED_OTHER with the zeroed priority.
int MvThreadPlaceSelf(const MvThreadAttrs& attrs) {
    if (attrs.bindCpus) MvAF_UpdateMask(attrs.cpus);
    if (attrs.sched == MvThreadSched::Inherit) return 0;
    sched_param sp{};
    int policy = SCHED_OTHER;
    if (attrs.sched == MvThreadSched::Fifo) {
        policy = SCHED_FIFO;
        sp.sched_priority = attrs.priority;
    }
    const int rc = pthread_setschedparam(pthread_self(), policy, &sp);
    // Trampoline ignores this result and runs the body anyway.
    if (rc != 0) MVLOGE("[%s] Catastrophic, priority setting error (%d)", attrs.schedName, rc);
    return rc;
}

int MvThreadStart(void* (*body)(void*), void* arg, const MvThreadAttrs& attrs, pthread_t* out) {
    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc != 0) return rc;
    // Detach state is set only if the stack size was accepted; either error returns before
    // anything is allocated.
    rc = pthread_attr_setstacksize(&pa, attrs.stackSize);
    if (rc == 0)
        rc = pthread_attr_setdetachstate(&pa, attrs.detached ? PTHREAD_CREATE_DETACHED
                                                             : PTHREAD_CREATE_JOINABLE);
    if (rc != 0) {
        pthread_attr_destroy(&pa);
        return rc;
    }
    // Without a placement the body is started as it is: no trampoline, nothing allocated.
    const bool placed = attrs.bindCpus || attrs.sched != MvThreadSched::Inherit;
    Launch* launch = nullptr;
    if (placed) {
        // A nothrow new, so lack of memory comes back as ENOMEM instead of an exception.
        launch = new (std::nothrow) Launch{body, arg, attrs};
        if (launch == nullptr) {
            pthread_attr_destroy(&pa);
            return ENOMEM;
        }
    }
    pthread_t tid;
    rc = placed ? pthread_create(&tid, &pa, Trampoline, launch) : pthread_create(&tid, &pa, body, arg);
    pthread_attr_destroy(&pa);
    // A failed create never ran Trampoline, so the Launch is freed here; for an unplaced start
    // `launch` is null and the delete does nothing.
    if (rc != 0) {
        delete launch;
        return rc;
    }
    // Written on any successful start, detached ones included.
    if (out != nullptr) *out = tid;
    return 0;
}

// Only the stack size is overridden; scheduling stays Inherit, so just the CPU binding goes
// through the trampoline.
int MvThreadStartBound(void* (*body)(void*), void* arg, const MvMask128& cpus, size_t stackSize) {
    MvThreadAttrs attrs = MvThreadBound(cpus);
    attrs.stackSize = stackSize;
    return MvThreadStart(body, arg, attrs);
}
