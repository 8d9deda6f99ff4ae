"""Set-top boxes served by the worker loops, on loopback: a VOD title pushed to the server is
played by movrel-stb-probe from storage (every GOP read from the medium, the read completing on
the loop), while 2,000 idle boxes are held by the two worker threads and no more, a box beyond
OTTMAXCONN is refused, a slow reader and a box that floods the server with commands it ignores
hold up nobody, and a box that sends half a command and falls silent is closed at the start
time-out."""
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402
import test_vod_ingest as vi  # noqa: E402
from test_stb_play import PROBE, closed_within, command, header, parse_probe, recv_exact  # noqa: E402

TITLE = 100000007
STORAGE = 1
SECONDS = 16
WORKERS = 2
IDLE = 2000
MAXCONN = IDLE + 40


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@unittest.skipUnless(os.path.exists(PROBE), "movrel-stb-probe not built")
@unittest.skipUnless(vi.shutil.which("ffmpeg"), "ffmpeg is needed")
class StbLoops(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < IDLE + 200:
            raise unittest.SkipTest("the open-file limit is below %d" % (IDLE + 200))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.scratch = mvtest.ScratchDir()
        d = cls.folder = cls.scratch.__enter__()
        medium = os.path.join(d, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=100M", str(STORAGE)], d, timeout=60)
        assert status == 0, out + err
        title = vi.make_title(d, "title.ts", SECONDS, "testsrc=size=320x240:rate=25")
        port = mvtest.free_port()
        base = "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nSTORAGE %d:%s\n" % (STORAGE, medium)
        cfg = os.path.join(d, "ingest.cfg")
        mvtest.write_file(cfg, base + "VODINGEST 127.0.0.1:%d\n" % port)
        ingest = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
        try:
            assert ingest.wait_for("[MAIN] Creating LIVE stream listener...", 30) is not None, ingest.output()
            assert mvtest.port_open(port, 15), "VOD ingest port not open"
            status, out, err = mvtest.run([vi.PUSH, title, "127.0.0.1:%d" % port, str(TITLE), "--storage",
                                           str(STORAGE)], d, timeout=120, env={"TZ": "UTC"})
            assert status == 0, out + err + ingest.output()
            assert ingest.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % TITLE, 30) is not None, ingest.output()
            ingest.signal(vi.signal.SIGTERM)
            assert ingest.wait(30) == 0, ingest.output()
        finally:
            ingest.close()
        cls.port = mvtest.free_port()
        cfg = os.path.join(d, "server.cfg")
        # Nothing read goes to the cache: every GOP a box plays is read from the medium.
        mvtest.write_file(cfg, base + "READCACHE 0\nVERBOSE 1\nOTTMP 127.0.0.1:%d\nOTTWORKERS %d\nOTTMAXCONN %d\n"
                          % (cls.port, WORKERS, MAXCONN))
        cls.server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)
        assert cls.server.wait_for("[OTT] Starting with worker loops: %d" % WORKERS, 30) is not None, \
            cls.server.output()
        assert mvtest.port_open(cls.port, 15), "box port not open"

    @classmethod
    def tearDownClass(cls):
        cls.server.signal(vi.signal.SIGTERM)
        status = cls.server.wait(30)
        errors = "\n".join(cls.server.err_lines)
        cls.server.close()
        cls.scratch.__exit__(None, None, None)
        assert status == 0, errors[-3000:]
        assert "AddressSanitizer" not in errors and "runtime error" not in errors, errors[-3000:]

    def probe(self, name, args, timeout=20):
        video = os.path.join(self.folder, name + ".h264")
        audio = os.path.join(self.folder, name + ".aac")
        cmd = [PROBE, "127.0.0.1:%d" % self.port, str(TITLE)] + args + [
            "--timeout", str(timeout), "--video", video, "--audio", audio]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 30, stdin=subprocess.DEVNULL)
        r = parse_probe(p.stdout)
        r.update({"status": p.returncode, "out": p.stdout[-3000:] + p.stderr[-2000:]})
        return r

    def assertPlays(self, r, first, count):
        self.assertEqual(r["status"], 0, r["out"])
        self.assertEqual([g["gop"] for g in r["gops"]], list(range(first, first + count)), r["out"])
        for g in r["gops"]:
            self.assertEqual(g["state"], "whole", r["out"])
            self.assertEqual(g["received"], g["planned"], r["out"])

    def box(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s

    def test_play_from_storage(self):
        r = self.probe("storage", ["--gop", "2", "--gops", "5"])
        self.assertPlays(r, 2, 5)
        self.assertLess(r["zap"][0], 1000, r["out"])
        out = self.server.output()
        self.assertIn("STB(", out)
        self.assertRegex(out, r"GOP\(2\) - trying from HDD/BULK\n")
        self.assertIn("Loaded data from block", out)

    def test_idle_boxes_hold_no_threads(self):
        pid = self.server.proc.pid
        before_threads, before_rss = threads_of(pid), mvtest.rss_kb(pid)
        boxes = []
        try:
            for _ in range(IDLE):
                s = self.box()
                s.sendall(command(9))
                boxes.append(s)
            # Every box has its TCP information: all are served, in their start phase.
            for s in boxes:
                self.assertEqual(len(recv_exact(s, 92)), 92)
            during_threads, during_rss = threads_of(pid), mvtest.rss_kb(pid)
            # Beyond OTTMAXCONN a box is closed at once.
            extra = [self.box() for _ in range(MAXCONN - IDLE + 5)]
            for s in extra:
                s.sendall(command(9))
            refused = 0
            for s in extra:
                s.settimeout(5)
                try:
                    refused += len(recv_exact(s, 92)) == 0
                except OSError:  # reset: the box's command arrived after the close
                    refused += 1
            for s in extra:
                s.close()
            # A box that plays meanwhile is served as before.
            r = self.probe("among_idle", ["--gop", "1", "--gops", "3"])
        finally:
            for s in boxes:
                s.close()
        time.sleep(3)
        after_threads, after_rss = threads_of(pid), mvtest.rss_kb(pid)
        print("\n%d idle boxes: threads %d -> %d -> %d, RSS %d -> %d -> %d kB"
              % (IDLE, before_threads, during_threads, after_threads, before_rss, during_rss, after_rss))
        self.assertEqual(during_threads, before_threads)
        self.assertEqual(after_threads, before_threads)
        self.assertGreaterEqual(refused, 5)
        self.assertIn("refused: %d sessions are running" % MAXCONN, self.server.output())
        self.assertPlays(r, 1, 3)

    def test_slow_reader_and_flood_hold_up_nobody(self):
        # A slow reader: a small receive buffer, 4 kB every 50 ms, from GOP 1 on.
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.settimeout(10)
        slow.connect(("127.0.0.1", self.port))
        slow_port = slow.getsockname()[1]
        slow.sendall(command(9) + command(1, cid=TITLE, value=1, session=3))
        got = bytearray()
        stop = threading.Event()

        def read_slowly():
            while not stop.is_set() and len(got) < 4_000_000:
                try:
                    b = slow.recv(4096)
                except OSError:
                    return
                if not b:
                    return
                got.extend(b)
                time.sleep(0.05)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        # A flood: thousands of commands the protocol ignores, then a version request.
        flood = self.box()
        flood.sendall(command(9))
        mss = min(int.from_bytes(recv_exact(flood, 92)[16:20], "little"), 1448)
        flood.sendall(command(1, cid=TITLE, value=3, session=5, mask=0))  # dummy GOPs only
        junk = b"".join(command(code, cid=TITLE) for code in (0, 6, 99, 1234) * 1000)
        flood.sendall(junk + command(8, cid=TITLE, session=5))
        try:
            r = self.probe("beside_slow", ["--gop", "4", "--gops", "4"])
            # The version part comes through among the dummy GOPs.
            flood.settimeout(10)
            types = set()
            for _ in range(2000):
                p = recv_exact(flood, mss)
                if len(p) < mss:
                    break
                types.add(header(p)["type"])
                if 32 in types:
                    break
            # Stray bytes end the flooding box.
            flood.sendall(b"\x02" * 20)
            flood_closed = closed_within(flood, 10)
            # The slow reader goes on getting its parts at its own pace.
            until = time.monotonic() + 15
            while len(got) < 92 + 60 * 1448 and time.monotonic() < until and reader.is_alive():
                time.sleep(0.1)
        finally:
            stop.set()
            reader.join(15)
            slow.close()
            flood.close()
        self.assertPlays(r, 4, 4)
        self.assertLess(r["zap"][0], 1000, r["out"])
        self.assertIn(32, types)
        self.assertTrue(flood_closed)
        self.assertIn("sent us incomplete data", self.server.output())
        # The slow reader got whole parts, in order, all of its session.
        me = "127.0.0.1:%d" % slow_port
        self.assertGreater(len(got), 60 * 1448, "\n".join(l for l in self.server.output().splitlines() if me in l)[-3000:])
        data = bytes(got[92:])  # after the TCP information reply
        parts = [header(data[i:i + 1448]) for i in range(0, len(data) - 1447, 1448)]
        self.assertTrue(all(h["magic"] == b"MOTT" and h["session"] == 3 for h in parts))
        starts = [h["gop"] for h in parts if h["index"] == 0]
        self.assertEqual(starts, list(range(1, 1 + len(starts))))

    def test_half_command_then_silence_is_closed(self):
        s = self.box()
        start = time.monotonic()
        s.sendall(command(9)[:17])
        closed = closed_within(s, 20)
        took = time.monotonic() - start
        s.close()
        self.assertTrue(closed)
        # The start time-out is 10 s (the listener may hold the box up to DEFERSECS before).
        self.assertGreater(took, 8)
        self.assertLess(took, 16)
        self.assertIn("failed to initialize us", self.server.output())


if __name__ == "__main__":
    unittest.main()
