// The bounded lines of failed GOP loads (see storagemgr_loadlog.h).
#include "storagemgr_loadlog.h"

#include <time.h>

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool HSCLoadFailureLog::Note(tagMvCID cid, int64_t nowNs, uint64_t& count) {
    // Content number and sub-stream: the stream id of a record may differ from the caller's.
    const uint64_t key = cid & 0xFFFFFFFFFFull;
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_total;
    MvLogRate& rate = m_rates[key];
    rate.Count();
    return rate.Due(nowNs, count);
}

uint64_t HSCLoadFailureLog::Total() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

HSCLoadFailureLog& HSCLoadFailureLog::Process() {
    static HSCLoadFailureLog* log = new HSCLoadFailureLog();  // never destroyed: used to the end
    return *log;
}

void HSCLogLoadFailure(tagMvCID cid, int severity, const char* text) {
    uint64_t count = 0;
    if (!HSCLoadFailureLog::Process().Note(cid, MonotonicNs(), count)) return;
    if (count > 1)
        MVLOG(severity, "%s (%llu failed loads since the last line)", text,
              static_cast<unsigned long long>(count));
    else
        MVLOG(severity, "%s", text);
}
