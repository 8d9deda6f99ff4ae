#!/usr/bin/env python3
"""The WebSocket service end to end, driven by python3-websockets over ws and wss (a certificate
made here with the openssl command). A VOD title is pushed with movrel-vod-push, the server is
restarted on the same medium (so its GOPs come from storage, through the asynchronous read), and
the messages are read byte by byte: exact JSON headers, the acknowledgement window, the bytes of
each GOP equal to the medium's, two parallel connections splitting every GOP, metadata once,
eos and silence after it, nogop, pause, invalid connection data, invalid JSON, oversized and
fragmented messages, plain HTTP refused, the user time-out, 100 connections dropped mid-stream
or during a read (no descriptor growth, still serving), and a certificate that cannot be used."""

import asyncio
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402
import test_vod_ingest as vi  # noqa: E402

try:
    import websockets
    import websockets.exceptions
except ImportError:  # run by the Debian interpreter, which has python3-websockets
    websockets = None

PUSH = vi.PUSH
TITLE = 100000007
STORAGE = 1
BURST = 3
SECONDS = 12
PROTO = ["movrel-ws"]


def raw_gops(medium):
    """GOP number -> the GOP's stored bytes (whole 1344-byte records) of every used block."""
    out = {}
    with open(medium, "rb") as f:
        header = f.read(48)
        n_blocks = struct.unpack_from("<Q", header, 24)[0]
        data_area = vi.HEADER_AREA + n_blocks * vi.INFO_STRIDE
        for pos in range(n_blocks):
            f.seek(vi.HEADER_AREA + pos * vi.INFO_STRIDE)
            info = f.read(vi.INFO_SIZE)
            index = f.read(vi.INDEX_SIZE)
            writer = info[9] | (info[10] << 8) | (info[11] << 16)
            if writer == 0xFFFFFF or struct.unpack_from("<I", info, 4)[0] != TITLE:
                continue
            gop_count, start_gop, _ = struct.unpack_from("<QQQ", info, 16)
            for k in range(gop_count):
                info_start = struct.unpack_from("<H", index, 6 * k)[0]
                f.seek(data_area + pos * vi.BLOCK_DATA + (info_start & 0x7FFF) * 1024)
                rec = f.read(48)
                extra_size, packet_size = struct.unpack_from("<QQ", rec, 32)
                f.read(extra_size)
                out[start_gop + k] = f.read(packet_size)
    return out


def split_message(msg):
    """(header dict, header text, TS bytes) of a server message; checks the layout."""
    assert isinstance(msg, bytes), "a text message"
    h = struct.unpack_from("<I", msg, 0)[0]
    assert 1 <= h <= 1024 and len(msg) >= 4 + h, "header length %d" % h
    text = msg[4:4 + h]
    assert text[-1] == 0 and 0 not in text[:-1], "header not closed by one zero byte"
    text = text[:-1].decode()
    return json.loads(text), text, msg[4 + h:]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


async def recv(ws, timeout=10.0):
    return await asyncio.wait_for(ws.recv(), timeout)


async def silent(ws, seconds):
    """True when nothing arrives within `seconds`."""
    try:
        await asyncio.wait_for(ws.recv(), seconds)
        return False
    except asyncio.TimeoutError:
        return True


def play(**keys):
    msg = {"cmd": "play", "contentId": str(TITLE), "session": 7, "connect": 1, "connects": 1}
    msg.update(keys)
    return json.dumps(msg)


ACK = json.dumps({"cmd": "ack"})


