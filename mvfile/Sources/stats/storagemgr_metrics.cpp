// Metrics text: the exposition writer and the scrape builder.
#include "storagemgr_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "cfg_iplist.h"
#include "gopcache.h"
#include "mvreadiness.h"
#include "mvservicecounters.h"
#include "mvsources.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

// Appends to `out` without clearing it, and escapes only backslash, double quote and line feed;
// every other byte is copied as it is. For example, the value a"b\c is written as a\"b\\c. An
// empty value appends nothing, so the sample shows label="".
void MvMetricsEscapeLabel(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// The help text is escaped for backslash and line feed only. A double quote needs no escape on a
// HELP line, so it is not escaped here, unlike in MvMetricsEscapeLabel. The name and type are
// written verbatim, so callers must pass valid metric names and one of the exposition types.
// Family("x", "gauge", "a\nb") writes "# HELP x a\\nb" and then "# TYPE x gauge".
void MvMetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    for (const char c : help) {
        if (c == '\\')
            m_text += "\\\\";
        else if (c == '\n')
            m_text += "\\n";
        else
            m_text += c;
    }
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

// Writes the part of a sample line that all three Sample overloads share: the name, the braces
// only when there are labels, and a trailing space before the value. Label names are not escaped.
// Head("m", {{"a","1"},{"b","2"}}) writes m{a="1",b="2"} followed by a space, while an empty list
// writes just "m ".
void MvMetricsText::Head(std::string_view name, std::initializer_list<Label> labels) {
    m_text += name;
    if (labels.size() != 0) {
        m_text += '{';
        bool first = true;
        for (const Label& l : labels) {
            if (!first) m_text += ',';
            first = false;
            m_text += l.first;
            m_text += "=\"";
            MvMetricsEscapeLabel(m_text, l.second);
            m_text += '"';
        }
        m_text += '}';
    }
    m_text += ' ';
}

// Prints the value in decimal. Callers write uint64_t{1} instead of a bare 1 because an int
// argument converts equally well to uint64_t, int64_t and double, which would make the overload
// ambiguous.
void MvMetricsText::Sample(std::string_view name, std::initializer_list<Label> labels,
                           uint64_t value) {
    Head(name, labels);
    m_text += std::to_string(value);
    m_text += '\n';
}

// The signed overload lets a gauge print a negative value. The session counts clamp theirs to 0
// before they get here.
void MvMetricsText::Sample(std::string_view name, std::initializer_list<Label> labels,
                           int64_t value) {
    Head(name, labels);
    m_text += std::to_string(value);
    m_text += '\n';
}

// %.17g gives enough significant digits for the text to read back as the same double. For example,
// 2.5 prints as 2.5 and 0.1 prints as 0.10000000000000001. The longest such output fits well
// within the 32-byte buffer.
void MvMetricsText::Sample(std::string_view name, std::initializer_list<Label> labels,
                           double value) {
    Head(name, labels);
    char text[32];
    snprintf(text, sizeof(text), "%.17g", value);
    m_text += text;
    m_text += '\n';
}

namespace {

// One channel sub-stream, read once per scrape so that every family sees the same values.
struct ChannelRow {
    std::string content, substream;
    // Each counter is copied from its atomic with a relaxed load, one field at a time. A row is
    // therefore not a snapshot taken at a single instant across fields. It does mean that every
    // family built from the same row shows the same number.
    uint64_t bytes, gops, ccErrors, drops, ptsEpochs, programChanges, discontinuities, writerQueue,
        bitrate, users;
    // False when the record's newest receive time is 0, i.e. it never took a GOP. Such channels
    // get no last-GOP-age sample.
    bool hasGop;
    double ageSeconds;
};

// One row per configured storage. u, i, w and r are lifetime request totals read from the total*
// atomics (update, info, write, read), not the per-interval counts that the SMON report resets.
struct StorageRow {
    std::string id, path;
    uint64_t freeBlocks, usedBlocks, queued, ioErrors, checkpoints, writeErrors;
    uint64_t u, i, w, r;
    bool open;
    bool degraded;
};

// Returns 0 when `then` is unset or not earlier than `now` (for example after the clock steps
// back). Otherwise it divides the centisecond difference by 100, so the resolution is 0.01 s: a
// difference of 1234 cs gives 12.34.
double AgeSeconds(MvTime now, MvTime then) {
    if (then == 0 || now <= then) return 0.0;
    return static_cast<double>(MvTimeDiffCentiSecs(now, then)) / 100.0;
}

// Reads every content record the manager returns. It skips pools and any content MvIsChannel
// rejects, so each remaining channel sub-stream yields one row labelled by its content and
// sub-stream numbers.
std::vector<ChannelRow> ReadChannels(HSCStorageManager& mgr, MvTime now) {
    std::vector<HSCCIDInfo*> records;
    mgr.GetAllCID(records);
    std::vector<ChannelRow> rows;
    rows.reserve(records.size());
    for (HSCCIDInfo* c : records) {
        const tagMvCID cid = c->GetCID();
        if (c->IsPool() || !MvIsChannel(MvCIDContent(cid))) continue;
        ChannelRow row;
        row.content = std::to_string(MvCIDContent(cid));
        row.substream = std::to_string(MvCIDSubStream(cid));
        row.bytes = c->m_rxBytes.load(std::memory_order_relaxed);
        row.gops = c->m_rxGops.load(std::memory_order_relaxed);
        row.ccErrors = c->m_ccErrors.load(std::memory_order_relaxed);
        row.drops = c->m_rxDrops.load(std::memory_order_relaxed);
        row.ptsEpochs = c->m_ptsEpochs.load(std::memory_order_relaxed);
        row.programChanges = c->m_programChanges.load(std::memory_order_relaxed);
        row.discontinuities = c->m_discontinuities.load(std::memory_order_relaxed);
        row.writerQueue = c->m_writerQueue.load(std::memory_order_relaxed);
        row.bitrate = c->m_bitrate.load(std::memory_order_relaxed);
        row.users = c->m_users.load(std::memory_order_relaxed);
        const MvTime last = c->m_lastReceived.load(std::memory_order_relaxed);
        row.hasGop = last != 0;
        row.ageSeconds = AgeSeconds(now, last);
        rows.push_back(std::move(row));
    }
    return rows;
}

// std::map iterates in ascending storage id, so the series keep a stable order between scrapes.
// Before the scan, open, free and used read as 0, but the queue depth and the I/O counters are
// still reported.
std::vector<StorageRow> ReadStorages(HSCStorageManager* mgr,
                                     std::map<uint16_t, tagITGStorageInfo>& storages,
                                     bool scanned) {
    std::vector<StorageRow> rows;
    for (auto& [id, s] : storages) {
        StorageRow row;
        row.id = std::to_string(id);
        row.path = s.path;
        // The scan writes the descriptor: read after it only.
        row.open = scanned && s.descriptor >= 0;
        const uint64_t blocks = s.blocks.load(std::memory_order_relaxed);
        // The free pool is read only after the scan has filled it.
        row.freeBlocks = scanned && mgr != nullptr ? mgr->CIDGetFreeCountForStorage(id) : 0;
        // Used is the block count minus the free pool, and only when that difference is positive.
        // With 1000 blocks and 250 free, used is 750. If the free count ever exceeds the block
        // count, used reads 0 instead of wrapping around to a huge unsigned value.
        row.usedBlocks = blocks > row.freeBlocks && scanned ? blocks - row.freeBlocks : 0;
        // The queue depth needs only a manager, not a finished scan, so it is read even while the
        // scan is running.
        row.queued = mgr != nullptr ? mgr->PendingRequests(id) : 0;
        row.ioErrors = s.ioErrors.load(std::memory_order_relaxed);
        row.checkpoints = s.checkpoints.load(std::memory_order_relaxed);
        const MvWriteHealth& health = HSCStorageWriteHealth(id);
        row.writeErrors = health.Failures();
        // Degraded is judged against the monotonic clock at the moment of the scrape, so the same
        // storage can flip between two scrapes with no new write.
        row.degraded = health.Degraded(MvMonotonicMs());
        row.u = s.totalU.load(std::memory_order_relaxed);
        row.i = s.totalI.load(std::memory_order_relaxed);
        row.w = s.totalW.load(std::memory_order_relaxed);
        row.r = s.totalR.load(std::memory_order_relaxed);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Every configured live source, from its channel's start on, whether or not anything came.
void AddSourceSeries(MvMetricsText& m, const std::vector<MvSourceRow>& sources, int64_t nowMs) {
    struct Labels {
        std::string content, substream;
    };
    // The label strings are built once per source and kept alive in this vector. The string_view
    // labels of every family's samples can then refer to them without converting each cid once per
    // family.
    std::vector<Labels> labels;
    labels.reserve(sources.size());
    for (const MvSourceRow& s : sources)
        labels.push_back({std::to_string(MvCIDContent(s.cid)), std::to_string(MvCIDSubStream(s.cid))});

    m.Family("movrel_channel_source_info", "gauge",
             "Always 1: the address and port the channel sub-stream receives, multicast or unicast.");
    // An info-style gauge: the value is always 1, and the address, port and mode travel in the
    // labels.
    for (size_t i = 0; i < sources.size(); ++i)
        m.Sample("movrel_channel_source_info",
                 {{"content", labels[i].content}, {"substream", labels[i].substream},
                  {"address", sources[i].address}, {"port", std::to_string(sources[i].port)},
                  {"mode", sources[i].multicast ? "multicast" : "unicast"}},
                 uint64_t{1});
    m.Family("movrel_channel_source_state", "gauge",
             "1 for the source's state: never (nothing received since the channel started), "
             "receiving, silent (nothing within the receive time-out).");
    // Each source gets one sample per state, for states 0 to kMvSourceStateCount-1 taken as
    // MvSourceState. Only the sample whose state equals the source's current state is 1, so a
    // silent source shows 1 on its Silent-named sample and 0 on all the others.
    for (size_t i = 0; i < sources.size(); ++i)
        for (int st = 0; st < kMvSourceStateCount; ++st)
            m.Sample("movrel_channel_source_state",
                     {{"content", labels[i].content}, {"substream", labels[i].substream},
                      {"state", MvSourceStateName(static_cast<MvSourceState>(st))}},
                     uint64_t{static_cast<int>(sources[i].state) == st ? 1u : 0u});
    m.Family("movrel_channel_source_silence_seconds", "gauge",
             "Seconds without a datagram: since the newest one when silent, since the channel's "
             "start when nothing ever came, 0 while receiving.");
    // Milliseconds turned into fractional seconds: a silence of 4500 ms is reported as 4.5.
    for (size_t i = 0; i < sources.size(); ++i)
        m.Sample("movrel_channel_source_silence_seconds",
                 {{"content", labels[i].content}, {"substream", labels[i].substream}},
                 static_cast<double>(sources[i].SilenceMs(nowMs)) / 1000.0);
    m.Family("movrel_channel_source_last_datagram_seconds", "gauge",
             "When the newest datagram was received, in seconds since the Unix epoch (sources that "
             "received one).");
    // Sources that never received a datagram (lastDatagramMs 0) are left out instead of reported
    // as 0. The value is epoch milliseconds over 1000, so 12345 ms becomes 12.345.
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].lastDatagramMs != 0)
            m.Sample("movrel_channel_source_last_datagram_seconds",
                     {{"content", labels[i].content}, {"substream", labels[i].substream}},
                     static_cast<double>(sources[i].lastDatagramMs) / 1000.0);

    // A pointer to a member lets one loop emit every per-source counter family. Adding a counter
    // to the output only needs a new entry in the table below.
    struct SourceSeries {
        const char* name;
        const char* help;
        uint64_t MvSourceRow::*field;
    };
    static const SourceSeries kSourceSeries[] = {
        {"movrel_channel_received_datagrams_total", "Datagrams received from the source, refused ones included.",
         &MvSourceRow::datagrams},
        {"movrel_channel_refused_datagrams_total",
         "Datagrams refused for their size (1317 to 1327 bytes, or longer than 1328).", &MvSourceRow::refused},
        {"movrel_channel_invalid_packets_total",
         "188-byte blocks of received datagrams that were not transport packets or could not be parsed.",
         &MvSourceRow::invalidPackets},
        {"movrel_channel_source_rejoins_total",
         "Times the multicast group was left and joined again during a silence (or the socket set "
         "up again after it had failed).",
         &MvSourceRow::rejoins},
    };
    // Each family's HELP/TYPE lines are written before all of its samples. The loops never
    // interleave two families, which Family requires.
    for (const SourceSeries& f : kSourceSeries) {
        m.Family(f.name, "counter", f.help);
        for (size_t i = 0; i < sources.size(); ++i)
            m.Sample(f.name, {{"content", labels[i].content}, {"substream", labels[i].substream}},
                     sources[i].*f.field);
    }
}

}  // namespace

// Emits the families in a fixed order: build, start, readiness and scan state, then channels,
// sources, storages, cache, services and access refusals. Inputs left null drop their families,
// except the cache, which reads as zeros. Channel and storage families still emit their HELP/TYPE
// lines when they have no rows.
std::string HSCBuildMetrics(const HSCMetricsInputs& in) {
    MvMetricsText m;

    m.Family("movrel_build_info", "gauge", "Always 1; the version label names the running build.");
    m.Sample("movrel_build_info", {{"version", in.version}}, uint64_t{1});
    // A start time of 0 means none is known, and the family is then omitted entirely.
    if (in.startTime != 0) {
        m.Family("movrel_start_time_seconds", "gauge",
                 "When the server started, in seconds since the Unix epoch.");
        m.Sample("movrel_start_time_seconds", {},
                 static_cast<double>(MvTimeToTime(in.startTime)));
    }
    if (in.readiness != nullptr) {
        // Readiness is checked once per scrape. The same Check() result is what the /health reply
        // on this endpoint is computed from.
        const MvReadiness::Status st = in.readiness->Check();
        m.Family("movrel_ready", "gauge",
                 "1 when /health answers 200: storage scanned, every listener up, no storage "
                 "failed or refusing writes.");
        m.Sample("movrel_ready", {}, uint64_t{st.ready ? 1u : 0u});
    }
    m.Family("movrel_storage_scanned", "gauge", "1 once the start-up scan of the media is over.");
    m.Sample("movrel_storage_scanned", {}, uint64_t{in.scanned ? 1u : 0u});

    // Channels.
    std::vector<ChannelRow> channels;
    // Before the scan, or without a manager, the vector stays empty. The channel families then
    // appear with headers but no samples.
    if (in.scanned && in.manager != nullptr) channels = ReadChannels(*in.manager, in.now);
    struct ChannelSeries {
        const char* name;
        const char* type;
        const char* help;
        uint64_t ChannelRow::*field;
    };
    // Every entry points at a uint64_t field of ChannelRow. The type string decides counter or
    // gauge, so the queue length and user count can share the counter loop.
    static const ChannelSeries kChannelSeries[] = {
        {"movrel_channel_received_bytes_total", "counter",
         "Bytes of multicast datagrams received for the channel sub-stream.", &ChannelRow::bytes},
        {"movrel_channel_received_gops_total", "counter",
         "GOPs cut from the stream and handed to the writer.", &ChannelRow::gops},
        {"movrel_channel_continuity_errors_total", "counter",
         "Transport packets of the program whose continuity counter skipped.",
         &ChannelRow::ccErrors},
        {"movrel_channel_dropped_datagrams_total", "counter",
         "Datagrams the kernel dropped on the channel's socket (receive buffer full).",
         &ChannelRow::drops},
        {"movrel_channel_pts_restarts_total", "counter",
         "Times the video PTS stepped back or jumped (an encoder restart): sub-streams align anew.",
         &ChannelRow::ptsEpochs},
        {"movrel_channel_program_changes_total", "counter",
         "Times the program (PAT/PMT: PIDs, streams, version) changed and was learnt anew.",
         &ChannelRow::programChanges},
        {"movrel_channel_discontinuities_total", "counter",
         "GOPs marked as following a break (silence, PTS jump, program change).",
         &ChannelRow::discontinuities},
        {"movrel_channel_writer_queue_gops", "gauge",
         "GOPs waiting in the channel's writer queue for storage.", &ChannelRow::writerQueue},
        {"movrel_channel_users", "gauge", "Delivery sessions playing the channel now.",
         &ChannelRow::users},
    };
    for (const ChannelSeries& s : kChannelSeries) {
        m.Family(s.name, s.type, s.help);
        for (const ChannelRow& row : channels)
            m.Sample(s.name, {{"content", row.content}, {"substream", row.substream}},
                     row.*s.field);
    }
    // Prometheus counts data in bytes: the bit rate of the report, divided by 8.
    m.Family("movrel_channel_data_rate_bytes_per_second", "gauge",
             "Data rate of the channel derived from its recent GOPs (the report's Bitrate / 8).");
    // The bit rate is divided by 8 as a double, so no fraction is lost: 4000000 bits/s is reported
    // as 500000 bytes/s, and 1001 bits/s as 125.125.
    for (const ChannelRow& row : channels)
        m.Sample("movrel_channel_data_rate_bytes_per_second",
                 {{"content", row.content}, {"substream", row.substream}},
                 static_cast<double>(row.bitrate) / 8.0);
    m.Family("movrel_channel_last_gop_age_seconds", "gauge",
             "Seconds since the channel's newest GOP was accepted (channels that had one).");
    // Only channels that have received a GOP get an age sample. A channel without one would
    // otherwise show an age of 0, which would look fresh.
    for (const ChannelRow& row : channels)
        if (row.hasGop)
            m.Sample("movrel_channel_last_gop_age_seconds",
                     {{"content", row.content}, {"substream", row.substream}}, row.ageSeconds);

    // The source table is snapshotted once here, so all source families in this scrape describe
    // the same state.
    if (in.sources != nullptr) AddSourceSeries(m, in.sources->Snapshot(), in.nowMs);

    // Storages.
    std::vector<StorageRow> storages;
    // Storage rows are read whenever a storage table is given, even before the scan. ReadStorages
    // itself zeroes what the scan has not filled yet.
    if (in.storages != nullptr) storages = ReadStorages(in.manager, *in.storages, in.scanned);
    struct StorageSeries {
        const char* name;
        const char* type;
        const char* help;
        uint64_t StorageRow::*field;
    };
    static const StorageSeries kStorageSeries[] = {
        {"movrel_storage_free_blocks", "gauge", "Blocks in the medium's free pool.",
         &StorageRow::freeBlocks},
        {"movrel_storage_used_blocks", "gauge", "Blocks of the medium that hold recordings.",
         &StorageRow::usedBlocks},
        {"movrel_storage_io_queue_depth", "gauge",
         "Requests queued on the medium's I/O threads now.", &StorageRow::queued},
        {"movrel_storage_io_errors_total", "counter",
         "Reads and writes the medium failed; a failed read fails /health, failed writes "
         "degrade it while they last.",
         &StorageRow::ioErrors},
        {"movrel_storage_write_errors_total", "counter",
         "Writes the medium refused (full, read-only or failing).", &StorageRow::writeErrors},
        {"movrel_storage_checkpoints_total", "counter",
         "Checkpoints of blocks being written (data and description saved).",
         &StorageRow::checkpoints},
    };
    for (const StorageSeries& s : kStorageSeries) {
        m.Family(s.name, s.type, s.help);
        for (const StorageRow& row : storages)
            m.Sample(s.name, {{"storage", row.id}, {"path", row.path}}, row.*s.field);
    }
    m.Family("movrel_storage_degraded", "gauge",
             "1 while the medium refuses writes: from a refused write until writes have "
             "succeeded for 10 seconds; recordings then keep their GOPs in the cache only.");
    for (const StorageRow& row : storages)
        m.Sample("movrel_storage_degraded", {{"storage", row.id}, {"path", row.path}},
                 uint64_t{row.degraded ? 1u : 0u});
    m.Family("movrel_storage_open", "gauge", "1 when the medium was opened at start-up.");
    for (const StorageRow& row : storages)
        m.Sample("movrel_storage_open", {{"storage", row.id}, {"path", row.path}},
                 uint64_t{row.open ? 1u : 0u});
    m.Family("movrel_storage_requests_total", "counter",
             "I/O requests served by the medium's threads, by kind: update (block reset or "
             "description written), info (description save that needed no write), write "
             "(GOP appended), read (GOP or whole block loaded).");
    // One family with four samples per storage, told apart by the kind label. The local array
    // pairs each kind name with its lifetime total.
    for (const StorageRow& row : storages) {
        const std::pair<const char*, uint64_t> kinds[] = {
            {"update", row.u}, {"info", row.i}, {"write", row.w}, {"read", row.r}};
        for (const auto& [kind, value] : kinds)
            m.Sample("movrel_storage_requests_total",
                     {{"storage", row.id}, {"path", row.path}, {"kind", kind}}, value);
    }
    m.Family("movrel_storage_requests_in_flight", "gauge",
             "Storage requests of all media queued or being served now.");
    // A single unlabelled sample covering all media together.
    m.Sample("movrel_storage_requests_in_flight", {}, in.requestCount);

    // GOP cache (zeros before it is created, so that the set of series never changes).
    const MvGopCache* cache = in.cache;
    // Each cache figure is sampled directly from the cache object. With no cache yet, each sample
    // is 0, so a scraper sees the same series before and after the cache exists.
    m.Family("movrel_cache_size_bytes", "gauge", "Bytes of GOP data held in the memory cache.");
    m.Sample("movrel_cache_size_bytes", {}, cache != nullptr ? cache->GetCacheSize() : 0);
    m.Family("movrel_cache_limit_bytes", "gauge", "The cache's byte budget (CACHESIZE).");
    m.Sample("movrel_cache_limit_bytes", {}, cache != nullptr ? cache->GetCacheLimit() : 0);
    m.Family("movrel_cache_gops", "gauge", "GOPs held in the memory cache.");
    m.Sample("movrel_cache_gops", {}, cache != nullptr ? cache->GetCacheCount() : 0);
    m.Family("movrel_cache_hits_total", "counter", "Cache lookups that found their GOP.");
    m.Sample("movrel_cache_hits_total", {}, cache != nullptr ? cache->GetHits() : 0);
    m.Family("movrel_cache_misses_total", "counter", "Cache lookups that did not find their GOP.");
    m.Sample("movrel_cache_misses_total", {}, cache != nullptr ? cache->GetMisses() : 0);

    // Services.
    if (in.services != nullptr) {
        m.Family("movrel_sessions", "gauge", "Client sessions open now, by delivery service.");
        for (int i = 0; i < kMvServiceCount; ++i) {
            // The session count is signed, and a negative reading is printed as 0.
            const int64_t n = in.services->sessions[i].load(std::memory_order_relaxed);
            m.Sample("movrel_sessions", {{"service", MvServiceName(static_cast<MvService>(i))}},
                     n < 0 ? int64_t{0} : n);
        }
        m.Family("movrel_vod_pushes_total", "counter",
                 "VOD title pushes, by outcome: stored, refused before the data, failed (cut short "
                 "or not stored).");
        // The three outcomes are always emitted together, so a missing outcome never disappears
        // from the series set.
        m.Sample("movrel_vod_pushes_total", {{"outcome", "stored"}},
                 in.services->vodPushesStored.load(std::memory_order_relaxed));
        m.Sample("movrel_vod_pushes_total", {{"outcome", "refused"}},
                 in.services->vodPushesRefused.load(std::memory_order_relaxed));
        m.Sample("movrel_vod_pushes_total", {{"outcome", "failed"}},
                 in.services->vodPushesFailed.load(std::memory_order_relaxed));
    }

    // Connections and plays refused by the access lists, by port.
    m.Family("movrel_access_refused_total", "counter",
             "Connections or plays refused by the allow, deny, VOD or channel lists, by service.");
    // The fixed port table means all four services always have a sample, even when nothing was
    // refused.
    static constexpr std::pair<MvAccessPort, const char*> kPorts[] = {
        {MvAccessPort::kHLS, "hls"}, {MvAccessPort::kSTB, "stb"},
        {MvAccessPort::kWS, "ws"}, {MvAccessPort::kVOD, "vod"}};
    for (const auto& [port, name] : kPorts)
        m.Sample("movrel_access_refused_total", {{"service", name}}, MvAccessRefusedCount(port));
    // Moves the text out of m, leaving m empty. The builder is therefore used once per scrape.
    return m.Take();
}
