"""A START/END playlist across a break of the channel plays, end to end inside a private network
namespace made by the test: ffmpeg encodes channel 101 (1-second GOPs) as multicast on the
namespace's loopback for 12 seconds, falls silent for 3 seconds and a new encoder starts (its
PTS starts again: a step back after a silence longer than a GOP). With HLSSEGMENTGOPS 2 the
START/END playlist over both runs is checked: the first GOP after the break starts a segment
marked #EXT-X-DISCONTINUITY, no segment holds GOPs of both sides, every data.ts answers 200 with
all of its Content-Length, and ffmpeg reads the playlist end to end without an error. Nothing
leaves the namespace."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import mvtest
from mvtest import SERVER, TOOL, Process, run, write_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_live_ingest import SETUP, X264, namespaces_available, sources  # noqa: E402
from test_hls_delivery import HLS_PORT, raw  # noqa: E402

LIVE = 101
GROUP = "239.10.7.1:5701"
G = 2
RUN_SECONDS = 12
SILENCE_SECONDS = 3
FMT = "%Y-%m-%d-%H-%M-%S"


def get(path):
    reply = raw(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode(), timeout=30)
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def entries(text):
    """[(first GOP, last GOP, EXTINF, marked)] of a media playlist."""
    return [(int(a), int(b), float(d), bool(m)) for m, d, a, b in
            re.findall(r"(#EXT-X-DISCONTINUITY\n)?#EXTINF:([\d.]+),\nGOPSTART(\d+)/GOPEND(\d+)/data\.ts",
                       text)]


class Inside(unittest.TestCase):
    """Runs inside the namespace."""

    def setUp(self):
        self.folder = os.environ["HLS_TEST_FOLDER"]
        d = self.folder
        status, out, err = run([TOOL, os.path.join(d, "medium"), "initfast=100M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        group, port = GROUP.split(":")
        write_file(os.path.join(d, "channels.db"),
                   "SOURCE 1:ts2v3:%s:%s\nPROGRAM 1:1:0:%d:60:1\n" % (group, port, LIVE))
        cfg = os.path.join(d, "server.cfg")
        write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "IDR 1",
            "STORAGE 1:%s" % os.path.join(d, "medium"), "DATABASE FILE:%s" % os.path.join(d, "channels.db"),
            "HLS 127.0.0.1:%d" % HLS_PORT, "HLSSEGMENTGOPS %d" % G, "HLSSEGMENTCOUNT 3"]) + "\n")
        self.server = Process([SERVER, "-c", cfg], d)
        self.encoder = None

    def tearDown(self):
        mvtest.end_process(self.encoder)
        self.server.signal(signal.SIGTERM)
        status = self.server.wait(30)
        if status is None:
            self.server.stop()
        with open(os.path.join(self.folder, "result.json"), "w") as f:
            json.dump({"status": status, "errors": "\n".join(self.server.err_lines)[-5000:]}, f)
        with open(os.path.join(self.folder, "server.log"), "w") as f:
            f.write(self.server.output())

    def encode(self, seconds):
        """One encoder run of `seconds`, in real time; returns when it has ended (bounded)."""
        self.encoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"] + sources(seconds) +
            ["-map", "0:v", "-map", "1:a"] + X264 + ["-b:v", "150k", "-c:a", "aac", "-b:a", "32k", "-ac", "1",
                                                     "-f", "mpegts", "udp://%s?pkt_size=1316" % GROUP],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            _, err = self.encoder.communicate(timeout=seconds + 30)
        finally:
            mvtest.end_process(self.encoder)
            self.encoder = None
        return err

    def test_start_end_across_a_break_plays(self):
        self.assertIsNotNone(self.server.wait_for("[HLS SERVER] HLS listener (1), starting up...", 30),
                             self.server.output())
        began = time.time()
        self.encode(RUN_SECONDS)
        time.sleep(SILENCE_SECONDS)
        self.encode(RUN_SECONDS)
        ended = time.time()
        time.sleep(2)
        # END a few seconds before the last recorded GOP: the playlist is closed.
        path = "/CHANNEL%d/START%s/END%s/BITRATE0/playlist.m3u8" % (
            LIVE, time.strftime(FMT, time.gmtime(began + 3)), time.strftime(FMT, time.gmtime(ended - 4)))
        status, _, body = get(path)
        self.assertTrue(status.endswith("200 OK"), (status, body))
        text = body.decode()
        self.assertTrue(text.endswith("#EXT-X-ENDLIST\n"), text)
        listed = entries(text)
        self.assertGreaterEqual(len(listed), 6, text)

        # Every segment's data is whole: 200 and every byte of its Content-Length.
        for a, b, _, _ in listed:
            status, headers, data = get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, a, b))
            self.assertEqual(status, "HTTP/1.0 200 OK", (a, b))
            length = [int(h.split(":")[1]) for h in headers if h.startswith("Content-Length:")]
            self.assertEqual(length, [len(data)], (a, b))
            self.assertGreater(len(data), 0, (a, b))

        # A player reads it end to end.
        url = "http://127.0.0.1:%d%s" % (HLS_PORT, path)
        p = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", url, "-map", "0:v",
                            "-f", "null", "-"], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr[-3000:])
        self.assertEqual(p.stderr.strip(), "", p.stderr[-3000:])

        # The break is marked once, where the second run starts, and no segment spans it.
        marked = [(a, b) for a, b, _, m in listed if m]
        self.assertEqual(len(marked), 1,
                         "the break is not marked once (it needs the discontinuity flag the "
                         "segmenter stores with the first GOP after a break):\n" + text)
        first_after = marked[0][0]
        for a, b, d, _ in listed:
            self.assertFalse(a < first_after <= b, (a, b, text))
            self.assertLess(d, G + 1.5, (a, b, text))  # the 3 s of silence are in no EXTINF


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
@unittest.skipUnless(namespaces_available(), "needs root and network namespaces")
@unittest.skipUnless(subprocess.run(["sh", "-c", "command -v ffmpeg"], capture_output=True).returncode == 0,
                     "needs ffmpeg")
class HlsBreaks(unittest.TestCase):
    def test_breaks(self):
        with mvtest.ScratchDir() as d:
            mvtest.run_in_namespace(self, d, __file__, "HLS_TEST_FOLDER", SETUP, 300)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv = sys.argv[:1]
        unittest.main(defaultTest="Inside", verbosity=2, failfast=True)
    else:
        unittest.main(defaultTest="HlsBreaks", verbosity=2)
