"""A medium that refuses writes under a recording server, end to end, inside private network and
mount namespaces made by the test: ffmpeg sends a live channel as multicast on the namespace's
loopback and the server records it while
- the file system of a sparse medium file (a small tmpfs) runs full, with BULKWRITE 1: the block's
  memory copy keeps the GOPs while its checkpoints are refused;
- the loop device a medium sits on is switched read-only (blockdev --setro), with BULKWRITE 0:
  each GOP is written at once, and refused ones are dropped until a probe passes;
and then takes writes again (the filler file removed, the device switched back). Shown: /health
answers 503 naming the storage while writes fail and 200 once they have passed for a while, the
report marks the storage degraded and counts no save during the fault, recording resumes by itself,
every segment of a time-shift over the whole span answered with 200 carries exactly the bytes of
the GOPs it names as the medium holds them (read here, independently of the programs' code), and
the medium passes the storage tool's check after the stop. The log lines per minute during the
fault and the recording lost per fault are printed. Nothing is sent outside the namespace."""
import http.client
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

from mvtest import (SERVER, TOOL, SAN_ENV, Process, ScratchDir, ffmpeg_encoders, namespaces_available, run,
                    write_file)
from test_crash_recovery import read_medium

SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
CONTENT = 301
GROUP, UDP_PORT = "239.30.1.1", 6301
HLS_PORT, MONITOR_PORT = 18431, 18432
BLOCKS = 4
FAULT_SECONDS = 16
ENCODE_SECONDS = 120  # longer than a scenario; the encoder is stopped at its end
POLLING_LINES = ("[STAT] New SM STAT connection", "[SMON] Starting operation", "Finishing operation with source")


def http_get(port, path, timeout=10):
    """(status, body); a body cut short by the server is returned as far as it came."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        return r.status, body
    finally:
        conn.close()


def gop_packets(path, numbers):
    """{GOP number: its transport packets as stored (the 188-byte packets of its 1344-byte
    records, in order)} for the wanted GOPs of the content, read from the medium's bytes."""
    out = {}
    with open(path, "rb") as f:
        n_blocks = struct.unpack_from("<Q", f.read(48), 24)[0]
        data_start = 1024 + n_blocks * 6216
        for i in range(n_blocks):
            f.seek(1024 + i * 6216)
            info = f.read(72)
            index = f.read(6144)
            if info[9:12] == b"\xff\xff\xff" or struct.unpack_from("<I", info, 4)[0] != CONTENT:
                continue
            count, start = struct.unpack_from("<QQ", info, 16)
            for k in range(count):
                if start + k not in numbers:
                    continue
                at = data_start + i * 33554432 + (struct.unpack_from("<H", index, k * 6)[0] & 0x7FFF) * 1024
                f.seek(at)
                extra_size, data_size = struct.unpack_from("<qQ", f.read(48), 32)
                f.seek(at + 48 + extra_size)
                data = f.read(data_size)
                out[start + k] = b"".join(data[r + 28:r + 1344] for r in range(0, len(data) - 1343, 1344))
    return out


def stamp(t):
    return time.strftime("%Y-%m-%d-%H-%M-%S", time.gmtime(t))


# ---------------------------------------------------------------------------------------------
# Inside the namespaces.

