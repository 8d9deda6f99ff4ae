"""HLS delivery end to end, inside a private network namespace made by the test: ffmpeg sends a
live channel with two sub-streams as multicast on the namespace's loopback, movrel-vod-push pushes
two VOD titles, and HTTP clients (raw sockets, curl, ffmpeg, ffprobe) ask the server's HLS
listener for playlists and TS data: exact headers and playlists, TS data equal byte for byte to
the GOPs on the medium (read back after SIGTERM), HEAD, the cross-domain policy, origin, token,
the IP filter with allow and deny lists (client source addresses in 127.0.0.0/8), bad requests,
a client that stops reading, 1000 idle connections and a flood of connects. Nothing is sent
outside the namespace."""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import mvtest
from mvtest import SERVER, TOOL, Process, run, write_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_live_ingest import SETUP, X264, namespaces_available, read_medium  # noqa: E402

PUSH = os.path.abspath(os.path.join(mvtest.BUILD_DIR, "movrel-vod-push", "movrel-vod-push"))
FIXTURES = os.path.join(mvtest.SOURCE_DIR, "tests", "fixtures")
HLS_PORT = 8090
VOD_PORT = 8091
CAS_PORT = 8092  # nothing listens there: a non-zero CAS port turns token checks on
TOKEN = "s3cr3tToken"
LIVE = 101
VOD = 100000001
VOD_TWO_PAT = 100000002
G = 3   # HLSSEGMENTGOPS
N = 3   # HLSSEGMENTCOUNT
LIVE_SECONDS = 75
NULL = bytes([0x47, 0x1F, 0xFF, 0x20, 183, 0]) + b"\xff" * 182

HTTP_DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
R406 = b"HTTP/1.0 406 Not Acceptable\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
R403 = b"HTTP/1.0 403 Forbidden\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
FILTER = json.dumps({"FILTERLIST": [
    {"FILTER": [{"CHANNEL": LIVE}, {"CHANNEL": VOD}, {"CHANNEL": VOD_TWO_PAT}, {"IP": "127.0.0.0/255.255.255.0"}]}]})


