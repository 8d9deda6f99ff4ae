/*
 * Checks a configuration beyond its single lines and adds each problem to an ITGConfigReport,
 * filed under the configuration file's path. MvRunConfigCheck loads the file into a record of its
 * own through MvCheckConfiguration, which runs MvCheckConfigFiles only when that load succeeded,
 * then prints the collected problems and returns the exit status.
 */
#include "mvconfigcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liveinput.h"
#include "mvlogger.h"
#include "storagemgr.h"

void MvCheckConfigFiles(const ITGMainConf& conf, ITGConfigReport& report) {
    ITGCheckLoadedConfig(conf, report);

    const std::string& cfg = report.configPath;
    const std::string db = conf.GetString(ITGConfString::DATABASE);
    FILE* f = fopen(db.c_str(), "r");
    if (f == nullptr) {
        // errno is saved before LineOf and Add run, since those calls could overwrite it before
        // strerror reads it.
        const int err = errno;
        // LineOf gives 0 when the file has no DATABASE line, so the problem then names the default
        // path as its source.
        const int line = report.LineOf("DATABASE");
        report.Add(cfg, line, "channel list '%s' cannot be read (%s)%s", db.c_str(), strerror(err),
                   line == 0 ? " (the default of DATABASE)" : "");
    } else {
        fclose(f);
        // The loaded channels are discarded; the strict load runs only for the problems it adds to
        // the report.
        std::vector<HSCCompleteChannel> channels;
        HSCDBLoadChannelsFrom(db.c_str(), channels, false, &report);
    }

    for (const auto& [id, info] : conf.STORAGE) {
        std::string why;
        if (!HSCStorageManager::ProbeStorage(info.path.c_str(), why))
            report.Add(cfg, report.LineOf("STORAGE " + std::to_string(id)), "STORAGE %u: '%s' %s",
                       static_cast<unsigned>(id), info.path.c_str(), why.c_str());
    }
}

void MvCheckConfiguration(const char* path, ITGConfigReport& report) {
    report.checkOnly = true;
    ITGMainConf conf;
    if (ITGLoadConfigInto(conf, path, true, &report)) MvCheckConfigFiles(conf, report);
}

int MvRunConfigCheck(const char* path) {
    // The loader's own messages would repeat the problems in the log's words; the check prints
    // only its list.
    MvLogEnable(false);
    ITGConfigReport report;
    MvCheckConfiguration(path, report);
    for (const std::string& p : report.Problems()) printf("%s\n", p.c_str());
    if (report.Clean())
        printf("configuration '%s' is fine\n", path);
    else
        printf("configuration '%s': %zu problem(s)\n", path, report.Problems().size());
    fflush(stdout);
    MvLogEnable(true);
    return report.Clean() ? 0 : 1;
}