@unittest.skipUnless(websockets, "python3-websockets is needed")
class WebSocketService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = mvtest.ScratchDir()
        d = cls.folder = cls.scratch.__enter__()
        cls.medium = os.path.join(d, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, cls.medium, "initfast=100M", str(STORAGE)], d, timeout=60)
        assert status == 0, out + err
        title = vi.make_title(d, "title.ts", SECONDS, "testsrc=size=320x240:rate=25")
        port = mvtest.free_port()
        cfg = os.path.join(d, "ingest.cfg")
        mvtest.write_file(cfg, "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\n"
                               "STORAGE %d:%s\nVODINGEST 127.0.0.1:%d\n" % (STORAGE, cls.medium, port))
        ingest = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
        try:
            assert ingest.wait_for("[MAIN] Creating LIVE stream listener...", 30) is not None, ingest.output()
            assert mvtest.port_open(port, 15), "VOD ingest port not open"
            status, out, err = mvtest.run([PUSH, title, "127.0.0.1:%d" % port, str(TITLE), "--storage",
                                           str(STORAGE)], d, timeout=120, env={"TZ": "UTC"})
            assert status == 0, out + err + ingest.output()
            assert ingest.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % TITLE, 30) is not None, ingest.output()
            ingest.signal(signal.SIGTERM)
            assert ingest.wait(30) == 0, ingest.output()
        finally:
            ingest.stop()
            ingest.proc.stdout.close()
            ingest.proc.stderr.close()
        cls.gops = raw_gops(cls.medium)
        cls.last = max(cls.gops)
        assert sorted(cls.gops) == list(range(1, cls.last + 1)) and cls.last >= SECONDS - 1, sorted(cls.gops)

        # A certificate for wss, made by the openssl command.
        cls.cert = os.path.join(d, "cert.pem")
        cls.key = os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        cls.ws_port, cls.wss_port, cls.monitor_port = mvtest.free_port(), mvtest.free_port(), mvtest.free_port()
        cls.server = cls.start_server("server.cfg", cls.ws_port, cls.wss_port, cls.cert, cls.key,
                                      # Nothing read goes to the cache: every play reads storage,
                                      # and the dropped connections leave reads in flight.
                                      # A CA for client certificates, which stay optional.
                                      "MONITOR 127.0.0.1:%d\nREADCACHE 0\nWSSCAFILE %s\n"
                                      % (cls.monitor_port, cls.cert))

    @classmethod
    def start_server(cls, name, ws_port, wss_port, cert, key, extra=""):
        cfg = os.path.join(cls.folder, name)
        mvtest.write_file(cfg, "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nSTORAGE %d:%s\n"
                               "WS 127.0.0.1:%d\nWSS 127.0.0.1:%d\nWSSCERTFILE %s\nWSSKEYFILE %s\n"
                               "WSBURSTMAX %d\nWSTIMEOUTSEC 3\nWSWORKERS 2\nWSVERBOSE 3\n%s"
                               % (STORAGE, cls.medium, ws_port, wss_port, cert, key, BURST, extra))
        p = mvtest.Process([mvtest.SERVER, "-c", cfg], cls.folder)
        assert p.wait_for("[MVWS] Starting with service threads: 2", 30) is not None, p.output()
        assert mvtest.port_open(ws_port, 15), "ws port not open\n" + p.output()
        return p

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.scratch.__exit__(None, None, None)

    def run_async(self, coro, timeout=120):
        return asyncio.run(asyncio.wait_for(coro, timeout))

    def url(self):
        return "ws://127.0.0.1:%d/" % self.ws_port

    def connect(self, url=None, **kw):
        return websockets.connect(url or self.url(), subprotocols=PROTO, max_size=None, **kw)

    def expected_header(self, gop, size, fragment, typ="data", meta=None):
        text = ('{"type":"%s","session":7,"segmentSize":%d,"fragmentSize":%d,"contentId":%d,'
                '"segmentId":"%d","pts":"' % (typ, size, fragment, TITLE, gop))
        return text

    def check_data(self, msg, gop, connects=1, connect=1, meta=False):
        head, text, ts = split_message(msg)
        data = self.gops[gop]
        part = len(data) // connects
        off = part * (connect - 1)
        length = len(data) - off if connect == connects else part
        typ = "eos" if gop == self.last else "data"
        prefix = self.expected_header(gop, len(data), length, typ)
        self.assertTrue(text.startswith(prefix), text)
        m = re.fullmatch(re.escape(prefix) + r'(\d+)","time":"(\d+)"(.*)', text)
        self.assertIsNotNone(m, text)
        # VOD GOPs are one second apart from the time base: the offset of GOP n is n - 1.
        self.assertEqual(m.group(2), str(gop - 1), text)
        if meta:
            self.assertRegex(m.group(3), r'^,"meta":\{"contentType":"vod","duration":"%d","timeOffset":"%d",'
                                         r'"lastSegment":"%d","currStream":1,"streams":\[\{"bitrate": \d+\}\]\}\}$'
                             % (self.last - 1, gop - 1, self.last))
        else:
            self.assertEqual(m.group(3), "}", text)
        self.assertEqual(ts, data[off:off + length], "bytes of GOP %d differ from the medium" % gop)
        return head

    # --- tests --------------------------------------------------------------------------------

    def test_vod_window_bytes_metadata_eos(self):
        async def body():
            async with self.connect() as ws:
                await ws.send(play(stream=1, metaData=True))
                gop = 1
                while gop <= self.last:
                    window = []
                    for _ in range(BURST):
                        if gop + len(window) > self.last:
                            break
                        window.append(await recv(ws))
                    for k, msg in enumerate(window):
                        self.check_data(msg, gop + k, meta=(gop + k == 1))
                    gop += len(window)
                    if gop <= self.last:
                        # The window is full: nothing more until as many acks.
                        self.assertTrue(await silent(ws, 0.4), "more than WSBURSTMAX messages")
                        for _ in range(BURST - 1):
                            await ws.send(ACK)
                        self.assertTrue(await silent(ws, 0.3), "sent before the last ack")
                        await ws.send(ACK)
                # After eos the connection stays quiet, whatever the client sends.
                for _ in range(BURST):
                    await ws.send(ACK)
                await ws.send(json.dumps({"cmd": "getFragment"}))
                self.assertTrue(await silent(ws, 0.5), "a message after eos")
                # A new play starts again, by segment this time.
                await ws.send(play(segment=str(self.last - 1)))
                self.check_data(await recv(ws), self.last - 1)
                self.check_data(await recv(ws), self.last)
        self.run_async(body())
        self.assertIsNotNone(self.server.wait_for("trying from HDD/BULK", 1), "no storage read")

    def test_two_connections_split_each_gop(self):
        async def one(connect):
            got = []
            async with self.connect() as ws:
                await ws.send(play(connect=connect, connects=2, segment="2"))
                for _ in range(BURST):
                    got.append(await recv(ws))
            return got

        async def body():
            return await asyncio.gather(one(1), one(2))
        first, second = self.run_async(body())
        for k in range(BURST):
            self.check_data(first[k], 2 + k, connects=2, connect=1)
            self.check_data(second[k], 2 + k, connects=2, connect=2)
            self.assertEqual(split_message(first[k])[2] + split_message(second[k])[2], self.gops[2 + k])

    def test_play_by_time_pause_nogop(self):
        async def body():
            async with self.connect() as ws:
                # 2000-01-01 00:00:04: GOP 5 of the title.
                await ws.send(play(time="2000010100000400"))
                self.check_data(await recv(ws), 5)
                await ws.send(json.dumps({"cmd": "pause"}))
                await asyncio.sleep(0.2)
                while not await silent(ws, 0.3):
                    pass
                for _ in range(BURST):
                    await ws.send(ACK)
                self.assertTrue(await silent(ws, 0.5), "data while paused")
                # A GOP that does not exist: nogop with the nearest recorded GOP (backward).
                await ws.send(play(segment="100000", forward=False))
                head, text, ts = split_message(await recv(ws))
                self.assertEqual(ts, b"")
                m = re.fullmatch(r'\{"type":"nogop","session":7,"contentId":%d,"nearestSegment":"(\d+)",'
                                 r'"nearestTime":"(\d{16})"\}' % TITLE, text)
                self.assertIsNotNone(m, text)
                # Get-fragment right after a nogop is held back (100 ms); later it asks again.
                await ws.send(json.dumps({"cmd": "getFragment"}))
                self.assertTrue(await silent(ws, 0.05))
                await asyncio.sleep(0.15)
                await ws.send(json.dumps({"cmd": "getFragment"}))
                self.assertEqual(split_message(await recv(ws))[0]["type"], "nogop")
        self.run_async(body())
        self.assertIsNotNone(self.server.wait_for("for recordings, connect(1/1)", 5), "hold-back not logged")

    def test_ignored_commands_keep_the_playback(self):
        async def body():
            async with self.connect() as ws:
                await ws.send(play(segment="3"))
                self.check_data(await recv(ws), 3)
                # Invalid connection data, a play without content, version, garbage, trailing
                # bytes, wrong types: none of them moves or stops the running playback.
                await ws.send(play(connect=3, connects=2, segment="9"))
                await ws.send(json.dumps({"cmd": "play", "contentId": "0", "connect": 1, "connects": 1}))
                await ws.send(json.dumps({"cmd": "version", "segment": "9"}))
                await ws.send("{not json")
                await ws.send('{"cmd":"play"} trailing')
                await ws.send(json.dumps({"cmd": "play", "contentId": TITLE, "connect": 1, "connects": 1}))
                await ws.send(b"\xff\xfe" * 40000)  # oversized (and not UTF-8)
                await ws.send(json.dumps({"cmd": "ping"}))
                self.check_data(await recv(ws), 4)
                self.check_data(await recv(ws), 5)
                # A command split over several frames is put together.
                text = play(segment="8")
                await ws.send(iter([text[:5], text[5:17], text[17:]]))
                msgs = [await recv(ws) for _ in range(BURST)]
                self.assertTrue(any(split_message(m)[0]["segmentId"] == "8" for m in msgs))
        self.run_async(body())
        for text in ("sent PLAY command with invalid connection information (3/2)",
                     "invalid JSON request from client(127.0.0.1)", "message too long"):
            self.assertIsNotNone(self.server.wait_for(text, 10), text)

    def raw_upgrade(self):
        """A raw socket after the WebSocket handshake for movrel-ws."""
        s = socket.create_connection(("127.0.0.1", self.ws_port), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Protocol: movrel-ws\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            self.assertTrue(chunk, reply)
            reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 101"), reply)
        return s

    def closed_by_server(self, s, bound=10.0):
        s.settimeout(bound)
        try:
            while s.recv(4096):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            s.close()

    def test_malformed_frames(self):
        frames = [
            b"\x81\x05hello",                    # unmasked client frame
            b"\x8f\x80\x01\x02\x03\x04",         # reserved opcode
            b"\xc1\x80\x01\x02\x03\x04",         # RSV1 without an extension
            b"\x89\xfe\x01\x00" + b"\0" * 4 + b"x" * 256,  # control frame longer than 125
            b"\x81\xff" + b"\xff" * 8,             # a 2^64 - 1 byte length
        ]
        for frame in frames:
            with self.subTest(frame=frame[:4]):
                s = self.raw_upgrade()
                s.sendall(frame)
                self.assertTrue(self.closed_by_server(s), "connection kept after %r" % frame[:8])
        # A connection cut inside a frame's header and one inside its payload.
        for cut in (b"\x81", b"\x81\x85\x01\x02\x03\x04he"):
            s = self.raw_upgrade()
            s.sendall(cut)
            s.close()
        # The server still serves.
        async def body():
            async with self.connect() as ws:
                await ws.send(play(segment="2"))
                self.check_data(await recv(ws), 2)
        self.run_async(body())

    def test_plain_http_refused_and_user_timeout(self):
        s = socket.create_connection(("127.0.0.1", self.ws_port), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(5)
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
        s.close()
        self.assertIsNotNone(self.server.wait_for("[MVWS] Rejecting non-WS HTTP(S) request from client with IP(127.0.0.1)", 5))

        async def body():
            async with self.connect() as ws:
                start = time.monotonic()
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
                return time.monotonic() - start
        waited = self.run_async(body())
        self.assertGreater(waited, 2.0)
        self.assertLess(waited, 8.0)

    def test_wss(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.check_hostname = False

        async def body():
            async with self.connect("wss://127.0.0.1:%d/" % self.wss_port, ssl=ctx) as ws:
                await ws.send(play(segment="6"))
                for k in range(BURST):
                    self.check_data(await recv(ws), 6 + k)
        self.run_async(body())
        # ALPN offers http/1.1 only.
        ctx2 = ssl.create_default_context(cafile=self.cert)
        ctx2.check_hostname = False
        ctx2.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", self.wss_port), timeout=5) as raw:
            with ctx2.wrap_socket(raw) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")

    def test_trick_and_backward_play(self):
        async def body():
            async with self.connect() as ws:
                # Speed 4 moves two GOPs a message: 2, 4, 6 (each GOP read on its own).
                await ws.send(play(segment="2", speed=4))
                got = [split_message(await recv(ws))[0]["segmentId"] for _ in range(BURST)]
                self.assertEqual(got, ["2", "4", "6"])
                # Backward from 2: 2, 1, then the playback stops at the first GOP.
                await ws.send(play(segment="2", speed=1, forward=False))
                got = [split_message(await recv(ws))[0]["segmentId"] for _ in range(2)]
                self.assertEqual(got, ["2", "1"])
                for _ in range(BURST):
                    await ws.send(ACK)
                self.assertTrue(await silent(ws, 0.5), "sent before the first GOP")
        self.run_async(body())

    def active_users(self):
        """The title's "Active users" in the statistics report, once the report has it."""
        import urllib.request
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % self.monitor_port, timeout=5) as r:
                    text = r.read().decode()
                m = re.search(r"Channel \(\d+\) : \(0\)\(0\)\(%d\)\n    Active users: (\d+)" % TITLE, text)
                if m:
                    return int(m.group(1))
            except OSError:
                pass
            time.sleep(0.5)
        self.fail("no statistics report with the title")

    def test_load_drop_connections(self):
        pid = self.server.proc.pid

        async def warm():
            async with self.connect() as ws:
                await ws.send(play(segment="1"))
                await recv(ws)
        self.run_async(warm())
        time.sleep(0.5)
        fds, rss = fd_count(pid), mvtest.rss_kb(pid)

        async def client(i):
            ws = await websockets.connect(self.url(), subprotocols=PROTO, max_size=None)
            try:
                await ws.send(play(segment=str(1 + i % self.last)))
                if i % 2:
                    await recv(ws)  # mid-stream
            finally:
                ws.transport.abort()  # dropped, no closing handshake

        async def body():
            await asyncio.gather(*(client(i) for i in range(100)))
        for _ in range(2):
            self.run_async(body())
        deadline = time.monotonic() + 20
        while fd_count(pid) > fds and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(fd_count(pid), fds, "descriptors left after 200 dropped connections")
        self.run_async(warm())
        # Every connection gave its hold of the content record back.
        deadline = time.monotonic() + 20
        users = self.active_users()
        while users != 0 and time.monotonic() < deadline:
            time.sleep(1)
            users = self.active_users()
        self.assertEqual(users, 0, "Active users left after the connections closed")
        print("\nWebSocket: RSS %d kB before, %d kB after 200 dropped connections"
              % (rss, mvtest.rss_kb(pid)), file=sys.stderr)
        self.assertIsNone(self.server.proc.poll())


@unittest.skipUnless(websockets, "python3-websockets is needed")
class WebSocketBadCertificate(unittest.TestCase):
    def test_bad_certificate_runs_without_secure_host(self):
        with mvtest.ScratchDir() as d:
            medium = os.path.join(d, "medium")
            status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=100M", str(STORAGE)], d, timeout=60)
            self.assertEqual(status, 0, out + err)
            bad = os.path.join(d, "bad.pem")
            mvtest.write_file(bad, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n")
            ws_port, wss_port = mvtest.free_port(), mvtest.free_port()
            cfg = os.path.join(d, "server.cfg")
            mvtest.write_file(cfg, "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nSTORAGE 1:%s\n"
                                   "WS 127.0.0.1:%d\nWSS 127.0.0.1:%d\nWSSCERTFILE %s\nWSSKEYFILE %s\n"
                                   "WSBURSTMAX 300\n" % (medium, ws_port, wss_port, bad, bad))
            p = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
            try:
                self.assertIsNotNone(p.wait_for("[MVWS] Refusing to create WSS host: certificate", 30), p.output())
                self.assertIsNotNone(p.wait_for("[MVWS] Starting with service threads: 1", 10), p.output())
                self.assertIn("WSBURSTMAX (300) is outside 1 to 255, using 255", p.output())
                time.sleep(0.5)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", wss_port), timeout=2).close()
                # WS is bound to the address given, not to every address.
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.2", ws_port), timeout=2).close()

                async def body():
                    async with websockets.connect("ws://127.0.0.1:%d/" % ws_port, subprotocols=PROTO) as ws:
                        await ws.send(json.dumps({"cmd": "play", "contentId": "100000099", "session": 3,
                                                  "connect": 1, "connects": 1, "segment": "5"}))
                        head, text, ts = split_message(await asyncio.wait_for(ws.recv(), 10))
                        self.assertEqual(text, '{"type":"nogop","session":3,"contentId":100000099,'
                                               '"nearestSegment":"0","nearestTime":"0000000000000000"}')
                asyncio.run(asyncio.wait_for(body(), 30))
                self.assertIsNone(p.proc.poll(), "the server ended")
            finally:
                p.stop()
                p.proc.stdout.close()
                p.proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
