#include "mvnotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <thread>

#include "cfg.h"
#include "mvlistencheck.h"
#include "mvlogger.h"

std::vector<uint16_t> MvConfiguredListenPorts(const ITGMainConf& conf) {
    std::vector<uint16_t> ports;
    auto add = [&ports](uint16_t port) {
        if (port != 0) ports.push_back(port);
    };
    add(conf.VODINGEST.port);
    add(conf.HLS.port);
    // The set-top-box listener opens portCount consecutive ports from OTTMP's port on.
    if (conf.OTTMP.port != 0)
        for (uint32_t i = 0; i < conf.OTTMP.portCount; ++i) {
            const uint32_t port = static_cast<uint32_t>(conf.OTTMP.port) + i;
            if (port > 65535) break;
            add(static_cast<uint16_t>(port));
        }
    add(conf.WS.port);
    add(conf.WSS.port);
    add(conf.MONITOR.port);
    return ports;
}

std::vector<uint16_t> MvMissingPorts(const std::vector<uint16_t>& wanted,
                                     const std::set<uint16_t>& listening) {
    std::vector<uint16_t> missing;
    for (uint16_t port : wanted)
        if (listening.count(port) == 0) missing.push_back(port);
    return missing;
}

std::string MvReadyMessage(const std::vector<uint16_t>& missing) {
    std::string text = "READY=1\nSTATUS=Ready";
    if (!missing.empty()) {
        text += "; not listening on port(s)";
        for (uint16_t port : missing) text += " " + std::to_string(port);
    }
    return text;
}

void MvNotifyReady(std::chrono::milliseconds bound) {
    if (getenv("NOTIFY_SOCKET") == nullptr) return;
    // The listeners bind on their own threads; the scan of the kernel's socket tables says
    // when they all have, without a connection that a listener would log or serve.
    const std::vector<uint16_t> wanted = MvConfiguredListenPorts(*ITGGetMainConf());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<uint16_t> missing = MvMissingPorts(wanted, MvOwnListeningPorts());
    while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        missing = MvMissingPorts(wanted, MvOwnListeningPorts());
    }
    for (uint16_t port : missing)
        MVLOGW("[MAIN] Listener on port (%u) is not up, ready without it", port);
    sd_notify(0, MvReadyMessage(missing).c_str());
}

void MvNotifyWatchdog() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) sd_notify(0, "WATCHDOG=1");
}

void MvNotifyStopping() {
    sd_notify(0, "STOPPING=1");
}
