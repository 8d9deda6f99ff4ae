"""The edge-cache tier: nginx with the project's site file (configs/nginx-edge.conf) in front of
two origins, each recording its own live channel with 2-GOP segments and HLSCACHESECS set. The
test starts everything on loopback ports with its own folders, and 200 HLS clients play through
the edge for 60 s (half of them each channel), reloading the live playlist every target duration
and fetching every new segment, as players do. Then:
- each origin served every segment at most twice (the edge's upstream log, checked against the
  connections each origin logged);
- the bytes through the edge equal the origin's, for a sample of segments (and every client got
  the same bytes for the same segment);
- a live playlist through the edge was never older than one target duration: no client was
  handed a window while its origin had listed a newer one for longer than that.

The origins are movrel-nerio when the built server has HLSCACHESECS; otherwise the HLS stand-in
(tests/e2e/hls_standin.py) with the same cache headers, so the site file is tested either way.
Exit status 77 (a ctest skip) without nginx or ffmpeg."""
import asyncio
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import hls_standin  # noqa: E402
import mvtest  # noqa: E402

SKIP = 77
SITE = os.path.join(mvtest.SOURCE_DIR, "configs", "nginx-edge.conf")
CLIENTS = 200
SECONDS = 60
G = 2  # HLSSEGMENTGOPS, one-second GOPs
N = 5  # HLSSEGMENTCOUNT
CACHE_SECS = 120
CHANNELS = (101, 201)  # the site file routes 100-199 to origin a, 200-299 to origin b
SAMPLE = 6  # segments per channel compared with their origin




