// Tells a supervising service manager (systemd, Type=notify) how the server is doing: ready once
// the media are scanned and every configured listener listens, alive from the housekeeping
// loop, stopping when the ordered shutdown begins. Without NOTIFY_SOCKET every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class ITGMainConf;

// The TCP ports the configuration asks the server to listen on (VODINGEST, HLS, each OTTMP
// port, WS, WSS, MONITOR), in that order; ports that are 0 are not configured.
std::vector<uint16_t> MvConfiguredListenPorts(const ITGMainConf& conf);

// The configured ports that are not in `listening`.
std::vector<uint16_t> MvMissingPorts(const std::vector<uint16_t>& wanted,
                                     const std::set<uint16_t>& listening);

// "READY=1" plus a STATUS line that names any port that is not listening.
std::string MvReadyMessage(const std::vector<uint16_t>& missing);

// Waits (at most `bound`) until every configured port listens, then sends READY=1. A listener
// that is still not up then is named in STATUS and logged; the server is ready with the rest.
void MvNotifyReady(std::chrono::milliseconds bound = std::chrono::seconds(10));
// WATCHDOG=1, when the service manager asked for it (WATCHDOG_USEC for this process).
void MvNotifyWatchdog();
// STOPPING=1, as the ordered shutdown begins (called from the SIGTERM handler).
void MvNotifyStopping();
