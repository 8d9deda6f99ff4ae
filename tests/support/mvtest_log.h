// What the logger printed while a test ran: its screen output (stdout) captured around a call,
// and counting of the lines a test expects in it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace mvtest {

// What the logger printed on the screen (stdout) while `fn` ran, from every thread.
// Failures reported by `fn` are printed into the same capture; when the test has failed they
// are shown on stderr with everything else that was captured.
inline std::string CaptureLog(const std::function<void()>& fn) {
    fflush(stdout);
    const bool failedBefore = ::testing::Test::HasFailure();
    ::testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!failedBefore && ::testing::Test::HasFailure())
        fprintf(stderr, "---- captured output ----\n%s-------------------------\n", out.c_str());
    return out;
}

// Occurrences of `needle` in `hay`, not overlapping.
inline int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

inline bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// In a death test's child: the logger and the fatal reports write to standard output, which
// from here on goes, unbuffered, to standard error, where the death test reads the message.
inline void StdoutToStderr() {
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace mvtest
