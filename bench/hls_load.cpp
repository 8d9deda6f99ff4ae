// HTTP/1.0 load client of bench/run_hls.sh: keeps C connections busy for S seconds on T threads
// (an epoll loop each), each connection asking GET <path> and reading the reply to its end.
// Close mode: one request per connection, read until the server closes, then connect again.
// Keep-alive mode ("Connection: keep-alive"): the next request goes on the same connection once
// the reply's Content-Length bytes are in (a reply without keep-alive ends the connection). Every
// reply is checked: status 200, a Content-Length, the body of that length, and the same length as
// the first reply. The same program loads the server and the nginx reference. Prints one line:
// requests, bytes, errors, seconds, its own CPU, then the failed checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by every worker through a reference; atomics let threads add without a lock.
struct Totals {
    std::atomic<uint64_t> requests{0}, bytes{0}, errors{0}, badStatus{0}, badLength{0};
    std::atomic<int64_t> length{-1};  // the first reply's Content-Length
};

// One connection's request and reply state; Open resets all of it, Next all but fd.
struct Conn {
    int fd = -1;
    // Request bytes already sent; below the request size the connection is still in its sending
    // phase.
    size_t sent = 0;
    std::string head;        // until the empty line
    bool inBody = false;
    int64_t length = -1;     // Content-Length of the reply
    uint64_t body = 0;       // body bytes read
    bool keep = false;       // the reply said keep-alive
};

// Process-wide user plus system time, so it covers every worker thread.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Case-insensitive substring search, used for the Connection header; Content-Length is matched
// with exact case.
bool HasNoCase(const std::string& s, const char* what) {
    const size_t n = strlen(what);
    for (size_t i = 0; i + n <= s.size(); ++i)
        if (strncasecmp(s.data() + i, what, n) == 0) return true;
    return false;
}

// Drives its share of the connections on its own epoll set; the request string and Totals are
// main's, which outlive Run.
class Worker {
public:
    Worker(const sockaddr_in& to, const std::string& request, bool keepAlive, int count, Totals& t)
        : m_to(to), m_request(request), m_keepAlive(keepAlive), m_conns(static_cast<size_t>(count)), m_t(t) {}

