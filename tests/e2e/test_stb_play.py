"""Set-top-box delivery end to end, inside a private network namespace made by the test: ffmpeg
sends a live channel with two sub-streams (H.264 and AAC) as multicast on the namespace's
loopback, the server records it, and movrel-stb-probe plays it as a box would: from the live
edge, in low latency, by GOP number and by time, from the cache and from storage, in trick play,
with a mask of even parts, under a rate limit and with an upgrade. The elementary streams the
probe writes are decoded by ffprobe. A python box covers what the probe does not: the start
phase's five commands, stray bytes, a step of 0, a ping ahead of the server, and 200 boxes at
once among which some stop reading and some hang up in the middle of a GOP. Nothing is sent
outside the namespace."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

from mvtest import (BUILD_DIR, SERVER, TOOL, Process, ScratchDir, ffmpeg_encoders, namespaces_available, rss_kb, run,
                    stop_into, write_file)

PROBE = os.path.join(BUILD_DIR, "movrel-stb-probe", "movrel-stb-probe")
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
PORT = 7610
SHIFTHL = 6
SHIFTLL = 2
SECONDS = 75
CONTENT = 101


def ffmpeg_available():
    return shutil.which("ffprobe") is not None and ffmpeg_encoders("libx264")


def encoder(seconds):
    d = ":duration=%d" % seconds
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
            "-bsf:v", "h264_metadata=aud=insert"]
    return (["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc=size=160x96:rate=25" + d,
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000" + d,
             "-map", "0:v", "-map", "1:a"] + x264 + ["-b:v", "80k", "-c:a", "aac", "-b:a", "32k", "-ac", "1",
            "-f", "mpegts", "udp://239.10.2.1:6001?pkt_size=1316",
            "-map", "0:v", "-map", "1:a"] + x264 + ["-b:v", "300k", "-c:a", "aac", "-b:a", "48k", "-ac", "1",
            "-f", "mpegts", "udp://239.10.2.2:6002?pkt_size=1316"])


def parse_probe(out):
    gops = []
    info = {"gops": gops, "notready": 0, "dummy": 0}
    for line in out.splitlines():
        m = re.match(r"GOP (\d+) parts (\d+)/(\d+) bytes (\d+) video (\d+) audio (\d+) lag (\d+) "
                     r"cid (\d+):(\d+):(\d+) time (\S+) odd (\d+) (\S+)", line)
        if m:
            g = m.groups()
            gops.append({"gop": int(g[0]), "received": int(g[1]), "planned": int(g[2]), "bytes": int(g[3]),
                         "video": int(g[4]), "audio": int(g[5]), "lag": int(g[6]), "content": int(g[7]),
                         "sub": int(g[8]), "time": g[10], "odd": int(g[11]), "state": g[12]})
        elif line.startswith("NOTREADY"):
            info["notready"] += 1
        elif line.startswith("DUMMY"):
            info["dummy"] += 1
        elif line.startswith("ZAP"):
            v = line.split()
            info["zap"] = (float(v[2]), float(v[5]))
        elif line.startswith("TCPINFO"):
            info["tcpinfo"] = dict(kv.split("=") for kv in line.split()[1:])
        elif line.startswith("VERSION "):
            info["version"] = line
        elif line.startswith("SUMMARY"):
            v = line.split()
            info["summary"] = dict(zip(v[1::2], [int(x) for x in v[2::2]]))
    return info


def probe(folder, name, args, timeout=20):
    video = os.path.join(folder, name + ".h264")
    audio = os.path.join(folder, name + ".aac")
    cmd = [PROBE, "127.0.0.1:%d" % PORT] + args + ["--timeout", str(timeout), "--video", video, "--audio", audio]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 30, stdin=subprocess.DEVNULL)
    r = parse_probe(p.stdout)
    r.update({"status": p.returncode, "out": p.stdout[-3000:], "err": p.stderr[-2000:], "video_file": video,
              "audio_file": audio})
    return r


# ---------------------------------------------------------------------------------------------
# A python box for the protocol's corners.

def command(code, cid=CONTENT, value=0xFFFFFFFFFFFFFFFE, flags=0, session=7, mask=0xFFFFFFFF, direction=1, step=1):
    return struct.pack("<IIIQIQBB", code, flags, session, cid, mask, value, direction, step)


def box(timeout=10):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    return s


def recv_exact(s, n):
    """n bytes, or fewer when the connection ends or the socket's time-out passes."""
    b = b""
    try:
        while len(b) < n:
            c = s.recv(n - len(b))
            if not c:
                break
            b += c
    except socket.timeout:
        pass
    return b