class Scenario:
    """One fault: `medium` is the path the server records on, `image` the file that holds it,
    `fault_on` / `fault_off` make the medium refuse writes and take them again."""

    def __init__(self, folder, name, medium, image, bulk, fault_on, fault_off):
        self.folder, self.name, self.medium, self.image = folder, name, medium, image
        self.fault_on, self.fault_off = fault_on, fault_off
        self.result = {"name": name}
        db = os.path.join(folder, "channels.db")
        write_file(db, "SOURCE 1:ts2v3:%s:%d\nPROGRAM 1:1:0:%d:60:1\n" % (GROUP, UDP_PORT, CONTENT))
        self.cfg = os.path.join(folder, "server-%s.cfg" % name)
        write_file(self.cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M",
            "BULKWRITE %d" % (1 if bulk else 0), "CHECKPOINTSECS 5", "STORAGE 1:%s" % medium,
            "DATABASE FILE:%s" % db, "HLS 127.0.0.1:%d" % HLS_PORT, "MONITOR 127.0.0.1:%d" % MONITOR_PORT,
            "HLSSEGMENTGOPS 2"]) + "\n")

    def wait_health(self, want, seconds):
        """Seconds until /health answered `want` (None when it did not), and the last body."""
        t0 = time.monotonic()
        body = b""
        while time.monotonic() - t0 < seconds:
            try:
                status, body = http_get(MONITOR_PORT, "/health", timeout=5)
                if status == want:
                    return time.monotonic() - t0, body.decode(errors="replace")
            except OSError:
                pass
            time.sleep(0.25)
        return None, body.decode(errors="replace")

    def play(self):
        r = self.result
        encoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=%d" % ENCODE_SECONDS,
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % ENCODE_SECONDS,
             "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
             "-bsf:v", "h264_metadata=aud=insert", "-b:v", "800k", "-c:a", "aac", "-b:a", "48k", "-ac", "1",
             "-f", "mpegts", "udp://%s:%d?pkt_size=1316" % (GROUP, UDP_PORT)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Process([SERVER, "-c", self.cfg], self.folder)
        faulty = False
        try:
            r["ready_s"], _ = self.wait_health(200, 60)
            if server.wait_for("[LIVE] Starting reception for", timeout=30) is None:
                raise RuntimeError("no reception:\n" + server.output()[-3000:])
            time.sleep(8)
            start_wall = time.time() - 7

            # The fault.
            self.fault_on()
            faulty = True
            on_line, on_at = len(server.lines), time.monotonic()
            r["degraded_after_s"], r["health_during"] = self.wait_health(503, 12)
            time.sleep(max(0.0, on_at + FAULT_SECONDS - 4 - time.monotonic()))
            _, report = http_get(MONITOR_PORT, "/")
            r["report_during"] = report.decode(errors="replace")
            _, metrics = http_get(MONITOR_PORT, "/metrics")
            r["metrics_during"] = [m for m in metrics.decode().splitlines() if "movrel_storage_" in m]
            time.sleep(max(0.0, on_at + FAULT_SECONDS - time.monotonic()))
            off_line, fault_s = len(server.lines), time.monotonic() - on_at
            self.fault_off()
            faulty = False
            r["fault_s"] = fault_s
            # The server's own lines: those of the statistics requests this test makes are left
            # out (three a request, four requests a second while it polls /health).
            r["fault_lines"] = [line for line in server.lines[on_line:off_line]
                                if not any(t in line for t in POLLING_LINES)]

            # Back to health, and recording again.
            r["healthy_after_s"], r["health_after"] = self.wait_health(200, 30)
            r["resumed"] = server.wait_for("takes writes again", timeout=5, start=off_line) is not None
            time.sleep(7)

            # A time-shift over the whole span, every segment fetched.
            end_wall = time.time() - 2
            status, playlist = http_get(HLS_PORT, "/CHANNEL%d/START%s/END%s/BITRATE0/playlist.m3u8" %
                                        (CONTENT, stamp(start_wall), stamp(end_wall)))
            r["playlist_status"] = status
            r["playlist"] = playlist.decode(errors="replace")
            segments = []
            for uri in re.findall(r"^(GOPSTART\d+/GOPEND\d+/data\.ts)$", r["playlist"], re.M):
                first, last = (int(x) for x in re.findall(r"\d+", uri))
                s, body = http_get(HLS_PORT, "/CHANNEL%d/BITRATE0/%s" % (CONTENT, uri))
                segments.append({"first": first, "last": last, "status": s, "body": body.hex()})
            r["segments"] = segments
        finally:
            if faulty:
                self.fault_off()
            server.signal(signal.SIGTERM)
            r["status"] = server.wait(60)
            if r["status"] is None:
                server.stop()
            r["output"] = server.output()[-4000:]
            r["errors"] = "\n".join(server.err_lines)[-3000:]
            encoder.terminate()
            try:
                encoder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                encoder.kill()
                encoder.wait(timeout=10)

    def examine(self):
        """The medium after the stop: the tool's check, the stored GOPs and each served segment
        against them."""
        r = self.result
        r["check"] = run([TOOL, self.image, "check"], self.folder, timeout=120)[:2]
        gops, r["problems"], _ = read_medium(self.image)
        stored = sorted(gops.get((CONTENT, 0), {}))
        r["stored"] = stored
        wanted = {n for s in r["segments"] for n in range(s["first"], s["last"] + 1)}
        packets = gop_packets(self.image, wanted)
        for s in r["segments"]:
            body = bytes.fromhex(s.pop("body"))
            s["bytes"] = len(body)
            s["matches"] = segment_matches(body, range(s["first"], s["last"] + 1), packets)
        r["missing_gops"] = (stored[-1] - stored[0] + 1 - len(stored)) if stored else None


