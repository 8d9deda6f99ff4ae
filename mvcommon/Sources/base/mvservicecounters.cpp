// Process-wide service counters.
#include "mvservicecounters.h"

// Each enumerator returns its label from the switch, so the fallback below is reached only by a
// value outside the three.
const char* MvServiceName(MvService service) {
    switch (service) {
        case MvService::HLS:
            return "hls";
        case MvService::STB:
            return "stb";
        case MvService::WS:
            return "ws";
    }
    return "unknown";
}

// Function-local static: built on the first call, thread-safe since C++11.
MvServiceCounters& MvProcessServiceCounters() {
    static MvServiceCounters counters;
    return counters;
}