def closed_within(s, seconds):
    """True when the server closes the connection within `seconds` (whatever it sends first)."""
    s.settimeout(seconds)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if not s.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def mss_of(s):
    s.sendall(command(9))
    r = recv_exact(s, 92)
    return min(struct.unpack_from("<I", r, 16)[0], 1448), r


def read_parts(s, mss, count, seconds=10):
    s.settimeout(seconds)
    parts = []
    for _ in range(count):
        p = recv_exact(s, mss)
        if len(p) < mss:
            break
        parts.append(p)
    return parts


def header(p):
    magic, session, _, cid, gop, t, pts, total, index, parts, payload, ptype, flags = struct.unpack_from(
        "<4sIIQQQQIIIIBI", p, 0)
    return {"magic": magic, "session": session, "cid": cid, "gop": gop, "index": index, "parts": parts,
            "type": ptype, "flags": flags, "payload": payload}


def python_cases(folder, server_pid):
    res = {}
    # Five start-phase commands are taken; the sixth ends the session.
    s = box()
    mss, tcpinfo = mss_of(s)
    res["tcpinfo_len"] = len(tcpinfo)
    res["mss"] = mss
    for _ in range(4):
        s.sendall(command(8))
    versions = read_parts(s, mss, 4)
    res["versions"] = [header(p)["type"] for p in versions]
    res["version_flags"] = [header(p)["flags"] for p in versions]
    s.sendall(command(8))
    res["sixth_closed"] = closed_within(s, 5)
    s.close()

    # 20 stray bytes during play close the connection.
    s = box()
    mss, _ = mss_of(s)
    s.sendall(command(1, value=0xFFFFFFFFFFFFFFFE))
    read_parts(s, mss, 3)
    s.sendall(b"\x01" * 20)
    res["stray_closed"] = closed_within(s, 10)
    s.close()

    # A step of 0 is normal play; a ping ahead of the server gives lag 0, not a wrapped value.
    s = box()
    mss, _ = mss_of(s)
    s.sendall(command(1, value=0xFFFFFFFFFFFFFFFE, step=0))
    first = read_parts(s, mss, 1)
    g = header(first[0])["gop"] if first else 0
    s.sendall(command(4, value=g + 1000))
    # Parts already queued when the ping arrives carry the lag of before it: judge only the GOPs
    # begun after every GOP seen during the first 1.5 s after the ping (a loaded machine may take
    # that long to pass the ping to the session).
    pinged = time.monotonic()
    s.settimeout(10)
    hs, later, settled = [], [], g + 1
    while time.monotonic() - pinged < 15 and len({h["gop"] for h in later}) < 2:
        p = recv_exact(s, mss)
        if len(p) < mss:
            break
        h = header(p)
        hs.append(h)
        if time.monotonic() - pinged < 1.5:
            settled = max(settled, h["gop"])
        elif h["gop"] > settled:
            later.append(h)
    res["step0_gops"] = sorted(set(h["gop"] for h in hs if h["type"] in (4, 5, 8, 9)))[:6]
    res["ahead_lags"] = sorted(set(h["flags"] & 0xFFFF for h in later))
    s.close()

    python_load(res, server_pid)
    return res


