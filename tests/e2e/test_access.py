#!/usr/bin/env python3
"""Access on every port: the deny list refuses an address at the set-top-box, WebSocket and VOD
ingest listeners (and HLS per channel) while another loopback address (127.0.0.2) is served; a
VOD allow list admits only its own addresses; the per-channel filter refuses a play command on
the box and WebSocket services; the WebSocket handshake honours ALLOWORIGINS and the token.
Refused connections are closed at once, leave no thread behind (/proc/<pid>/task) and are
logged at most about once a second per port."""

import asyncio
import json
import os
import re
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402
from test_stb_play import closed_within  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

PROTO = ["movrel-ws"]
LIVE = 101
BURST = 40  # refused connections per port


def stb_command(code, cid=LIVE, value=0xFFFFFFFFFFFFFFFE):
    return struct.pack("<IIIQIQBB", code, 0, 7, cid, 0xFFFFFFFF, value, 1, 1)


def connect_from(source, port, timeout=5):
    """A TCP connection to 127.0.0.1:port from the loopback address `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def tasks(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def steady_tasks(pid, quiet=2.0, bound=20):
    """The task count once it has not changed for `quiet` seconds (threads of the start-up, such
    as the WebSocket service threads, start after the log line the test waits for)."""
    deadline = time.monotonic() + bound
    n, since = tasks(pid), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.2)
        m = tasks(pid)
        if m != n:
            n, since = m, time.monotonic()
    return n


def settled_tasks(pid, want, bound=10):
    """The task count once it is back at `want` (or whatever it is after `bound` seconds)."""
    deadline = time.monotonic() + bound
    n = tasks(pid)
    while n != want and time.monotonic() < deadline:
        time.sleep(0.2)
        n = tasks(pid)
    return n


class Server:
    """A server on a fresh medium with the given extra configuration lines and files."""

    def __init__(self, folder, lines, files):
        medium = os.path.join(folder, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=100M", "1"], folder, timeout=60)
        assert status == 0, out + err
        for name, text in files.items():
            mvtest.write_file(os.path.join(folder, name), text)
        self.ports = {k: mvtest.free_port() for k in ("stb", "ws", "vod", "hls")}
        mvtest.write_file(os.path.join(folder, "channels.lst"), "")
        cfg = os.path.join(folder, "server.cfg")
        mvtest.write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "STORAGE 1:" + medium,
            "DATABASE FILE:channels.lst",
            "OTTMP 127.0.0.1:%d" % self.ports["stb"], "WS 127.0.0.1:%d" % self.ports["ws"],
            "VODINGEST 127.0.0.1:%d" % self.ports["vod"], "HLS 127.0.0.1:%d" % self.ports["hls"],
            "WSTIMEOUTSEC 30"] + lines) + "\n")
        self.proc = mvtest.Process([mvtest.SERVER, "-c", cfg], folder)
        assert self.proc.wait_for("[MVWS] Starting with service threads: 1", 30) is not None, self.proc.output()
        for p in self.ports.values():
            assert mvtest.port_open(p), self.proc.output()
        self.pid = self.proc.proc.pid

    def close(self):
        self.proc.close()

    def log_lines(self, text):
        return [l for l in self.proc.output().splitlines() if text in l]


class DenyListAndVodAllowList(unittest.TestCase):
    def setUp(self):
        self.scratch = mvtest.ScratchDir()
        d = self.scratch.__enter__()
        self.addCleanup(self.scratch.__exit__, None, None, None)
        self.server = Server(d, ["BLACKLISTFILE deny.lst", "VODALLOW vod.lst"],
                             {"deny.lst": "# boxes that may not play\n127.0.0.1\n", "vod.lst": "127.0.0.3\n"})
        self.addCleanup(self.server.close)
        # The loader's first pass runs on its own thread: wait until the deny list is in force.
        deadline = time.monotonic() + 20
        while True:
            c = connect_from("127.0.0.1", self.server.ports["stb"])
            try:
                c.sendall(stb_command(9))  # the box port accepts once data came (TCP_DEFER_ACCEPT)
                refused = closed_within(c, 1)
            except OSError:
                refused = True
            c.close()
            if refused or time.monotonic() > deadline:
                break
        self.assertTrue(refused, "the deny list never took effect")

    def test_refused_connections_close_at_once_and_cost_nothing(self):
        s = self.server
        before = steady_tasks(s.pid)
        for port in ("stb", "ws", "vod"):
            with self.subTest(port=port):
                started = time.monotonic()
                for _ in range(BURST):
                    c = connect_from("127.0.0.1", s.ports[port])
                    # A few bytes as a client would send them: nothing is logged per byte.
                    try:
                        c.sendall(b"GET / HTTP/1.1\r\n" if port == "ws" else stb_command(1))
                    except OSError:
                        pass
                    self.assertTrue(closed_within(c, 5), "connection to %s not closed" % port)
                    c.close()
                burst = time.monotonic() - started
                self.assertEqual(settled_tasks(s.pid, before), before, "threads left by refused %s" % port)
                tag = {"stb": "[OTT]", "ws": "[MVWS]", "vod": "[VOD]"}[port]
                lines = s.log_lines(tag + " Access refused for IP(127.0.0.1:")
                self.assertGreaterEqual(len(lines), 1)
                self.assertLessEqual(len(lines), int(burst) + 2, "\n".join(lines))
        # The next refusal a second later says how many went unlogged.
        time.sleep(1.2)
        c = connect_from("127.0.0.1", s.ports["stb"])
        self.assertTrue(closed_within(c, 5))
        c.close()
        self.assertIsNotNone(s.proc.wait_for("more refused since the last line", 5), s.proc.output())
        self.assertEqual(s.log_lines("VOD connection from IP (127.0.0.1"), [])
        self.assertEqual(s.log_lines("Connection established with client(127.0.0.1"), [])

    def test_other_addresses_are_served(self):
        s = self.server
        # A box from 127.0.0.2 gets its TCP information reply and stays connected.
        c = connect_from("127.0.0.2", s.ports["stb"])
        c.sendall(stb_command(9))
        got = b""
        while len(got) < 92:
            part = c.recv(92 - len(got))
            self.assertTrue(part)
            got += part
        self.assertFalse(closed_within(c, 1))
        c.close()
        # VOD ingest: only the address of the VOD allow list gets the greeting.
        c = connect_from("127.0.0.2", s.ports["vod"])
        self.assertTrue(closed_within(c, 5))
        c.close()
        c = connect_from("127.0.0.3", s.ports["vod"])
        self.assertEqual(struct.unpack("<I", c.recv(4))[0], 1)
        c.close()
        # HLS refuses the denied address per channel (406), serves the other.
        for source, status in (("127.0.0.1", b"406"), ("127.0.0.2", b"200")):
            c = connect_from(source, s.ports["hls"])
            c.sendall(b"GET /CHANNEL101/bitrates.m3u8 HTTP/1.0\r\n\r\n")
            reply = c.recv(4096)
            c.close()
            self.assertEqual(reply.split(b" ")[1], status, reply)


@unittest.skipUnless(websockets, "python3-websockets is needed")
class FilterOriginAndToken(unittest.TestCase):
    def setUp(self):
        self.scratch = mvtest.ScratchDir()
        d = self.scratch.__enter__()
        self.addCleanup(self.scratch.__exit__, None, None, None)
        flt = json.dumps({"FILTERLIST": [{"FILTER": [{"CHANNEL": LIVE}, {"IP": "127.0.0.2/255.255.255.255"}]}]})
        self.server = Server(d, ["IPFILTERFILE filter.json", "ALLOWORIGINS https://a.example, https://b.example",
                                 "CAS 127.0.0.1:9", "CASMODE 0", "CASPASS s3cret"], {"filter.json": flt})
        self.addCleanup(self.server.close)
        # The loader's first pass runs on its own thread: the filter is installed right after this.
        self.assertIsNotNone(self.server.proc.wait_for("[CFGIPFLT] Replacing existing JSON data...", 20))
        time.sleep(0.5)

    def ws(self, source, path="/?MVTOKEN=s3cret", origin="https://b.example", headers=None):
        sock = connect_from(source, self.server.ports["ws"])
        sock.setblocking(False)
        return websockets.connect("ws://127.0.0.1:%d%s" % (self.server.ports["ws"], path), sock=sock,
                                  subprotocols=PROTO, origin=origin, extra_headers=headers, open_timeout=5)

    def test_play_command_filtered_per_channel(self):
        s = self.server
        for source, refused in (("127.0.0.1", True), ("127.0.0.2", False)):
            with self.subTest(service="stb", source=source):
                c = connect_from(source, s.ports["stb"])
                c.sendall(stb_command(1))
                self.assertEqual(closed_within(c, 3), refused)
                c.close()

        async def play(source):
            async with self.ws(source) as ws:
                await ws.send(json.dumps({"cmd": "play", "contentId": str(LIVE), "session": 3,
                                          "connect": 1, "connects": 1}))
                try:
                    msg = await asyncio.wait_for(ws.recv(), 5)
                except websockets.exceptions.ConnectionClosed:
                    return None
                return msg
        self.assertIsNone(asyncio.run(play("127.0.0.1")))
        msg = asyncio.run(play("127.0.0.2"))
        self.assertIsNotNone(msg)
        h = struct.unpack_from("<I", msg)[0]
        self.assertIn(b'"type":"nogop"', msg[4:4 + h])
        self.assertTrue(s.log_lines("[OTT] Access refused for IP(127.0.0.1:"))
        self.assertTrue(any("to channel (101)" in l for l in s.log_lines("[MVWS] Access refused for IP(127.0.0.1")))

    def test_handshake_origin_and_token(self):
        cases = [
            ("token in the query", "/?MVTOKEN=s3cret", "https://b.example", None, True),
            ("token in a cookie", "/", "https://a.example", {"Cookie": "x=1; MVTOKEN=s3cret"}, True),
            ("no origin", "/?MVTOKEN=s3cret", None, None, False),
            ("foreign origin", "/?MVTOKEN=s3cret", "https://c.example", None, False),
            ("no token", "/", "https://a.example", None, False),
            ("wrong token", "/?MVTOKEN=guess", "https://a.example", None, False),
        ]

        async def attempt(path, origin, headers):
            try:
                async with self.ws("127.0.0.2", path, origin, headers) as ws:
                    await ws.send(json.dumps({"cmd": "version"}))
                    return True
            except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed, OSError):
                return False
        for name, path, origin, headers, ok in cases:
            with self.subTest(name):
                self.assertEqual(asyncio.run(asyncio.wait_for(attempt(path, origin, headers), 15)), ok)
        lines = self.server.log_lines("[MVWS] Access refused for IP(127.0.0.2")
        self.assertTrue(any(re.search(r"origin \((none|https://c\.example)\) not allowed", l) for l in lines), lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
