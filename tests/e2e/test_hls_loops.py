#!/usr/bin/env python3
"""HLS connections on the worker loops, on loopback, against a pushed VOD title: keep-alive
(several requests on one connection, each reply whole and equal to the one-request-per-connection
answer, then the idle time-out), a pipelined request (answered once, then closed), a reader that
stops reading (others are served meanwhile, its reply resumes intact), half-open connections
(a silent one stays and is served when its request completes; one that sends its FIN mid-request
is closed without a reply), and 2,500 idle connections held by the fixed worker threads alone."""

import http.client
import os
import re
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402

PUSH = os.path.abspath(os.path.join(mvtest.BUILD_DIR, "movrel-vod-push", "movrel-vod-push"))
TITLE = 100000021
KEEP_SEC = 2
WORKERS = 2


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def read_to_end(s):
    """Everything until the peer closes (bounded by the socket's time-out)."""
    data = b""
    while True:
        b = s.recv(1 << 20)
        if not b:
            return data
        data += b


def read_reply(s):
    """One reply from a socket: head and Content-Length bytes of body (bounded by its time-out)."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            return data, None
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        b = s.recv(1 << 20)
        if not b:
            break
        body += b
    return head, body


def closed_within(s, seconds):
    """Whether the peer closed `s` within `seconds` (bytes read meanwhile are dropped)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if s.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


@unittest.skipUnless(os.path.exists(mvtest.SERVER) and os.path.exists(mvtest.TOOL) and os.path.exists(PUSH),
                     "programs not built")
