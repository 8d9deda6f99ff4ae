// Tells a supervising service manager (systemd, Type=notify) how the server is doing: ready once
// the process readiness registry says so (media scanned, every configured listener listening),
// alive from the housekeeping loop, stopping when the ordered shutdown begins. Without
// NOTIFY_SOCKET every call does nothing.
#pragma once

#include <chrono>
#include <string>

#include "mvreadiness.h"

// "READY=1" plus a one-line STATUS: "Ready", or "Ready; " and the registry's reasons joined
// by "; " when the server goes ready without some part (a listener that could not bind).
std::string MvReadyMessage(const MvReadiness::Status& status);

// Waits (at most `bound`) until the registry is ready, then sends READY=1. Whatever is still
// not ready then is named in STATUS and logged; the server is ready with the rest.
void MvNotifyReady(MvReadiness& readiness,
                   std::chrono::milliseconds bound = std::chrono::seconds(10));
// WATCHDOG=1, when the service manager asked for it (WATCHDOG_USEC for this process).
void MvNotifyWatchdog();
// STOPPING=1, as the ordered shutdown begins (called from the SIGTERM handler).
void MvNotifyStopping();
