// Entry point of the server: command line, signal handling, process limits, configuration,
// kernel check, start of the subsystems, then the 5-second housekeeping loop.
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "cfg.h"
#include "cfg_iplist.h"
#include "hls_server.h"
#include "listener-ws.h"
#include "liveinput.h"
#include "mvaffinity.h"
#include "mvconfigcheck.h"
#include "mvgopmem.h"
#include "mvlogger.h"
#include "mvnotify.h"
#include "mvreadiness.h"
#include "mvstartup.h"
#include "ott_session.h"
#include "storageinit.h"
#include "storagemgr_stats.h"
#include "vodingest.h"

int main(int argc, char** argv) {
    MvKeepFreedHeapMemory();
    ITGInitMainConf();
    ITGMainConf* conf = ITGGetMainConf();
    Greet();

    const char* name = MvShortName(argc > 0 ? argv[0] : nullptr);
    MvCommandLine cmd;
    switch (MvParseCommandLine(argc, argv, cmd)) {
    case MvCmdAction::Malformed:
    case MvCmdAction::Refused:
        MvPrintHelp(name);
        exit(2);
    case MvCmdAction::Help:
        MvPrintHelp(name);
        exit(0);
    case MvCmdAction::Version:
        exit(0);
    case MvCmdAction::Run:
        break;
    }
    if (cmd.checkOnly) exit(MvRunConfigCheck(cmd.configPath));

    MvInstallSignalHandlers();
    if (!MvLogInit(true, false, name)) return -2;
    MVLOGV("[MAIN] MVCID TEST OK");

    MVLOGI("[MAIN] Loading config file...");
    ITGConfigReport problems;
    if (!ITGLoadConfig(cmd.configPath, true, &problems)) return -1;

    if (!setSystemLimits()) MVLOGE("[MAIN] Failed to set system limits");

    // With the journal as target the screen stays quiet: under systemd it would reach the
    // journal a second time.
    if (!MvLogInit(conf->SCREENLOG && !conf->LOGJOURNAL, conf->FILELOG, cmd.logBase)) return -2;
    MvLogEnableJournal(conf->LOGJOURNAL);
    MvLogEnable(conf->LOGENABLED);
    // What --check-config would report, as warnings; the server takes the values as they are.
    MvCheckConfigFiles(*conf, problems);
    ITGLogConfigReport(problems);

    utsname uts;
    int kernel = uname(&uts) == 0 ? MvCheckKernelVersion(uts.release) : MvCheckKernelVersion(nullptr);
    if (kernel != 0) return kernel;

    // The statistics endpoint starts before the scan of the media, so that its /health answer
    // tells a supervisor that the server is starting (503) rather than leaving it a refused
    // connection; /metrics reads no content or block table before the scan is over, and the
    // report at / stays empty until the first one is built after it.
    MvExpectConfiguredListeners(*conf, MvProcessReadiness());
    if (conf->MONITOR.port != 0) MvStartStorageManagerMonitor();

    // GOP cache, storage manager and the scan of the media: done before any ingest or delivery
    // listener starts, so no ingest or delivery thread sees a half-loaded store.
    MvStartCacheAndStorage();

    MVLOGI("[MAIN] Creating LIVE stream listener...");
    ITGStartLiveInput();

    if (conf->VODINGEST.port != 0) HSCStartV3VODListenerThread();

    if (conf->HLS.port != 0) {
        MVLOGI("[MAIN] Creating HLS listener...");
        ITGInitHLSServer(1, conf->HLS.ip, conf->HLS.port);
    }

    if (conf->OTTMP.port != 0) MvStartOTTListenerThread();

    if (conf->WS.port != 0 || conf->WSS.port != 0) HSCStartWebSocketThread();

    // A service manager (Type=notify) learns that the media are scanned and the listeners up.
    MvNotifyReady(MvProcessReadiness());

    MvAF_UpdateMask(ITGGetCPUSet(ITGCpuSet::GENCPUS));
    for (;;) {
        MvNotifyWatchdog();
        if (conf->SYNCDATA.load()) MvSyncStorageData();
        if (conf->SYNCBUFFERS.load()) MvDropPageCache();
        const MvWake wake = MvHousekeepingSleep(5);
        if (wake == MvWake::Stop) MvOrderedStop(MvStopSignal());
        ITGLoadConfig(cmd.configPath, false);
        if (wake == MvWake::Reload) {
            // SIGHUP: the configuration above, and the channel list and the access files now
            // rather than at the end of their own periods.
            MVLOGI("[MAIN] Reload requested (SIGHUP)");
            ITGLiveInputReloadNow();
            MvCfgIPFilterReloadNow();
        }
    }
}
