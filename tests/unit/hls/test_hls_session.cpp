// A data range of the HLS connections over a medium with a broken record: never 200 without its
// data or with another GOP's bytes (the connections' other answers are tested in
// test_hls_loop.cpp).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../storage/storage_fixture.h"
#include "hls_loop.h"
#include "hls_reader.h"
#include "hls_server.h"
#include "mvbyteorder.h"
#include "mvtest_log.h"
#include "storageinit.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

namespace {

// An unknown content translates to no GOP, on the caller's thread.
TEST(HlsLookups, UnknownContentHasNoGop) {
    EXPECT_EQ(ITGConvTime(987654, MvTimeCreate(2024, 1, 1, 0, 0, 0, 0)), 0u);
    uint64_t length = 1;
    EXPECT_FALSE(ITGCalcSize(987654, 1, 2, length));
}

// On the process-wide storage, a recorded GOP whose record names another GOP cannot be served.
TEST(HlsLoopStorage, ARecordedGopThatCannotBeLoadedIsNeverServed) {
    mvtest::ScopedSetting<int32_t> slots(ITGGetMainConf()->READERSLOTS, 1);
    HSCStorageManager* manager = HSCInitChunkManager();
    ASSERT_NE(manager, nullptr);
    mvtest::TestMedium medium(2, 1);
    std::map<uint16_t, tagITGStorageInfo> media;
    media[1].path = medium.Path();
    ASSERT_EQ(MvLoadStorages(*manager, media), 1);
    const tagMvCID cid = MvCIDMake(7777, 0, 0);
    HSCCIDInfo* rec = manager->GetCIDInfoS(cid, 1, true, true);
    ASSERT_NE(rec, nullptr);
    HSCSingleChunk* block = manager->GetFreeChunk(rec, 1);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(manager->StartChunk(rec, block));
    for (uint64_t n = 1; n <= 3; ++n) {
        mvtest::GopPtr g = mvtest::MakeGop(n, MvTimeCreate(2024, 5, 2, 8, 0, static_cast<int>(2 * n), 0), 2);
        ASSERT_TRUE(manager->PreAppendGOP(rec, g.get()));
        ASSERT_TRUE(manager->AppendGOP(rec, block, g.get()));
    }
    ASSERT_TRUE(manager->StopChunk(block));
    // The header of GOP 2's record names GOP 3.
    const uint64_t at = block->GetDataOffset() + (block->m_index[1].nInfoStart & 0x7FFF) * 1024ull + 8;
    uint8_t three[8];
    MvPutLE64(three, 3);
    ASSERT_EQ(pwrite(medium.Fd(), three, sizeof(three), static_cast<off_t>(at)), 8);

    // Through the HLS connections: a range is never answered 200 without its data or with
    // another GOP's bytes. The broken GOP 2 first: 406 and nothing else; after GOP 1:
    // GOP 1's bytes, then the close (fewer bytes than Content-Length).
    uint64_t whole = 0, gop1 = 0, gop3 = 0;
    ASSERT_TRUE(ITGCalcSize(cid, 1, 3, whole));
    ASSERT_TRUE(ITGCalcSize(cid, 1, 1, gop1));
    ASSERT_TRUE(ITGCalcSize(cid, 3, 3, gop3));
    MvHLSSettings settings;
    settings.ip = htonl(INADDR_LOOPBACK);
    settings.port = 0;
    settings.workers = 1;
    settings.maxConnections = 8;
    MvHLSService service(settings, HSCGopFetch(manager));
    ASSERT_TRUE(service.Start());
    struct Http {
        const char* range;
        bool ok;          // 200 (else exactly the 406 reply)
        uint64_t length;  // its Content-Length
        uint64_t body;    // bytes after the head
    } http[] = {{"GOPSTART2/GOPEND3", false, 0, 0},
                {"GOPSTART1/GOPEND3", true, whole, gop1},
                {"GOPSTART3/GOPEND3", true, gop3, gop3}};
    const std::string log = mvtest::CaptureLog([&] {
        for (const Http& h : http) {
            SCOPED_TRACE(h.range);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(service.Port());
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            const std::string req = std::string("GET /CHANNEL7777/BITRATE0/") + h.range + "/data.ts HTTP/1.0\r\n\r\n";
            ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
            std::string got;
            char buf[4096];
            for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
            close(fd);
            if (!h.ok) {
                EXPECT_EQ(got, MV_HLS_406);
                continue;
            }
            const size_t body = got.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << got;
            EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("Content-Length: " + std::to_string(h.length) + "\r\n"), std::string::npos) << got;
            EXPECT_EQ(got.size() - body - 4, h.body);
        }
    });
    EXPECT_TRUE(mvtest::Has(log, "GOP(2) cannot be served: data of GOP(2)-(3) ends after 0 of")) << log;
    EXPECT_TRUE(mvtest::Has(log, "GOP(2) cannot be served: data of GOP(1)-(3) ends after " + std::to_string(gop1))) << log;
    EXPECT_FALSE(mvtest::Has(log, "Continuous GOP error")) << log;
}

}  // namespace
