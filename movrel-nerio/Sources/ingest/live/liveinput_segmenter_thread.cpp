// The segmenter thread of one live channel sub-stream: starts the channel's writer, waits (for
// an extra bitrate) for the primary stream's content record, receives the multicast stream and
// feeds it to TSSSegmenter, whose closed GOPs go to the writer; on stop it ends the writer and
// sets the channel's finished flag as its very last action.
#include <memory>
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cfg.h"
#include "itg-threadcontrol.h"
#include "listeners_writer.h"
#include "liveinput.h"
#include "liveinput_segmenter.h"
#include "mvgopref.h"
#include "mvlogger.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

namespace {

// Closed GOPs go to the writer's request queue; the extra-bitrate match asks the primary
// stream's content record.
class TSSWriterSink : public TSSGopSink {
public:
    TSSWriterSink(ITCTC* control, tagMvCID cid, HSCCIDInfo* own, HSCCIDInfo* primary)
        : m_control(control), m_cid(cid), m_own(own), m_primary(primary) {}

    void PushGop(HSCGop* gop) override {
        // The GOP belongs to the writer once queued; one that could not be queued has no other
        // holder.
        if (!m_control->m_request->Push(m_cid, gop)) HSCGopDropUnshared(gop);
    }
    uint64_t PrimaryGopForPts(uint64_t pts, uint64_t tolerance, uint64_t above,
                              uint64_t& distance) override {
        distance = UINT64_MAX;
        return m_primary != nullptr ? m_primary->GetChunkIDForPTSInEpoch(pts, tolerance, above, distance) : 0;
    }
    // Said by a primary stream: its own record carries the epoch its extra bitrates read.
    void StartPtsEpoch(uint64_t firstGop) override {
        if (m_own != nullptr) m_own->StartPtsEpoch(firstGop);
    }
    void ClearWriting() override {
        if (m_own != nullptr) m_own->ReleaseWriting();
    }

private:
    ITCTC* m_control;
    tagMvCID m_cid;
    HSCCIDInfo* m_own;
    HSCCIDInfo* m_primary;
};

int64_t MonotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Adds what the segmenter counted since the previous call to the content record's lifetime
// counters, which the metrics endpoint reads while the segmenter runs.
void PublishCounters(const TSSCounters& now, TSSCounters& published, HSCCIDInfo& record) {
    auto add = [](std::atomic<uint64_t>& to, uint64_t current, uint64_t& seen) {
        if (current != seen) to.fetch_add(current - seen, std::memory_order_relaxed);
        seen = current;
    };
    add(record.m_rxBytes, now.bytes, published.bytes);
    add(record.m_rxGops, now.gopsClosed, published.gopsClosed);
    add(record.m_ccErrors, now.ccErrors, published.ccErrors);
    add(record.m_rxDrops, now.datagramsDropped, published.datagramsDropped);
    add(record.m_ptsEpochs, now.ptsEpochs, published.ptsEpochs);
    add(record.m_programChanges, now.programChanges, published.programChanges);
    add(record.m_discontinuities, now.discontinuities, published.discontinuities);
}

// What the thread tells about its source: the silence lines of the log, the rejoin schedule and
// the figures of the source's entry in the metrics.
class TSSSourceReport {
public:
    TSSSourceReport(tagMvCID cid, MvSourceStatus* status, bool multicast, int64_t nowMs)
        : m_cid(cid), m_status(status), m_multicast(multicast), m_watch(nowMs) {}

    // A datagram arrived at `nowMs` (monotonic), received at `rx` (wall clock); `refused` when
    // its size was refused.
    void Datagram(int64_t nowMs, const timespec& rx, bool refused) {
        const bool first = m_watch.State() == MvSourceState::Never;
        if ((m_watch.OnDatagram(nowMs) & MvSTBSourceWatch::kDataReturned) != 0) {
            const long long seconds = m_watch.SilenceMs(nowMs) / 1000;
            if (first)
                MVLOGI("[LIVE] " MV_CID_FMT " first data received after %lld seconds of silence", MV_CID_ARGS(m_cid),
                       seconds);
            else
                MVLOGI("[LIVE] " MV_CID_FMT " data received again after %lld seconds of silence", MV_CID_ARGS(m_cid),
                       seconds);
        }
        if (m_status == nullptr) return;
        m_status->datagrams.fetch_add(1, std::memory_order_relaxed);
        if (refused) m_status->refused.fetch_add(1, std::memory_order_relaxed);
        m_status->lastDatagramMs.store(static_cast<int64_t>(rx.tv_sec) * 1000 + rx.tv_nsec / 1000000,
                                       std::memory_order_relaxed);
        m_status->state.store(static_cast<int>(m_watch.State()), std::memory_order_relaxed);
    }

