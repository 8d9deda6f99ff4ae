// HLS reader threads spoken to through their queue pair, and a session's TS sender when no
// reader thread can be started or its GOPs cannot be served, over a local socket pair.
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
#include "hls_reader.h"
#include "hls_server.h"
#include "mvbyteorder.h"
#include "mvtest_log.h"
#include "storageinit.h"
#include "storagemgr.h"
#include "storagemgr_cid.h"

namespace {

int ThreadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Waits (bounded) until the process has at most `n` threads.
bool ThreadsDownTo(int n) {
    for (int i = 0; i < 200; ++i) {
        if (ThreadCount() <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool NoThread(ITCTC*) { return false; }

TEST(HlsReader, UnknownContentAndNoThreadLeft) {
    const int before = ThreadCount();
    {
        HSCReaderClient reader;
        ASSERT_TRUE(reader.Running());
        HSCReaderRequest req;
        req.content = 987654;
        req.command = HSC_RDR_LOAD_GOP;
        req.value = 5;
        uint64_t code = 99;
        HSCGop* gop = nullptr;
        ASSERT_TRUE(reader.Ask(req, code, gop));
        EXPECT_EQ(code, HSC_RDR_UNKNOWN);
        EXPECT_EQ(gop, nullptr);
        req.command = HSC_RDR_TRANSLATE;
        req.value = MvTimeCreate(2024, 1, 1, 0, 0, 0, 0);
        ASSERT_TRUE(reader.Ask(req, code, gop));
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(ITGConvTime(987654, MvTimeCreate(2024, 1, 1, 0, 0, 0, 0)), 0u);
    EXPECT_TRUE(ThreadsDownTo(before));
}

TEST(HlsReader, ThreadThatCannotStartAnswersAtOnce) {
    HSCReaderClient reader(NoThread);
    EXPECT_FALSE(reader.Running());
    HSCReaderRequest req;
    req.command = HSC_RDR_LOAD_GOP;
    uint64_t code = 7;
    HSCGop* gop = nullptr;
    EXPECT_FALSE(reader.Ask(req, code, gop));
    EXPECT_EQ(code, 0u);
}

// The reader on the process-wide storage: a recorded GOP whose record names another GOP is
// answered "cannot be served" (3), unlike a GOP that is not recorded yet (0).
TEST(HlsReader, ARecordedGopThatCannotBeLoadedIsTold) {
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

    HSCReaderClient reader;
    ASSERT_TRUE(reader.Running());
    struct Case {
        uint64_t gop;
        uint64_t code;
    } cases[] = {{1, HSC_RDR_GOP}, {2, HSC_RDR_FAILED}, {3, HSC_RDR_GOP}, {4, HSC_RDR_NONE}};
    for (const Case& c : cases) {
        HSCReaderRequest req;
        req.content = cid;
        req.command = HSC_RDR_LOAD_GOP;
        req.value = c.gop;
        uint64_t code = 99;
        HSCGop* gop = nullptr;
        ASSERT_TRUE(reader.Ask(req, code, gop));
        EXPECT_EQ(code, c.code) << c.gop;
        EXPECT_EQ(gop != nullptr, c.code == HSC_RDR_GOP) << c.gop;
        if (gop != nullptr) {
            EXPECT_EQ(gop->gopId, c.gop);
            HSCGopRef::FromHeld(gop);  // given back
        }
    }
}

// A connected pair of TCP sockets on loopback: [0] the server's end, [1] the client's.
bool TcpPair(int fds[2]) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    fds[0] = accept(l, nullptr, nullptr);
    close(l);
    return fds[0] >= 0;
}

// Everything the peer sent until it closed; closes our end.
std::string ReadAllAndClose(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

TEST(HlsSession, TsRequestFailsWhenNoReaderStarts) {
    int fds[2];
    ASSERT_TRUE(TcpPair(fds));
    std::string log;
    {
        ITGHLSSession session(std::make_unique<MvTCPSock>(fds[0]));
        session.startReader = NoThread;
        session.cid = 101;
        session.startGop = 10;
        session.endGop = 12;
        session.length = 3000;
        session.streaming = true;
        log = mvtest::CaptureLog([&] { session.SenderHandler(); });
        EXPECT_FALSE(session.streaming);
    }  // the session closes its end
    const std::string got = ReadAllAndClose(fds[1]);
    EXPECT_EQ(got, MV_HLS_406);
    EXPECT_FALSE(mvtest::Has(log, "Continuous GOP error"));
}

// The reader of the tests below: answers each load request from a script, by GOP number: a
// reply code and, with code 1, a GOP of the given number (one 1344-byte record, no tables).
struct ScriptReply {
    uint64_t code;
    uint64_t gop;
};
std::map<uint64_t, ScriptReply> g_script;

HSCGop* ScriptGop(uint64_t number) {
    HSCGopRef gop = HSCGopRef::Adopt(new HSCGop());
    gop->gopId = number;
    gop->startTime = MvTimeCreate(2024, 1, 1, 0, 0, 0, 0);
    gop->dataSize = MV_GOP_RECORD_SIZE;
    if (!gop->ReAlloc()) return nullptr;
    memset(gop->data, static_cast<int>(number), gop->dataSize);
    for (int k = 0; k < MV_GOP_RECORD_PACKETS; ++k) {
        uint8_t* p = gop->data + MV_GOP_RECORD_HEADER_SIZE + k * MV_TS_PACKET_SIZE;
        p[0] = 0x47;
        p[1] = 0x01;  // PID 0x100 + number
        p[2] = static_cast<uint8_t>(number);
    }
    return gop.Detach();
}

void* ScriptReader(void* arg) {
    ITCTC* queues = static_cast<ITCTC*>(arg);
    uint64_t command = 0;
    void* pointer = nullptr;
    while (queues->m_request->Pop(command, pointer) && pointer != nullptr) {
        const HSCReaderRequest& req = *static_cast<HSCReaderRequest*>(pointer);
        auto it = g_script.find(req.value);
        const ScriptReply reply = it == g_script.end() ? ScriptReply{HSC_RDR_NONE, 0} : it->second;
        queues->m_reply->Push(reply.code,
                              reply.code == HSC_RDR_GOP ? ScriptGop(reply.gop) : nullptr);
    }
    queues->m_reply->Push(0, nullptr);
    return nullptr;
}

bool StartScriptReader(ITCTC* queues) {
    std::thread(ScriptReader, queues).detach();
    return true;
}

// Bytes of one scripted GOP on the wire: two null packets in place of the tables, 7 packets.
constexpr uint64_t kScriptGopBytes = 2 * 188 + 7 * 188;

TEST(HlsSession, ARangeIsNeverAnswered200WithoutItsDataOrWithAnotherGopsBytes) {
    const ScriptReply ok10{HSC_RDR_GOP, 10}, ok11{HSC_RDR_GOP, 11}, ok12{HSC_RDR_GOP, 12};
    const ScriptReply failed{HSC_RDR_FAILED, 0};
    struct Case {
        const char* what;
        std::map<uint64_t, ScriptReply> script;
        bool ok;             // 200 (else 406 and nothing else)
        uint64_t gopsSent;   // whole GOPs of data after the head
        const char* logged;  // a line of the log
    } cases[] = {
        {"every GOP served", {{10, ok10}, {11, ok11}, {12, ok12}}, true, 3, ""},
        {"first GOP cannot be served", {{10, failed}}, false, 0, "GOP(10) cannot be served"},
        {"a later GOP cannot be served", {{10, ok10}, {11, failed}}, true, 1,
         "GOP(11) cannot be served: data of GOP(10)-(12) ends after 1692 of 5076 bytes"},
        {"answered by another GOP", {{10, ok11}}, false, 0, "GOP(10) answered by another GOP"},
        {"content gone", {{10, ok10}, {11, {HSC_RDR_UNKNOWN, 0}}}, true, 1,
         "GOP(11) of an unknown content"},
        // The first GOP never comes (501 polls, about 5 s): 406, not 200 with no data.
        {"first GOP never comes", {}, false, 0, "Continuous GOP error: 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_script = c.script;
        int fds[2];
        ASSERT_TRUE(TcpPair(fds));
        std::string log;
        {
            ITGHLSSession session(std::make_unique<MvTCPSock>(fds[0]));
            session.startReader = StartScriptReader;
            session.cid = 101;
            session.startGop = 10;
            session.endGop = 12;
            session.length = 3 * kScriptGopBytes;
            session.streaming = true;
            log = mvtest::CaptureLog([&] { session.SenderHandler(); });
            EXPECT_FALSE(session.streaming);
        }  // the session closes its end
        const std::string got = ReadAllAndClose(fds[1]);
        if (!c.ok) {
            EXPECT_EQ(got, MV_HLS_406);
        } else {
            ASSERT_EQ(got.rfind("HTTP/1.0 200 OK\r\nContent-Length: 5076\r\n", 0), 0u) << got;
            const size_t body = got.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos);
            const std::string data = got.substr(body + 4);
            ASSERT_EQ(data.size(), c.gopsSent * kScriptGopBytes);
            // GOP by GOP, in order: each one's packets carry its own PID.
            for (uint64_t i = 0; i < c.gopsSent; ++i)
                EXPECT_EQ(static_cast<uint8_t>(data[i * kScriptGopBytes + 2 * 188 + 2]), 10 + i);
        }
        if (*c.logged != 0) {
            EXPECT_TRUE(mvtest::Has(log, c.logged)) << log;
        }
    }
}

}  // namespace
