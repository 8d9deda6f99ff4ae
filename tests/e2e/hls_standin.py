"""A stand-in for the server's HLS listener, for testing the player page on its own: the same URL
layout and the same playlist shapes (master playlist of BITRATE<i> entries, live window one
segment behind the edge, START-only EVENT playlists that grow up to the live window, closed
START/END and VOD playlists of GOPSTART<s>/GOPEND<e>/data.ts segments, each segment's EXTINF its
media duration) and the contents list `/contents.json`, served from GOPs that this module cuts
out of a transport stream made by ffmpeg. Each GOP is sent as the server sends it: PAT and PMT
first, then the GOP's packets.

The live channel's newest GOP follows the wall clock (one GOP per second from the start), so
the live playlist moves as a recording would; GOP n of the channel was "recorded" at
base + n seconds, which is how START and END times map to GOP numbers, and what
`#EXT-X-PROGRAM-DATE-TIME` says when `program_time` is set. A young channel records nothing
until `young_after` seconds after start."""
import json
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
    """Three decimals, as the server writes a segment's duration."""
    return "%.3f" % d


def utc_text(t):
    """A UTC time with milliseconds, as /contents.json and #EXT-X-PROGRAM-DATE-TIME write it."""
    ms = int(round(t * 1000))
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


class StandIn:
    """Serves the HLS URL grammar on 127.0.0.1. Contents: the live channel `live_channel`
    (its newest GOP moves with the clock, starting at `initial_gops`) and the VOD title
    `vod_title` (every GOP), and `token_channel`, the live channel again for requests that carry
    `token` (403 for the others), and `young_channel`, the live channel again that records
    nothing until `young_after` seconds after start. Everything else answers 406.
    With `program_time` the media playlists carry #EXT-X-PROGRAM-DATE-TIME and no
    #EXT-X-PLAYLIST-TYPE:LIVE line; with `cache_secs` the replies say what a cache may keep, as
    the server's HLSCACHESECS does."""

    # A START-only playlist closes once it lists this many GOPs (12 hours of 1-s GOPs).
    EVENT_GOPS = 43200

    def __init__(self, media_path, live_channel=101, vod_title=100000001, gops_per_segment=2,
                 segment_count=5, initial_gops=20, token_channel=None, token=None,
                 young_channel=None, young_after=0.0, program_time=False, cache_secs=0):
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
        self.young_channel = young_channel
        self.young_t0 = time.time() + young_after
        self.program_time = program_time
        self.cache_secs = cache_secs
        self.requests = []
        self.lock = threading.Lock()
        self.httpd = None

    # GOP numbers of a live channel run 1..len(gops); GOP n was taken at base + n seconds.
    # A young channel has none (0) until it starts.
    def base(self, channel=None):
        return self.young_t0 if channel is not None and channel == self.young_channel else self.t0

    def newest(self, channel=None):
        t = time.time() - self.base(channel)
        if t < 1:
            return 0
        return min(len(self.gops), int(t))

    def gop_of_time(self, text, channel=None):
        m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)", text)
        if not m:
            return 0
        t = time.mktime(time.strptime(text, "%Y-%m-%d-%H-%M-%S"))
        n = int(math.floor(t - self.base(channel)))
        if n < 1 or n > self.newest(channel):
            return 0
        return n

    def live_edge(self, channel):
        """The last GOP of the live window: one segment behind the newest GOP, on a segment
        boundary, minus one (the window lists GOPs before it)."""
        return self.G * (self.newest(channel) // self.G - 1)

    def playlist(self, channel, start, end, kind, closed):
        """Segments of G GOPs from `start`: through `end` when `closed`, else before it.
        `kind`: VOD, EVENT or LIVE (the type line, left out for LIVE with program_time)."""
        G = self.G
        lines = ["#EXTM3U", "#EXT-X-VERSION:3"]
        if kind != "LIVE" or not self.program_time:
            lines.append("#EXT-X-PLAYLIST-TYPE:%s" % kind)
        lines.append("#EXT-X-MEDIA-SEQUENCE:%d" % ((start // G) % 33554431))
        segs = []
        s = start
        last_of_range = end + 1 if closed else end
        # A playlist that will grow lists whole segments only: a segment once listed keeps its
        # URI at every reload (a player refuses a playlist that changes one).
        while s < last_of_range and (closed or s + G <= last_of_range):
            last = min(s + G - 1, last_of_range - 1)
            d = float(last - s + 1)  # one-second GOPs
            text = "#EXTINF:%s,\nGOPSTART%d/GOPEND%d/data.ts" % (fmt_duration(d), s, last)
            if self.program_time and not segs:
                text = "#EXT-X-PROGRAM-DATE-TIME:%s\n%s" % (utc_text(self.base(channel) + s), text)
            segs.append((d, text))
            s += G
        target = max(G, math.ceil(max((d for d, _ in segs), default=0)))
        lines.append("#EXT-X-TARGETDURATION:%d" % target)
        lines += [t for _, t in segs]
        if closed:
            lines.append("#EXT-X-ENDLIST")
        return ("\n".join(lines) + "\n").encode()

    def contents(self, token):
        """The contents list: the channels the request may play, with their recorded span."""
        now = time.time()
        items = []
        channels = [self.live_channel, self.vod_title]
        if self.young_channel:
            channels.append(self.young_channel)
        if self.token_channel and token == self.token:
            channels.append(self.token_channel)
        for c in sorted(channels):
            kind = "vod" if c == self.vod_title else "channel"
            n = len(self.gops) if c == self.vod_title else self.newest(c)
            base = self.base(c)
            span = [utc_text(base + 1), utc_text(base + n)] if n else [None, None]
            url = "/CHANNEL%d/bitrates.m3u8" % c
            if token:
                url += "?MVTOKEN=" + token
            sub = {"index": 0, "bandwidth": 400000, "firstGop": 1 if n else 0, "lastGop": n,
                   "first": span[0], "last": span[1]}
            items.append({"content": c, "kind": kind, "url": url, "first": span[0], "last": span[1],
                          "substreams": [sub] if n else []})
        return {"serverTime": utc_text(now), "utcOffsetSeconds": time.localtime(now).tm_gmtoff,
                "contents": items}

    def answer(self, path):
        """(status, content type, body) for a request path."""
        line = urllib.parse.unquote(path)

        def token(name, pattern):
            m = re.search("/" + name + pattern, line)
            return m.group(1) if m else None

        if path.split("?", 1)[0] == "/contents.json":
            m = re.search(r"MVTOKEN=([^?&/; ]*)", path)
            if m and m.group(1) != self.token:
                return 403, None, b""
            body = json.dumps(self.contents(m.group(1) if m else None)).encode()
            return 200, "application/json", body
        if "/contents.json" in line:
            return 406, None, b""
        channel = int(token("CHANNEL", r"(\d+)") or 0)
        if channel and channel == self.token_channel:
            # As the server reads it: from "MVTOKEN=" up to the first of "?&/; ".
            m = re.search(r"MVTOKEN=([^?&/; ]*)", path)
            if not m or m.group(1) != self.token:
                return 403, None, b""
            channel = self.live_channel
        young = channel != 0 and channel == self.young_channel
        known = channel in (self.live_channel, self.vod_title) or young
        if "/bitrates.m3u8" in line:
            # As the server: a content without records has a master playlist without entries.
            body = "#EXTM3U\n#EXT-X-VERSION:3\n"
            if known and (not young or self.newest(channel)):
                body += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000\nBITRATE0/playlist.m3u8\n"
            return 200, "application/vnd.apple.mpegurl", body.encode()
        if "/playlist.m3u8" in line:
            if not known:
                return 406, None, b""
            start_text = token("START", r"([^/ ]+)")
            end_text = token("END", r"([^/ ]+)")
            m3u8 = "application/vnd.apple.mpegurl"
            if channel == self.vod_title and not start_text:
                return 200, m3u8, self.playlist(channel, 1, len(self.gops), "VOD", True)
            if not start_text:
                # A young channel's window is empty until a segment lies behind the edge.
                # Segments start on multiples of G, as the server's GOP numbers do.
                edge = self.live_edge(channel)
                first = max(self.G, edge - self.G * self.N)
                return 200, m3u8, self.playlist(channel, first, max(first, edge), "LIVE", False)
            s = self.gop_of_time(start_text, channel)
            if s == 0:
                return 406, None, b""
            if not end_text:
                # Start-over: from START up to the live window's end, growing at each reload,
                # closed once it holds EVENT_GOPS GOPs.
                last = s + self.EVENT_GOPS - 1
                edge = self.live_edge(channel)
                if edge > last:
                    return 200, m3u8, self.playlist(channel, s, last, "EVENT", True)
                return 200, m3u8, self.playlist(channel, s, max(s, edge), "EVENT", False)
            e = self.gop_of_time(end_text, channel)
            if e == 0 or e < s:
                return 406, None, b""
            return 200, m3u8, self.playlist(channel, s, e, "LIVE", True)
        if "/data.ts" in line:
            s = int(token("GOPSTART", r"(\d+)") or 0)
            e = int(token("GOPEND", r"(\d+)") or 0)
            top = len(self.gops) if channel == self.vod_title else self.newest(channel)
            if not known or s < 1 or e < s or e > top:
                return 406, None, b""
            body = b"".join(self.tables + self.gops[n - 1] for n in range(s, e + 1))
            return 200, "video/MP2T", body
        return 406, None, b""

    def cache_control(self, path, body):
        """TS data (always recorded here) and closed playlists for cache_secs; a live or
        start-over playlist, and the master playlist, for half a target duration."""
        if not self.cache_secs or "/contents.json" in path:
            return "no-cache"
        if "/data.ts" in path:
            return "public, max-age=%d, immutable" % self.cache_secs
        if b"#EXT-X-ENDLIST" in body:
            return "public, max-age=%d" % self.cache_secs
        m = re.search(rb"#EXT-X-TARGETDURATION:(\d+)", body)
        return "public, max-age=%d" % max(1, (int(m.group(1)) if m else self.G) // 2)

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
                    self.send_header("Cache-Control", standin.cache_control(self.path, body))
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
