// Feeds arbitrary bytes, in arbitrary segment sizes, through the HTTP request reader over a local
// socket pair, checking its invariants: no request holds more than the line limit, no line holds
// CR LF, an overlong request closes the connection, and every complete request is answered.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "mvhttp.h"
#include "mvsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const size_t segment = 1 + data[0] * 64u;
    const int maxLines = 1 + data[1] % MV_HTTP_MAX_LINES;
    data += 2;
    size -= 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    MvTCPSock server(fds[1]);
    MvReadSockParams params;
    params.m_idlePause = 0;
    MvHttpRequestReader reader("fuzz", maxLines);
    MvHttpResponse reply("HTTP/1.0 200 OK");
    reply.ContentLength().BodyCopy("ok");

    for (size_t at = 0; at < size && server.IsOpen();) {
        const size_t n = segment < size - at ? segment : size - at;
        if (write(fds[0], data + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
        for (int guard = 0; guard < 100000 && server.IsOpen(); ++guard) {
            int waiting = 0;
            if (!server.GetInputSize(waiting)) break;
            const MvHttpRead r = reader.Step(server, params);
            if (static_cast<int>(reader.Lines().size()) > maxLines) abort();
            for (const std::string& line : reader.Lines())
                if (line.empty() || line.find("\r\n") != std::string::npos) abort();
            if (r == MvHttpRead::Closed) {
                if (server.IsOpen()) abort();
                break;
            }
            if (r == MvHttpRead::Complete) {
                if (!reply.Send(server, 0)) abort();
                reader.Next();
                // Replies are drained so that the pair never fills up.
                char sink[4096];
                while (recv(fds[0], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
                }
            } else if (r == MvHttpRead::Waiting && waiting == 0) {
                break;
            }
        }
    }
    close(fds[0]);
    return 0;
}
