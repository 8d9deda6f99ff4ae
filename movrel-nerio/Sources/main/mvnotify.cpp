/*
 * Builds the messages sent to systemd through sd_notify. MvNotifyReady polls the readiness
 * registry every 20 ms until it is ready or the bound passes, then sends MvReadyMessage's text,
 * which joins the registry's reasons (one per line) into the STATUS line.
 */
#include "mvnotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <thread>

#include "mvlogger.h"

namespace {

// The registry's reasons (one a line) on one line, joined by "; ".
std::string JoinReasons(const std::string& reasons) {
    std::string line;
    size_t from = 0;
    while (from < reasons.size()) {
        size_t end = reasons.find('\n', from);
        if (end == std::string::npos) end = reasons.size();
        // Empty lines are skipped, so "a\n\nb\n" becomes "a; b".
        if (end > from) line += (line.empty() ? "" : "; ") + reasons.substr(from, end - from);
        from = end + 1;
    }
    return line;
}

}  // namespace

std::string MvReadyMessage(const MvReadiness::Status& status) {
    const std::string missing = JoinReasons(status.reasons);
    return "READY=1\nSTATUS=Ready" + (missing.empty() ? "" : "; " + missing);
}

void MvNotifyReady(MvReadiness& readiness, std::chrono::milliseconds bound) {
    // Returns at once when no service manager is listening, without waiting for readiness.
    if (getenv("NOTIFY_SOCKET") == nullptr) return;
    // The listeners bind on their own threads and report to the registry when they listen.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    MvReadiness::Status status = readiness.Check();
    while (!status.ready && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = readiness.Check();
    }
    if (!status.ready) MVLOGW("[MAIN] Ready without: %s", JoinReasons(status.reasons).c_str());
    sd_notify(0, MvReadyMessage(status).c_str());
}

void MvNotifyWatchdog() {
    uint64_t usec = 0;
    // A result above 0 means the manager set a watchdog for this process; the interval itself is
    // not used.
    if (sd_watchdog_enabled(0, &usec) > 0) sd_notify(0, "WATCHDOG=1");
}

void MvNotifyStopping() {
    sd_notify(0, "STOPPING=1");
}