def pid_of(packet):
    return ((packet[1] & 0x1F) << 8) | packet[2]


def segment_matches(body, names, packets):
    """The segment is its GOPs as the medium holds them, nothing missing, nothing foreign: each
    GOP delivered as two table packets (PAT, then the PMT on its PID) and then its packets as
    stored, the in-stream PAT and PMT among them sent as null packets."""
    at = 0
    for n in names:
        if n not in packets:
            return False
        want = packets[n]
        head = body[at:at + 376]
        if len(head) < 376 or head[0] != 0x47 or head[188] != 0x47 or pid_of(head) != 0:
            return False
        tables = (0, pid_of(head[188:]))
        got = body[at + 376:at + 376 + len(want)]
        if len(got) != len(want):
            return False
        for i in range(0, len(want), 188):
            stored, served = want[i:i + 188], got[i:i + 188]
            if served != stored and not (pid_of(stored) in tables and pid_of(served) == 0x1FFF):
                return False
        at += 376 + len(want)
    return at == len(body)


def inside(folder):
    results = []
    for name in ("full", "readonly"):
        sub = os.path.join(folder, name)
        os.makedirs(sub, exist_ok=True)
        try:
            if name == "full":
                # A small tmpfs holding a sparse medium of four 32 MiB blocks.
                disk = os.path.join(sub, "disk")
                os.makedirs(disk)
                mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24M", "tmpfs", disk],
                                       capture_output=True, text=True)
                if mount.returncode != 0:
                    results.append({"name": name, "skipped": "no tmpfs: " + mount.stderr.strip()})
                    continue
                medium = os.path.join(disk, "medium")
                status, out, err = run([TOOL, medium, "initfast=%dM" % (BLOCKS * 32 + 1), "1"], sub)
                assert status == 0, out + err
                filler = os.path.join(disk, "filler")

                def fill():
                    with open(filler, "wb") as f:
                        try:
                            while True:
                                f.write(b"\0" * 65536)
                                f.flush()
                        except OSError:
                            pass

                scenario = Scenario(sub, name, medium, medium, True, fill, lambda: os.unlink(filler))
                scenario.play()
                scenario.examine()
                subprocess.run(["umount", disk], check=False)
            else:
                image = os.path.join(sub, "medium.img")
                status, out, err = run([TOOL, image, "initfast=%dM" % (BLOCKS * 32 + 1), "1"], sub)
                assert status == 0, out + err
                loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
                if loop.returncode != 0:
                    results.append({"name": name, "skipped": "no loop device: " + loop.stderr.strip()})
                    continue
                dev = loop.stdout.strip()
                try:
                    scenario = Scenario(sub, name, dev, image, False,
                                        lambda: subprocess.run(["blockdev", "--setro", dev], check=True),
                                        lambda: subprocess.run(["blockdev", "--setrw", dev], check=True))
                    scenario.play()
                finally:
                    subprocess.run(["blockdev", "--flushbufs", dev], check=False)
                    subprocess.run(["losetup", "-d", dev], check=False)
                scenario.examine()
            results.append(scenario.result)
        except Exception as e:  # reported by the outer test
            results.append({"name": name, "error": repr(e)})
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(results, f)


