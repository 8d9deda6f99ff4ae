// HLS reader threads: a short-lived thread per requester that takes GOPs (cache, else storage)
// and time-to-GOP translations off the session threads, spoken to over a queue pair; and the
// three small lookups that turn an HLS request into GOP numbers and byte sizes.
#pragma once

#include <cstdint>

#include "hls_playlist.h"
#include "itg-threadcontrol.h"
#include "mvcommondata.h"

// Commands of a reader request.
enum : uint8_t {
    HSC_RDR_LOAD_GOP = 1,   // value: the GOP number wanted
    HSC_RDR_TRANSLATE = 2,  // value: the MvTime to translate, replaced by the GOP number
};

// Reply codes: load GOP answers 1 with a GOP (one reference for the requester), 2 when the
// content is unknown, 0 when the GOP is not there yet (beyond the newest GOP: asking again
// later may find it), 3 when it is recorded but cannot be served (its load failed or its block
// was re-used: asking again will not help); translate answers the GOP number.
enum : uint64_t { HSC_RDR_NONE = 0, HSC_RDR_GOP = 1, HSC_RDR_UNKNOWN = 2, HSC_RDR_FAILED = 3 };

// One request; zeroed before use, owned by the requester and borrowed by the reader.
struct HSCReaderRequest {
    tagMvCID content = 0;
    uint8_t command = 0;
    uint64_t value = 0;
    int32_t count = 0;
    void* list = nullptr;
};

// Stack of a reader thread.
constexpr size_t HSC_READER_STACK = 262144;

// Starts HSCReaderThreadFM on `queues` (detached, 256 KiB stack). False after logging
// "[RDR] New FMRT creation error %d" when no thread was started: the requester must then not
// wait for a reply.
bool HSCStartReaderThread(ITCTC* queues);
// The reader loop; ends after the end request (0, null) with a last (0, null) reply.
void* HSCReaderThreadFM(void* queues);

// The requester's side of one reader thread: started by the constructor, told to end and waited
// for by the destructor, so the queues never go before the thread is done with them.
class HSCReaderClient {
public:
    using Starter = bool (*)(ITCTC* queues);
    explicit HSCReaderClient(Starter start = HSCStartReaderThread);
    ~HSCReaderClient();
    HSCReaderClient(const HSCReaderClient&) = delete;
    HSCReaderClient& operator=(const HSCReaderClient&) = delete;

    // Whether the thread runs; when it does not, Ask answers nothing.
    bool Running() const { return m_running; }
    // Pushes `req` and waits for the reply; false (code 0, no GOP) when there is no thread.
    bool Ask(HSCReaderRequest& req, uint64_t& code, HSCGop*& gop);

private:
    ITCTC m_queues;
    bool m_running = false;
};

// The GOP number storage gives for `time` in the content, looked up on the calling thread (the
// block chain is in memory); 0 when the content is unknown or the time has no GOP.
uint64_t ITGConvTime(tagMvCID cid, MvTime time);
// The live window (VOD: 1 to the newest GOP). Live: end = G x (L / G - 1) and start = end -
// G x N (G = HLSSEGMENTGOPS, N = HLSSEGMENTCOUNT, L the newest GOP), each clipped at 0 for a
// content younger than that. False after PrepareTerminate, for an unknown content, or when its
// newest GOP number is 0.
bool ITGHLSLiveRange(tagMvCID cid, uint64_t& start, uint64_t& end);
// Bytes of the TS data of startGop..endGop (376 + 188 per packet slot for each GOP); false when
// a GOP of the range is not recorded, the range is reversed or the content unknown.
bool ITGCalcSize(tagMvCID cid, uint64_t startGop, uint64_t endGop, uint64_t& length);
// What storage holds for a playlist of GOPs first..last: the content's recorded runs, its newest
// recorded GOP, and the stored timings of the recorded GOPs from eight before `first` (the
// typical duration looks back) to the one after `last`; the fallback GOP duration becomes the
// content's mean over its blocks when they tell one. A GOP's discontinuity flag comes from its
// stored timing or, while it is cached, from the cached GOP. Empty for an unknown content.
void MvHLSLoadTimeline(tagMvCID cid, uint64_t first, uint64_t last, MvHLSTimeline& out);
// RESOLUTION and CODECS of a sub-stream from its newest recorded GOP (the GOP cache, else one
// read of the medium); empty when nothing is recorded.
MvHLSVariantInfo MvHLSLoadVariantInfo(tagMvCID cid);
// Whether the content has recorded a GOP at or after `time`.
bool ITGTimeRecorded(tagMvCID cid, MvTime time);
// The newest recorded GOP at or before `time` (nearest recorded data backward); 0 when none.
uint64_t ITGGopBefore(tagMvCID cid, MvTime time);
