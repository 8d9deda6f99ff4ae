"""A stand-in for the server's HLS listener, for testing the player page on its own: the same URL
layout and the same playlist shapes (master playlist of BITRATE<i> entries, live window one
segment behind the edge, closed START/END and VOD playlists of GOPSTART<s>/GOPEND<e>/data.ts
segments), served from GOPs that this module cuts out of a transport stream made by ffmpeg.
Each GOP is sent as the server sends it: PAT and PMT first, then the GOP's packets.

The live channel's newest GOP follows the wall clock (one GOP per second from the start), so
the live playlist moves as a recording would; GOP n of the channel was "recorded" at
base + n seconds, which is how START and END times map to GOP numbers."""
import math
import re
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VIDEO_PID = 0x100  # ffmpeg's mpegts muxer numbers the streams from 0x100 in map order


def make_media(path, seconds, size="320x180"):
    """One continuous H.264 + AAC transport stream with one-second GOPs."""
    d = ":duration=%d" % seconds
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25%s" % (size, d),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000" + d,
         "-map", "0:v", "-map", "1:a",
         "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
         "-bsf:v", "h264_metadata=aud=insert",  # the server and the push tool find key frames by AUD
         "-b:v", "300k", "-c:a", "aac", "-b:a", "64k", "-ac", "2",
         "-f", "mpegts", "-mpegts_service_id", "1", path],
        check=True, timeout=120, stdin=subprocess.DEVNULL)


def split_gops(data):
    """(tables, [gop bytes]): the PAT and PMT packets, and the packets between one video key
    frame (random access indicator on the video PID) and the next, tables left out."""
    tables = []
    gops = []
    cur = None
    for i in range(0, len(data) - 187, 188):
        p = data[i:i + 188]
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid in (0, 0x1000):
            if len(tables) < 2:
                tables.append(p)
            continue
        key = pid == VIDEO_PID and (p[3] & 0x20) and p[4] > 0 and (p[5] & 0x40)
        if key:
            if cur is not None:
                gops.append(bytes(cur))
            cur = bytearray()
        if cur is not None:
            cur += p
    if cur:
        gops.append(bytes(cur))
    return b"".join(tables), gops


def fmt_duration(d):
    """The general decimal form with at most 6 significant digits, no trailing zeros."""
    return "%.6g" % d


class StandIn:
    """Serves the HLS URL grammar on 127.0.0.1. Contents: the live channel `live_channel`
    (its newest GOP moves with the clock, starting at `initial_gops`) and the VOD title
    `vod_title` (every GOP), and `token_channel`, the live channel again for requests that carry
    `token` (403 for the others). Everything else answers 406."""

    def __init__(self, media_path, live_channel=101, vod_title=100000001, gops_per_segment=2,
                 segment_count=5, initial_gops=20, token_channel=None, token=None):
        with open(media_path, "rb") as f:
            self.tables, self.gops = split_gops(f.read())
        self.live_channel = live_channel
        self.vod_title = vod_title
        # A second live channel with the same GOPs whose every request must carry the token.
        self.token_channel = token_channel
        self.token = token
        self.G = gops_per_segment
        self.N = segment_count
        self.t0 = time.time() - initial_gops
        self.requests = []
        self.lock = threading.Lock()
        self.httpd = None

    # GOP numbers of the live channel run 1..len(gops); GOP n was taken at base + n seconds.
    def newest(self):
        return max(1, min(len(self.gops), int(time.time() - self.t0)))

    def base(self):
        return self.t0

    def gop_of_time(self, text):
        m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)", text)
        if not m:
            return 0
        t = time.mktime(time.strptime(text, "%Y-%m-%d-%H-%M-%S"))
        n = int(math.floor(t - self.t0))
        if n < 1 or n > self.newest():
            return 0
        return n

    def playlist(self, channel, start, end, live):
        G = self.G
        D = float(G)  # one-second GOPs
        lines = ["#EXTM3U", "#EXT-X-VERSION:3",
                 "#EXT-X-PLAYLIST-TYPE:%s" % ("VOD" if channel == self.vod_title else "LIVE"),
                 "#EXT-X-MEDIA-SEQUENCE:%d" % ((start // G) % 33554431)]
        segs = []
        s = start
        last_of_range = end if live else end + 1  # a closed range lists GOPs through `end`
        while s < last_of_range:
            r = end - s
            if r > G - 1:
                last, d = s + G - 1, (G - 1) / G * D
            else:
                last, d = end, D
            segs.append((d, "#EXTINF:%s,\nGOPSTART%d/GOPEND%d/data.ts" % (fmt_duration(d), s, last)))
            s += G
        target = math.ceil(max((d for d, _ in segs), default=0))
        lines.append("#EXT-X-TARGETDURATION:%d" % target)
        lines += [t for _, t in segs]
        if not live:
            lines.append("#EXT-X-ENDLIST")
        return ("\n".join(lines) + "\n").encode()

    def answer(self, path):
        """(status, content type, body) for a request path."""
        line = urllib.parse.unquote(path)

        def token(name, pattern):
            m = re.search("/" + name + pattern, line)
            return m.group(1) if m else None

        channel = int(token("CHANNEL", r"(\d+)") or 0)
        if channel and channel == self.token_channel:
            # As the server reads it: from "MVTOKEN=" up to the first of "?&/; ".
            m = re.search(r"MVTOKEN=([^?&/; ]*)", path)
            if not m or m.group(1) != self.token:
                return 403, None, b""
            channel = self.live_channel
        known = channel in (self.live_channel, self.vod_title)
        if "/bitrates.m3u8" in line:
            # As the server: a content without records has a master playlist without entries.
            body = "#EXTM3U\n#EXT-X-VERSION:3\n"
            if known:
                body += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000\nBITRATE0/playlist.m3u8\n"
            return 200, "application/vnd.apple.mpegurl", body.encode()
        if "/playlist.m3u8" in line:
            if not known:
                return 406, None, b""
            start_text = token("START", r"([^/ ]+)")
            end_text = token("END", r"([^/ ]+)")
            if channel == self.vod_title and not start_text:
                return 200, "application/vnd.apple.mpegurl", self.playlist(channel, 1, len(self.gops), False)
            if not start_text:
                edge = self.G * (self.newest() // self.G - 1)
                first = max(1, edge - self.G * self.N)
                return 200, "application/vnd.apple.mpegurl", self.playlist(channel, first, edge, True)
            s = self.gop_of_time(start_text)
            e = self.gop_of_time(end_text) if end_text else 0
            if s == 0:
                return 406, None, b""
            if e == 0:
                e = s + 43200
            if e < s:
                return 406, None, b""
            return 200, "application/vnd.apple.mpegurl", self.playlist(channel, s, e, False)
        if "/data.ts" in line:
            s = int(token("GOPSTART", r"(\d+)") or 0)
            e = int(token("GOPEND", r"(\d+)") or 0)
            top = len(self.gops) if channel == self.vod_title else self.newest()
            if not known or s < 1 or e < s or e > top:
                return 406, None, b""
            body = b"".join(self.tables + self.gops[n - 1] for n in range(s, e + 1))
            return 200, "video/MP2T", body
        return 406, None, b""

    def start(self):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                status, ctype, body = standin.answer(self.path)
                with standin.lock:
                    standin.requests.append((self.path, status))
                self.send_response(status, {200: "OK", 403: "Forbidden"}.get(status, "Not Acceptable"))
                self.send_header("Access-Control-Allow-Origin", "*")
                if ctype:
                    self.send_header("Content-Type", ctype)
                    self.send_header("Cache-Control", "no-cache")
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self.httpd.server_address[1]

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None
