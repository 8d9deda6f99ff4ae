"""HLS playlists that tell the truth, end to end inside a private network namespace made by the
test: ffmpeg encodes channel 101 (two sub-streams, 1-second GOPs) and channel 102 (0.4-second
GOPs, so that its 129th GOP comes within a minute) as multicast on the namespace's loopback, a
VOD title of twelve 1-second GOPs is pushed, and with HLSSEGMENTGOPS 2 the playlists are polled
every second. Checked: every EXTINF equals the video PTS span ffprobe measures on the segment's
data.ts within one frame (live, EVENT, START/END and VOD playlists); a segment's EXTINF is the
same in every reply; the target duration never changes while the window is followed across
the 129th GOP; a START/END playlist whose END lies ahead is an open EVENT playlist that grows
and closes once END is recorded; /contents.json lists what is recorded; the discontinuity
sequence counts the restart's hole once it leaves the window, across a server restart; with
HLSCACHESECS an HTTP/1.1 request gets a cacheable HTTP/1.1 reply. Nothing leaves the
namespace."""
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
from test_live_ingest import SETUP, namespaces_available  # noqa: E402
from test_hls_delivery import HLS_PORT, raw as delivery_raw  # noqa: E402

PUSH = os.path.abspath(os.path.join(mvtest.BUILD_DIR, "movrel-vod-push", "movrel-vod-push"))
VOD_PORT = 8191
LIVE = 101
FAST = 102
VOD = 100000011
G = 2
N = 3
FRAME = 1.0 / 25
ENCODE_SECONDS = 200


def raw(data, timeout=20):
    try:
        return delivery_raw(data, timeout=timeout)
    except ConnectionRefusedError:  # a server starting up, not listening yet
        return b""


def get(path, version="1.0"):
    reply = raw(("GET %s HTTP/%s\r\nHost: 127.0.0.1\r\n\r\n" % (path, version)).encode())
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body.decode("latin-1")


def playlist(path):
    status, headers, body = get(path)
    assert status.endswith("200 OK"), (path, status, body)
    return headers, body


def entries(text):
    """[(first GOP, last GOP, EXTINF)] of a media playlist."""
    return [(int(a), int(b), float(d)) for d, a, b in
            re.findall(r"#EXTINF:([\d.]+),\nGOPSTART(\d+)/GOPEND(\d+)/data\.ts", text)]


def tag(text, name):
    m = re.search("#%s:([^\n]*)\n" % name, text)
    return m.group(1) if m else None


def video_span(content, sub, a, b):
    """Video PTS span of a segment's data.ts: from the earliest frame to the end of the last."""
    url = "http://127.0.0.1:%d/CHANNEL%d/BITRATE%d/GOPSTART%d/GOPEND%d/data.ts" % (HLS_PORT, content, sub, a, b)
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                        "-of", "csv=p=0", url], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    pts = [float(x.strip(",")) for x in p.stdout.split() if x.strip(",")]
    assert pts, url
    return max(pts) - min(pts) + FRAME


