"""/metrics and /health on the MONITOR port of the running server: /health answers 503 while the
media are scanned and the listeners come up, then 200; a medium that cannot be opened keeps it
at 503 with the reason; /metrics passes `promtool check metrics`, answers 200 concurrent
scrapes without disturbing the server, leaves the report at / as it was, and its
continuity-error counter of a channel rises when the stream received (in a private network
namespace) has counter gaps."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from mvtest import (SERVER, SOURCE_DIR, TOOL, Process, ScratchDir, free_port, namespaces_available, run,
                    run_namespaced, stop_into, write_file)

FIXTURE = os.path.join(SOURCE_DIR, "tests", "fixtures", "h264_aac.ts")
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
GROUP, GROUP_PORT, CONTENT = "239.10.9.1", 5091, 1234
CC_SERIES = 'movrel_channel_continuity_errors_total{content="%d",substream="0"}' % CONTENT


def get(port, path, timeout=10):
    """(status, headers, body text) of one GET on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        conn.close()


def samples(text):
    """Sample lines of an exposition text: series (name and labels) -> value."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def promtool_check(text):
    """(ok, output) of `promtool check metrics` on the text; None when promtool is missing."""
    if shutil.which("promtool") is None:
        return None
    p = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    return p.returncode == 0, p.stdout + p.stderr


def start_server(folder, monitor, extra=(), medium_size="100M"):
    medium = os.path.join(folder, "medium1")
    status, out, err = run([TOOL, medium, "initfast=%s" % medium_size, "1"], folder, timeout=60)
    assert status == 0, out + err
    cfg = os.path.join(folder, "server.cfg")
    write_file(cfg, "\n".join(["SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M",
                               "STORAGE 1:%s" % medium, "MONITOR 127.0.0.1:%d" % monitor] + list(extra)) + "\n")
    return Process([SERVER, "-c", cfg], folder)


class MetricsAndHealth(unittest.TestCase):
    def test_health_goes_from_503_to_200_across_start_up(self):
        monitor, hls = free_port(), free_port()
        # The HLS port is held by the test at first: the listener retries its bind every second,
        # so the server stays not ready (503) for as long as the test holds it, whatever the
        # speed of the scan, and becomes ready (200) once it is released.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", hls))
        holder.listen(1)
        with ScratchDir() as d:
            p = start_server(d, monitor, ["HLS 127.0.0.1:%d" % hls], medium_size="8G")
            self.addCleanup(p.close)
            seen = []  # (status, body) in order, consecutive repeats once

            def poll(until, seconds):
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    try:
                        status, _, body = get(monitor, "/health", timeout=5)
                    except OSError:
                        time.sleep(0.005)
                        continue
                    if not seen or seen[-1] != (status, body):
                        seen.append((status, body))
                    if until(status, body):
                        return True
                    time.sleep(0.01)
                return False

            held = "listener hls (port %d) not up\n" % hls
            self.assertTrue(poll(lambda st, body: st == 503 and body == held, 60), (seen, p.output()[-3000:]))
            holder.close()
            self.assertTrue(poll(lambda st, body: st == 200, 30), (seen, p.output()[-3000:]))
            self.assertEqual(seen[-1], (200, "ok\n"), seen)
            for status, body in seen[:-1]:
                self.assertEqual(status, 503, seen)
                for reason in body.splitlines():
                    self.assertRegex(reason, r"^(storage scan in progress|listener hls \(port %d\) not up)$" % hls)
            # Still ready a moment later, and said so by the metrics too.
            self.assertEqual(get(monitor, "/health")[0], 200)
            self.assertEqual(samples(get(monitor, "/metrics")[2]).get("movrel_ready"), 1.0)
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(20), 0, p.output()[-3000:])

    def test_failed_medium_keeps_health_at_503(self):
        monitor = free_port()
        with ScratchDir() as d:
            p = start_server(d, monitor, ["STORAGE 2:%s" % os.path.join(d, "missing-medium")])
            self.addCleanup(p.close)
            self.assertIsNotNone(p.wait_for("[MAIN] Creating LIVE stream listener...", timeout=30), p.output())
            time.sleep(0.5)
            status, headers, body = get(monitor, "/health")
            self.assertEqual((status, body), (503, "storage(2) failed: could not be opened\n"))
            self.assertEqual(headers["Content-Type"], "text/plain")
            m = samples(get(monitor, "/metrics")[2])
            self.assertEqual(m["movrel_ready"], 0.0)
            self.assertEqual(m['movrel_storage_open{storage="2",path="%s"}' % os.path.join(d, "missing-medium")], 0.0)
            self.assertEqual(m['movrel_storage_open{storage="1",path="%s"}' % os.path.join(d, "medium1")], 1.0)
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(20), 0, p.output()[-3000:])

    def test_metrics_parse_and_200_concurrent_scrapes_all_answer(self):
        monitor = free_port()
        with ScratchDir() as d:
            p = start_server(d, monitor)
            self.addCleanup(p.close)
            self.assertIsNotNone(p.wait_for("[MAIN] Creating LIVE stream listener...", timeout=30), p.output())

            status, headers, text = get(monitor, "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            self.assertEqual(int(headers["Content-Length"]), len(text.encode()))
            checked = promtool_check(text)
            if checked is None:
                print("promtool is not installed (Debian package prometheus): its check is skipped",
                      file=sys.stderr)
            else:
                self.assertTrue(checked[0], checked[1] + "\n" + text)
            m = samples(text)
            self.assertEqual(m['movrel_storage_free_blocks{storage="1",path="%s"}' % os.path.join(d, "medium1")], 2.0)
            self.assertEqual(m["movrel_storage_scanned"], 1.0)

            # The report at / is untouched by the new paths.
            report = get(monitor, "/")
            self.assertEqual(report[1]["Content-Type"], "text/plain")
            self.assertFalse(report[2].startswith("#"), report[2][:200])

            # 200 scrapes at once: every one answers in full; the server's threads stay bounded.
            pid = p.proc.pid
            threads_seen = []
            stop = threading.Event()

            def sample_threads():
                while not stop.is_set():
                    try:
                        with open("/proc/%d/status" % pid) as f:
                            threads_seen.extend(int(l.split()[1]) for l in f if l.startswith("Threads:"))
                    except OSError:
                        pass
                    time.sleep(0.1)

            results = [None] * 200

            def scrape(i):
                try:
                    results[i] = get(monitor, "/metrics", timeout=120)
                except Exception as e:  # noqa: BLE001 - recorded for the assertion below
                    results[i] = e

            sampler = threading.Thread(target=sample_threads)
            sampler.start()
            before = None
            with open("/proc/%d/status" % pid) as f:
                before = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
            workers = [threading.Thread(target=scrape, args=(i,)) for i in range(200)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(180)
            stop.set()
            sampler.join(10)
            self.assertFalse(any(w.is_alive() for w in workers), "scrapes still running after 180 s")
            failed = [r for r in results if not (isinstance(r, tuple) and r[0] == 200)]
            self.assertEqual(failed, [], "%d of 200 scrapes failed" % len(failed))
            for r in results:
                self.assertIn("# TYPE movrel_vod_pushes_total counter\n", r[2])
            # One reporter thread per connection being served, never more than the bound.
            self.assertLessEqual(max(threads_seen), before + 256, threads_seen[-20:])

            # The server is as it was.
            self.assertEqual(get(monitor, "/health")[0], 200)
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(20), 0, p.output()[-3000:])
            self.assertNotIn("AddressSanitizer", "\n".join(p.err_lines))

    def test_continuity_errors_counted_from_a_stream_with_gaps(self):
        if not namespaces_available():
            self.skipTest("network namespaces need root")
        with ScratchDir() as d:
            p = run_namespaced(__file__, SETUP, [d], timeout=240)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            with open(os.path.join(d, "result.json")) as f:
                result = json.load(f)
            out = result["output"]
            self.assertTrue(result["ready"], out[-4000:])
            self.assertEqual(result["status"], 0, out[-4000:] + result["errors"][-3000:])
            clean, gaps = samples(result["clean"]), samples(result["gaps"])
            self.assertIn(CC_SERIES, clean, result["clean"])
            self.assertEqual(clean[CC_SERIES], 0.0, result["clean"])
            # Each gap is two errors (the jump, and the step back to the running counter).
            self.assertGreaterEqual(gaps[CC_SERIES] - clean[CC_SERIES], result["injected"], result["gaps"])
            for name in ("received_bytes_total", "received_gops_total"):
                series = 'movrel_channel_%s{content="%d",substream="0"}' % (name, CONTENT)
                self.assertGreater(clean[series], 0, result["clean"])
                self.assertGreater(gaps[series], clean[series], result["gaps"])
            # The operator's contents list on the same port names the channel and its span.
            contents = json.loads(result["contents"])
            listed = [c for c in contents["contents"] if c["content"] == CONTENT]
            self.assertEqual(len(listed), 1, result["contents"])
            self.assertEqual(listed[0]["kind"], "channel")
            self.assertIsNotNone(listed[0]["last"], result["contents"])
            checked = promtool_check(result["gaps"])
            if checked is not None:
                self.assertTrue(checked[0], checked[1] + "\n" + result["gaps"])


# ---------------------------------------------------------------------------------------------
# Inside the namespace: the server with one channel, a sender of the fixture stream, scrapes.

def packets_with_continuous_counters(data):
    """The fixture's packets with every PID's continuity counter rewritten to run on without a
    break across repeats of the file (packets without payload keep the counter)."""
    counters = {}
    out = []
    for off in range(0, len(data) - 187, 188):
        pkt = bytearray(data[off:off + 188])
        pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
        has_payload = (pkt[3] & 0x10) != 0
        cc = counters.get(pid, 15)
        if has_payload:
            cc = (cc + 1) & 0x0F
            counters[pid] = cc
        pkt[3] = (pkt[3] & 0xF0) | cc
        out.append(pkt)
    return out, counters


def send(sock, packets, seconds, gap_every=0):
    """Sends the packets seven to a datagram, paced over `seconds`. With gap_every, every
    gap_every-th video packet (PID 0x100) gets a counter 5 ahead of its own; returns how many."""
    injected = 0
    video = 0
    datagrams = [packets[i:i + 7] for i in range(0, len(packets), 7)]
    pause = seconds / max(1, len(datagrams))
    for group in datagrams:
        payload = bytearray()
        for pkt in group:
            pkt = bytearray(pkt)
            pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
            if pid == 0x100 and (pkt[3] & 0x10):
                video += 1
                if gap_every and video % gap_every == 0:
                    pkt[3] = (pkt[3] & 0xF0) | (((pkt[3] & 0x0F) + 5) & 0x0F)
                    injected += 1
            payload += pkt
        sock.sendto(bytes(payload), (GROUP, GROUP_PORT))
        time.sleep(pause)
    return injected


def scrape(port):
    return get(port, "/metrics")[2]


def inside(folder):
    monitor = free_port()
    db = os.path.join(folder, "channels.db")
    write_file(db, "SOURCE 1:ts2v3:%s:%d\nPROGRAM 1:1:0:%d:60:1\n" % (GROUP, GROUP_PORT, CONTENT))
    server = start_server(folder, monitor, ["SYNCDATA 0", "DATABASE FILE:%s" % db])
    result = {"ready": False, "status": None, "injected": 0, "clean": "", "gaps": "", "contents": ""}
    try:
        result["ready"] = server.wait_for("[LIVE] Starting reception for", timeout=60) is not None
        if result["ready"]:
            with open(FIXTURE, "rb") as f:
                data = f.read()
            first, _ = packets_with_continuous_counters(data)
            # The same packets again, counters running on from the first pass.
            again, _ = packets_with_continuous_counters(data + data)
            again = again[len(first):]
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
            try:
                send(sock, first, 3.0)
                time.sleep(1.5)
                result["clean"] = scrape(monitor)
                result["injected"] = send(sock, again, 3.0, gap_every=40)
                time.sleep(1.5)
                result["gaps"] = scrape(monitor)
                result["contents"] = get(monitor, "/contents.json")[2]
            finally:
                sock.close()
    finally:
        stop_into(server, result)
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        unittest.main()
