// HTTP/1.0 load client of bench/run_hls.sh: keeps C connections busy for S seconds, each asking
// GET <path> and reading the reply to the end, then connecting again. The same program loads the
// server and the nginx reference. Prints one line: requests, bytes, errors, seconds, its own CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Conn {
    int fd = -1;
    size_t sent = 0;
    uint64_t got = 0;
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "Usage: hls_load <ip> <port> <path> <connections> <seconds>\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: bench\r\n\r\n";
    const int count = atoi(argv[4]);
    const double seconds = atof(argv[5]);
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    const int ep = epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(count));
    uint64_t requests = 0, bytes = 0, errors = 0;
    auto open = [&](size_t i) {
        Conn& c = conns[i];
        c = Conn();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) {
            ++errors;
            return;
        }
        int rc = connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (rc != 0 && errno != EINPROGRESS) {
            ++errors;
            close(c.fd);
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    auto finish = [&](size_t i, bool ok) {
        Conn& c = conns[i];
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        if (ok) ++requests; else ++errors;
    };
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    for (int i = 0; i < count; ++i) open(static_cast<size_t>(i));
    std::vector<epoll_event> events(1024);
    static char buffer[1 << 18];
    while (std::chrono::steady_clock::now() < end) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[k].data.u64;
            Conn& c = conns[i];
            if (c.fd < 0) continue;
            if (c.sent < request.size()) {
                const ssize_t w = send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EAGAIN || errno == EINPROGRESS) continue;
                    finish(i, false);
                    open(i);
                    continue;
                }
                c.sent += static_cast<size_t>(w);
                if (c.sent == request.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
                continue;
            }
            for (;;) {
                const ssize_t r = recv(c.fd, buffer, sizeof(buffer), 0);
                if (r > 0) {
                    c.got += static_cast<uint64_t>(r);
                    bytes += static_cast<uint64_t>(r);
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                finish(i, r == 0 && c.got > 0);
                open(i);
                break;
            }
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("requests %llu bytes %llu errors %llu seconds %.3f client_cpu %.3f\n",
           static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bytes),
           static_cast<unsigned long long>(errors), took, CpuSeconds() - cpu0);
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    return 0;
}
