// The configuration check of `movrel-nerio --check-config` and the start-up report of the same
// problems: the configuration file read strictly, the channel list, the files they name, the
// storage media and the listener ports, each problem as "file:line: problem".
#pragma once

#include "cfg.h"

// Adds the problems that lie beyond single configuration lines: the channel list (read
// strictly), the access and TLS files, the storage media (their headers, read only and without
// the lock) and listeners that share a port.
void MvCheckConfigFiles(const ITGMainConf& conf, ITGConfigReport& report);

// Loads `path` into a record of its own (nothing is started, no process-wide setting changes)
// and adds every problem of it and of the files it names to `report`.
void MvCheckConfiguration(const char* path, ITGConfigReport& report);

// --check-config: MvCheckConfiguration with every problem printed to standard output. Returns
// the exit status: 0 when clean, 1 otherwise.
int MvRunConfigCheck(const char* path);
