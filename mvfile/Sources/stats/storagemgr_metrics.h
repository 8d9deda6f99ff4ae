// The metrics endpoint's text (the Prometheus text exposition format, version 0.0.4): a writer
// of metric families with their HELP and TYPE lines and escaped label values, and the builder
// that fills it, per request, from the live counters of the channels, storages, GOP cache and
// services. Counters are lifetime figures that no read clears.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cfg.h"
#include "mvtime.h"

class HSCStorageManager;
class MvGopCache;
class MvReadiness;
class MvSourceTable;
struct MvServiceCounters;

// Content-Type of the text.
constexpr const char* kMvMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends `value` to `out` as a label value: backslash, double quote and line feed escaped.
void MvMetricsEscapeLabel(std::string& out, std::string_view value);

class MvMetricsText {
public:
    using Label = std::pair<std::string_view, std::string_view>;

    // "# HELP name help" (backslash and line feed escaped) and "# TYPE name type". Every sample
    // of the family must follow before the next family starts.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // "name{label="value",...} value".
    void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
    void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
    void Sample(std::string_view name, std::initializer_list<Label> labels, double value);

    const std::string& Text() const { return m_text; }
    std::string Take() { return std::move(m_text); }

private:
    void Head(std::string_view name, std::initializer_list<Label> labels);
    std::string m_text;
};

// What one scrape reads. A null cache reads as zeros; a null manager, storage table, service
// counters or readiness leave their samples out.
struct HSCMetricsInputs {
    // Content records and storage block counts are read only once the start-up scan is over
    // (`scanned`): before it the manager's tables are still being filled.
    HSCStorageManager* manager = nullptr;
    std::map<uint16_t, tagITGStorageInfo>* storages = nullptr;
    const MvGopCache* cache = nullptr;
    const MvServiceCounters* services = nullptr;
    const MvReadiness* readiness = nullptr;
    // The configured live sources (their series are left out when null).
    const MvSourceTable* sources = nullptr;
    int64_t nowMs = 0;  // wall clock, for the length of each source's silence
    bool scanned = false;
    std::string version;
    MvTime now = 0;        // for the age of each channel's newest GOP
    MvTime startTime = 0;  // server start
    uint64_t requestCount = 0;  // storage requests in existence
};

// The whole text of one scrape.
std::string HSCBuildMetrics(const HSCMetricsInputs& in);
