#!/usr/bin/python3
"""End-to-end figures of the WebSocket service, measured with python3-websockets against the
real server on loopback (bench/run_websocket.sh builds it in Release and runs this):

  - play -> first data message, from the GOP cache (a live channel's edge; target < 5 ms) and
    from storage (a VOD title after a restart, READCACHE 0: every play is a storage read), each
    beside a WebSocket ping -> pong on the same connection (the loop and the client's own cost);
  - 100 clients playing the live channel at stream rate, acknowledging every message: the
    server's CPU and memory per client, beside the same server with no client in the same run,
    and the load generator's own CPU;
  - one connection acknowledging at once: throughput of a VOD title from storage, beside the same
    bytes over a plain loopback TCP connection read by the same interpreter (the client's bound).

Usage: bench/ws_bench.py <build dir>"""
import asyncio
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MV_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench"))
import mvtest  # noqa: E402
from mvtest import cpu_seconds, free_port, rss_kb  # noqa: E402
import test_vod_ingest as vi  # noqa: E402

LIVE = 101
TITLE = 100000005
CLIENTS = 100
PROTO = ["movrel-ws"]


def play(content, **keys):
    m = {"cmd": "play", "contentId": str(content), "session": 1, "connect": 1, "connects": 1}
    m.update(keys)
    return json.dumps(m)


def header_of(msg):
    h = int.from_bytes(msg[:4], "little")
    return json.loads(msg[4:4 + h - 1])


async def first_message_ms(url, content, rounds, **keys):
    """Median and spread of play -> first data message, and of ping -> pong, same connection."""
    plays, pings = [], []
    async with websockets.connect(url, subprotocols=PROTO, max_size=None) as ws:
        for i in range(rounds):
            k = {key: (v(i) if callable(v) else v) for key, v in keys.items()}
            t0 = time.perf_counter()
            await ws.send(play(content, **k))
            while True:
                msg = await asyncio.wait_for(ws.recv(), 10)
                if header_of(msg)["type"] != "nogop":
                    break
                await asyncio.sleep(0.2)
                t0 = time.perf_counter()
                await ws.send(play(content, **k))
            plays.append((time.perf_counter() - t0) * 1000)
            await ws.send(json.dumps({"cmd": "pause"}))
            await asyncio.sleep(0.05)
            while True:  # drain the burst sent after the first message
                try:
                    await asyncio.wait_for(ws.recv(), 0.05)
                except asyncio.TimeoutError:
                    break
            t0 = time.perf_counter()
            pong = await ws.ping()
            await asyncio.wait_for(pong, 5)
            pings.append((time.perf_counter() - t0) * 1000)
    return plays, pings