    // The 100 ms epoll timeout makes the deadline checked at least that often; one 256 KiB buffer
    // serves all connections, since each read is handled before the next.
    void Run(std::chrono::steady_clock::time_point end) {
        m_ep = epoll_create1(0);
        for (size_t i = 0; i < m_conns.size(); ++i) Open(i);
        std::vector<epoll_event> events(1024);
        std::vector<char> buffer(1 << 18);
        while (std::chrono::steady_clock::now() < end) {
            const int n = epoll_wait(m_ep, events.data(), static_cast<int>(events.size()), 100);
            for (int k = 0; k < n; ++k) Serve(events[k].data.u64, buffer);
        }
        for (Conn& c : m_conns)
            if (c.fd >= 0) close(c.fd);
        close(m_ep);
    }

private:
    // Reuses slot i with a non-blocking connect; EINPROGRESS is expected, and the EPOLLOUT wake
    // that follows lets Serve start sending.
    void Open(size_t i) {
        Conn& c = m_conns[i];
        c = Conn();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) {
            ++m_t.errors;
            return;
        }
        const int rc = connect(c.fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
        if (rc != 0 && errno != EINPROGRESS) {
            ++m_t.errors;
            close(c.fd);
            c.fd = -1;
            return;
        }
        Arm(i, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
    }
    // The event carries the slot index rather than the fd, so Serve finds its Conn directly.
    void Arm(size_t i, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        epoll_ctl(m_ep, op, m_conns[i].fd, &ev);
    }
    void Drop(size_t i) {
        Conn& c = m_conns[i];
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
    }
    // A reply is complete: its checks; true when it was good.
    bool Complete(Conn& c) {
        // The first complete reply with a Content-Length sets the reference length;
        // compare_exchange lets one thread win and the reload gives every thread the winner's
        // value.
        const int64_t first = m_t.length.load();
        int64_t expect = first;
        if (first < 0 && c.length >= 0) {
            m_t.length.compare_exchange_strong(expect, c.length);
            expect = m_t.length.load();
        }
        const bool status = c.head.compare(0, 13, "HTTP/1.0 200 ") == 0 || c.head.compare(0, 13, "HTTP/1.1 200 ") == 0;
        // Passes only with a Content-Length that the body matches exactly and that equals the
        // reference; e.g. Content-Length 1000 with 1200 body bytes fails.
        const bool length = c.length >= 0 && static_cast<uint64_t>(c.length) == c.body && c.length == expect;
        if (!status) ++m_t.badStatus;
        if (!length) ++m_t.badLength;
        if (status && length) {
            ++m_t.requests;
            return true;
        }
        // A reply failing both checks adds one error but one to each of badStatus and badLength.
        ++m_t.errors;
        return false;
    }
    // Keep-alive reuse: fresh state on the same fd, re-armed for output so the request is sent
    // again.
    void Next(size_t i) {
        Conn& c = m_conns[i];
        const int fd = c.fd;
        c = Conn();
        c.fd = fd;
        Arm(i, EPOLLOUT | EPOLLIN, EPOLL_CTL_MOD);
    }
    void Serve(size_t i, std::vector<char>& buffer) {
        Conn& c = m_conns[i];
        if (c.fd < 0) return;
        // Sending phase: writes what it can, and on EAGAIN or a pending connect waits for the next
        // wake.
        if (c.sent < m_request.size()) {
            const ssize_t w = send(c.fd, m_request.data() + c.sent, m_request.size() - c.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EINPROGRESS) return;
                ++m_t.errors;
                Drop(i);
                Open(i);
                return;
            }
            c.sent += static_cast<size_t>(w);
            // Once the request is out only input is watched, so a writable socket stops waking the
            // loop.
            if (c.sent == m_request.size()) Arm(i, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        // Reads until EAGAIN, handling every chunk as it arrives.
        for (;;) {
            const ssize_t r = recv(c.fd, buffer.data(), buffer.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                // The server closed: a complete close-mode reply, or a failure.
                if (c.inBody && !(m_keepAlive && c.keep))
                    Complete(c);
                else
                    ++m_t.errors;
                // Either way the slot reconnects and sends a fresh request.
                Drop(i);
                Open(i);
                return;
            }
            // Counts every received byte, header bytes included.
            m_t.bytes += static_cast<uint64_t>(r);
            size_t at = 0;
            if (!c.inBody) {
                c.head.append(buffer.data(), static_cast<size_t>(r));
                // E.g. a 1000-byte read whose blank line starts at offset 200 gives bodyStart 204
                // and 796 body bytes already in.
                const size_t end = c.head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // A header past 16 KiB without a blank line counts as an error and the slot
                    // reconnects.
                    if (c.head.size() > 16384) {
                        ++m_t.errors;
                        Drop(i);
                        Open(i);
                        return;
                    }
                    continue;
                }
                const size_t bodyStart = end + 4;
                c.body = c.head.size() - bodyStart;
                c.head.resize(bodyStart);
                c.inBody = true;
                const size_t cl = c.head.find("Content-Length: ");
                // Without this exact header text length stays -1 and the reply fails its length
                // check.
                if (cl != std::string::npos) c.length = atoll(c.head.c_str() + cl + 16);
                c.keep = HasNoCase(c.head, "Connection: keep-alive");
                // Marks this read's body bytes as already counted so the addition below skips
                // them.
                at = static_cast<size_t>(r);
            }
            if (at == 0) c.body += static_cast<uint64_t>(r);
            // Only keep-alive replies complete on byte count; close-mode replies complete when the
            // server closes. A body that overshoots still completes here and fails the length
            // check.
            if (m_keepAlive && c.keep && c.length >= 0 && c.body >= static_cast<uint64_t>(c.length)) {
                Complete(c);
                Next(i);
                return;
            }
        }
    }

    sockaddr_in m_to;
    // Refers to main's string, which must outlive the worker.
    const std::string& m_request;
    bool m_keepAlive;
    std::vector<Conn> m_conns;
    Totals& m_t;
    int m_ep = -1;
};

}  // namespace

int main(int argc, char** argv) {
    // Five required arguments, then optional thread count and keep-alive flag.
    if (argc < 6 || argc > 8) {
        fprintf(stderr, "Usage: hls_load <ip> <port> <path> <connections> <seconds> [threads] [keepalive 0|1]\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    const int count = atoi(argv[4]);
    const double seconds = atof(argv[5]);
    int threads = argc > 6 ? atoi(argv[6]) : 1;
    const bool keepAlive = argc > 7 && atoi(argv[7]) != 0;
    if (threads < 1) threads = 1;
    // No more threads than connections.
    if (threads > count) threads = count;
    // HTTP/1.0 closes after each reply by default, so keep-alive must be asked for by header.
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: bench\r\n" +
                                (keepAlive ? "Connection: keep-alive\r\n" : "") + "\r\n";
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Each connection holds a descriptor, so the soft open-file limit is raised to the hard one.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    Totals totals;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        // The remainder goes to the first workers: 10 connections on 3 threads give 4, 3 and 3.
        const int share = count / threads + (i < count % threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(to, request, keepAlive, share, totals));
    }
    // Captures w by reference into workers, which is not resized after this point.
    for (auto& w : workers) running.emplace_back([&w, end] { w->Run(end); });
    for (std::thread& t : running) t.join();
    // Measured after the joins, so it includes each worker's last epoll wait of up to 100 ms and
    // its closes.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // length prints the reference Content-Length, or -1 when no reply set it.
    printf("requests %llu bytes %llu errors %llu seconds %.3f client_cpu %.3f bad_status %llu bad_length %llu length %lld\n",
           static_cast<unsigned long long>(totals.requests.load()),
           static_cast<unsigned long long>(totals.bytes.load()),
           static_cast<unsigned long long>(totals.errors.load()), took, CpuSeconds() - cpu0,
           static_cast<unsigned long long>(totals.badStatus.load()),
           static_cast<unsigned long long>(totals.badLength.load()),
           static_cast<long long>(totals.length.load()));
    return 0;
}
