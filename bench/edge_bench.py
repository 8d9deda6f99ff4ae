#!/usr/bin/python3
"""End-to-end figures of the edge tier and of the player page at the live edge, against the real
server on loopback (bench/run_edge.sh builds it in Release and runs this):

  - origin CPU per viewer: 1000 HLS players (the e2e test's asyncio loader: a live playlist
    every target duration, every new segment) of one live channel with 2-GOP segments, first
    asking the origin directly, then through nginx with configs/nginx-edge.conf; the server's CPU
    seconds over each run (/proc/<pid>/stat), beside the same server with no viewer in the same
    run, and the load generator's and nginx's own CPU;
  - the player page's latency to live (headless Chromium, hls.js, 40 s of live) with 2-s and
    with 6-s segments (one-second GOPs, HLSSEGMENTGOPS 2 and 6, HLSPROGRAMTIME 1), beside the
    same page on the HLS stand-in with the same segments, an origin that lists each GOP the
    moment it is complete (what the page and the segment length alone cost).

Usage: bench/edge_bench.py <build dir> [seconds per load run]"""
import asyncio
import os
import resource
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MV_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release"))
import hls_standin  # noqa: E402
import mvtest  # noqa: E402
import test_browser_hls as tb  # noqa: E402
import test_edge_cache as ec  # noqa: E402

LIVE = 101
VIEWERS = 1000
SECS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
IDLE_SECS = 10
LATENCY_SECS = 40


def own_cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(p))
            except (OSError, ValueError, IndexError):
                pass
    return out


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        try:
            total += mvtest.cpu_seconds(pid)
        except OSError:
            pass
    return total


