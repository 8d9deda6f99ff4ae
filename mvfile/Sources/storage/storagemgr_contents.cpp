// Contents list: snapshot of the storage manager's records and its JSON text.
#include "storagemgr_contents.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "storagemgr.h"

namespace {

// Converts a stored time to UTC milliseconds. A zero time maps to -1, which AppendTime writes as
// null. Example: tv_sec 12 and tv_nsec 345678901 give 12000 + 345 = 12345.
int64_t UtcMillis(MvTime t) {
    if (t == 0) return -1;
    const timespec ts = MvTimeToTimespec(t);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes v as unsigned decimal. 24 bytes hold the 20 digits of the largest uint64_t plus the
// terminator.
void AppendNumber(std::string& out, uint64_t v) {
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, v);
    out += text;
}

// Any negative value, in practice the -1 "none" marker, becomes a bare JSON null; otherwise the
// ISO text is quoted.
void AppendTime(std::string& out, int64_t ms) {
    if (ms < 0) {
        out += "null";
        return;
    }
    out += '"';
    out += MvUtcMillisText(ms);
    out += '"';
}

// ,"name":value for each member, numbers unsigned.
void AppendMembers(std::string& out, std::initializer_list<std::pair<const char*, uint64_t>> members) {
    // Each member starts with a comma, so the caller must already have written the object's first
    // member ("index" here).
    for (const auto& [name, value] : members) {
        out += ",\"";
        out += name;
        out += "\":";
        AppendNumber(out, value);
    }
}

// ,"first":time,"last":time
void AppendSpan(std::string& out, int64_t firstMs, int64_t lastMs) {
    out += ",\"first\":";
    AppendTime(out, firstMs);
    out += ",\"last\":";
    AppendTime(out, lastMs);
}

// Goes by content number alone. VOD is tested before PVR, so a number both predicates accept is
// reported as "vod"; every other number is "channel".
const char* Kind(uint32_t content) {
    if (MvIsVOD(content)) return "vod";
    if (MvIsPVR(content)) return "pvr";
    return "channel";
}

}  // namespace

// Whole seconds go to gmtime_r and the remainder becomes the millisecond field. Example: 61234
// gives 1970-01-01T00:01:01.234Z.
std::string MvUtcMillisText(int64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    char text[96];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

void HSCSnapshotContents(HSCStorageManager& manager, HSCContentsSnapshot& out) {
    // Starts from an empty snapshot, so nothing from an earlier call carries over.
    out = HSCContentsSnapshot();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.serverTimeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    tm local{};
    // Uses the same instant as serverTimeMs, and tm_gmtoff gives seconds east of UTC, e.g. 3600
    // for one hour east.
    localtime_r(&now.tv_sec, &local);
    out.utcOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);

    std::vector<HSCCIDInfo*> records;
    manager.GetAllCID(records);
    // Identifier order puts the sub-stream above the content number: group by content.
    std::stable_sort(records.begin(), records.end(), [](HSCCIDInfo* a, HSCCIDInfo* b) {
        const tagMvCID x = a->GetCID(), y = b->GetCID();
        // A stable sort keeps the manager's own order among records with equal content and
        // sub-stream.
        if (MvCIDContent(x) != MvCIDContent(y)) return MvCIDContent(x) < MvCIDContent(y);
        return MvCIDSubStream(x) < MvCIDSubStream(y);
    });
    std::vector<HSCBlockSpan> spans;
    for (HSCCIDInfo* record : records) {
        // Null pointers, pool records and content number 0 are all left out of the list.
        if (record == nullptr || record->IsPool()) continue;
        const tagMvCID cid = record->GetCID();
        const uint32_t content = MvCIDContent(cid);
        if (content == 0) continue;
        // Records arrive sorted, so a new entry is opened only when the content number changes.
        // Each content therefore appears once, with its subs in ascending index.
        if (out.contents.empty() || out.contents.back().content != content) {
            out.contents.emplace_back();
            out.contents.back().content = content;
        }
        HSCContentsSub sub;
        sub.index = MvCIDSubStream(cid);
        sub.bandwidth = manager.HLSBandwidth(record);
        // The same spans vector is handed to every record.
        record->GetSpans(spans);
        if (!spans.empty()) {
            // First GOP and time come from the first span. The last come from the span with the
            // largest endGOP, and ties go to the later span. Example: spans ending at GOP 40, 90,
            // 70 give lastGop 90 with that span's endTime.
            sub.firstGop = spans.front().startGOP;
            sub.firstMs = UtcMillis(spans.front().startTime);
            for (const HSCBlockSpan& s : spans) {
                // lastGop starts at 0, so >= lets a span ending at GOP 0 still set lastMs.
                if (s.endGOP >= sub.lastGop) {
                    sub.lastGop = s.endGOP;
                    sub.lastMs = UtcMillis(s.endTime);
                }
            }
        }
        out.contents.back().subs.push_back(sub);
    }
}

// Builds the text in one pass with no escaping: every value is a number or fixed text, and query
// is appended as given.
std::string MvContentsJson(const HSCContentsSnapshot& snapshot,
                           const std::function<bool(uint32_t content)>& allow,
                           const std::string& query) {
    std::string out = "{\"serverTime\":";
    AppendTime(out, snapshot.serverTimeMs);
    out += ",\"utcOffsetSeconds\":";
    // AppendNumber is unsigned, so the sign is written separately. The magnitude is negated in
    // int64_t so INT32_MIN cannot overflow. Example: -18000 is written as "-18000".
    if (snapshot.utcOffsetSeconds < 0) out += '-';
    AppendNumber(out, static_cast<uint64_t>(snapshot.utcOffsetSeconds < 0
                                                ? -static_cast<int64_t>(snapshot.utcOffsetSeconds)
                                                : snapshot.utcOffsetSeconds));
    out += ",\"contents\":[";
    bool firstContent = true;
    for (const HSCContentsEntry& c : snapshot.contents) {
        // An empty allow admits every content. A rejected content writes no comma, because
        // firstContent changes only for written entries.
        if (allow && !allow(c.content)) continue;
        if (!firstContent) out += ',';
        firstContent = false;
        // The content span takes the earliest firstMs among subs that have one and the latest
        // lastMs. Example: subs (500,900), (-1,-1) and (300,800) give 300 and 900. With nothing
        // recorded, both stay -1 and are written as null.
        int64_t firstMs = -1, lastMs = -1;
        for (const HSCContentsSub& s : c.subs) {
            if (s.firstMs >= 0 && (firstMs < 0 || s.firstMs < firstMs)) firstMs = s.firstMs;
            if (s.lastMs > lastMs) lastMs = s.lastMs;
        }
        out += "{\"content\":";
        AppendNumber(out, c.content);
        out += ",\"kind\":\"";
        out += Kind(c.content);
        out += "\",\"url\":\"/CHANNEL";
        AppendNumber(out, c.content);
        out += "/bitrates.m3u8";
        out += query;  // a token query holds URI characters only (MvHLSTokenQuery)
        out += '"';
        AppendSpan(out, firstMs, lastMs);
        out += ",\"substreams\":[";
        for (size_t i = 0; i < c.subs.size(); ++i) {
            const HSCContentsSub& s = c.subs[i];
            if (i > 0) out += ',';
            out += "{\"index\":";
            AppendNumber(out, s.index);
            AppendMembers(out, {{"bandwidth", s.bandwidth}, {"firstGop", s.firstGop},
                                {"lastGop", s.lastGop}});
            AppendSpan(out, s.firstMs, s.lastMs);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
    return out;
}
