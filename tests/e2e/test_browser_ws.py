"""The player page's WebSocket mode in a real browser: headless Debian Chromium, driven by
playwright-core, opens web/player.html (served from web/ over HTTP) with mode=ws and plays from
movrel-nerio's WS listener a live H.264 + AAC channel sent by ffmpeg to 127.0.0.1, a time-shifted
start in it, and a VOD title pushed with movrel-vod-push: the page speaks movrel-ws, acknowledges
the messages, transmuxes their TS packets with mux.js, and the video's currentTime advances with
frames decoded and no fatal error. A content the server does not have leaves the page waiting
on "nogop" answers, saying so.

Exit status 77 (a ctest skip) with a message when Chromium, node or the page's npm packages
are missing."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402
import test_vod_ingest  # noqa: E402
from test_browser_hls import (PLAYING, PUSH, SKIP, WEB_DIR, PageServer,  # noqa: E402
                              missing_prerequisites, run_browser, time_text)

LIVE = 101
TITLE = 100000001


class WebSocketMode(unittest.TestCase):
    picture = (320, 180)

    def start_server(self, d):
        medium = os.path.join(d, "medium1")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=200M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        self.ws_port, self.vod_port, udp = mvtest.free_port(), mvtest.free_port(), mvtest.free_port(socket.SOCK_DGRAM)
        mvtest.write_file(os.path.join(d, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, LIVE))
        cfg = os.path.join(d, "server.cfg")
        mvtest.write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "IDR 1",
            "STORAGE 1:%s" % medium, "DATABASE FILE:channels.lst", "SHIFTHL 3",
            "WS 127.0.0.1:%d" % self.ws_port, "WSBURSTMAX 4", "WSTIMEOUTSEC 30",
            "VODINGEST 127.0.0.1:%d" % self.vod_port]) + "\n")
        server = mvtest.Process([mvtest.SERVER, "-c", cfg], d)

        self.addCleanup(server.close)
        self.assertIsNotNone(server.wait_for("[MVWS] Starting with service threads: 1", 30), server.output())
        encoder = mvtest.live_encoder(udp, 240, stereo=True, stderr=subprocess.PIPE)
        self.addCleanup(mvtest.stop_popen, encoder)
        return server

    def test_page_plays_over_websocket(self):
        with mvtest.ScratchDir() as d, PageServer() as page:
            server = self.start_server(d)
            recording_from = time.time()
            title = test_vod_ingest.make_title(d, "title.ts", 30, "testsrc2=size=320x180:rate=25")
            status, out, err = mvtest.run([PUSH, title, "127.0.0.1:%d" % self.vod_port, str(TITLE), "--storage", "1"],
                                          d, timeout=120, env={"TZ": "UTC"})
            self.assertEqual(status, 0, out + err + server.output())
            self.assertIsNotNone(server.wait_for("[CHUNK] CID(0)(0)(%d) flushing block(" % TITLE, 30),
                                 server.output())
            # Some seconds of the live channel recorded.
            while time.time() - recording_from < 14:
                time.sleep(0.5)
            start = time_text(recording_from + 5)
            q = "?mode=ws&server=127.0.0.1:%d&autoplay=1&muted=1&channel=" % self.ws_port
            scenarios = [
                {"name": "live", "query": q + str(LIVE), "timeoutMs": 45000, "expect": PLAYING},
                {"name": "timeshift", "query": q + "%d&start=%s" % (LIVE, start), "timeoutMs": 45000,
                 "expect": PLAYING},
                {"name": "vod", "query": q + "%d&bitrate=0" % TITLE, "timeoutMs": 45000, "expect": PLAYING},
            ]
            results = run_browser(self, d, page.url, scenarios)
            log = server.output()[-6000:]
            for name in ("live", "timeshift", "vod"):
                r = results[name]
                with self.subTest(name):
                    self.assertTrue(r["ok"], "%s: %s\n%s\n%s" % (name, r.get("why"), json.dumps(r, indent=1), log))
                    self.assertEqual(r["fatal"], [])
                    self.assertEqual(r["pageErrors"], [])
                    self.assertGreaterEqual(r["figures"]["totalVideoFrames"], PLAYING["frames"])
                    self.assertEqual((r["figures"]["width"], r["figures"]["height"]), self.picture)
                    self.assertEqual(r["url"], "ws://127.0.0.1:%d/" % self.ws_port)


if __name__ == "__main__":
    missing = missing_prerequisites()
    if not os.path.isdir(os.path.join(WEB_DIR, "node_modules", "mux.js")):
        missing.append("web/node_modules/mux.js is missing (npm ci in web/, as scripts/setup.sh does)")
    if missing:
        print("SKIP: the browser test needs: " + "; ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