def python_load(res, server_pid):
    """Two rounds of 200 boxes: the memory the first round leaves (freed heap the C library
    keeps, cached thread stacks) serves the second, which must not add to it."""
    time.sleep(1)
    res["idle_rss_kb"] = rss_kb(server_pid)
    for round in (1, 2):
        res["load_playing_%d" % round] = load_round(res, server_pid, round)
        time.sleep(3)
        res["after_rss_kb_%d" % round] = rss_kb(server_pid)


def load_round(res, server_pid, round):
    """200 boxes at once: a quarter stop reading, a quarter hang up in the middle of their first
    GOP; how many of the others got their first parts."""
    boxes = []
    for i in range(200):
        try:
            boxes.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
        except OSError:
            pass
    res["load_connected_%d" % round] = len(boxes)
    for b in boxes:
        b.sendall(command(9) + command(1, value=0xFFFFFFFFFFFFFFFE, session=1))
    got = 0
    for i, b in enumerate(boxes):
        try:
            b.settimeout(15)
            r = recv_exact(b, 92)
            m = min(struct.unpack_from("<I", r, 16)[0], 1448)
            if i % 4 == 1:
                continue  # stops reading
            ps = read_parts(b, m, 5, 15)
            if len(ps) == 5 and all(p[:4] == b"MOTT" for p in ps):
                got += 1
            if i % 4 == 2:
                b.close()  # gone in the middle of its first GOP
        except OSError:
            pass
    res["load_rss_kb_%d" % round] = rss_kb(server_pid)
    for b in boxes:
        try:
            b.close()
        except OSError:
            pass
    return got


def inside(folder):
    cfg = os.path.join(folder, "server.cfg")
    db = os.path.join(folder, "channels.db")
    write_file(db, "SOURCE 1:ts2v3:239.10.2.1:6001\nPROGRAM 1:1:0:%d:60:1\n"
                   "SOURCE 2:ts2v3:239.10.2.2:6002\nPROGRAM 2:1:1:%d:60:1\n" % (CONTENT, CONTENT))
    base = ["SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "VERBOSE 1", "IDR 1",
            "STORAGE 1:%s" % os.path.join(folder, "medium"), "DATABASE FILE:%s" % db,
            "OTTMP 127.0.0.1:%d:2" % PORT, "SHIFTHL %d" % SHIFTHL, "SHIFTLL %d" % SHIFTLL]
    write_file(cfg, "\n".join(base + ["CACHESIZE 64M"]) + "\n")
    server = Process([SERVER, "-c", cfg], folder)
    result = {"cases": {}}
    enc = None
    try:
        ok = server.wait_for("[LIVE] Starting reception for", timeout=30) is not None
        if ok:
            enc = subprocess.Popen(encoder(SECONDS), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True)
            time.sleep(22)
        c = result["cases"]
        c["info"] = probe(folder, "info", ["%d" % CONTENT, "--info"])
        c["live"] = probe(folder, "live", ["%d" % CONTENT, "--live", "--gops", "4"])
        c["ll"] = probe(folder, "ll", ["%d" % CONTENT, "--ll", "--gops", "3"])
        first = c["live"]["gops"][0]["gop"] if c["live"]["gops"] else 0
        c["bygop"] = probe(folder, "bygop", ["%d" % CONTENT, "--gop", str(first - 3), "--gops", "3"])
        t = c["live"]["gops"][1]["time"] if len(c["live"]["gops"]) > 1 else "2000-01-01-00-00-00"
        c["bytime"] = probe(folder, "bytime", ["%d" % CONTENT, "--time", t, "--gops", "2"])
        c["bytime_gop"] = c["live"]["gops"][1]["gop"] if len(c["live"]["gops"]) > 1 else 0
        c["trick_fwd"] = probe(folder, "trickf", ["%d" % CONTENT, "--gop", str(first - 6), "--step", "4", "--gops", "3"])
        c["trick_bwd"] = probe(folder, "trickb", ["%d" % CONTENT, "--gop", str(first + 2), "--step", "4",
                                                  "--backward", "--gops", "3"])
        c["mask"] = probe(folder, "mask", ["%d:1" % CONTENT, "--gop", str(first), "--mask", "55555555", "--gops", "3"])
        c["limit"] = probe(folder, "limit", ["%d:1" % CONTENT, "--gop", str(first), "--limit", "100", "--gops", "2"])
        c["upgrade"] = probe(folder, "upgrade", ["%d:0" % CONTENT, "--gop", str(first), "--upgrade", "1@2", "--gops", "4"])
        c["unknown"] = probe(folder, "unknown", ["4242", "--gops", "1"], timeout=3)
        c["first"] = first
        # A box that plays the larger sub-stream from well behind the edge with a small receive
        # buffer and then reads nothing: the server's send buffer fills, and the session ends on
        # its own.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.settimeout(10)
        silent.connect(("127.0.0.1", PORT))
        silent.sendall(command(9) + command(1, cid=CONTENT | (1 << 32), value=first - 14))
        silent_since = time.monotonic()
        try:
            result["python"] = python_cases(folder, server.proc.pid)
        except Exception as e:
            result["python_exception"] = repr(e)
        # Storage: a cache too small to hold a GOP sends every load to the medium. The sender now
        # waits for the socket's output queue (normal play) and paces each burst on TCP_INFO (low
        # latency), as it does for contents with several sub-streams.
        write_file(cfg, "\n".join(base + ["CACHESIZE 1k", "WAITBUFFER 1", "WAITPING 1"]) + "\n")
        time.sleep(7)
        c["storage"] = probe(folder, "storage", ["%d" % CONTENT, "--gop", str(first - 8), "--gops", "4"])
        c["paced"] = probe(folder, "paced", ["%d" % CONTENT, "--ll", "--gops", "3"])
        c["after"] = probe(folder, "after", ["%d" % CONTENT, "--live", "--gops", "2"])
        server.wait_for("took no data for 20 s", timeout=max(1, 50 - (time.monotonic() - silent_since)))
        silent.close()
    except Exception as e:  # reported by the tests through the missing cases
        result["exception"] = repr(e)
    finally:
        if enc is not None:
            enc.kill()
            enc.wait(timeout=10)
        stop_into(server, result, errors_tail=4000)
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(result, f)