    // Nothing came (a time-out when `timedOut`, else a receive error). Logs the silence's start
    // (time-outs only: an error has its own line) and its length every minute. True when the
    // group is to be joined again now, or the socket, when `noSocket`, to be set up again.
    bool Quiet(int64_t nowMs, int64_t rejoinAfterMs, bool timedOut, bool noSocket) {
        // Only a group has a membership to renew; a socket that could not be set up is retried
        // at the same pace (at least once a minute when rejoining is switched off).
        int64_t after = m_multicast ? rejoinAfterMs : 0;
        if (noSocket) after = rejoinAfterMs > 0 ? rejoinAfterMs : MvSTBSourceWatch::kRejoinSlowestMs;
        const int actions = m_watch.OnQuiet(nowMs, after);
        if ((actions & MvSTBSourceWatch::kSilenceStarted) != 0 && timedOut)
            MVLOGW("[LIVE] " MV_CID_FMT " timed out for 2 seconds...", MV_CID_ARGS(m_cid));
        if ((actions & MvSTBSourceWatch::kSilenceGoesOn) != 0) {
            const long long seconds = m_watch.SilenceMs(nowMs) / 1000;
            if (m_multicast)
                MVLOGW("[LIVE] " MV_CID_FMT " no data for %lld seconds, group joined again %u times...",
                       MV_CID_ARGS(m_cid), seconds, m_watch.Rejoins());
            else
                MVLOGW("[LIVE] " MV_CID_FMT " no data for %lld seconds...", MV_CID_ARGS(m_cid), seconds);
        }
        const bool rejoin = (actions & MvSTBSourceWatch::kRejoin) != 0;
        if (m_status != nullptr) {
            if (rejoin) m_status->rejoins.fetch_add(1, std::memory_order_relaxed);
            m_status->state.store(static_cast<int>(m_watch.State()), std::memory_order_relaxed);
        }
        return rejoin;
    }

    // The packet counts of the reception log.
    void Publish(const MvSTBRxLog& log) {
        if (m_status == nullptr) return;
        m_status->invalidPackets.store(log.Total(MvSTBRxLog::kNotTS) + log.Total(MvSTBRxLog::kParseFailed),
                                       std::memory_order_relaxed);
    }

private:
    const tagMvCID m_cid;
    MvSourceStatus* const m_status;
    const bool m_multicast;
    MvSTBSourceWatch m_watch;
};

// Sleeps up to `ms`, returning early when the channel is asked to stop.
void SleepUnlessStopped(const HSCWriterControl* w, int ms) {
    for (int slept = 0; slept < ms && w->stop.load() == 0; slept += 100) usleep(100000);
}

}  // namespace