def spread(v):
    v = sorted(v)
    return "median %.2f ms (p10 %.2f, p90 %.2f)" % (statistics.median(v), v[len(v) // 10], v[len(v) * 9 // 10])


async def many_clients(url, seconds):
    counts = [0] * CLIENTS

    async def client(i):
        async with websockets.connect(url, subprotocols=PROTO, max_size=None) as ws:
            await ws.send(play(LIVE))
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    msg = await asyncio.wait_for(ws.recv(), 1)
                except asyncio.TimeoutError:
                    continue
                if header_of(msg)["type"] == "nogop":  # at the live edge: ask again shortly
                    await asyncio.sleep(0.2)
                    await ws.send('{"cmd":"getFragment"}')
                    continue
                counts[i] += 1
                await ws.send('{"cmd":"ack"}')
    await asyncio.gather(*(client(i) for i in range(CLIENTS)))
    return counts


async def throughput(url):
    total, last = 0, 0
    async with websockets.connect(url, subprotocols=PROTO, max_size=None) as ws:
        t0 = time.perf_counter()
        await ws.send(play(TITLE, segment="1"))
        while True:
            msg = await asyncio.wait_for(ws.recv(), 10)
            await ws.send('{"cmd":"ack"}')
            total += len(msg)
            h = header_of(msg)
            if h["type"] == "data":
                last = int(h["segmentId"])
            if h["type"] == "eos":
                break
        return total, time.perf_counter() - t0, last


def hls_data(port, first, last):
    """HLS data.ts of GOPs first..last of the title, one HTTP/1.0 request, read as the
    reference reads: body bytes and seconds from the request to the end of the body."""
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    s.sendall(b"GET /CHANNEL%d/GOPSTART%d/GOPEND%d/data.ts HTTP/1.0\r\n\r\n" % (TITLE, first, last))
    got = bytearray()
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += b
    dt = time.perf_counter() - t0
    s.close()
    head = got.find(b"\r\n\r\n")
    return (len(got) - head - 4 if head >= 0 else 0), dt


def tcp_reference(nbytes):
    """The same number of bytes over loopback TCP into this interpreter."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    chunk = b"\0" * (1 << 20)

    def sender():
        c, _ = srv.accept()
        left = nbytes
        while left > 0:
            n = min(left, len(chunk))
            c.sendall(chunk[:n])
            left -= n
        c.close()

    t = threading.Thread(target=sender)
    t.start()
    s = socket.create_connection(srv.getsockname())
    t0 = time.perf_counter()
    got = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
    dt = time.perf_counter() - t0
    s.close()
    t.join()
    srv.close()
    return got, dt


def main():
    with mvtest.ScratchDir() as d:
        medium = os.path.join(d, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=300M", "1"], d, timeout=60)
        assert status == 0, out + err
        title = os.path.join(d, "title.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:v", "libx264",
                        "-preset", "veryfast", "-b:v", "4M", "-g", "25", "-bsf:v", "h264_metadata=aud=insert",
                        "-c:a", "aac", "-t", "40", "-f", "mpegts", title], check=True, timeout=600)
        vod_port = free_port()
        cfg = os.path.join(d, "ingest.cfg")
        mvtest.write_file(cfg, "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nSTORAGE 1:%s\n"
                               "VODINGEST 127.0.0.1:%d\n" % (medium, vod_port))
        ingest = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
        assert ingest.wait_for("[MAIN] Creating LIVE stream listener...", 30) is not None
        time.sleep(0.5)
        status, out, err = mvtest.run([vi.PUSH, title, "127.0.0.1:%d" % vod_port, str(TITLE)], d, timeout=300,
                                      env={"TZ": "UTC"})
        assert status == 0, out + err
        ingest.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % TITLE, 30)
        ingest.stop()

        ws_port, hls_port, udp = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
        mvtest.write_file(os.path.join(d, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, LIVE))
        cfg = os.path.join(d, "server.cfg")
        mvtest.write_file(cfg, "SCREENLOG 0\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 128M\nIDR 1\nREADCACHE 0\n"
                               "STORAGE 1:%s\nDATABASE FILE:channels.lst\nSHIFTHL 2\nWS 127.0.0.1:%d\n"
                               "WSBURSTMAX 4\nWSTIMEOUTSEC 60\nHLS 127.0.0.1:%d\n" % (medium, ws_port, hls_port))
        server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
        encoder = mvtest.live_encoder(udp, 600, size="640x360", preset="ultrafast", video_rate="2M")
        try:
            url = "ws://127.0.0.1:%d/" % ws_port
            time.sleep(12)  # some seconds of the live channel in the cache
            pid = server.proc.pid
            print("WebSocket figures (%s, %d CPUs, server of %s, python3-websockets %s client)"
                  % (os.uname().release, os.cpu_count(), mvtest.BUILD_DIR, websockets.__version__))

            plays, pings = asyncio.run(first_message_ms(url, LIVE, 60))
            print("play -> first data message, cache (live edge)   %s   (target < 5 ms)" % spread(plays))
            print("  reference: ping -> pong, same connection      %s" % spread(pings))
            plays, pings = asyncio.run(first_message_ms(url, TITLE, 40, segment=lambda i: str(1 + (i * 7) % 39)))
            print("play -> first data message, storage (VOD)       %s" % spread(plays))
            print("  reference: ping -> pong, same connection      %s" % spread(pings))

            seconds = 20
            rss0, cpu0, t0 = rss_kb(pid), cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            idle_cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0) * 100
            me0 = resource.getrusage(resource.RUSAGE_SELF)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            result = {}

            def sample():
                time.sleep(seconds / 2)
                result["rss"] = rss_kb(pid)

            th = threading.Thread(target=sample)
            th.start()
            counts = asyncio.run(many_clients(url, seconds))
            th.join()
            busy_cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0) * 100
            me1 = resource.getrusage(resource.RUSAGE_SELF)
            gen_cpu = ((me1.ru_utime + me1.ru_stime) - (me0.ru_utime + me0.ru_stime)) / (time.monotonic() - t0) * 100
            print("%d clients at stream rate (2 Mbit/s live, %d s): %.0f..%.0f messages each"
                  % (CLIENTS, seconds, min(counts), max(counts)))
            print("  server CPU %.1f %% (%.3f %% per client) beside %.1f %% with no client; "
                  "memory %+d kB (%.0f kB per client); load generator CPU %.0f %%"
                  % (busy_cpu, (busy_cpu - idle_cpu) / CLIENTS, idle_cpu, result["rss"] - rss0,
                     (result["rss"] - rss0) / CLIENTS, gen_cpu))

            rates, refs, hls = [], [], []
            for _ in range(7):  # the whole title each time, from storage (READCACHE 0)
                nbytes, dt, last = asyncio.run(throughput(url))
                rates.append(nbytes * 8 / dt / 1e6)
                ref_bytes, ref_dt = tcp_reference(nbytes)
                refs.append(ref_bytes * 8 / ref_dt / 1e6)
                hls_bytes, hls_dt = hls_data(hls_port, 1, last)
                hls.append(hls_bytes * 8 / hls_dt / 1e6)
            rates.sort()
            refs.sort()
            hls.sort()
            print("one connection, immediate acks, VOD from storage (%d bytes, 7 plays): median %.0f Mbit/s "
                  "(%.0f..%.0f)" % (nbytes, rates[3], rates[0], rates[-1]))
            print("  reference: the same bytes over loopback TCP into this client: median %.0f Mbit/s (%.0f..%.0f)"
                  % (refs[3], refs[0], refs[-1]))
            print("  beside: HLS data.ts of the same GOPs (1..%d, %d bytes) from the same server into this client: "
                  "median %.0f Mbit/s (%.0f..%.0f)" % (last, hls_bytes, hls[3], hls[0], hls[-1]))
        finally:
            mvtest.stop_popen(encoder)
            server.stop()


if __name__ == "__main__":
    main()