def raw(data, source="127.0.0.1", timeout=20, rcvbuf=None):
    """Sends data on a new connection from `source` and returns everything until the server
    closes (bounded)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", HLS_PORT))
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                b = s.recv(1 << 20)
            except (ConnectionResetError, socket.timeout):
                break
            if not b:
                break
            out += b
        return out
    finally:
        s.close()


def get(path, method="GET", headers=(), token=True, source="127.0.0.1", timeout=20):
    if token and method == "GET":
        path += ("&" if "?" in path else "?") + "MVTOKEN=" + TOKEN
    req = "%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\n%s\r\n" % (method, path, "".join(h + "\r\n" for h in headers))
    return raw(req.encode(), source=source, timeout=timeout)


def split(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body, sep == b"\r\n\r\n"


def segments(playlist):
    return [tuple(int(x) for x in m) for m in re.findall(r"GOPSTART(\d+)/GOPEND(\d+)/data\.ts", playlist)]


def pid_of(p):
    return ((p[1] & 0x1F) << 8) | p[2]


def expected_ts(gops):
    """The TS data of a list of recorded GOPs: their PAT and PMT first (or two null packets),
    then every packet slot with the PAT and PMT PIDs nulled; tables of more than two packets
    go out whole in place of as many null packets of the GOP."""
    out = bytearray()
    for g in gops:
        slots = []
        data = g["data"]
        for r in range(len(data) // 1344):
            for k in range(7):
                slots.append(data[r * 1344 + 28 + k * 188: r * 1344 + 28 + (k + 1) * 188])
        tables = g["pat"] + g["pmt"] if g["pat"] and g["pmt"] else NULL + NULL
        drop = len(tables) // 188 - 2
        nullish = sum(1 for p in slots if pid_of(p) in (0, g["pmt_pid"], 0x1FFF))
        if drop > nullish:
            tables, drop = NULL + NULL, 0
        out += tables
        for p in slots:
            pid = pid_of(p)
            if drop and pid in (0, g["pmt_pid"], 0x1FFF):
                drop -= 1
                continue
            out += NULL if pid in (0, g["pmt_pid"]) else p
    return bytes(out)


def proc_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return threads, rss


class Inside(unittest.TestCase):
    """Runs inside the namespace; the steps share one server and go in name order."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.environ["HLS_TEST_FOLDER"]
        cls.saved = {}
        cls.figures = {}
        d = cls.folder
        status, out, err = run([TOOL, os.path.join(d, "medium"), "initfast=400M", "1"], d, timeout=60)
        assert status == 0, out + err
        write_file(os.path.join(d, "channels.db"),
                   "SOURCE 1:ts2v3:239.10.2.1:5001\nPROGRAM 1:1:0:%d:60:1\n"
                   "SOURCE 2:ts2v3:239.10.2.2:5002\nPROGRAM 2:1:1:%d:60:1\n" % (LIVE, LIVE))
        write_file(os.path.join(d, "policy.xml"), '<?xml version="1.0"?><cross-domain-policy/>\n')
        write_file(os.path.join(d, "filter.json"), FILTER)
        write_file(os.path.join(d, "allow.lst"), "127.0.1.77\n")
        write_file(os.path.join(d, "deny.lst"), "127.0.0.66\n")
        cls.base_cfg = [
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "VERBOSE 1",
            "IDR 1", "STORAGE 1:%s" % os.path.join(d, "medium"), "DATABASE FILE:%s" % os.path.join(d, "channels.db"),
            "HLS 127.0.0.1:%d" % HLS_PORT, "VODINGEST 127.0.0.1:%d" % VOD_PORT, "CAS 127.0.0.1:%d" % CAS_PORT,
            "HLSSEGMENTGOPS %d" % G, "HLSSEGMENTCOUNT %d" % N, "XML %s" % os.path.join(d, "policy.xml"),
            "IPFILTERFILE %s" % os.path.join(d, "filter.json"), "WHITELISTFILE %s" % os.path.join(d, "allow.lst"),
            "BLACKLISTFILE %s" % os.path.join(d, "deny.lst")]
        cls.cfg = os.path.join(d, "server.cfg")
        cls.write_cfg(["CASMODE 0", "CASPASS " + TOKEN])
        cls.server = Process([SERVER, "-c", cls.cfg], d)
        cls.encoder = None
        try:
            at = 0
            for _ in range(2):
                i = cls.server.wait_for("[LIVE] Starting reception for", timeout=30, start=at)
                assert i is not None, cls.server.output()
                at = i + 1
            assert cls.server.wait_for("[HLS SERVER] HLS listener (1), starting up...", 10) is not None
            assert cls.server.wait_for("[CFGIPFLT] Replacing existing JSON data...", 10) is not None
            cls.encoder = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                 "-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=%d" % LIVE_SECONDS,
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % LIVE_SECONDS,
                 "-map", "0:v", "-map", "1:a"] + X264 + ["-b:v", "150k", "-c:a", "aac", "-b:a", "48k", "-ac", "1",
                 "-f", "mpegts", "udp://239.10.2.1:5001?pkt_size=1316",
                 "-map", "0:v", "-map", "1:a"] + X264 + ["-b:v", "80k", "-c:a", "aac", "-b:a", "32k", "-ac", "1",
                 "-f", "mpegts", "udp://239.10.2.2:5002?pkt_size=1316"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            cls.titles = {}
            for title, name, extra in ((VOD, "h264_aac.ts", []), (VOD_TWO_PAT, "pat_two_packets.ts", ["--idr"])):
                status, out, err = run([PUSH, os.path.join(FIXTURES, name), "127.0.0.1:%d" % VOD_PORT, str(title)]
                                       + extra, d, timeout=60)
                assert status == 0, out + err
                cls.titles[title] = int(re.search(r"Title %d sent: (\d+) GOPs" % title, out).group(1))
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    segs = segments(split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % title))[2].decode())
                    if segs and segs[-1][1] == cls.titles[title]:
                        break
                    time.sleep(0.5)
            # Wait (bounded) for a live window of N segments.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                _, _, body, _ = split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE))
                if len(segments(body.decode())) >= N:
                    break
                time.sleep(1)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def write_cfg(cls, extra):
        write_file(cls.cfg, "\n".join(cls.base_cfg + extra) + "\n")

    @classmethod
    def tearDownClass(cls):
        mvtest.end_process(cls.encoder)
        cls.server.signal(signal.SIGTERM)
        status = cls.server.wait(30)
        if status is None:
            cls.server.stop()
        result = {"status": status, "errors": "\n".join(cls.server.err_lines)[-5000:],
                  "figures": cls.figures, "saved": cls.saved}
        with open(os.path.join(cls.folder, "result.json"), "w") as f:
            json.dump(result, f)
        with open(os.path.join(cls.folder, "server.log"), "w") as f:
            f.write(cls.server.output())

    def log_has(self, text, since=0):
        return any(text in l for l in self.server.lines[since:])

    # -----------------------------------------------------------------------------------------

    def test_01_master_playlist(self):
        status, headers, body, _ = split(get("/CHANNEL%d/bitrates.m3u8" % LIVE))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual([h.split(":")[0] for h in headers],
                         ["Content-Type", "Access-Control-Allow-Origin", "Cache-Control", "Date", "Server",
                          "Content-Length"])
        self.assertEqual(headers[0], "Content-Type: application/vnd.apple.mpegurl")
        self.assertEqual(headers[1], "Access-Control-Allow-Origin: *")
        self.assertEqual(headers[2], "Cache-Control: no-cache")
        self.assertRegex(headers[3], "^Date: " + HTTP_DATE + "$")
        self.assertEqual(headers[4], "Server: Movrel Nerio Media Server")
        self.assertEqual(headers[5], "Content-Length: %d" % len(body))
        self.assertRegex(body.decode(),
                         r"^#EXTM3U\n#EXT-X-VERSION:3\n"
                         r"#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=\d+\nBITRATE0/playlist.m3u8\?MVTOKEN=%s\n"
                         r"#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=\d+\nBITRATE1/playlist.m3u8\?MVTOKEN=%s\n$"
                         % (TOKEN, TOKEN))

    def test_02_live_playlist(self):
        status, headers, body, _ = split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual([h.split(":")[0] for h in headers],
                         ["Content-Type", "Access-Control-Allow-Origin", "Cache-Control", "Date", "Expires",
                          "Server", "Content-Length"])
        self.assertRegex(headers[4], "^Expires: " + HTTP_DATE + "$")
        text = body.decode()
        segs = segments(text)
        self.assertEqual(len(segs), N, text)
        start = segs[0][0]
        self.assertEqual(start % G, 0)
        self.assertEqual(segs, [(start + i * G, start + i * G + G - 1) for i in range(N)])
        durations = [float(x) for x in re.findall(r"#EXTINF:([\d.]+),", text)]
        target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text).group(1))
        self.assertEqual(target, max(int(-(-d // 1)) for d in durations))
        self.assertTrue(text.startswith("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:LIVE\n"
                                        "#EXT-X-MEDIA-SEQUENCE:%d\n#EXT-X-TARGETDURATION:" % (start // G)), text)
        self.assertNotIn("#EXT-X-ENDLIST", text)
        # One segment behind the edge: the newest GOP lies past the window's end.
        newest = segs[-1][1] + 1
        _, _, probe, _ = split(get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, newest, newest)))
        self.assertTrue(probe)
        self.saved["live_window"] = segs
        # The second sub-stream has its own window.
        self.assertTrue(segments(split(get("/CHANNEL%d/BITRATE1/playlist.m3u8" % LIVE))[2].decode()))

    def test_03_vod_playlist_lists_last_gop(self):
        for title in (VOD, VOD_TWO_PAT):
            status, headers, body, _ = split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % title))
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertNotIn("Expires", "".join(headers))
            text = body.decode()
            self.assertIn("#EXT-X-PLAYLIST-TYPE:VOD\n", text)
            self.assertTrue(text.endswith("#EXT-X-ENDLIST\n"))
            segs = segments(text)
            self.assertEqual(segs[0][0], 1)
            self.assertEqual(segs[-1][1], self.titles[title], text)
            durations = [float(x) for x in re.findall(r"#EXTINF:([\d.]+),", text)]
            target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text).group(1))
            self.assertEqual(target, max(int(-(-d // 1)) for d in durations))

    def test_04_data_and_vod_end(self):
        # TS data of the live window and of both titles: Content-Length equals the bytes sent,
        # and the last segment of a title ends at once, without waiting for a GOP after it.
        fetched = []
        for title in (VOD, VOD_TWO_PAT):
            segs = segments(split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % title))[2].decode())
            for a, b in segs:
                t0 = time.monotonic()
                reply = get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (title, a, b))
                took = time.monotonic() - t0
                status, headers, body, _ = split(reply)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(headers[0], "Content-Length: %d" % len(body))
                self.assertLess(took, 3.0)
                fetched.append([title, 0, a, b, body.hex()])
        for a, b in self.saved["live_window"][:2]:
            status, headers, body, _ = split(get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, a, b)))
            self.assertEqual([h.split(":")[0] for h in headers],
                             ["Content-Length", "Accept-Ranges", "Access-Control-Allow-Origin", "Content-Type",
                              "Cache-Control", "Date", "Server", "Connection"])
            self.assertEqual(headers[1:5], ["Accept-Ranges: bytes", "Access-Control-Allow-Origin: *",
                                            "Content-Type: video/MP2T", "Cache-Control: no-cache"])
            self.assertEqual(headers[7], "Connection: close")
            self.assertEqual(headers[0], "Content-Length: %d" % len(body))
            fetched.append([LIVE, 0, a, b, body.hex()])
        self.saved["fetched"] = fetched
        self.assertFalse(self.log_has("Continuous GOP error"))

    def test_05_head(self):
        reply = get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE, method="HEAD")
        status, headers, body, ended = split(reply)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual([h.split(":")[0] for h in headers],
                         ["Content-Type", "Access-Control-Allow-Origin", "Cache-Control", "Date", "Expires",
                          "Server", "Connection"])
        self.assertTrue(reply.endswith(b"Connection: close\r\n\r\n"))
        self.assertEqual(body, b"")
        a, b = self.saved["live_window"][0]
        reply = get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, a, b), method="HEAD")
        self.assertRegex(reply.decode(), "^HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\n"
                         "Access-Control-Allow-Origin: \\* \r\nContent-Type: video/MP2T\r\nCache-Control: no-cache\r\n"
                         "Date: " + HTTP_DATE + "\r\nServer: Movrel Nerio Media Server\r\nConnection: close\r\n\r\n$")
        # The cross-domain policy: GET with the document, HEAD with the same head and no body.
        policy = b'<?xml version="1.0"?><cross-domain-policy/>\n'
        got = get("/crossdomain.xml")
        head = got[:-len(policy)]
        self.assertTrue(got.endswith(policy))
        self.assertRegex(head.decode(), "^HTTP/1.0 200 OK\r\nContent-Type:  text/x-cross-domain-policy\r\n"
                         "Access-Control-Allow-Origin: \\*\r\nCache-Control: no-cache\r\nDate: " + HTTP_DATE +
                         "\r\nExpires: " + HTTP_DATE + "\r\nServer: Movrel Nerio Media Server\r\n"
                         "Content-Length: %d\r\n\r\n$" % len(policy))
        self.assertEqual(split(get("/crossdomain.xml", method="HEAD"))[1], split(got)[1][:3] + split(got)[1][3:])
        self.assertEqual(split(get("/crossdomain.xml", method="HEAD"))[2], b"")

    def test_06_start_end_playlist_and_players(self):
        now = time.time()
        fmt = "%Y-%m-%d-%H-%M-%S"
        start = time.strftime(fmt, time.gmtime(now - 14))
        end = time.strftime(fmt, time.gmtime(now - 4))
        path = "/CHANNEL%d/START%s/END%s/BITRATE0/playlist.m3u8" % (LIVE, start, end)
        status, headers, body, _ = split(get(path))
        self.assertEqual(status, "HTTP/1.0 200 OK", body)
        self.assertNotIn("Expires", "".join(headers))
        text = body.decode()
        # A channel's time-shift playlist is EVENT (it may have grown while END was ahead), closed.
        self.assertIn("#EXT-X-PLAYLIST-TYPE:EVENT\n", text)
        self.assertTrue(text.endswith("#EXT-X-ENDLIST\n"))
        segs = segments(text)
        self.assertGreaterEqual(len(segs), 2, text)
        self.assertEqual([b - a for a, b in segs[:-1]], [G - 1] * (len(segs) - 1))
        base = "http://127.0.0.1:%d" % HLS_PORT
        q = "?MVTOKEN=" + TOKEN
        # ffmpeg plays the live master playlist and the START/END playlist without errors.
        for url, seconds in ((base + "/CHANNEL%d/bitrates.m3u8" % LIVE + q, 6), (base + path + q, 5)):
            p = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", url, "-t", str(seconds),
                                "-f", "framemd5", "-"], capture_output=True, text=True, timeout=90)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stderr.strip(), "", url)
            frames = [l for l in p.stdout.splitlines() if l and not l.startswith("#") and l.startswith("0,")]
            self.assertGreater(len(frames), 25 * (seconds - 2), url)
        a, b = self.saved["live_window"][0]
        p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            base + "/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, a, b) + q],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(set(p.stdout.split())), ["aac", "h264"])
        self.assertEqual(p.stderr, "")

    def test_07_bad_requests(self):
        mark = len(self.server.lines)
        cases = [
            (("GET /?MVTOKEN=%s HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
            (("GET /CHANNEL101/index.html?MVTOKEN=%s HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
            (b"GET / HTTP/1.0\r\n\r\n", R403),
            (b"POST /CHANNEL101/bitrates.m3u8 HTTP/1.0\r\n\r\n", b""),
            (b"DELETE /crossdomain.xml HTTP/1.0\r\n\r\n", b""),
            (b"\r\n", b""),
            (b"GET /crossdomain.xml HTTP/1.0\r\n" + b"X-A: b\r\n" * 128 + b"\r\n", b""),
            (b"GET /crossdomain.xml?" + b"a" * 8200 + b" HTTP/1.0\r\n\r\n", b""),
            (("GET /CHANNEL101/BITRATE0/GOPSTART5/GOPEND9/data.ts?MVTOKEN=%s HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
            (("GET /CHANNEL101/START2020-01-01-10-00-00/END2020-01-01-09-00-00/playlist.m3u8?MVTOKEN=%s "
              "HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
            (("GET /CHANNEL101/START2020-01-01-10-00-00/END2020-01-02-10-00-01/playlist.m3u8?MVTOKEN=%s "
              "HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
            (("GET /CHANNEL101/START2001-01-01-10-00-00/playlist.m3u8?MVTOKEN=%s HTTP/1.0\r\n\r\n" % TOKEN).encode(),
             R406),
            (("GET /CHANNEL555/BITRATE0/playlist.m3u8?MVTOKEN=%s HTTP/1.0\r\n\r\n" % TOKEN).encode(), R406),
        ]
        for request, expected in cases:
            with self.subTest(request=request[:60]):
                self.assertEqual(raw(request), expected)
        time.sleep(0.5)
        self.assertTrue(self.log_has("Malformed HLS request from source (127.0.0.1), closing connection", mark))
        self.assertTrue(self.log_has("Too complicated HTTP request from source (127.0.0.1), closing connection", mark))
        self.assertTrue(self.log_has("[HLS] End time < Start Time", mark))
        self.assertTrue(self.log_has("[HLS] Diff > 24h", mark))
        self.assertTrue(self.log_has("[HLS] Gopstart = 0", mark))
        self.assertTrue(self.log_has("[HLS] Invalid request detected...", mark))
        # 128 header lines are still one request.
        self.assertTrue(raw(b"HEAD /crossdomain.xml HTTP/1.0\r\n" + b"X-A: b\r\n" * 127 + b"\r\n")
                        .startswith(b"HTTP/1.0 200 OK\r\n"))

    def test_08_ip_filter(self):
        master = "/CHANNEL%d/bitrates.m3u8"
        cases = [
            ("127.0.0.1", LIVE, True),      # in the filter's range
            ("127.0.0.66", LIVE, False),    # on the deny list
            ("127.0.2.5", LIVE, False),     # outside the range
            ("127.0.0.1", 102, False),      # a channel no filter names
            ("127.0.1.77", 102, True),      # the allow list admits it everywhere
        ]
        for source, channel, allowed in cases:
            with self.subTest(source=source, channel=channel):
                reply = get(master % channel, source=source)
                if allowed:
                    self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply)
                else:
                    self.assertEqual(reply, R406)
        self.assertTrue(self.log_has("[HLS] IP Filter blocked (127.0.0.66:"))

    def test_09_token(self):
        path = "/CHANNEL%d/bitrates.m3u8" % LIVE
        self.assertEqual(get(path, token=False), R403)
        self.assertEqual(get(path + "?MVTOKEN=wrong", token=False), R403)
        # A token in a header line is read as well; HEAD is not subject to it.
        self.assertTrue(get(path, token=False, headers=["Cookie: MVTOKEN=%s" % TOKEN]).startswith(b"HTTP/1.0 200"))
        self.assertTrue(get(path, method="HEAD", token=False).startswith(b"HTTP/1.0 200"))

    def test_10_slow_and_idle_clients(self):
        pid = self.server.proc.pid
        idle_threads, idle_rss = proc_figures(pid)
        self.figures["idle"] = {"threads": idle_threads, "rss_kb": idle_rss}
        newest_before = self.newest()
        # A client that asks for a long range and stops reading.
        a = self.saved["live_window"][0][0]
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", HLS_PORT))
        stuck.sendall(("GET /CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts?MVTOKEN=%s HTTP/1.0\r\n\r\n"
                       % (LIVE, a - 20 if a > 4117 else a, a + 2 * G, TOKEN)).encode())
        # 1000 idle connections.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        idle = []
        for i in range(1000):
            s = socket.socket()
            s.connect(("127.0.0.1", HLS_PORT))
            idle.append(s)
        time.sleep(2)
        busy_threads, busy_rss = proc_figures(pid)
        self.figures["1000 idle"] = {"threads": busy_threads, "rss_kb": busy_rss}
        # Other clients are served meanwhile, and recording goes on.
        t0 = time.monotonic()
        self.assertTrue(get("/CHANNEL%d/bitrates.m3u8" % LIVE).startswith(b"HTTP/1.0 200"))
        self.figures["playlist with 1000 idle, s"] = round(time.monotonic() - t0, 3)
        for s in idle:
            s.close()
        stuck.close()
        # A flood of connects.
        t0 = time.monotonic()
        for i in range(2000):
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", HLS_PORT))
            except OSError:
                pass
            s.close()
        self.figures["2000 connects, s"] = round(time.monotonic() - t0, 2)
        self.assertTrue(get("/CHANNEL%d/bitrates.m3u8" % LIVE).startswith(b"HTTP/1.0 200"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            threads, rss = proc_figures(pid)
            if threads <= idle_threads + 2:
                break
            time.sleep(0.5)
        self.figures["after"] = {"threads": threads, "rss_kb": rss}
        self.assertLessEqual(threads, idle_threads + 2, self.figures)
        time.sleep(2)
        self.assertGreater(self.newest(), newest_before)

    def newest(self):
        segs = segments(split(get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE))[2].decode())
        return segs[-1][1] if segs else 0

    def test_11_reloaded_settings(self):
        path = "/CHANNEL%d/bitrates.m3u8" % LIVE
        # CASMODE 1 refuses every GET once CAS is set.
        self.write_cfg(["CASMODE 1", "CASPASS " + TOKEN])
        self.assertTrue(self.until(lambda: get(path) == R403))
        self.assertTrue(get(path, method="HEAD").startswith(b"HTTP/1.0 200"))
        # Allowed origins: a request without an Origin header is refused; the header name is
        # matched in any case.
        self.write_cfg(["CASMODE 0", "CASPASS " + TOKEN, "ALLOWORIGINS http://a.example, http://b.example"])
        self.assertTrue(self.until(lambda: get(path) == R406))
        self.assertTrue(get(path, headers=["origin: http://b.example"]).startswith(b"HTTP/1.0 200"))
        self.assertTrue(get(path, headers=["Origin: http://a.example"]).startswith(b"HTTP/1.0 200"))
        self.assertEqual(get(path, headers=["Origin: http://c.example"]), R406)
        self.assertTrue(self.log_has("[HLS] Refusing to play from invalid source: IP(127.0.0.1:"))
        self.write_cfg(["CASMODE 0", "CASPASS " + TOKEN])

    def until(self, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return True
            time.sleep(0.5)
        return False


# ---------------------------------------------------------------------------------------------

def ffmpeg_available():
    return shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL) and os.path.exists(PUSH), "programs not built")
@unittest.skipUnless(namespaces_available(), "needs root and network namespaces")
@unittest.skipUnless(ffmpeg_available(), "needs ffmpeg and ffprobe")
class HlsDelivery(unittest.TestCase):
    def test_delivery(self):
        with mvtest.ScratchDir() as d:
            result = mvtest.run_in_namespace(self, d, __file__, "HLS_TEST_FOLDER", SETUP, 600)
            print("figures:", json.dumps(result["figures"]), file=sys.stderr)

            # The TS data equals the GOPs on the medium, PAT and PMT first, their PIDs nulled.
            gops, problems = read_medium(os.path.join(d, "medium"))
            self.assertEqual(problems, [])
            fetched = result["saved"]["fetched"]
            self.assertGreater(len(fetched), 3)
            for content, sub, a, b, data in fetched:
                with self.subTest(content=content, a=a, b=b):
                    seq = {g["number"]: g for g in gops[(content, sub)]}
                    want = expected_ts([seq[n] for n in range(a, b + 1)])
                    got = bytes.fromhex(data)
                    self.assertEqual(len(got), len(want))
                    self.assertTrue(got == want)
                    self.assertEqual(got[:188], seq[a]["pat"][:188] if seq[a]["pat"] else NULL)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv = sys.argv[:1]
        unittest.main(defaultTest="Inside", verbosity=2)
    else:
        unittest.main(defaultTest="HlsDelivery", verbosity=2)
