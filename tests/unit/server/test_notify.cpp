// What the server tells a service manager: the ports it must be listening on before it is
// ready (every listener key, each port of an OTTMP range, none of the unset ones), which of them
// are missing, and the READY message that names them.
#include <gtest/gtest.h>

#include <vector>

#include "cfg.h"
#include "mvnotify.h"

TEST(Notify, ConfiguredPortsAndTheReadyMessage) {
    struct Case {
        const char* what;
        uint16_t vod, hls, ott, ottCount, ws, wss, monitor;
        std::vector<uint16_t> ports;
    };
    const Case cases[] = {
        {"nothing configured", 0, 0, 0, 1, 0, 0, 0, {}},
        {"every listener", 8091, 8080, 7000, 1, 8081, 8443, 8090, {8091, 8080, 7000, 8081, 8443, 8090}},
        {"an OTTMP range", 0, 0, 7000, 3, 0, 0, 8090, {7000, 7001, 7002, 8090}},
        {"a range cut at the last port", 0, 0, 65534, 4, 0, 0, 0, {65534, 65535}},
        {"a range without a port", 0, 0, 0, 4, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ITGMainConf conf;
        conf.VODINGEST.port = c.vod;
        conf.HLS.port = c.hls;
        conf.OTTMP.port = c.ott;
        conf.OTTMP.portCount = c.ottCount;
        conf.WS.port = c.ws;
        conf.WSS.port = c.wss;
        conf.MONITOR.port = c.monitor;
        EXPECT_EQ(MvConfiguredListenPorts(conf), c.ports);
    }

    const std::vector<uint16_t> wanted = {7000, 7001, 8090};
    EXPECT_TRUE(MvMissingPorts(wanted, {7000, 7001, 8090, 9999}).empty());
    EXPECT_EQ(MvMissingPorts(wanted, {7001}), (std::vector<uint16_t>{7000, 8090}));
    EXPECT_EQ(MvReadyMessage({}), "READY=1\nSTATUS=Ready");
    EXPECT_EQ(MvReadyMessage({7000, 8090}), "READY=1\nSTATUS=Ready; not listening on port(s) 7000 8090");
}
