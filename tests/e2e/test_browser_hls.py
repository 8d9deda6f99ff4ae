"""The player page in a real browser: headless Debian Chromium, driven by playwright-core from
web/node_modules, opens web/player.html (served from web/ over HTTP, as an operator serves it)
and plays over HLS with hls.js a live channel, a START/END time-shift span and a VOD title; in
each, the video's currentTime advances, frames are decoded and hls.js reports no fatal error;
the live playlist is a moving window, and the span is closed and plays to its end.
A channel the server does not know is refused (406, or a master playlist without entries), and
the page says so plainly; so is a refused token, and a good one reaches every request.

At the live edge (2-GOP segments of one-second GOPs): the page plays a live channel for 60 s
from the moment it opens without a stall longer than one segment and records its latency to
live (picture time from #EXT-X-PROGRAM-DATE-TIME against the clock, or the playlist's edge
minus the position); a click on its DVR bar starts over from that time (a START-only playlist
of type EVENT) and its go-live button comes back to the live window; a young channel (listed
in /contents.json, nothing recorded yet) is waited for quietly and then plays.

Two servers answer the page: the HLS stand-in of hls_standin.py (the server's URL layout over
GOPs cut from an ffmpeg stream), and movrel-nerio itself, recording a live H.264 + AAC channel
sent by ffmpeg to 127.0.0.1 and a title pushed with movrel-vod-push, with a request token that
the page hands on to every request. The second part runs whenever the built server has an HLS
listener.

Exit status 77 (a ctest skip) with a message when Chromium, node or the page's npm packages
are missing."""
import calendar
import functools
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
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(__file__))
import hls_standin  # noqa: E402
import mvtest  # noqa: E402

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
WEB_DIR = os.path.abspath(os.path.join(mvtest.SOURCE_DIR, "web"))
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_play.js")
PUSH = os.path.abspath(os.path.join(mvtest.BUILD_DIR, "movrel-vod-push", "movrel-vod-push"))
LIVE = 101
TITLE = 100000001
LOCKED = 102  # the stand-in's channel that needs a token
YOUNG = 103  # the stand-in's channel that starts recording after the page opened
TOKEN = "s3cr.et-1"
G = 2  # HLSSEGMENTGOPS
N = 5  # HLSSEGMENTCOUNT

PLAYING = {"advance": 4, "frames": 50}  # seconds of currentTime, decoded video frames (25 per second)
LIVE_SECONDS = 60  # the live-edge run
SEGMENT_MS = G * 1000  # one segment of one-second GOPs
# The page starts two segments behind the window's end, which lies one segment behind the
# newest GOP: what it shows stays within five segments of live.
LATENCY_MAX = 5 * G


def missing_prerequisites():
    why = []
    if not os.access(CHROMIUM, os.X_OK):
        why.append("%s is not installed (Debian package chromium)" % CHROMIUM)
    if not shutil.which("node"):
        why.append("node is not installed")
    for pkg in ("playwright-core", "hls.js"):
        if not os.path.isdir(os.path.join(WEB_DIR, "node_modules", pkg)):
            why.append("web/node_modules/%s is missing (npm ci in web/, as scripts/setup.sh does)" % pkg)
    return why


def server_has_hls():
    """Whether the built server carries an HLS listener (its start-up log text is in the binary)."""
    return mvtest.server_binary_has(b"[HLS SERVER] Creating listener structures...")


def server_has_contents():
    """Whether the built server answers the contents list (and with it start-over playlists and
    program times), which the live-edge run on the real server needs."""
    return mvtest.server_binary_has(b"/contents.json")


def time_text(t):
    """A time as the server reads it in its request lines (local time; the tests run in UTC)."""
    return time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(t))