void* TSSReceiverThread(void* arg) {
    HSCWriterControl* w = static_cast<HSCWriterControl*>(arg);
    const tagMvCID cid = w->cid;

    MVLOGI("[LIVE] Register monitor info for CID(%llu)(%u)(%llu) = STORAGE(%llu), TIME(%llu)",
           static_cast<unsigned long long>(MvCIDStreamId(cid)), MvCIDSubStream(cid),
           static_cast<unsigned long long>(MvCIDContent(cid)), static_cast<unsigned long long>(w->storageId),
           static_cast<unsigned long long>(w->minutesToKeep) * 60ull);
    ITGSetTimeAndStorageForContent(cid, static_cast<uint16_t>(w->storageId), w->minutesToKeep, true);

    // The queue pair outlives the writer thread: it is freed only after the writer has ended.
    std::unique_ptr<ITCTC> control(new ITCTC);
    HSCCIDInfo* record = nullptr;
    if (HSCStartWriterThread(control.get())) {
        control->m_request->Push(cid, nullptr);
        control->m_request->Push(w->storageId, nullptr);
        uint64_t command = 0;
        void* reply = nullptr;
        if (control->m_reply->Pop(command, reply)) record = static_cast<HSCCIDInfo*>(reply);
    }
    if (record == nullptr) {
        // The writer has ended (or never started): nothing else uses the queues.
        control.reset();
        w->finished.store(1);
        return nullptr;
    }

    HSCCIDInfo* numbering = record;
    HSCCIDInfo* primary = nullptr;
    if (MvCIDSubStream(cid) > 0) {
        const tagMvCID primaryCid = MvCIDWithSubStream(cid, 0);
        MVLOGI("[LIVE] " MV_CID_FMT " waiting for primary CID to start writing...", MV_CID_ARGS(cid));
        HSCStorageManager* mgr = HSCGetChunkManager();
        while (w->stop.load() == 0) {
            primary = mgr != nullptr ? mgr->GetCIDInfoNOS(primaryCid) : nullptr;
            if (primary != nullptr) break;
            usleep(10000);
            if (mgr == nullptr) mgr = HSCGetChunkManager();
        }
        numbering = primary;
    }

    int sock = -1;
    TSSWriterSink sink(control.get(), cid, record, primary);
    std::unique_ptr<TSSSegmenter> seg;
    if (w->stop.load() == 0) {
        sock = MvSTBCreateSocket(inet_addr(w->sourceAddress), w->sourcePort);
        const uint64_t next = numbering->m_lastGOP.load() + 4096;
        MVLOGI("[LIVE] Starting reception for " MV_CID_FMT "...", MV_CID_ARGS(cid));
        seg = std::make_unique<TSSSegmenter>(cid, w->programNumber, w->flags, next, &sink);
    }

    uint32_t drops = 0;
    int64_t gopMark = MonotonicMs();
    uint64_t gopsSeen = 0;
    TSSCounters published;
    const uint32_t group = inet_addr(w->sourceAddress);
    TSSSourceReport source(cid, w->source.get(), MvSTBIsMulticast(group), MonotonicMs());
    while (seg != nullptr && w->stop.load() == 0) {
        uint8_t* buffer = static_cast<uint8_t*>(malloc(MV_STB_RTP_DATAGRAM));
        if (buffer == nullptr) {
            usleep(10000);
            continue;
        }
        int length = 0;
        timespec rx = {0, 0};
        bool timedOut = false;
        bool ok = false;
        int err = EBADF;
        // A socket that could not be set up is not asked: it is set up again on the rejoin
        // schedule below.
        if (sock >= 0) {
            ok = MvSTBReceiveData(buffer, length, sock, true, rx, timedOut, drops);
            err = errno;
        }
        const bool refused = !ok && !timedOut && err == EMSGSIZE && length > 0;
        if (ok)
            seg->QueueDatagram(buffer, MV_STB_RTP_DATAGRAM, length, rx, drops);
        else
            free(buffer);
        if (!ok && !refused) clock_gettime(CLOCK_REALTIME, &rx);
        if (ok || refused) source.Datagram(MonotonicMs(), rx, refused);
        if (refused) seg->RxLog().BadSize(cid, MvSTBNs(rx));
        seg->RxLog().Flush(cid, MvSTBNs(rx));

        const bool verbose = ITGGetMainConf()->VERBOSE.load(std::memory_order_relaxed);
        if (seg->Counters().gopsClosed != gopsSeen) {
            gopsSeen = seg->Counters().gopsClosed;
            gopMark = MonotonicMs();
        }
        if (ok && verbose && MonotonicMs() - gopMark > 10000) {
            MVLOGW("[LIVE] " MV_CID_FMT " suspicious behavior, there is data, but no GOP for about 10 sec...",
                   MV_CID_ARGS(cid));
            gopMark = MonotonicMs();
            record->ReleaseWriting();
        }

        seg->Process();
        PublishCounters(seg->Counters(), published, *record);
        source.Publish(seg->RxLog());

        if (ok || (err == EINTR && sock >= 0)) continue;
        if (refused) {
            // The socket is fine: reception goes on at once.
        } else {
            if (!timedOut) seg->RxLog().ReceiveError(cid, MvSTBNs(rx), err);
            const int64_t rejoinAfterMs =
                static_cast<int64_t>(ITGGetMainConf()->RCVTIMEOUT.load(std::memory_order_relaxed)) * 1000;
            if (source.Quiet(MonotonicMs(), rejoinAfterMs, timedOut, sock < 0)) {
                if (sock < 0) {
                    sock = MvSTBCreateSocket(group, w->sourcePort);
                } else if (!MvSTBRejoin(sock, group)) {
                    MVLOGE("[LIVE] " MV_CID_FMT " could not join the multicast group again, errno(%d)",
                           MV_CID_ARGS(cid), errno);
                }
            }
            if (!timedOut) SleepUnlessStopped(w, 2000);
        }
        record->ReleaseWriting();
        seg->ReceiveFailed();
        if (verbose) gopMark = MonotonicMs();
    }

    if (seg != nullptr) {
        seg->Shutdown();
        seg.reset();
    }
    if (sock >= 0) close(sock);
    control->m_request->Push(0, nullptr);
    uint64_t command = 0;
    void* reply = nullptr;
    control->m_reply->Pop(command, reply);
    control.reset();
    MVLOGI("[LIVE] " MV_CID_FMT " finished reception...", MV_CID_ARGS(cid));
    // Last action: the manager deletes the writer control once it sees this flag.
    w->finished.store(1);
    return nullptr;
}
