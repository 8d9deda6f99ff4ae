// The lines of failed GOP loads, bounded per content: a medium that fails (read-only, full,
// going bad) or a record that names another GOP makes every reader that asks fail again, often
// many times a second. Each failed load writes its one line through here: the first of a
// content at once, later ones at most once per second with the count since the line before.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "mvcid.h"
#include "mvlogger.h"

class HSCLoadFailureLog {
public:
    // One failed load of content `cid` (content and sub-stream; the stream id is not part of the
    // key) at `nowNs` (any monotonic clock). True when its line is due: `count` then holds the
    // failed loads since the line before (this one included).
    bool Note(tagMvCID cid, int64_t nowNs, uint64_t& count);
    // Failed loads noted since the instance was made.
    uint64_t Total() const;

    // The process-wide instance (every block load logs through it).
    static HSCLoadFailureLog& Process();

private:
    mutable std::mutex m_lock;
    std::unordered_map<uint64_t, MvLogRate> m_rates;
    uint64_t m_total = 0;
};

// Writes the line `text` of one failed load of `cid` at severity `severity` when it is due
// (process-wide rate, monotonic clock): as it is for the first of a content, with
// " (%llu failed loads since the last line)" appended when more than one is counted.
void HSCLogLoadFailure(tagMvCID cid, int severity, const char* text);