def ffprobe_frames(path, stream):
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", stream, "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    try:
        return int(p.stdout.strip().split(",")[0]), p.stderr
    except ValueError:
        return -1, p.stderr + p.stdout


def decode_errors(path):
    p = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True,
                       timeout=60)
    return p.returncode, p.stderr


@unittest.skipUnless(os.path.exists(PROBE), "movrel-stb-probe not built")
class StbPlay(unittest.TestCase):
    result = None
    folder = None

    @classmethod
    def setUpClass(cls):
        if not namespaces_available():
            raise unittest.SkipTest("network namespaces need root")
        if not ffmpeg_available():
            raise unittest.SkipTest("ffmpeg with libx264 is needed")
        cls._scratch = ScratchDir()
        cls.folder = cls._scratch.__enter__()
        status, out, err = run([TOOL, os.path.join(cls.folder, "medium"), "initfast=420M", "1"], cls.folder, timeout=60)
        assert status == 0, out + err
        script = '%s && exec python3 "$0" --inside "$1"' % SETUP
        subprocess.run(["unshare", "-n", "sh", "-c", script, os.path.abspath(__file__), cls.folder],
                       timeout=SECONDS + 400, stdin=subprocess.DEVNULL)
        with open(os.path.join(cls.folder, "result.json")) as f:
            cls.result = json.load(f)
        if "python_exception" in cls.result:
            print("\nthe python box broke off: %s" % cls.result["python_exception"], file=sys.stderr)
        if "exception" in cls.result:
            print("\nthe run inside the namespace broke off: %s" % cls.result["exception"], file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if cls.folder:
            cls._scratch.__exit__(None, None, None)

    def case(self, name):
        return self.result["cases"][name]

    def log(self):
        return self.result["output"]

    def assertWhole(self, r, count):
        self.assertEqual(r["status"], 0, r["out"] + r["err"])
        self.assertEqual(len(r["gops"]), count, r["out"])
        for g in r["gops"]:
            self.assertEqual(g["state"], "whole", r["out"])
            self.assertEqual(g["received"], g["planned"], r["out"])

    def test_server_ends_cleanly(self):
        self.assertEqual(self.result["status"], 0, self.result["errors"])
        self.assertNotIn("runtime error", self.result["errors"])
        self.assertNotIn("ERROR: AddressSanitizer", self.result["errors"])

    def test_info_and_version(self):
        r = self.case("info")
        self.assertEqual(r["status"], 0, r["out"] + r["err"])
        self.assertEqual(r["tcpinfo"]["state"], "1")  # established
        self.assertEqual(r["tcpinfo"]["mss"], "1448")
        self.assertIn("flags=1", r["version"])
        self.assertEqual(self.result["python"]["tcpinfo_len"], 92)

    def test_live_edge_decodes(self):
        r = self.case("live")
        self.assertWhole(r, 4)
        m = re.search(r"OTT TRANSLATION \(.*\) LAST GOP FOR CID\(0\)\(0\)\(%d\) = \((\d+)\)" % CONTENT, self.log())
        self.assertIsNotNone(m, self.log()[-3000:])
        self.assertEqual(r["gops"][0]["gop"], int(m.group(1)))
        numbers = [g["gop"] for g in r["gops"]]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 4)))
        frames, err = ffprobe_frames(r["video_file"], "v:0")
        self.assertEqual(frames, 100, err)
        status, err = decode_errors(r["video_file"])
        self.assertEqual((status, err), (0, ""))
        frames, err = ffprobe_frames(r["audio_file"], "a:0")
        self.assertGreater(frames, 150, err)  # about 47 AAC frames per second
        status, err = decode_errors(r["audio_file"])
        self.assertEqual((status, err), (0, ""))
        self.assertLess(r["zap"][0], 500)
        self.assertGreater(r["zap"][1], 0)

    def test_live_edge_offsets(self):
        hl = self.case("live")["gops"][0]["gop"]
        ll = self.case("ll")
        self.assertWhole(ll, 3)
        # The low-latency start is SHIFTHL - SHIFTLL GOPs nearer the edge (plus the GOPs that
        # were recorded between the two plays).
        self.assertGreaterEqual(ll["gops"][0]["gop"] - hl, SHIFTHL - SHIFTLL)
        self.assertLessEqual(ll["gops"][0]["gop"] - hl, SHIFTHL - SHIFTLL + 4)

    def test_by_gop_and_by_time(self):
        first = self.case("first")
        r = self.case("bygop")
        self.assertWhole(r, 3)
        self.assertEqual([g["gop"] for g in r["gops"]], [first - 3, first - 2, first - 1])
        r = self.case("bytime")
        self.assertWhole(r, 2)
        self.assertIn(r["gops"][0]["gop"], (self.case("bytime_gop") - 1, self.case("bytime_gop")))

    def test_trick_play(self):
        first = self.case("first")
        f = self.case("trick_fwd")
        self.assertEqual(f["status"], 0, f["out"] + f["err"])
        self.assertEqual([g["gop"] for g in f["gops"]], [first - 6, first - 4, first - 2])
        for g in f["gops"]:
            self.assertEqual(g["audio"], 0)
            self.assertGreater(g["video"], 0)
        # One frame per GOP, two with SECONDFIELD (on by default).
        frames, err = ffprobe_frames(f["video_file"], "v:0")
        self.assertEqual(frames, 6, err)
        self.assertEqual(f["summary"]["video-records"], 6)
        b = self.case("trick_bwd")
        self.assertEqual(b["status"], 0, b["out"] + b["err"])
        self.assertEqual([g["gop"] for g in b["gops"]], [first + 2, first, first - 2])

    def test_even_mask(self):
        r = self.case("mask")
        self.assertEqual(r["status"], 0, r["out"] + r["err"])
        for g in r["gops"]:
            self.assertEqual(g["odd"], 0, r["out"])
            self.assertEqual(g["received"], (g["planned"] + 1) // 2, r["out"])

    def test_rate_limit_moves_down(self):
        r = self.case("limit")
        self.assertWhole(r, 2)
        self.assertEqual({g["sub"] for g in r["gops"]}, {0}, r["out"])
        self.assertIn("Bitrate limitation is on way on CID(0)(1)(%d) = (100)" % CONTENT, self.log())

    def test_upgrade(self):
        r = self.case("upgrade")
        self.assertWhole(r, 4)
        # Parts of the first play still on their way after the upgrade carry the old session key
        # and are left aside by the probe.
        self.assertEqual([g["sub"] for g in r["gops"]], [0, 0, 1, 1], r["out"])
        numbers = [g["gop"] for g in r["gops"]]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 4)))
        # The sub-stream's parts are its own: larger than the primary's at this bitrate.
        self.assertGreater(r["gops"][2]["bytes"], r["gops"][1]["bytes"])
        self.assertIn("UPGRADED us", self.log())

    def test_unknown_content_not_ready(self):
        r = self.case("unknown")
        self.assertEqual(r["status"], 5, r["out"] + r["err"])
        self.assertGreater(r["summary"]["not-ready"], 5, r["out"])
        self.assertEqual(r["gops"], [])

    def test_paced_low_latency(self):
        r = self.case("paced")
        self.assertWhole(r, 3)
        numbers = [g["gop"] for g in r["gops"]]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 3)))
        self.assertNotIn("Timeout purging connection", self.log())
        frames, err = ffprobe_frames(r["video_file"], "v:0")
        self.assertEqual(frames, 75, err)

    def test_storage(self):
        r = self.case("storage")
        self.assertWhole(r, 4)
        first = self.case("first")
        self.assertEqual([g["gop"] for g in r["gops"]], list(range(first - 8, first - 4)))
        self.assertRegex(self.log(), r"HDD")
        frames, err = ffprobe_frames(r["video_file"], "v:0")
        self.assertEqual(frames, 100, err)

    def test_protocol_violations(self):
        p = self.result["python"]
        self.assertEqual(p["versions"], [32, 32, 32, 32])
        self.assertEqual(p["version_flags"], [1, 1, 1, 1])
        self.assertTrue(p["sixth_closed"])
        self.assertTrue(p["stray_closed"])
        self.assertIn("sent us incomplete data", self.log())
        self.assertIn("R(20)/A(34)", self.log())

    def test_step_zero_and_ping_ahead(self):
        p = self.result["python"]
        gops = p["step0_gops"]
        self.assertGreaterEqual(len(gops), 2)
        self.assertEqual(gops, list(range(gops[0], gops[0] + len(gops))))
        self.assertTrue(p["ahead_lags"])
        self.assertEqual(p["ahead_lags"], [0])

    def test_box_that_stops_reading_is_dropped(self):
        self.assertIn("took no data for 20 s, closing", self.log())

    def test_load(self):
        p = self.result["python"]
        for round in (1, 2):
            self.assertEqual(p["load_connected_%d" % round], 200)
            # Every box that reads gets its parts (the quarter that stops reading is not counted).
            self.assertEqual(p["load_playing_%d" % round], 150)
        # Recording and delivery go on afterwards.
        r = self.case("after")
        self.assertWhole(r, 2)
        self.assertGreater(r["gops"][0]["gop"], self.case("first"))
        print("\nRSS idle %d kB; round 1: 200 boxes %d kB, after %d kB; round 2: 200 boxes %d kB, after %d kB"
              % (p["idle_rss_kb"], p["load_rss_kb_1"], p["after_rss_kb_1"], p["load_rss_kb_2"],
                 p["after_rss_kb_2"]))
        # What the first round left serves the second: no growth beyond noise. (The sanitizer's
        # allocator keeps freed memory in quarantine: figures of that build say nothing here.)
        if "+san" in self.log()[:2000]:
            return
        self.assertLess(p["after_rss_kb_2"], p["after_rss_kb_1"] + 8 * 1024)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        unittest.main()