def http_get(port, path, timeout=10):
    """(status, headers, body) of a GET on 127.0.0.1:port; status 0 when nothing answers."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), b""
    except OSError:
        return 0, {}, b""


def segments(playlist):
    """(target duration, [segment URI]) of a media playlist."""
    text = playlist.decode(errors="replace")
    m = re.search(r"#EXT-X-TARGETDURATION:(\d+)", text)
    uris = [line for line in text.splitlines() if line and not line.startswith("#")]
    return (int(m.group(1)) if m else 0), uris


def gop_end(uri):
    m = re.search(r"GOPEND(\d+)", uri)
    return int(m.group(1)) if m else 0


class Edge:
    """nginx on a loopback port with the site file, its cache, logs and temp files in `folder`;
    the origins' addresses and the listen address put in place of the file's own."""

    def __init__(self, folder, origin_ports):
        self.folder = folder
        self.port = mvtest.free_port()
        with open(SITE) as f:
            site = f.read()
        cache = os.path.join(folder, "cache")
        self.log = os.path.join(folder, "edge.log")
        for old, new in (("/var/lib/nginx/movrel-edge", cache),
                         ("/var/log/nginx/movrel-edge.log", self.log),
                         ("listen 80;", "listen 127.0.0.1:%d;" % self.port),
                         ("server 192.0.2.10:8080;", "server 127.0.0.1:%d;" % origin_ports[0]),
                         ("server 192.0.2.11:8080;", "server 127.0.0.1:%d;" % origin_ports[1])):
            if site.count(old) != 1:
                raise AssertionError("the site file no longer has exactly one %r" % old)
            site = site.replace(old, new)
        tmp = os.path.join(folder, "tmp")
        for sub in ("cache", "tmp"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        mvtest.write_file(os.path.join(folder, "edge-site.conf"), site)
        conf = os.path.join(folder, "nginx.conf")
        mvtest.write_file(conf, "\n".join([
            # As root, nginx's workers would run as nobody, who may not write the test's folders.
            "user root;" if os.geteuid() == 0 else "",
            "worker_processes 2;", "daemon off;", "pid %s/nginx.pid;" % folder,
            "error_log %s/error.log warn;" % folder,
            "events { worker_connections 4096; }",
            "http {",
            "  access_log off;",
            "  client_body_temp_path %s/body;" % tmp, "  proxy_temp_path %s/proxy;" % tmp,
            "  fastcgi_temp_path %s/fastcgi;" % tmp, "  uwsgi_temp_path %s/uwsgi;" % tmp,
            "  scgi_temp_path %s/scgi;" % tmp,
            "  include %s/edge-site.conf;" % folder,
            "}"]) + "\n")
        self.err = open(os.path.join(folder, "nginx.out"), "w")
        # Its own session, so that its workers can be ended with it if it does not stop.
        self.proc = subprocess.Popen(["nginx", "-p", folder, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: the workers finish and end
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.err.close()

    def upstream_fetches(self):
        """[(origin address, path)] of every request the edge passed to an origin."""
        out = []
        with open(self.log) as f:
            for line in f:
                m = re.search(r'"GET (\S+) HTTP/[\d.]+" \d+ \d+ cache=\S* origin=(\S+)', line)
                if m and m.group(2) != "-":
                    out.append((m.group(2), m.group(1)))
        return out


class Loader:
    """`clients` players on asyncio, spread over `channels`: each reloads its channel's live
    playlist every target duration and fetches every segment it has not had (the last three at
    first). Also the load of bench/edge_bench.py."""

    def __init__(self, edge_port, clients=CLIENTS, channels=CHANNELS):
        self.edge_port = edge_port
        self.clients = clients
        self.channels = channels
        self.playlists = []  # (channel, asked, answered, newest GOPEND listed, target duration)
        self.digests = {}  # segment path -> {md5}
        self.errors = []
        self.segment_count = 0
        self.bytes = 0

    async def get(self, path):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.edge_port), 10)
        try:
            writer.write(("GET %s HTTP/1.0\r\nHost: edge\r\n\r\n" % path).encode())
            await writer.drain()
            data = await asyncio.wait_for(reader.read(-1), 30)
        finally:
            writer.close()
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        return status, body

    async def client(self, channel, until):
        base = "/CHANNEL%d/BITRATE0/" % channel
        had = set()
        await asyncio.sleep(random.uniform(0, 2))
        while time.monotonic() < until:
            asked = time.monotonic()
            try:
                status, body = await self.get(base + "playlist.m3u8")
            except (OSError, asyncio.TimeoutError) as e:
                self.errors.append("playlist: %r" % e)
                await asyncio.sleep(1)
                continue
            answered = time.monotonic()
            td, uris = segments(body) if status == 200 else (0, [])
            if status != 200 or not uris:
                self.errors.append("playlist: %d %r" % (status, body[:200]))
                await asyncio.sleep(1)
                continue
            self.playlists.append((channel, asked, answered, gop_end(uris[-1]), td))
            new = [u for u in (uris if had else uris[-3:]) if u not in had]
            for uri in new:
                had.add(uri)
                try:
                    status, data = await self.get(base + uri)
                except (OSError, asyncio.TimeoutError) as e:
                    self.errors.append("%s: %r" % (uri, e))
                    continue
                if status != 200 or not data:
                    self.errors.append("%s: %d" % (uri, status))
                    continue
                self.segment_count += 1
                self.bytes += len(data)
                self.digests.setdefault(base + uri, set()).add(hashlib.md5(data).hexdigest())
            await asyncio.sleep(max(0.0, asked + max(td, 1) - time.monotonic()))

    async def run(self, seconds):
        until = time.monotonic() + seconds
        await asyncio.gather(*(self.client(self.channels[i % len(self.channels)], until) for i in range(self.clients)))


class OriginWatch:
    """Polls each origin's live playlist directly and notes when each newest segment first
    showed there."""

    def __init__(self, ports):
        self.ports = ports  # channel -> origin port
        self.first_seen = {c: {} for c in ports}  # channel -> {GOPEND: monotonic time}
        self.requests = {c: 0 for c in ports}

    async def run(self, seconds):
        until = time.monotonic() + seconds
        loop = asyncio.get_running_loop()
        while time.monotonic() < until:
            for channel, port in self.ports.items():
                path = "/CHANNEL%d/BITRATE0/playlist.m3u8" % channel
                self.requests[channel] += 1
                status, _, body = await loop.run_in_executor(None, http_get, port, path)
                now = time.monotonic()
                if status == 200:
                    _, uris = segments(body)
                    if uris:
                        self.first_seen[channel].setdefault(gop_end(uris[-1]), now)
            await asyncio.sleep(0.2)


class EdgeCache(unittest.TestCase):
    def start_server_origin(self, d, name, channel):
        folder = os.path.join(d, name)
        os.mkdir(folder)
        medium = os.path.join(folder, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=200M", "1"], folder, timeout=60)
        self.assertEqual(status, 0, out + err)
        port, udp = mvtest.free_port(), mvtest.free_port(socket.SOCK_DGRAM)
        mvtest.write_file(os.path.join(folder, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, channel))
        cfg = os.path.join(folder, "server.cfg")
        mvtest.write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "IDR 1",
            "STORAGE 1:%s" % medium, "DATABASE FILE:channels.lst", "HLS 127.0.0.1:%d" % port,
            "HLSSEGMENTGOPS %d" % G, "HLSSEGMENTCOUNT %d" % N, "HLSCACHESECS %d" % CACHE_SECS]) + "\n")
        server = mvtest.Process([mvtest.SERVER, "-c", cfg], folder)
        self.addCleanup(server.close)
        self.assertIsNotNone(server.wait_for("[MAIN] Creating LIVE stream listener...", 30), server.output())
        log = open(os.path.join(folder, "encoder.log"), "w")
        self.addCleanup(log.close)
        encoder = mvtest.live_encoder(udp, SECONDS + 90, stderr=log)
        self.addCleanup(mvtest.stop_popen, encoder)
        return port, lambda: sum("connected to" in line for line in server.lines), server

    def start_standin_origin(self, d, channel):
        media = os.path.join(d, "media%d.ts" % channel)
        hls_standin.make_media(media, SECONDS + 60)
        standin = hls_standin.StandIn(media, channel, 100000001, G, N, initial_gops=10, cache_secs=CACHE_SECS)
        port = standin.start()
        self.addCleanup(standin.stop)
        return port, lambda: len(standin.requests), None

    def wait_window(self, port, channel, direct):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            direct[channel] += 1
            status, headers, body = http_get(port, "/CHANNEL%d/BITRATE0/playlist.m3u8" % channel)
            if status == 200 and len(segments(body)[1]) >= 3:
                return headers
            time.sleep(1)
        self.fail("channel %d never listed 3 segments" % channel)

    def test_two_origins_behind_one_edge(self):
        with mvtest.ScratchDir() as d:
            real = mvtest.server_binary_has(b"HLSCACHESECS")
            print("origins: %s" % ("movrel-nerio" if real else "the HLS stand-in (the server has no HLSCACHESECS)"),
                  flush=True)
            origins = {}  # channel -> (port, connections counter, process)
            for name, channel in zip(("a", "b"), CHANNELS):
                origins[channel] = (self.start_server_origin(d, name, channel) if real
                                    else self.start_standin_origin(d, channel))
            direct = {c: 0 for c in CHANNELS}  # requests the test itself makes of each origin
            for channel, (port, _, _) in origins.items():
                headers = self.wait_window(port, channel, direct)
                # A live window is cacheable for half its target duration, no longer.
                self.assertRegex(headers.get("Cache-Control", ""), r"max-age=1\b", headers)
            edge_folder = os.path.join(d, "edge")
            os.mkdir(edge_folder)
            edge = Edge(edge_folder, [origins[c][0] for c in CHANNELS])
            self.addCleanup(edge.stop)
            if not mvtest.port_open(edge.port, 15):
                with open(os.path.join(edge_folder, "nginx.out")) as f:
                    self.fail("nginx did not start: " + f.read())
            before = {c: origins[c][1]() for c in CHANNELS}

            loader = Loader(edge.port)
            watch = OriginWatch({c: origins[c][0] for c in CHANNELS})

            async def both():
                await asyncio.wait_for(asyncio.gather(loader.run(SECONDS), watch.run(SECONDS + 2)), SECONDS + 60)
            asyncio.run(both())
            for c in CHANNELS:
                direct[c] += watch.requests[c]

            print("edge: %d clients, %d playlists, %d segments, %.1f MB in %d s, %d errors" % (
                CLIENTS, len(loader.playlists), loader.segment_count, loader.bytes / 1e6, SECONDS,
                len(loader.errors)), flush=True)
            self.assertEqual(loader.errors, [])
            # Every client played: about one segment per target duration each.
            self.assertGreater(loader.segment_count, CLIENTS * (SECONDS / G - 6))

            # Each origin served every segment at most twice.
            fetches = edge.upstream_fetches()
            per_segment = {}
            per_origin = {}
            for origin, path in fetches:
                per_origin[origin] = per_origin.get(origin, 0) + 1
                if path.endswith("/data.ts"):
                    per_segment[(origin, path)] = per_segment.get((origin, path), 0) + 1
            worst = max(per_segment.values())
            print("origin fetches: %s; segments fetched from origins: %d (at most %d times each) for %d asked" % (
                per_origin, len(per_segment), worst, loader.segment_count), flush=True)
            self.assertLessEqual(worst, 2, sorted(per_segment.items(), key=lambda x: -x[1])[:5])
            # Every segment a client got went through the edge's log, routed to its own origin.
            for c in CHANNELS:
                port = origins[c][0]
                got = {p for p in loader.digests if p.startswith("/CHANNEL%d/" % c)}
                fetched = {p for (o, p) in per_segment if o == "127.0.0.1:%d" % port}
                self.assertEqual(got, fetched, "channel %d" % c)
                # The origin saw what the edge's log says it asked, and the test's own requests.
                self.assertEqual(origins[c][1]() - before[c] - watch.requests[c],
                                 per_origin.get("127.0.0.1:%d" % port, 0), "origin of channel %d" % c)

            # The same bytes to every client, and the origin's bytes, for a sample of segments.
            self.assertEqual([p for p, ds in loader.digests.items() if len(ds) != 1], [])
            for c in CHANNELS:
                paths = sorted(p for p in loader.digests if p.startswith("/CHANNEL%d/" % c))
                for path in random.sample(paths, min(SAMPLE, len(paths))):
                    status, _, body = http_get(origins[c][0], path)
                    self.assertEqual(status, 200, path)
                    self.assertEqual({hashlib.md5(body).hexdigest()}, loader.digests[path], path)

            # No client was handed a window older than one target duration: whenever its newest
            # segment was older than the origin's, the origin's had not been there that long.
            worst_age = 0.0
            for channel, asked, answered, newest, td in loader.playlists:
                self.assertEqual(td, G)
                newer = [t for end, t in watch.first_seen[channel].items() if end > newest]
                if newer:
                    worst_age = max(worst_age, answered - min(newer))
            print("oldest live window handed out: %.2f s behind its origin (target duration %d s)" % (
                worst_age, G), flush=True)
            self.assertLessEqual(worst_age, G)


if __name__ == "__main__":
    if shutil.which("nginx") is None or shutil.which("ffmpeg") is None:
        print("SKIP: the edge test needs nginx and ffmpeg (scripts/setup.sh installs them)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
