// The WebSocket service on loopback, without storage: a client's connection is established,
// plays and gets its "nogop" answer, and its connection context ends with it, whether the client
// drops the connection or the service stops while it is open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../net/loopback.h"
#include "listener-ws.h"
#include "mvbyteorder.h"

namespace {

// Polls `done` until it holds or `timeoutMs` passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int64_t Contexts() { return MvWSService::s_contexts.load(); }

// A minimal WebSocket client of protocol "movrel-ws": handshake, masked text frames out,
// unfragmented frames in. Every call is bounded.
class WsClient {
public:
    ~WsClient() { Drop(); }
    bool Connect(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) return false;
        mvtest::BoundBlockingCalls(m_fd, 5);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
        const std::string hello =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: movrel-ws\r\n\r\n";
        if (!SendAll(hello.data(), hello.size())) return false;
        std::string head;
        char c = 0;
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
            if (recv(m_fd, &c, 1, 0) != 1) return false;
            head += c;
        }
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }
    bool SendText(const std::string& text) {
        if (text.size() >= 126) return false;
        uint8_t frame[2 + 4 + 125];
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame[0] = 0x81;  // final text frame
        frame[1] = static_cast<uint8_t>(0x80 | text.size());
        memcpy(frame + 2, mask, 4);
        for (size_t i = 0; i < text.size(); ++i)
            frame[6 + i] = static_cast<uint8_t>(text[i]) ^ mask[i % 4];
        return SendAll(frame, 6 + text.size());
    }
    // One whole message in one frame: its opcode and payload.
    bool Receive(uint8_t& opcode, std::string& payload) {
        uint8_t h[2];
        if (!RecvAll(h, 2) || !(h[0] & 0x80)) return false;
        opcode = h[0] & 0x0F;
        uint64_t n = h[1] & 0x7F;
        if (n == 126) {
            uint8_t e[2];
            if (!RecvAll(e, 2)) return false;
            n = MvGetBE16(e);
        } else if (n == 127) {
            return false;  // no message of this test is that long
        }
        payload.resize(n);
        return RecvAll(payload.data(), n);
    }
    // Closes the socket without a closing handshake, as a client that goes away.
    void Drop() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    bool SendAll(const void* p, size_t n) {
        return send(m_fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    bool RecvAll(void* p, size_t n) {
        auto* out = static_cast<char*>(p);
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(m_fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int m_fd = -1;
};

// One service thread on a free loopback port; the process has no storage manager, so every play
// is answered "nogop".
class WsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            mvtest::Listener probe(false);
            m_port = probe.port;
        }
        ASSERT_NE(m_port, 0);
        MvWSSettings s;
        s.wsIp = htonl(INADDR_LOOPBACK);
        s.wsPort = m_port;
        s.workers = 1;
        m_before = Contexts();
        m_service = std::make_unique<MvWSService>(s, HSCGopFetch(nullptr));
        ASSERT_TRUE(m_service->Create());
        ASSERT_TRUE(m_service->StartThreads());
    }
    void TearDown() override {
        m_service.reset();  // stops
        EXPECT_EQ(Contexts(), m_before) << "a connection context outlived the service";
    }

    uint16_t m_port = 0;
    int64_t m_before = 0;
    std::unique_ptr<MvWSService> m_service;
};

TEST_F(WsServiceTest, APlayIsAnsweredAndTheContextEndsWithTheDroppedConnection) {
    WsClient client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(WaitUntil([&] { return Contexts() == m_before + 1; }));

    ASSERT_TRUE(client.SendText(R"({"cmd":"play","contentId":"4294967396","segment":"17",)"
                                R"("session":7,"connect":1,"connects":1})"));
    uint8_t opcode = 0;
    std::string msg;
    ASSERT_TRUE(client.Receive(opcode, msg));
    EXPECT_EQ(opcode, 0x2) << "binary message";
    ASSERT_GE(msg.size(), 4u);
    const uint32_t headerLength = MvGetLE32(reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_EQ(msg.size(), 4u + headerLength) << "a nogop message is its header only";
    EXPECT_EQ(msg.back(), '\0');
    const std::string header = msg.substr(4, headerLength - 1);
    EXPECT_EQ(header.rfind(R"({"type":"nogop","session":7,"contentId":100,)", 0), 0u) << header;

    client.Drop();
    EXPECT_TRUE(WaitUntil([&] { return Contexts() == m_before; }))
        << "context left after the client went away: " << Contexts() - m_before;
}

TEST_F(WsServiceTest, StoppingTheServiceEndsTheContextsOfOpenConnections) {
    WsClient first, second;
    ASSERT_TRUE(first.Connect(m_port));
    ASSERT_TRUE(second.Connect(m_port));
    ASSERT_TRUE(WaitUntil([&] { return Contexts() == m_before + 2; }));
    m_service->Stop();
    EXPECT_EQ(Contexts(), m_before) << "the contexts end with the library context";
}

}  // namespace