class PageServer:
    """web/ over HTTP on 127.0.0.1, as `python3 -m http.server` in web/ serves it."""

    def __init__(self, folder=WEB_DIR):
        self.folder = folder

    def __enter__(self):
        class Quiet(SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=self.folder))
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/player.html" % self.httpd.server_address[1]
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def kill_leftovers(folder):
    """Ends any process still running from the test's folder (a browser the driver could not
    close): found by its command line, which names the profile folder under `folder`."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if folder.encode() in cmd:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


def run_browser(test, folder, page_url, scenarios):
    """Runs the driver over the scenarios; returns {name: result}. Bounded by the scenarios'
    own time-outs plus a margin; the browser is closed on every path."""
    home = os.path.join(folder, "home")
    tmp = os.path.join(folder, "tmp")
    os.makedirs(home, exist_ok=True)
    os.makedirs(tmp, exist_ok=True)
    spec = os.path.join(folder, "scenarios.json")
    with open(spec, "w") as f:
        json.dump({"webDir": WEB_DIR, "chromium": CHROMIUM, "pageUrl": page_url, "scenarios": scenarios}, f)
    env = dict(os.environ, HOME=home, TMPDIR=tmp, TZ="UTC")
    bound = sum(s["timeoutMs"] for s in scenarios) / 1000 + 25 * len(scenarios) + 60
    p = subprocess.Popen(["node", DRIVER, spec], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=env, stdin=subprocess.DEVNULL, cwd=folder)
    try:
        out, err = p.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGTERM)  # the driver closes the browser on SIGTERM
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate(timeout=10)
        test.fail("the browser driver did not finish within %d s: %s %s" % (bound, out, err))
    finally:
        kill_leftovers(folder)
    results = {}
    for line in out.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            results[r["name"]] = r
            f = r.get("figures") or {}
            print("browser: %-10s %s state=%s time=%.2f frames=%d dropped=%d first picture after %s ms %s errors=%s" % (
                r["name"], "ok" if r["ok"] else "FAILED (%s)" % r.get("why"), r.get("state"),
                f.get("currentTime", 0), f.get("totalVideoFrames", 0), f.get("droppedVideoFrames", 0),
                r.get("startupMs"), r.get("url"), [e["details"] for e in r.get("errors", [])]), flush=True)
    test.assertNotIn("browser", results, "the browser could not be started: %s\n%s" % (out, err[-3000:]))
    test.assertEqual(sorted(results), sorted(s["name"] for s in scenarios), out + err[-3000:])
    return results


def live_edge_scenario(server, channel, token=None):
    """Live from the page's opening for LIVE_SECONDS, then a click at a tenth of the DVR bar
    (start-over) and the go-live button."""
    q = "?server=%s&autoplay=1&muted=1&channel=%d%s" % (server, channel, "&token=" + token if token else "")
    return {"name": "edge", "query": q, "timeoutMs": (LIVE_SECONDS + 100) * 1000,
            "expect": {"advance": LIVE_SECONDS, "frames": 25 * LIVE_SECONDS, "live": True},
            "steps": [
                {"click": "#dvr-bar", "at": 0.1, "timeoutMs": 40000,
                 "expect": dict(PLAYING, type="EVENT", url="/CHANNEL%d/(MVTOKEN=[^/]+/)?START" % channel)},
                {"click": "#golive", "timeoutMs": 40000,
                 "expect": dict(PLAYING, live=True, url="/CHANNEL%d(/MVTOKEN=[^/]+)?/bitrates.m3u8$" % channel)}]}


def scenarios_for(server, live_start, live_end, token=None):
    q = "?server=%s&autoplay=1&muted=1%s&channel=" % (server, "&token=" + token if token else "")
    return [
        {"name": "live", "query": q + str(LIVE), "timeoutMs": 45000, "expect": PLAYING},
        # A closed span plays to its end.
        {"name": "timeshift", "query": q + "%d&start=%s&end=%s" % (LIVE, live_start, live_end),
         "timeoutMs": 60000, "expect": dict(PLAYING, ended=True)},
        {"name": "vod", "query": q + "%d&bitrate=0" % TITLE, "timeoutMs": 45000, "expect": PLAYING},
        # A sub-stream of a channel the server does not have: refused with 406.
        {"name": "refused", "query": q + "4242&bitrate=0", "timeoutMs": 20000,
         "expect": {"fails": {"shows": "406 Not Acceptable", "code": 406}}},
        # The master playlist of such a channel lists no sub-stream.
        {"name": "unknown", "query": q + "4242", "timeoutMs": 20000,
         "expect": {"fails": {"shows": "lists no sub-stream"}}},
    ]


class BrowserPlays:
    """Checks shared by both servers."""

    def check_played(self, results, server_log=""):
        for name in ("live", "timeshift", "vod"):
            r = results[name]
            with self.subTest(name):
                self.assertTrue(r["ok"], "%s: %s\n%s\n%s" % (name, r.get("why"), json.dumps(r, indent=1), server_log))
                self.assertEqual(r["fatal"], [])
                self.assertEqual(r["pageErrors"], [])
                self.assertGreaterEqual(r["figures"]["totalVideoFrames"], PLAYING["frames"])
                self.assertEqual((r["figures"]["width"], r["figures"]["height"]), self.picture)
        # hls.js took the live playlist as a moving window, the span and the title as closed.
        for name, live in (("live", True), ("timeshift", False), ("vod", False)):
            playlist = results[name]["playlist"]
            self.assertIsNotNone(playlist, name)
            self.assertEqual(playlist["live"], live, name)
            self.assertGreater(playlist["segments"], 0, name)
        self.assertEqual(results["timeshift"]["state"], "ended")
        # The playlist URLs the page built follow the server's grammar.
        self.assertRegex(results["live"]["url"], r"/CHANNEL%d(/MVTOKEN=[^/]+)?/bitrates.m3u8$" % LIVE)
        self.assertRegex(results["timeshift"]["url"], r"/CHANNEL%d(/MVTOKEN=[^/]+)?/START" % LIVE)
        self.assertRegex(results["vod"]["url"], r"/CHANNEL%d(/MVTOKEN=[^/]+)?/BITRATE0/playlist.m3u8$" % TITLE)
        for name in ("refused", "unknown"):
            self.assertTrue(results[name]["ok"], json.dumps(results[name], indent=1))


    def check_live_edge(self, r, method, server_log=""):
        """The live run: no stall longer than a segment, latency written down and within bound;
        start-over from the clicked time, then back to live."""
        dump = json.dumps(r, indent=1) + "\n" + server_log
        self.assertTrue(r["ok"], "%s\n%s" % (r.get("why"), dump))
        self.assertEqual(r["fatal"], [], dump)
        self.assertEqual(r["pageErrors"], [], dump)
        print("live edge: %d s played, longest stall %d ms, latency %s" % (
            LIVE_SECONDS, r["maxStallMs"], json.dumps(r["latency"])), flush=True)
        self.assertLessEqual(r["maxStallMs"], SEGMENT_MS, dump)
        self.assertEqual(r["latency"]["method"], method, dump)
        self.assertGreater(r["latency"]["median"], 0, dump)
        self.assertLess(r["latency"]["median"], LATENCY_MAX, dump)
        start_over, live = r["steps"]
        # START is the time at a tenth of the bar (whole seconds, the server's local time:
        # UTC in the tests), and the picture played from there on.
        d = start_over["dvrBefore"]
        wanted = (d["first"] + 0.1 * (d["last"] - d["first"])) / 1000
        m = re.search(r"/START(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)/", start_over["url"])
        self.assertIsNotNone(m, dump)
        started = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%d-%H-%M-%S"))
        self.assertLess(abs(started - wanted), 2.5, dump)
        self.assertEqual(start_over["playlist"]["type"], "EVENT", dump)
        self.assertTrue(start_over["playlist"]["live"], dump)
        picture = start_over["dvr"]["position"] / 1000
        self.assertGreaterEqual(picture, started - G, dump)
        self.assertLess(picture, started + 20, dump)
        self.assertGreater(start_over["latency"]["median"], LATENCY_MAX, dump)
        # Back to live: the live window, a few seconds behind again.
        self.assertIsNone(live["playlist"]["type"], dump)
        self.assertLess(live["latency"]["median"], LATENCY_MAX, dump)
        self.assertLessEqual(live["maxStallMs"], SEGMENT_MS, dump)


class StandInServer(unittest.TestCase, BrowserPlays):
    picture = (320, 180)

    def test_page_plays_from_the_server_url_layout(self):
        with mvtest.ScratchDir() as d, PageServer() as page:
            # The page's own files without its packages, as served before npm ci ran.
            bare = os.path.join(d, "bare")
            os.mkdir(bare)
            for name in ("player.html", "player.js", "player-url.js", "player-live.js"):
                shutil.copy(os.path.join(WEB_DIR, name), bare)
            bare_page = PageServer(bare)
            bare_page.__enter__()
            self.addCleanup(bare_page.__exit__)
            media = os.path.join(d, "media.ts")
            hls_standin.make_media(media, 150)
            standin = hls_standin.StandIn(media, LIVE, TITLE, G, N, initial_gops=30,
                                          token_channel=LOCKED, token=TOKEN)
            port = standin.start()
            self.addCleanup(standin.stop)
            now = time.time()
            span = (time_text(now - 20), time_text(now - 8))
            server = "127.0.0.1:%d" % port
            q = "?server=%s&autoplay=1&muted=1&channel=%d" % (server, LOCKED)
            extra = [
                # The page opened as a file, as an operator may open it.
                {"name": "file", "pageUrl": "file://" + os.path.join(WEB_DIR, "player.html"),
                 "query": "?server=%s&autoplay=1&muted=1&channel=%d" % (server, LIVE),
                 "timeoutMs": 45000, "expect": PLAYING},
                # A token reaches every request of the player, segments included.
                {"name": "token", "query": q + "&token=" + TOKEN, "timeoutMs": 45000, "expect": PLAYING},
                {"name": "badtoken", "query": q + "&token=wrong", "timeoutMs": 20000,
                 "expect": {"fails": {"shows": "refused the token (403 Forbidden)", "code": 403}}},
                # Nothing listens on the address given.
                {"name": "noanswer",
                 "query": "?server=127.0.0.1:%d&autoplay=1&muted=1&channel=%d" % (mvtest.free_port(), LIVE),
                 "timeoutMs": 30000, "expect": {"fails": {"shows": "No answer from the server", "code": 0}}},
                # Without hls.js the page says what to install.
                {"name": "nohls", "pageUrl": bare_page.url, "query": "?server=%s&autoplay=1&muted=1&channel=%d" % (server, LIVE),
                 "timeoutMs": 20000, "expect": {"fails": {"shows": "hls.js is not loaded: install the page's packages"}}},
            ]
            results = run_browser(self, d, page.url, scenarios_for(server, *span) + extra)
            self.check_played(results)
            for name in ("file", "token", "badtoken", "noanswer", "nohls"):
                self.assertTrue(results[name]["ok"], json.dumps(results[name], indent=1))
            # The token went with every request of its channel; the live players reloaded the
            # moving window; the time-shift player asked for the span's GOPs through the paths
            # the playlists named.
            paths = [p for p, _ in standin.requests]
            locked = [(p, status) for p, status in standin.requests if "/CHANNEL%d/" % LOCKED in p]
            self.assertTrue(any(p.endswith("/data.ts") and status == 200 for p, status in locked), locked)
            self.assertEqual([p for p, status in locked if status == 403],
                             ["/CHANNEL%d/MVTOKEN=wrong/bitrates.m3u8" % LOCKED])
            self.assertGreaterEqual(paths.count("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE), 3, paths)
            self.assertTrue(any(p.startswith("/CHANNEL%d/START%s/END%s/BITRATE0/GOPSTART" % ((LIVE,) + span))
                                for p in paths), paths)


    def test_page_at_the_live_edge(self):
        with mvtest.ScratchDir() as d, PageServer() as page:
            media = os.path.join(d, "media.ts")
            hls_standin.make_media(media, LIVE_SECONDS + 90)
            # Program times in the playlists, and a young channel that starts recording 10 s
            # after the stand-in.
            timed = hls_standin.StandIn(media, LIVE, TITLE, G, N, initial_gops=30, program_time=True,
                                        young_channel=YOUNG, young_after=10)
            timed_port = timed.start()
            self.addCleanup(timed.stop)
            # No program times: the latency is the playlist's edge minus the position.
            plain = hls_standin.StandIn(media, LIVE, TITLE, G, N, initial_gops=30)
            plain_port = plain.start()
            self.addCleanup(plain.stop)
            q = "?server=127.0.0.1:%d&autoplay=1&muted=1&channel=" % timed_port
            scenarios = [
                {"name": "young", "query": q + str(YOUNG), "timeoutMs": 45000, "expect": dict(PLAYING, waits=1)},
                live_edge_scenario("127.0.0.1:%d" % timed_port, LIVE),
                {"name": "nopdt", "query": "?server=127.0.0.1:%d&autoplay=1&muted=1&channel=%d" % (plain_port, LIVE),
                 "timeoutMs": 45000, "expect": dict(PLAYING, advance=8)},
            ]
            results = run_browser(self, d, page.url, scenarios)
            self.check_live_edge(results["edge"], "program-date-time")
            # The young channel was waited for without a load error shown (an empty master
            # playlist or window, a refusal), then played.
            young = results["young"]
            self.assertTrue(young["ok"], json.dumps(young, indent=1))
            self.assertGreaterEqual(young["waits"], 1)
            self.assertEqual([e for e in young["errors"] if e["type"] == "networkError"], [], json.dumps(young, indent=1))
            self.assertEqual(young["fatal"], [])
            nopdt = results["nopdt"]
            self.assertTrue(nopdt["ok"], json.dumps(nopdt, indent=1))
            self.assertEqual(nopdt["latency"]["method"], "playlist-edge", json.dumps(nopdt, indent=1))
            self.assertLess(0, nopdt["latency"]["median"])
            self.assertLess(nopdt["latency"]["median"], LATENCY_MAX)
            # The page read the contents list of the server it played from.
            self.assertIn("/contents.json", [p for p, _ in timed.requests])


@unittest.skipUnless(server_has_hls(), "the built server has no HLS listener: only the stand-in was played")
class RecordingServer(unittest.TestCase, BrowserPlays):
    """movrel-nerio records a live channel and a VOD title; the page plays them from its HLS
    listener."""
    picture = (320, 180)

    def start_server(self, d, extra=(), encoder_delay=0):
        medium = os.path.join(d, "medium1")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=200M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        self.hls_port, self.vod_port, udp = mvtest.free_port(), mvtest.free_port(), mvtest.free_port(socket.SOCK_DGRAM)
        mvtest.write_file(os.path.join(d, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, LIVE))
        cfg = os.path.join(d, "server.cfg")
        mvtest.write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "IDR 1",
            "STORAGE 1:%s" % medium, "DATABASE FILE:channels.lst",
            "HLS 127.0.0.1:%d" % self.hls_port, "HLSSEGMENTGOPS %d" % G, "HLSSEGMENTCOUNT %d" % N,
            "HLSSEGMENTDURATION %d" % G,  # one-second GOPs: a VOD segment of G GOPs lasts G seconds
            # Every GET must carry the token.
            "CAS 127.0.0.1:9", "CASMODE 0", "CASPASS %s" % TOKEN,
            "VODINGEST 127.0.0.1:%d" % self.vod_port] + list(extra)) + "\n")
        server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)

        self.addCleanup(server.close)
        self.assertIsNotNone(server.wait_for("[MAIN] Creating LIVE stream listener...", 30), server.output())
        # The live encoder: H.264 + AAC (what Chromium decodes through MSE), one-second GOPs,
        # plain UDP to the loopback address; bounded by its input's duration.
        encoder_log = open(os.path.join(d, "encoder.log"), "w")
        self.addCleanup(encoder_log.close)
        if not encoder_delay:
            encoder = mvtest.live_encoder(udp, 240, stereo=True, stderr=encoder_log)
            self.addCleanup(mvtest.stop_popen, encoder)
            return server
        # The encoder is switched on later: until then the channel is young.
        started = []
        timer = threading.Timer(encoder_delay, lambda: started.append(
            mvtest.live_encoder(udp, 240, stereo=True, stderr=encoder_log)))

        def stop_encoder():
            timer.cancel()
            timer.join(10)
            for e in started:
                mvtest.stop_popen(e)
        timer.start()
        self.addCleanup(stop_encoder)
        return server

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d/MVTOKEN=%s%s" % (self.hls_port, TOKEN, path), timeout=10) as r:
            return r.read().decode()

    def wait_live_window(self, server, segments, bound=90):
        """Waits (bounded) until the live playlist lists `segments` segments."""
        deadline = time.monotonic() + bound
        text = ""
        while time.monotonic() < deadline:
            try:
                text = self.get("/CHANNEL%d/BITRATE0/playlist.m3u8" % LIVE)
                if text.count("/data.ts") >= segments:
                    return
            except OSError as e:
                text = str(e)
            time.sleep(1)
        self.fail("the live playlist never listed %d segments: %s\n%s" % (segments, text, server.output()))

    def push_title(self, d, server):
        title = os.path.join(d, "title.ts")
        hls_standin.make_media(title, 30)
        status, out, err = mvtest.run([PUSH, title, "127.0.0.1:%d" % self.vod_port, str(TITLE), "--storage", "1"],
                                      d, timeout=120, env={"TZ": "UTC"})
        self.assertEqual(status, 0, out + err + server.output())
        # The end of the title saves its block.
        self.assertIsNotNone(server.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % TITLE, 30),
                             server.output())

    def test_page_plays_what_the_server_records(self):
        with mvtest.ScratchDir() as d, PageServer() as page:
            server = self.start_server(d)
            recording_from = time.time()
            self.push_title(d, server)
            self.wait_live_window(server, N)
            # A span of the recording that lies well inside it: from 6 s after the first GOP
            # could have been taken up to 4 s before now.
            time.sleep(max(0.0, recording_from + 22 - time.time()))
            now = time.time()
            span = (time_text(max(recording_from + 6, now - 16)), time_text(now - 4))
            hls = "127.0.0.1:%d" % self.hls_port
            badtoken = {"name": "badtoken", "query": "?server=%s&autoplay=1&muted=1&channel=%d&token=wrong" % (hls, LIVE),
                        "timeoutMs": 20000, "expect": {"fails": {"shows": "refused the token (403 Forbidden)", "code": 403}}}
            results = run_browser(self, d, page.url, scenarios_for(hls, *span, token=TOKEN) + [badtoken])
            self.check_played(results, server.output()[-6000:])
            self.assertTrue(results["badtoken"]["ok"], json.dumps(results["badtoken"], indent=1))

    @unittest.skipUnless(server_has_contents(), "the built server has no contents list: the live edge was played on the stand-in")
    def test_page_follows_live_from_start_up(self):
        """The page opens as the server starts, before the encoder is on: it waits for the
        channel's first segments, plays 60 s of 2-GOP segments, starts over from the DVR bar and
        goes back to live."""
        with mvtest.ScratchDir() as d, PageServer() as page:
            # The channel is in the database but silent for the browser's first seconds.
            server = self.start_server(d, ["HLSPROGRAMTIME 1"], encoder_delay=10)
            hls = "127.0.0.1:%d" % self.hls_port
            results = run_browser(self, d, page.url, [live_edge_scenario(hls, LIVE, token=TOKEN)])
            r = results["edge"]
            self.check_live_edge(r, "program-date-time", server.output()[-6000:])
            self.assertGreaterEqual(r["waits"], 1, json.dumps(r, indent=1))
            self.assertEqual([e for e in r["errors"] if e["type"] == "networkError" and e["details"] != "fragLoadError"
                              and e["code"] not in (None,)], [], json.dumps(r, indent=1))


if __name__ == "__main__":
    missing = missing_prerequisites()
    if missing:
        print("SKIP: the browser test needs: " + "; ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