@unittest.skipUnless(mvtest.ffmpeg_encoders("libx264"), "needs ffmpeg with libx264")
class HlsLoops(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = mvtest.ScratchDir()
        d = cls.scratch.__enter__()
        cls.server = None
        try:
            medium = os.path.join(d, "medium")
            status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=200M", "1"], d, timeout=60)
            assert status == 0, out + err
            # Eight 1-second GOPs at about 2 Mbit/s: a range of a few MB.
            title = os.path.join(d, "title.ts")
            p = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                "testsrc2=size=640x360:rate=25:duration=8", "-c:v", "libx264", "-preset",
                                "ultrafast", "-b:v", "2M", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                                "-bsf:v", "h264_metadata=aud=insert", "-f", "mpegts", title],
                               capture_output=True, text=True, timeout=120)
            assert p.returncode == 0, p.stderr
            cls.port, vod = mvtest.free_port(), mvtest.free_port()
            mvtest.write_file(os.path.join(d, "channels.lst"), "")
            cfg = os.path.join(d, "server.cfg")
            mvtest.write_file(cfg, "\n".join([
                "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "STORAGE 1:" + medium,
                "DATABASE FILE:channels.lst", "HLS 127.0.0.1:%d" % cls.port, "VODINGEST 127.0.0.1:%d" % vod,
                "HLSWORKERS %d" % WORKERS, "HLSKEEPALIVESEC %d" % KEEP_SEC, "HLSSEGMENTGOPS 13"]) + "\n")
            cls.server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
            assert cls.server.wait_for("[HLS SERVER] HLS listener (1), starting up...", 30) is not None, \
                cls.server.output()
            assert mvtest.port_open(cls.port) and mvtest.port_open(vod), cls.server.output()
            status, out, err = mvtest.run([PUSH, title, "127.0.0.1:%d" % vod, str(TITLE)], d, timeout=60)
            assert status == 0, out + err
            cls.pid = cls.server.proc.pid
            cls.master = "/CHANNEL%d/bitrates.m3u8" % TITLE
            cls.media = "/CHANNEL%d/BITRATE0/playlist.m3u8" % TITLE
            status, _, body = cls.once(cls.media)
            assert status == 200, body
            a, b = re.search(rb"GOPSTART(\d+)/GOPEND(\d+)/data\.ts", body).groups()
            cls.data = "/CHANNEL%d/BITRATE0/GOPSTART%s/GOPEND%s/data.ts" % (TITLE, a.decode(), b.decode())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.close()
        cls.scratch.__exit__(None, None, None)

    @classmethod
    def once(cls, path, method="GET"):
        """One request on its own connection, HTTP/1.0 without keep-alive: status, head, body."""
        s = socket.create_connection(("127.0.0.1", cls.port), timeout=20)
        try:
            s.sendall(("%s %s HTTP/1.0\r\nHost: t\r\n\r\n" % (method, path)).encode())
            data = read_to_end(s)
        finally:
            s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), head, body

    def connections_logged(self):
        return sum("connected to" in line for line in self.server.lines)

    def test_keep_alive_serves_requests_in_order_then_times_out(self):
        expected = {p: self.once(p)[2] for p in (self.master, self.media, self.data)}
        self.assertGreater(len(expected[self.data]), 500000)
        before = self.connections_logged()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        for method, path in [("GET", self.master), ("GET", self.data), ("HEAD", self.media),
                             ("GET", self.media), ("GET", "/CHANNEL%d/nothing" % TITLE), ("GET", self.data)]:
            with self.subTest(method=method, path=path):
                conn.request(method, path)
                r = conn.getresponse()
                body = r.read()
                self.assertEqual(r.getheader("Connection"), "keep-alive")
                if path.endswith("nothing"):
                    self.assertEqual(r.status, 406)
                    continue
                self.assertEqual(r.status, 200)
                if method == "GET":
                    self.assertEqual(int(r.getheader("Content-Length")), len(body))
                    if path == self.data:
                        self.assertTrue(body == expected[path])
                    else:
                        # Playlists differ only where they must not: the same text.
                        self.assertEqual(body, expected[path])
        sock = conn.sock
        self.assertIsNotNone(sock)
        time.sleep(0.3)
        self.assertEqual(self.connections_logged() - before, 1)
        # Idle past HLSKEEPALIVESEC: the server closes it.
        self.assertTrue(closed_within(sock, KEEP_SEC + 3))
        conn.close()

    def test_pipelined_request_is_answered_once_then_closed(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        try:
            one = "GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % self.media
            s.sendall((one + one).encode())
            head, body = read_reply(s)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
            self.assertNotIn(b"keep-alive", head)
            self.assertIn(b"#EXTM3U", body)
            self.assertTrue(closed_within(s, 5))
        finally:
            s.close()

    def test_reader_that_stops_reading_holds_no_thread_and_resumes_intact(self):
        expected = self.once(self.data)[2]
        threads = proc_status(self.pid, "Threads")
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(20)
        stuck.connect(("127.0.0.1", self.port))
        try:
            stuck.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.data).encode())
            time.sleep(1.0)
            # Meanwhile others are served at once, by the same threads.
            for _ in range(20):
                t0 = time.monotonic()
                self.assertEqual(self.once(self.master)[0], 200)
                self.assertLess(time.monotonic() - t0, 2.0)
            self.assertEqual(proc_status(self.pid, "Threads"), threads)
            # Reading again, the whole range arrives.
            data = read_to_end(stuck)
        finally:
            stuck.close()
        self.assertTrue(data.partition(b"\r\n\r\n")[2] == expected)

    def test_half_open_connections(self):
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        leaving = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            silent.sendall(b"GET /crossdomain")
            leaving.sendall(b"GET /crossdomain.xml HTTP/1.0\r\nHo")
            leaving.shutdown(socket.SHUT_WR)
            t0 = time.monotonic()
            self.assertTrue(closed_within(leaving, 5))
            self.assertLess(time.monotonic() - t0, 2.0)
            # The silent one stays while others are served, and is answered once complete.
            self.assertEqual(self.once(self.master)[0], 200)
            self.assertFalse(closed_within(silent, 1.0))
            silent.settimeout(10)
            silent.sendall(b".xml HTTP/1.0\r\n\r\n")
            head, _ = read_reply(silent)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        finally:
            silent.close()
            leaving.close()

    def test_thousands_of_idle_connections_cost_no_thread(self):
        count = 2500
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < count + 200:
            self.skipTest("descriptor limit %d below %d" % (hard, count + 200))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        threads = proc_status(self.pid, "Threads")
        fds = open_fds(self.pid)
        rss = proc_status(self.pid, "VmRSS")
        idle = []
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"GET /cross")  # the start of a request: accepted, then silent
                idle.append(s)
            deadline = time.monotonic() + 20
            while open_fds(self.pid) < fds + count and time.monotonic() < deadline:
                time.sleep(0.2)
            held = open_fds(self.pid) - fds
            grown = proc_status(self.pid, "VmRSS") - rss
            self.assertGreaterEqual(held, count)
            self.assertEqual(proc_status(self.pid, "Threads"), threads)
            t0 = time.monotonic()
            self.assertEqual(self.once(self.master)[0], 200)
            self.assertLess(time.monotonic() - t0, 2.0)
            print("2500 idle connections: %d threads, %d KiB more RSS" % (threads, grown), file=sys.stderr)
        finally:
            for s in idle:
                s.close()
        deadline = time.monotonic() + 20
        while open_fds(self.pid) > fds + 5 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(open_fds(self.pid), fds + 5)
        self.assertEqual(proc_status(self.pid, "Threads"), threads)


if __name__ == "__main__":
    unittest.main(verbosity=2)
