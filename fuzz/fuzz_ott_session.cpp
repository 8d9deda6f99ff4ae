// Box session command handling on arbitrary byte streams: the input is cut into 34-byte
// commands, fed to a session's start phase until it plays or ends, then to its play phase with a
// sending step after each command, on a recorded connection and a storage manager of its own.
// Whatever arrives, the session must neither crash nor send anything but whole parts (or the
// 92-byte TCP information reply in the start phase) beginning with the magic.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "mvlogger.h"
#include "ott_packetizer.h"
#include "ott_session.h"
#include "storagemgr.h"

namespace {

class Link : public MvOTTLink {
public:
    explicit Link(uint32_t mss) : m_mss(mss) {}
    bool Send(const void* bytes, int n) override {
        const auto* p = static_cast<const uint8_t*>(bytes);
        if (n == static_cast<int>(MV_OTT_TCPINFO_BYTES) && m_start) return true;
        if (n <= 0 || n % static_cast<int>(m_mss) != 0) abort();
        for (int at = 0; at < n; at += static_cast<int>(m_mss))
            if (memcmp(p + at, "MOTT", 4) != 0) abort();
        return true;
    }
    bool TcpInfo(tcp_info& out) override {
        memset(&out, 0, sizeof(out));
        out.tcpi_snd_mss = m_mss;
        out.tcpi_snd_cwnd = 10;
        return true;
    }
    bool OutputSize(int& size) override {
        size = 0;
        return true;
    }
    void SetNodelay(bool) override {}
    void Close() override { m_open = false; }
    bool IsOpen() const override { return m_open; }
    int Error() const override { return 0; }
    int Fd() const override { return 3; }
    bool m_start = true;

private:
    uint32_t m_mss;
    bool m_open = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HSCStorageManager* manager = [] {
        MvLogEnable(false);
        return new HSCStorageManager(false);
    }();
    static MvOTTLoadEnv load = [] {
        MvOTTLoadEnv env;
        env.manager = manager;
        env.fcc.fetch = HSCGopFetch(manager);
        env.noRecordSleepMs = 0;
        env.notYetSleepMs = 0;
        return env;
    }();
    if (size < 1) return 0;
    // The first byte picks the part size and the sender's switches.
    const uint8_t opts = data[0];
    ITGMainConf* conf = ITGGetMainConf();
    conf->NOGOP = (opts & 1) != 0;
    conf->WAITBUFFER = (opts & 2) != 0;
    conf->WAITPING = (opts & 4) != 0;
    const uint32_t mss = (opts & 8) != 0 ? 1448 : 536;
    ++data;
    --size;
    Link link(MvOTTPartSize(mss));
    MvOTTSession session(link, "fuzz", mss, MvOTTSessionDeps{manager, &load});
    size_t at = 0;
    bool playing = false;
    while (at + MV_OTT_CMD_SIZE <= size) {
        const MvOTTSession::StartResult r = session.StartCommand(data + at);
        at += MV_OTT_CMD_SIZE;
        if (r == MvOTTSession::StartResult::kEnd) return 0;
        if (r == MvOTTSession::StartResult::kPlay) {
            playing = true;
            break;
        }
    }
    if (!playing) return 0;
    link.m_start = false;
    while (at + MV_OTT_CMD_SIZE <= size && link.IsOpen()) {
        if (!session.PlayCommand(data + at)) break;
        at += MV_OTT_CMD_SIZE;
        bool alive = true;
        session.SendStep(alive);
        if (!alive) break;
    }
    return 0;
}