# ---------------------------------------------------------------------------------------------

@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
class DiskFaults(unittest.TestCase):
    def test_full_and_read_only_medium(self):
        if not namespaces_available():
            self.skipTest("network namespaces need root")
        if subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("mount namespaces are not available")
        if not ffmpeg_encoders("libx264", "aac"):
            self.skipTest("ffmpeg with libx264 and aac is needed")
        with ScratchDir() as d:
            env = dict(os.environ)
            env.update(SAN_ENV)
            p = subprocess.run(["unshare", "-n", "-m", "sh", "-c", '%s && exec python3 "$0" --inside "$1"' % SETUP,
                                os.path.abspath(__file__), d],
                               capture_output=True, text=True, timeout=400, env=env, stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
            with open(os.path.join(d, "result.json")) as f:
                results = json.load(f)
            self.assertEqual([r["name"] for r in results], ["full", "readonly"])
            for r in results:
                with self.subTest(r["name"]):
                    if "skipped" in r:
                        print("%s: skipped, %s" % (r["name"], r["skipped"]), file=sys.stderr)
                        continue
                    self.check(r)

    def check(self, r):
        dump = json.dumps({k: v for k, v in r.items() if k != "segments"}, indent=1)[-6000:]
        self.assertNotIn("error", r, dump)
        self.assertEqual(r["status"], 0, dump)
        self.assertNotIn("AddressSanitizer", r["errors"])
        self.assertNotIn("runtime error", r["errors"])
        # While writes fail: 503 naming the storage, the report marks it and counts no save.
        self.assertIsNotNone(r["degraded_after_s"], dump)
        self.assertIn("storage(1) degraded: writes failing (errno ", r["health_during"])
        self.assertIn("Storage(1): DEGRADED, writes failing for (", r["report_during"])
        self.assertIn("DiskSave(0)/", r["report_during"])
        self.assertIn('movrel_storage_degraded{storage="1",', "\n".join(r["metrics_during"]))
        # After: healthy again by itself, recording resumed.
        self.assertIsNotNone(r["healthy_after_s"], dump)
        self.assertTrue(r["resumed"], dump)
        # The medium: sound, and every segment answered 200 is the medium's bytes of its GOPs.
        self.assertEqual(r["check"][0], 0, r["check"][1][-2000:])
        self.assertEqual(r["problems"], [], dump)
        self.assertEqual(r["playlist_status"], 200, r["playlist"])
        served = [s for s in r["segments"] if s["status"] == 200]
        self.assertGreater(len(served), 10, r["playlist"])
        wrong = [s for s in served if not s["matches"]]
        self.assertEqual(wrong, [], dump)
        stored = r["stored"]
        self.assertGreater(len(stored), 20, dump)
        lines = len(r["fault_lines"])
        print("%s: /health 503 after %.1f s, 200 again %.1f s after the fault (%.0f s); %d log lines "
              "during it (%.0f per minute); %d of %d segments served, all equal to the medium; "
              "recording lost: %d s (1-second GOPs missing on the medium)" %
              (r["name"], r["degraded_after_s"], r["healthy_after_s"], r["fault_s"], lines,
               lines * 60.0 / r["fault_s"], len(served), len(r["segments"]), r["missing_gops"]),
              file=sys.stderr)
        for line in r["fault_lines"][:12]:
            print("    " + line, file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        unittest.main()
