"""Crashes of the recording server, end to end, inside a private network namespace made by the
test: ffmpeg sends two live channels (a fast one that fills a 32 MiB block every dozen seconds
and a slow one) as multicast on the namespace's loopback; the server records them and is killed
with SIGKILL shortly after start-up, in the middle of a block, while it saves a block and in the
middle of a VOD push, and is restarted each time. After every kill and at the end the medium is
read here, independently of the programs' code: no block describes a GOP whose record is missing,
GOP numbers never repeat and rise with time, every GOP on the medium after a kill is still there
at the end, the half-pushed title is absent, the storage tool's check passes, and the recording
lost per crash (GOPs the writer had appended that are not on the medium) stays within the
checkpoint interval plus one GOP. Nothing is sent outside the namespace."""
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import time
import unittest

from mvtest import (BUILD_DIR, SERVER, TOOL, SAN_ENV, Process, ScratchDir, crc32_mpeg2, ffmpeg_encoders,
                    namespaces_available, run, run_namespaced, write_file)

PUSH_TOOL = os.path.join(BUILD_DIR, "movrel-vod-push", "movrel-vod-push")

SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
CHECKPOINT_SECS = 5
VOD_PORT = 17420
VOD_TITLE = 100000777
BLOCKS = 40
ENCODE_SECONDS = 150  # longer than the scenario; the encoders are stopped at its end

# Channels: content number -> (group, port, encoder arguments). One-second GOPs.
CHANNELS = {
    201: ("239.20.1.1", 6001, ["-c:v", "mpeg2video", "-g", "25", "-b:v", "20M", "-minrate", "20M",
                               "-maxrate", "20M", "-bufsize", "2M", "-c:a", "mp2", "-b:a", "64k", "-ac", "1"]),
    202: ("239.20.1.2", 6002, ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25",
                               "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert", "-b:v", "1M", "-c:a", "aac", "-b:a", "48k", "-ac", "1"]),
}

SAVED = re.compile(r"\[FM\] CID\(0\)\(0\)\((\d+)\) saved GOP\((\d+)\)")


