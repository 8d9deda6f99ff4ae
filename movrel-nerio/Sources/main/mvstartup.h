// The server's start-up pieces that are worth testing on their own: the command line,
// the kernel version check, process limits, crash and termination handling, and the
// housekeeping steps of the main loop.
#pragma once

#include <csignal>
#include <cstddef>

class ITGMainConf;
class MvReadiness;

// Where a crash back-trace is appended ("backtrace.txt", or "<logdir>/backtrace.txt").
extern char sBacktracePath[512];

struct MvCommandLine {
    char configPath[512] = {0};  // "<name>.cfg" unless --config gave one
    char logBase[512] = {0};     // "<name>" or "<logdir>/<name>"
    bool configGiven = false;
    bool checkOnly = false;      // --check-config / -t: check the configuration, start nothing
};

// Malformed: an option without its value; Refused: an argument that is no option.
enum class MvCmdAction { Run, Help, Version, Malformed, Refused };

// The program's short invocation name (argv[0] without its directories).
const char* MvShortName(const char* argv0);
// Reads the arguments left to right; sBacktracePath follows --logdir. An option's value is
// taken by its option; a value that itself starts with '-' is looked at as an option as well.
MvCmdAction MvParseCommandLine(int argc, char** argv, MvCommandLine& out);
void MvPrintHelp(const char* shortName);
void Greet();

// 0 when the release is 2.6.32 or later, -101 when it has no three numbers, -102 when older.
int MvCheckKernelVersion(const char* release);
bool setSystemLimits();

// Installs the alternate stack and the handlers for SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTERM,
// SIGINT and SIGHUP; ends the process with status 1 when that fails. SIGTERM, SIGINT and SIGHUP
// stay blocked in every thread and are taken only while the main thread waits in the
// housekeeping loop; their handler only records the signal.
void MvInstallSignalHandlers();
void posix_signal_handler(int sig, siginfo_t* info, void* context);
void posix_print_stack_trace();
// The line written to standard error for a crash signal and its si_code (null for none).
const char* MvCrashLine(int sig, int code);

// One pass of the housekeeping loop's storage steps.
void MvSyncStorageData();
void MvDropPageCache();
// What ended a wait of the housekeeping loop.
enum class MvWake { Timeout, Stop, Reload };
// Sleeps up to the given time; SIGTERM, SIGINT and SIGHUP are taken only while the main thread
// waits here, and end the wait early (Stop for the first two, Reload for SIGHUP).
MvWake MvHousekeepingSleep(int seconds);
// The signal that asked for the stop (SIGTERM or SIGINT), 0 when none did.
int MvStopSignal();
// The ordered stop of SIGTERM and SIGINT: says so on standard error, has the live input manager
// stop the channels in order (their blocks are saved) and ends the process with status 0.
[[noreturn]] void MvOrderedStop(int sig);

// Registers in `readiness` every listener the configuration asks for (VOD ingest, HLS, each
// set-top-box port, WebSocket, secure WebSocket, statistics), so that the server is ready only
// once each of them listens.
void MvExpectConfiguredListeners(const ITGMainConf& conf, MvReadiness& readiness);
