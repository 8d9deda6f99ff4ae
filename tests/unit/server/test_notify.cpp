// What the server tells a service manager when it goes ready: the readiness registry's state
// (media scanned, expected listeners up, failed parts) as the READY message's one-line STATUS.
#include <gtest/gtest.h>

#include "mvnotify.h"
#include "mvreadiness.h"

TEST(Notify, ReadyMessageNamesWhatIsNotReady) {
    MvReadiness r;
    r.ExpectListener("hls", 8080);
    r.ExpectListener("stb", 7000);
    r.ExpectListener("monitor", 8090);
    r.MarkScanned();
    r.ListenerUp(8090);
    EXPECT_EQ(MvReadyMessage(r.Check()),
              "READY=1\nSTATUS=Ready; listener hls (port 8080) not up; listener stb (port 7000) not up");
    r.Fail("storage(2)", "could not be opened");
    EXPECT_EQ(MvReadyMessage(r.Check()),
              "READY=1\nSTATUS=Ready; storage(2) failed: could not be opened; listener hls (port 8080) not up; "
              "listener stb (port 7000) not up");

    MvReadiness ok;
    ok.ExpectListener("hls", 8080);
    ok.MarkScanned();
    ok.ListenerUp(8080);
    ASSERT_TRUE(ok.Check().ready);
    EXPECT_EQ(MvReadyMessage(ok.Check()), "READY=1\nSTATUS=Ready");
}