def encoder(content, seconds):
    group, port, args = CHANNELS[content]
    d = ":duration=%d" % seconds
    return (["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25" + d,
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000" + d] + args +
            ["-f", "mpegts", "udp://%s:%d?pkt_size=1316" % (group, port)])


# ---------------------------------------------------------------------------------------------
# The medium, read here from its bytes.

def read_medium(path):
    """{(content, sub): {number: (time, block)}}, the list of problems found, and the number of
    used blocks."""
    gops = {}
    problems = []
    used = 0
    with open(path, "rb") as f:
        header = f.read(48)
        if struct.unpack_from("<I", header, 40)[0] != crc32_mpeg2(header[:40]):
            return gops, ["storage header CRC"], 0
        n_blocks = struct.unpack_from("<Q", header, 24)[0]
        data_start = 1024 + n_blocks * 6216
        for i in range(n_blocks):
            f.seek(1024 + i * 6216)
            info = f.read(72)
            index = f.read(6144)
            content, sub = struct.unpack_from("<IB", info, 4)
            writer = info[9:12]
            count, start, end, t0, t1 = struct.unpack_from("<QQQQQ", info, 16)
            size, index_crc, info_crc = struct.unpack_from("<III", info, 56)
            if info_crc != crc32_mpeg2(info[:64]) or index_crc != crc32_mpeg2(index):
                problems.append("block %d: CRC" % i)
                continue
            if writer == b"\xff\xff\xff":
                if count != 0 or size != 0:
                    problems.append("block %d: free with GOPs" % i)
                continue
            used += 1
            if count == 0 or count > 1024 or end != start + count - 1 or t0 == 0 or t1 < t0:
                problems.append("block %d: counts %d %d-%d times %d %d" % (i, count, start, end, t0, t1))
                continue
            if any(index[count * 6:]):
                problems.append("block %d: index entries past the count" % i)
            entries = [struct.unpack_from("<HHH", index, k * 6) for k in range(count)]
            region = data_start + i * 33554432
            record_end = 0
            for k, (info_start, time_offset, packets) in enumerate(entries):
                at = (info_start & 0x7FFF) * 1024
                where = "block %d entry %d" % (i, k)
                if at < record_end:
                    problems.append(where + ": overlaps the previous record")
                    break
                f.seek(region + at)
                rec = f.read(48)
                signature, number, cid, gop_time, extra_size, data_size = struct.unpack("<QQQQqQ", rec)
                if signature != 0x823370991223FFCA:
                    problems.append(where + ": no record header (GOP %d described)" % (start + k))
                    break
                if number != start + k or (cid & 0xFFFFFFFFFF) != (content | sub << 32):
                    problems.append(where + ": record of GOP %d content %x" % (number, cid))
                    break
                extra = f.read(extra_size) if 12 <= extra_size < 33554432 else b""
                if len(extra) < 12 or struct.unpack_from("<I", extra, 8)[0] != extra_size or \
                        struct.unpack_from("<I", extra, 4)[0] != crc32_mpeg2(extra[8:]):
                    problems.append(where + ": extra data")
                    break
                if packets != data_size // 1344 * 7:
                    problems.append(where + ": packet count")
                record_end = at + 48 + extra_size + data_size
                f.seek(region + record_end - 1)
                if record_end > 0x1FFFFFF or len(f.read(1)) != 1:
                    problems.append(where + ": record beyond the region")
                    break
                numbers = gops.setdefault((content, sub), {})
                if number in numbers:
                    problems.append("GOP %d of %d/%d twice (blocks %d and %d)" % (number, content, sub,
                                                                                  numbers[number][1], i))
                numbers[number] = (gop_time, i)
            else:
                if record_end != size:
                    problems.append("block %d: records end at %d, data size %d" % (i, record_end, size))
    return gops, problems, used


# ---------------------------------------------------------------------------------------------
# Inside the namespace: encoders, the server started and killed, the medium read after each kill.

class Scenario:
    def __init__(self, folder):
        self.folder = folder
        self.medium = os.path.join(folder, "medium")
        self.cfg = os.path.join(folder, "server.cfg")
        self.runs = []
        db = os.path.join(folder, "channels.db")
        lines = []
        for sid, (content, (group, port, _)) in enumerate(sorted(CHANNELS.items()), start=1):
            lines += ["SOURCE %d:ts2v3:%s:%d" % (sid, group, port), "PROGRAM %d:1:0:%d:60:1" % (sid, content)]
        write_file(db, "\n".join(lines) + "\n")
        write_file(self.cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "VERBOSE 1",
            "CHECKPOINTSECS %d" % CHECKPOINT_SECS, "VODINGEST 127.0.0.1:%d" % VOD_PORT,
            "STORAGE 1:%s" % self.medium, "DATABASE FILE:%s" % db]) + "\n")

    def start(self):
        server = Process([SERVER, "-c", self.cfg], self.folder)
        at = 0
        for _ in CHANNELS:
            i = server.wait_for("[LIVE] Starting reception for", timeout=60, start=at)
            if i is None:
                raise RuntimeError("no reception started:\n" + server.output()[-4000:])
            at = i + 1
        return server

    def saved(self, server):
        """{content: [first, last]} of the GOPs the writers appended in this run (from the log)."""
        out = {}
        for line in list(server.lines):
            m = SAVED.search(line)
            if m:
                content, number = int(m.group(1)), int(m.group(2))
                if content not in CHANNELS:
                    continue
                first_last = out.setdefault(content, [number, number])
                first_last[1] = max(first_last[1], number)
        return out

    def wait_saved(self, server, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.saved(server)) == len(CHANNELS):
                return True
            time.sleep(0.1)
        return False

    def kill(self, server, kind, extra=None):
        appended = self.saved(server)
        server.signal(signal.SIGKILL)
        status = server.wait(20)
        gops, problems, used = read_medium(self.medium)
        check = run([TOOL, self.medium, "check"], self.folder, timeout=180)
        self.runs.append(dict(kind=kind, status=status, appended=appended, problems=problems, used=used,
                              check=[check[0], check[1][-3000:]],
                              stored={"%d/%d" % k: sorted(v) for k, v in gops.items()},
                              output=server.output()[-3000:], extra=extra or {}))

    def vod_title(self):
        """A title of about 100 MB (over three blocks) in one-second GOPs."""
        path = os.path.join(self.folder, "title.ts")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=40",
                        "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=40"] +
                       CHANNELS[201][2] + ["-f", "mpegts", path],
                       check=True, timeout=120, stdin=subprocess.DEVNULL, capture_output=True)
        return path

    def play(self):
        title = self.vod_title()
        encoders = [subprocess.Popen(encoder(c, ENCODE_SECONDS), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in CHANNELS]
        try:
            # 1. Shortly after start-up: both writers have appended their first GOPs.
            server = self.start()
            if not self.wait_saved(server):
                raise RuntimeError("nothing recorded:\n" + server.output()[-4000:])
            time.sleep(1.5)
            self.kill(server, "after start-up")

            # 2. In the middle of a block.
            server = self.start()
            self.wait_saved(server)
            time.sleep(8)
            self.kill(server, "mid-block")

            # 3. While a block is saved: the fast channel's writer leaves its full block.
            server = self.start()
            self.wait_saved(server)
            i = server.wait_for("[CHUNK] CID(0)(0)(201) flushing block(", timeout=60)
            if i is None:
                raise RuntimeError("no block switch:\n" + server.output()[-4000:])
            self.kill(server, "block save")

            # 4. In the middle of a VOD push: after the title's first block was left.
            server = self.start()
            self.wait_saved(server)
            push = subprocess.Popen([PUSH_TOOL, title, "127.0.0.1:%d" % VOD_PORT, str(VOD_TITLE)],
                                    cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, env=dict(os.environ, **SAN_ENV))
            i = server.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % VOD_TITLE, timeout=90)
            pushed = sum(1 for line in list(server.lines) if "(%d), GOP (" % VOD_TITLE in line)
            self.kill(server, "VOD push", {"left_a_block": i is not None, "pushed_gops": pushed})
            try:
                push_out, _ = push.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                push.kill()
                push_out, _ = push.communicate(timeout=10)
            self.runs[-1]["extra"].update(push_status=push.returncode, push_out=push_out[-1500:])

            # 5. A last run, stopped cleanly.
            server = self.start()
            self.wait_saved(server)
            time.sleep(4)
            appended = self.saved(server)
            server.signal(signal.SIGTERM)
            status = server.wait(60)
            if status is None:
                server.stop()
            self.runs.append(dict(kind="SIGTERM", status=status, appended=appended,
                                  output=server.output()[-3000:], errors="\n".join(server.err_lines)[-3000:]))
        finally:
            for e in encoders:
                e.terminate()
            for e in encoders:
                try:
                    e.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    e.kill()
                    e.wait(timeout=10)