def start_origin(d, gops, extra=()):
    """A Release server recording channel LIVE from an ffmpeg encoder (640x360 H.264 at
    300 kbit/s and AAC, one-second GOPs); returns (process, HLS port, encoder)."""
    os.makedirs(d, exist_ok=True)
    medium = os.path.join(d, "medium")
    status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=300M", "1"], d, timeout=60)
    if status != 0:
        sys.exit("storage tool failed: " + out + err)
    port, udp = mvtest.free_port(), mvtest.free_port(socket.SOCK_DGRAM)
    mvtest.write_file(os.path.join(d, "channels.lst"), "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, LIVE))
    cfg = os.path.join(d, "server.cfg")
    mvtest.write_file(cfg, "\n".join([
        "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 256M", "IDR 1", "STORAGE 1:%s" % medium,
        "DATABASE FILE:channels.lst", "HLS 127.0.0.1:%d" % port, "HLSSEGMENTGOPS %d" % gops,
        "HLSSEGMENTDURATION %d" % gops] + list(extra)) + "\n")
    server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
    if server.wait_for("[MAIN] Creating LIVE stream listener...", 30) is None:
        sys.exit("the server did not start: " + server.output())
    encoder = mvtest.live_encoder(udp, 3600, size="640x360")
    return server, port, encoder


def wait_window(port, segments=3, bound=90):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        status, headers, body = ec.http_get(port, "/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE)
        if status == 200 and len(ec.segments(body)[1]) >= segments:
            return headers
        time.sleep(1)
    sys.exit("the live window never listed %d segments" % segments)


def load(port, pids):
    """VIEWERS players for SECS seconds at port: (CPU seconds of pids, loader, loader CPU)."""
    loader = ec.Loader(port, VIEWERS, (LIVE,))
    c0, o0 = cpu_of(pids), own_cpu()
    asyncio.run(loader.run(SECS))
    return cpu_of(pids) - c0, loader, own_cpu() - o0


def cpu_figures(work):
    server, port, encoder = start_origin(os.path.join(work, "origin"), 2, ["HLSCACHESECS 600"])
    edge = None
    try:
        headers = wait_window(port)
        cacheable = "max-age" in headers.get("Cache-Control", "")
        pid = server.proc.pid
        c0 = mvtest.cpu_seconds(pid)
        time.sleep(IDLE_SECS)
        idle = (mvtest.cpu_seconds(pid) - c0) / IDLE_SECS
        print("origin idle (recording, no viewer): %.3f cores" % idle)
        if not cacheable:
            print("NOTE: the server sends no max-age (no HLSCACHESECS): the edge passes every request through")
        rows = []
        cpu, loader, own = load(port, [pid])
        rows.append(("direct", cpu, loader, own, None))
        os.makedirs(os.path.join(work, "edge"))
        edge = ec.Edge(os.path.join(work, "edge"), [port, port])
        if not mvtest.port_open(edge.port, 15):
            sys.exit("nginx did not start")
        nginx = [edge.proc.pid] + children(edge.proc.pid)
        n0 = cpu_of(nginx)
        cpu, loader, own = load(edge.port, [pid])
        rows.append(("through the edge", cpu, loader, own, cpu_of(nginx) - n0))
        for name, cpu, loader, own, ncpu in rows:
            busy = cpu / SECS - idle
            print("%-17s %4d viewers %3d s: %6.0f req/s, %5.1f MB/s, %d errors; origin %.3f cores = %.3f above idle "
                  "= %.3f ms CPU per viewer-second; load generator %.2f cores%s" % (
                      name, VIEWERS, SECS, (len(loader.playlists) + loader.segment_count) / SECS,
                      loader.bytes / SECS / 1e6, len(loader.errors), cpu / SECS, busy,
                      1000 * busy / VIEWERS, own / SECS,
                      "; nginx %.2f cores" % (ncpu / SECS) if ncpu is not None else ""))
        if rows[1][1] > 0:
            print("origin CPU above idle, direct / through the edge: %.1f" % (
                (rows[0][1] / SECS - idle) / max(1e-9, rows[1][1] / SECS - idle)))
    finally:
        if edge:
            edge.stop()
        mvtest.stop_popen(encoder)
        server.close()


def page_latency(test, work, name, server):
    scenario = {"name": name, "query": "?server=%s&autoplay=1&muted=1&channel=%d" % (server, LIVE),
                "timeoutMs": (LATENCY_SECS + 60) * 1000, "expect": {"advance": LATENCY_SECS, "frames": 25 * LATENCY_SECS, "live": True}}
    os.makedirs(os.path.join(work, name))
    with tb.PageServer() as page:
        r = tb.run_browser(test, os.path.join(work, name), page.url, [scenario])[name]
    lat = r.get("latency") or {}
    return "%s: latency %s s (min %s, max %s, %s), longest stall %s ms%s" % (
        name, fmt(lat.get("median")), fmt(lat.get("min")), fmt(lat.get("max")), lat.get("method"),
        r.get("maxStallMs"), "" if r["ok"] else " FAILED: " + r.get("why", ""))


def fmt(v):
    return "-" if v is None else "%.1f" % v


def latency_figures(work):
    missing = tb.missing_prerequisites()
    if missing:
        print("page latency: skipped (%s)" % "; ".join(missing))
        return
    test = unittest.TestCase()
    media = os.path.join(work, "media.ts")
    hls_standin.make_media(media, LATENCY_SECS + 120)
    for gops in (2, 6):
        d = os.path.join(work, "lat%d" % gops)
        server, port, encoder = start_origin(d, gops, ["HLSPROGRAMTIME 1", "HLSSEGMENTCOUNT 5"])
        try:
            wait_window(port, 2)
            print(page_latency(test, d, "server, %d-s segments" % gops, "127.0.0.1:%d" % port))
        finally:
            mvtest.stop_popen(encoder)
            server.close()
        standin = hls_standin.StandIn(media, LIVE, 100000001, gops, 5, initial_gops=4 * gops, program_time=True)
        sport = standin.start()
        try:
            print(page_latency(test, d, "stand-in, %d-s segments" % gops, "127.0.0.1:%d" % sport))
        finally:
            standin.stop()


def main():
    with mvtest.ScratchDir() as work:
        os.chmod(work, 0o755)
        which = os.environ.get("MV_EDGE_BENCH", "cpu,latency")
        if "cpu" in which:
            cpu_figures(work)
        if "latency" in which:
            latency_figures(work)


if __name__ == "__main__":
    main()