class Inside(unittest.TestCase):
    """Runs inside the namespace; the steps share one server and go in name order."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.environ["HLS_TEST_FOLDER"]
        d = cls.folder
        status, out, err = run([TOOL, os.path.join(d, "medium"), "initfast=300M", "1"], d, timeout=60)
        assert status == 0, out + err
        write_file(os.path.join(d, "channels.db"),
                   "SOURCE 1:ts2v3:239.10.3.1:5101\nPROGRAM 1:1:0:%d:60:1\n"
                   "SOURCE 2:ts2v3:239.10.3.2:5102\nPROGRAM 2:1:1:%d:60:1\n"
                   "SOURCE 3:ts2v3:239.10.3.3:5103\nPROGRAM 3:1:0:%d:60:1\n" % (LIVE, LIVE, FAST))
        cls.cfg = os.path.join(d, "server.cfg")
        write_file(cls.cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "IDR 1",
            "STORAGE 1:%s" % os.path.join(d, "medium"), "DATABASE FILE:%s" % os.path.join(d, "channels.db"),
            "HLS 127.0.0.1:%d" % HLS_PORT, "VODINGEST 127.0.0.1:%d" % VOD_PORT,
            "HLSSEGMENTGOPS %d" % G, "HLSSEGMENTCOUNT %d" % N, "HLSCACHESECS 600"]) + "\n")
        cls.server = None
        cls.encoder = None
        cls.errors = []
        try:
            cls.start_server()
            x264 = ["-c:v", "libx264", "-preset", "veryfast", "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert"]
            src = ["-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=%d" % ENCODE_SECONDS,
                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % ENCODE_SECONDS]
            out = []
            for group, rate, gop in (("239.10.3.1:5101", "150k", 25), ("239.10.3.2:5102", "80k", 25),
                                     ("239.10.3.3:5103", "100k", 10)):
                out += ["-map", "0:v", "-map", "1:a"] + x264 + ["-g", str(gop), "-keyint_min", str(gop), "-b:v", rate,
                                                                 "-c:a", "aac", "-b:a", "32k", "-ac", "1", "-f", "mpegts",
                                                                 "udp://%s?pkt_size=1316" % group]
            cls.encoder = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"] + src + out,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            # A VOD title of twelve whole 1-second GOPs.
            title = os.path.join(d, "title.ts")
            p = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                "testsrc=size=160x96:rate=25:duration=12"] + x264 +
                               ["-g", "25", "-keyint_min", "25", "-f", "mpegts", title],
                               capture_output=True, text=True, timeout=120)
            assert p.returncode == 0, p.stderr
            status, out_text, err = run([PUSH, title, "127.0.0.1:%d" % VOD_PORT, str(VOD)], d, timeout=60)
            assert status == 0, out_text + err
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls):
        if cls.server is not None:
            cls.errors += cls.server.err_lines
            cls.server.close()
        cls.server = Process([SERVER, "-c", cls.cfg], cls.folder)
        assert cls.server.wait_for("[HLS SERVER] HLS listener (1), starting up...", 30) is not None, \
            cls.server.output()

    @classmethod
    def stop_server(cls):
        cls.server.signal(signal.SIGTERM)
        status = cls.server.wait(30)
        if status is None:
            cls.server.stop()
        return status

    @classmethod
    def tearDownClass(cls):
        mvtest.end_process(cls.encoder)
        status = cls.stop_server() if cls.server is not None else None
        errors = cls.errors + (cls.server.err_lines if cls.server is not None else [])
        with open(os.path.join(cls.folder, "result.json"), "w") as f:
            json.dump({"status": status, "errors": "\n".join(errors)[-5000:]}, f)
        if cls.server is not None:
            with open(os.path.join(cls.folder, "server.log"), "w") as f:
                f.write(cls.server.output())

    def wait_until(self, check, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.5)
        return None

    def check_spans(self, content, sub, listed, what):
        self.assertTrue(listed, what)
        for a, b, d in listed:
            span = video_span(content, sub, a, b)
            self.assertLessEqual(abs(d - span), FRAME + 0.0005, "%s GOPs %d-%d: EXTINF %.3f, video %.3f"
                                 % (what, a, b, d, span))

    # -----------------------------------------------------------------------------------------

    def test_01_window_followed_across_the_129th_gop(self):
        """The live windows are polled every second while channel 102 passes its 129th GOP."""
        seen = {}        # (content, sub, a, b) -> EXTINF
        targets = {}     # content -> set of target durations while segments are listed
        newest_fast = 0
        first_fast = None
        deadline = time.monotonic() + 110
        while time.monotonic() < deadline:
            for content, sub in ((LIVE, 0), (LIVE, 1), (FAST, 0)):
                status, headers, text = get("/CHANNEL%d/BITRATE%d/playlist.m3u8" % (content, sub))
                if not status.endswith("200 OK"):
                    continue  # not recording yet
                listed = entries(text)
                for a, b, d in listed:
                    key = (content, sub, a, b)
                    self.assertEqual(seen.setdefault(key, d), d, "EXTINF of %s changed" % (key,))
                    self.assertGreater(d, 0)
                if listed:
                    targets.setdefault(content, set()).add(int(tag(text, "EXT-X-TARGETDURATION")))
                if content == FAST and listed:
                    first_fast = first_fast or listed[0][0]
                    newest_fast = listed[-1][1]
            # Past the 129th GOP of channel 102 by a margin.
            if first_fast is not None and newest_fast - first_fast > 140:
                break
            time.sleep(1)
        self.assertIsNotNone(first_fast, "channel 102 never listed a segment")
        self.assertGreater(newest_fast - first_fast, 140, "channel 102 too slow")
        self.assertEqual(targets[FAST], {1}, targets)
        self.assertEqual(targets[LIVE], {2}, targets)
        type(self).seen = seen

    def test_02_extinf_is_the_video_span(self):
        # Live windows, both sub-streams of 101 and the 0.4-second GOPs of 102.
        for content, sub in ((LIVE, 0), (LIVE, 1), (FAST, 0)):
            _, text = playlist("/CHANNEL%d/BITRATE%d/playlist.m3u8" % (content, sub))
            self.check_spans(content, sub, entries(text), "live %d/%d" % (content, sub))
        # The VOD title: every segment, its last one included.
        _, text = playlist("/CHANNEL%d/BITRATE0/playlist.m3u8" % VOD)
        listed = entries(text)
        self.assertEqual(listed[-1][1], 12)
        self.assertEqual(tag(text, "EXT-X-TARGETDURATION"), "2")
        self.check_spans(VOD, 0, listed, "VOD")

    def test_03_event_and_start_end(self):
        fmt = "%Y-%m-%d-%H-%M-%S"
        now = time.time()
        start = time.strftime(fmt, time.gmtime(now - 30))
        # START without END: EVENT, open (Expires as live, no end tag), up to the live window.
        headers, text = playlist("/CHANNEL%d/START%s/BITRATE0/playlist.m3u8" % (LIVE, start))
        self.assertEqual(tag(text, "EXT-X-PLAYLIST-TYPE"), "EVENT")
        self.assertNotIn("#EXT-X-ENDLIST", text)
        self.assertTrue(any(h.startswith("Expires:") for h in headers))
        event = entries(text)
        self.assertGreaterEqual(len(event), 8)
        self.check_spans(LIVE, 0, event[-4:], "EVENT")
        # A closed START/END range: EVENT kept, end tag, the last GOP the typical duration.
        end = time.strftime(fmt, time.gmtime(now - 12))
        headers, text = playlist("/CHANNEL%d/START%s/END%s/BITRATE1/playlist.m3u8" % (LIVE, start, end))
        self.assertEqual(tag(text, "EXT-X-PLAYLIST-TYPE"), "EVENT")
        self.assertTrue(text.endswith("#EXT-X-ENDLIST\n"))
        self.assertFalse(any(h.startswith("Expires:") for h in headers))
        self.check_spans(LIVE, 1, entries(text), "START/END")
        # END ten seconds ahead: open, growing, closed once END is recorded; listed segments
        # keep their EXTINF.
        ahead = time.strftime(fmt, time.gmtime(time.time() + 10))
        path = "/CHANNEL%d/START%s/END%s/BITRATE0/playlist.m3u8" % (LIVE, start, ahead)
        _, text = playlist(path)
        self.assertNotIn("#EXT-X-ENDLIST", text)
        first = entries(text)
        self.assertTrue(first)
        got = self.wait_until(lambda: (lambda t: t if "#EXT-X-ENDLIST" in t else None)(playlist(path)[1]), 30)
        self.assertIsNotNone(got, "START/END never closed")
        closed = entries(got)
        self.assertGreater(len(closed), len(first))
        self.assertEqual(closed[:len(first)], first)
        self.assertEqual(tag(got, "EXT-X-PLAYLIST-TYPE"), "EVENT")
        # A START in the future has no GOP: 406.
        future = time.strftime(fmt, time.gmtime(time.time() + 60))
        status, _, _ = get("/CHANNEL%d/START%s/BITRATE0/playlist.m3u8" % (LIVE, future))
        self.assertEqual(status, "HTTP/1.0 406 Not Acceptable")

    def test_04_contents_and_cache_headers(self):
        status, headers, body = get("/contents.json", "1.1")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: application/json", headers)
        self.assertIn("Cache-Control: no-cache", headers)
        self.assertIn("Content-Length: %d" % len(body.encode("latin-1")), headers)
        doc = json.loads(body)
        self.assertEqual([c["content"] for c in doc["contents"]], [LIVE, FAST, VOD])
        live = doc["contents"][0]
        self.assertEqual(live["kind"], "channel")
        self.assertEqual(live["url"], "/CHANNEL%d/bitrates.m3u8" % LIVE)
        self.assertEqual([s["index"] for s in live["substreams"]], [0, 1])
        self.assertTrue(all(s["bandwidth"] > 0 and s["lastGop"] > s["firstGop"] for s in live["substreams"]))
        self.assertRegex(live["last"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(doc["contents"][2]["kind"], "vod")
        self.assertEqual(doc["contents"][2]["substreams"][0]["lastGop"], 12)
        self.assertEqual(get("/contents.json/x", "1.1")[0], "HTTP/1.1 406 Not Acceptable")
        # Cacheable TS data and live playlists for an HTTP cache in front.
        _, text = playlist("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE)
        a, b, _ = entries(text)[0]
        status, headers, _ = get("/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (LIVE, a, b), "1.1")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("Cache-Control: public, max-age=600, immutable", headers)
        self.assertIn("Connection: close", headers)
        status, headers, _ = get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE, "1.1")
        self.assertIn("Cache-Control: public, max-age=1", headers)

        # HLSPROGRAMTIME by a reload: RESOLUTION and CODECS from the stored PMT and SPS, date-time
        # tags in the media playlist and no LIVE type line.
        with open(self.cfg, "a") as f:
            f.write("HLSPROGRAMTIME 1\n")
        master = self.wait_until(lambda: (lambda t: t if "RESOLUTION" in t else None)(
            playlist("/CHANNEL%d/bitrates.m3u8" % LIVE)[1]), 20)
        self.assertIsNotNone(master, "HLSPROGRAMTIME not taken")
        self.assertEqual(re.findall(r"RESOLUTION=(\d+x\d+),CODECS=\"([^\"]+)\"", master),
                         [("160x96", "avc1.f4000b,mp4a.40.2")] * 2, master)  # testsrc: High 4:4:4
        _, text = playlist("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE)
        self.assertIsNone(tag(text, "EXT-X-PLAYLIST-TYPE"), text)
        self.assertRegex(tag(text, "EXT-X-PROGRAM-DATE-TIME"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_05_discontinuity_sequence_across_a_restart(self):
        path = "/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE
        _, before = playlist(path)
        self.assertIsNone(tag(before, "EXT-X-DISCONTINUITY-SEQUENCE"), before)
        self.assertEqual(self.stop_server(), 0)
        time.sleep(2)
        type(self).start_server()
        # Live GOP numbers jump by 4096 at the start: the old recording's last listed GOP is
        # far below the first of the new one.
        old_last = entries(before)[-1][1]

        def after_restart():
            status, _, text = get(path)
            listed = entries(text) if status.endswith("200 OK") else []
            return text if listed and listed[-1][1] > old_last + 4096 else None

        after = self.wait_until(after_restart, 40)
        self.assertIsNotNone(after, "no window after the restart")
        # The window lies after the hole: the hole's discontinuity left it, and the sequence
        # counts it.
        self.assertEqual(tag(after, "EXT-X-DISCONTINUITY-SEQUENCE"), "1", after)
        self.assertNotIn("#EXT-X-DISCONTINUITY\n", after)
        # A START playlist across the restart marks the hole itself, once its own segments
        # (aligned on START's GOP) after the hole are below the live window's end.
        fmt = "%Y-%m-%d-%H-%M-%S"
        start = time.strftime(fmt, time.gmtime(time.time() - 25))
        path = "/CHANNEL%d/START%s/BITRATE0/playlist.m3u8" % (LIVE, start)
        text = self.wait_until(lambda: (lambda t: t if "#EXT-X-DISCONTINUITY\n" in t else None)(playlist(path)[1]), 20)
        self.assertIsNotNone(text, playlist(path)[1])
        self.check_spans(LIVE, 0, entries(after), "live after restart")


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL) and os.path.exists(PUSH), "programs not built")
@unittest.skipUnless(namespaces_available(), "needs root and network namespaces")
@unittest.skipUnless(subprocess.run(["sh", "-c", "command -v ffmpeg && command -v ffprobe"],
                                    capture_output=True).returncode == 0, "needs ffmpeg and ffprobe")
class HlsTruth(unittest.TestCase):
    def test_truth(self):
        with mvtest.ScratchDir() as d:
            mvtest.run_in_namespace(self, d, __file__, "HLS_TEST_FOLDER", SETUP, 400)

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv = sys.argv[:1]
        unittest.main(defaultTest="Inside", verbosity=2, failfast=True)
    else:
        unittest.main(defaultTest="HlsTruth", verbosity=2)