def inside(folder):
    scenario = Scenario(folder)
    result = {"error": None}
    try:
        scenario.play()
    except Exception as e:  # reported by the outer test
        result["error"] = repr(e)
    result["runs"] = scenario.runs
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(result, f)


# ---------------------------------------------------------------------------------------------

@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL) and os.path.exists(PUSH_TOOL),
                     "programs not built")
class CrashRecovery(unittest.TestCase):
    def test_sigkill_at_several_moments(self):
        if not namespaces_available():
            self.skipTest("network namespaces need root")
        if not ffmpeg_encoders("libx264", "mpeg2video", "mp2", "aac"):
            self.skipTest("ffmpeg with libx264, mpeg2video, mp2 and aac is needed")
        with ScratchDir() as d:
            medium = os.path.join(d, "medium")
            status, out, err = run([TOOL, medium, "initfast=%dM" % ((BLOCKS + 2) * 32), "1"], d, timeout=60)
            self.assertEqual(status, 0, out + err)
            p = run_namespaced(__file__, SETUP, [d], timeout=600)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            with open(os.path.join(d, "result.json")) as f:
                result = json.load(f)
            runs = result["runs"]
            self.assertIsNone(result["error"], json.dumps(runs, indent=1)[-6000:])
            self.assertEqual([r["kind"] for r in runs],
                             ["after start-up", "mid-block", "block save", "VOD push", "SIGTERM"])
            self.check_runs(runs)

            final, problems, _ = read_medium(medium)
            self.assertEqual(problems, [])
            status, out, err = run([TOOL, medium, "check"], d, timeout=180)
            self.assertEqual(status, 0, out + err)
            self.check_final(runs, final)

    def check_runs(self, runs):
        losses = {c: [] for c in CHANNELS}
        previous_last = {}
        for r in runs:
            where = r["kind"]
            self.assertTrue(r["appended"], where)
            for content, (first, last) in sorted(r["appended"].items()):
                content = int(content)
                # Numbers never fall back: each run starts past everything handed out before.
                if content in previous_last:
                    self.assertGreater(first, previous_last[content], (where, content))
                previous_last[content] = last
            if r["kind"] == "SIGTERM":
                self.assertEqual(r["status"], 0, r["output"] + r["errors"])
                self.assertNotIn("AddressSanitizer", r["errors"])
                self.assertNotIn("runtime error", r["errors"])
                continue
            self.assertEqual(r["status"], -signal.SIGKILL, where)
            self.assertEqual(r["problems"], [], where)
            self.assertEqual(r["check"][0], 0, (where, r["check"][1]))
            # What the writers had appended is on the medium, up to the last checkpoint.
            for content, (first, last) in r["appended"].items():
                stored = r["stored"].get("%s/0" % content, [])
                self.assertIn(first, stored, (where, content, "the run's first GOP"))
                lost = last - max(stored)
                self.assertGreaterEqual(lost, 0, (where, content))
                self.assertLessEqual(lost, CHECKPOINT_SECS + 1, (where, content, first, last, max(stored)))
                losses[int(content)].append(lost)
        vod = runs[3]
        self.assertTrue(vod["extra"]["left_a_block"], vod["output"])
        self.assertNotIn("%d/0" % VOD_TITLE, vod["stored"], "a half-pushed title on the medium")
        self.assertNotEqual(vod["extra"]["push_status"], 0, vod["extra"]["push_out"])
        for content, values in sorted(losses.items()):
            print("recording lost per crash, channel %d (1-second GOPs): median %.1f s, max %d s over %d kills"
                  % (content, statistics.median(values), max(values), len(values)), file=sys.stderr)

    def check_final(self, runs, final):
        # Every GOP on the medium after a kill is there at the end (the medium is large enough
        # that the ring recycles nothing in this test).
        for r in runs[:-1]:
            for key, numbers in r["stored"].items():
                content, sub = (int(x) for x in key.split("/"))
                missing = set(numbers) - set(final.get((content, sub), {}))
                self.assertEqual(missing, set(), (r["kind"], key))
        self.assertNotIn((VOD_TITLE, 0), final)
        # Numbers rise with time, across every run.
        for key, numbers in final.items():
            times = [numbers[n][0] for n in sorted(numbers)]
            self.assertEqual(times, sorted(times), key)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        unittest.main()
