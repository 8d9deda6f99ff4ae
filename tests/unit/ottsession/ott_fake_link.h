// A box connection for session tests: records every send, answers TCP_INFO and the output
// queue from fields the test sets, and can be made to fail.
#pragma once

#include <cstring>
#include <vector>

#include "ott_session.h"

namespace mvtest {

class FakeOTTLink : public MvOTTLink {
public:
    FakeOTTLink() {
        memset(&info, 0, sizeof(info));
        info.tcpi_state = 1;
        info.tcpi_snd_mss = 32768;
    }
    bool Send(const void* bytes, int n) override {
        if (!open || failSends) {
            open = false;
            return false;
        }
        const auto* p = static_cast<const uint8_t*>(bytes);
        sends.emplace_back(p, p + n);
        return true;
    }
    bool TcpInfo(tcp_info& out) override {
        out = info;
        return infoOk;
    }
    bool OutputSize(int& size) override {
        size = queued;
        return true;
    }
    void SetNodelay(bool on) override { nodelay.push_back(on); }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    int Error() const override { return 0; }
    int Fd() const override { return 99; }

    std::vector<std::vector<uint8_t>> sends;
    std::vector<bool> nodelay;
    tcp_info info;
    bool infoOk = true;
    bool failSends = false;
    bool open = true;
    int queued = 0;
};

}  // namespace mvtest
