#!/usr/bin/env python3
"""The WebSocket service on a live channel: ffmpeg sends an H.264 + AAC channel to 127.0.0.1, the
server records it, and python3-websockets clients play it: the live edge SHIFTHL GOPs behind the
newest (its GOPs from the cache, their times close to now, at most WSBURSTMAX messages before
the acknowledgements), a live edge that would lie before the first recorded GOP (SHIFTHL larger
than the recording) starting at the first recorded GOP, and a time asked for before anything is
recorded answered by "nogop" and translated again once it is recorded; on a channel of two
sub-streams the metadata of a live play and of a play by time both list the two, also once the
channel has not been received for over a minute (its recording alone)."""

import asyncio
import calendar
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mvtest  # noqa: E402
from test_websocket import PROTO, recv, silent, split_message  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

LIVE = 101
BURST = 4
ACK = json.dumps({"cmd": "ack"})


def play(**keys):
    m = {"cmd": "play", "contentId": str(LIVE), "session": 9, "connect": 1, "connects": 1}
    m.update(keys)
    return json.dumps(m)


def seconds_of(text16):
    """UTC seconds of a 16-digit server time (the tests run with TZ=UTC)."""
    return calendar.timegm(time.strptime(text16[:14], "%Y%m%d%H%M%S"))


@unittest.skipUnless(websockets, "python3-websockets is needed")
class WebSocketLive(unittest.TestCase):
    def setUp(self):
        self.scratch = mvtest.ScratchDir()
        d = self.folder = self.scratch.__enter__()
        self.addCleanup(self.scratch.__exit__, None, None, None)
        medium = os.path.join(d, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=100M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        self.ws_port, udp = mvtest.free_port(), mvtest.free_port(socket.SOCK_DGRAM)
        mvtest.write_file(os.path.join(d, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n" % (udp, LIVE))
        self.cfg = os.path.join(d, "server.cfg")
        self.cfg_base = ("SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nIDR 1\nSTORAGE 1:%s\n"
                         "DATABASE FILE:channels.lst\nWS 127.0.0.1:%d\nWSBURSTMAX %d\nWSTIMEOUTSEC 30\n"
                         % (medium, self.ws_port, BURST))
        mvtest.write_file(self.cfg, self.cfg_base + "SHIFTHL 2\n")
        self.server = mvtest.Process([mvtest.SERVER, "-c", self.cfg], d)

        self.addCleanup(self.server.close)
        self.assertIsNotNone(self.server.wait_for("[MVWS] Starting with service threads: 1", 30), self.server.output())
        encoder = mvtest.live_encoder(udp, 120, stderr=subprocess.PIPE)
        self.addCleanup(mvtest.stop_popen, encoder)
        self.started = time.time()

    def url(self):
        return "ws://127.0.0.1:%d/" % self.ws_port

    def run_async(self, coro, timeout=120):
        return asyncio.run(asyncio.wait_for(coro, timeout))

    async def first_data(self, ws, bound=20):
        """The first data message, asking again (getFragment) after each nogop."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            head, text, ts = split_message(await recv(ws))
            if head["type"] == "data":
                return head, text, ts
            await asyncio.sleep(0.3)
            await ws.send(json.dumps({"cmd": "getFragment"}))
        self.fail("no data message within %d s" % bound)

    def test_live_edge_window_and_not_yet_recorded_time(self):
        async def body():
            async with websockets.connect(self.url(), subprotocols=PROTO, max_size=None) as ws:
                # A time while nothing is recorded yet: nogop, and the time is translated again
                # at the next get-fragment, once the channel has been recorded.
                wanted = time.time() + 2
                await ws.send(play(time=time.strftime("%Y%m%d%H%M%S00", time.gmtime(wanted))))
                h, text, ts = split_message(await recv(ws))
                self.assertEqual(text, '{"type":"nogop","session":9,"contentId":101,"nearestSegment":"0",'
                                       '"nearestTime":"0000000000000000"}')
                await asyncio.sleep(0.3)
                await ws.send(json.dumps({"cmd": "getFragment"}))
                h, text, ts = await self.first_data(ws, 30)
                self.assertGreaterEqual(seconds_of(h["time"]), int(self.started) - 1, text)
                self.assertLess(abs(seconds_of(h["time"]) - wanted), 6, text)
                # The live edge with metadata.
                await ws.send(play(metaData=True, stream=1))
                head, text, ts = await self.first_data(ws, 30)
                self.assertRegex(text, r'^\{"type":"data","session":9,"segmentSize":\d+,"fragmentSize":\d+,'
                                       r'"contentId":101,"segmentId":"\d+","pts":"\d+","time":"\d{16}",'
                                       r'"meta":\{"contentType":"live","currStream":1,"streams":\['
                                       r'\{"bitrate": \d+\}\]\}\}$')
                self.assertEqual(len(ts), head["segmentSize"])
                self.assertEqual(len(ts) % 1344, 0)
                # Let the recording grow, then play the edge: GOPs about SHIFTHL seconds old.
                await asyncio.sleep(6)
                await ws.send(play())
                msgs = []
                while len(msgs) < BURST:
                    h, text, ts = split_message(await recv(ws))
                    if h["type"] == "data":
                        msgs.append(h)
                    else:
                        await asyncio.sleep(0.3)
                        await ws.send(json.dumps({"cmd": "getFragment"}))
                first = int(msgs[0]["segmentId"])
                self.assertEqual([int(m["segmentId"]) for m in msgs], list(range(first, first + BURST)))
                self.assertLess(abs(time.time() - seconds_of(msgs[0]["time"])), 8, msgs[0])
                self.assertNotIn("meta", msgs[0])
                await ws.send(json.dumps({"cmd": "getFragment"}))
                self.assertTrue(await silent(ws, 1.5), "more than WSBURSTMAX messages before the acks")
                for _ in range(BURST):
                    await ws.send(ACK)
                h, text, ts = await self.first_data(ws)
                self.assertEqual(int(h["segmentId"]), first + BURST, text)
        self.run_async(body())

    def test_live_edge_before_the_first_recorded_gop(self):
        # Let a few seconds be recorded, then ask for an edge far behind the recording.
        time.sleep(8)
        mvtest.write_file(self.cfg, self.cfg_base + "SHIFTHL 100000\n")
        time.sleep(6)  # the configuration is read again every 5 seconds

        async def body():
            async with websockets.connect(self.url(), subprotocols=PROTO, max_size=None) as ws:
                await ws.send(play(segment="1"))
                h, text, ts = split_message(await recv(ws))
                first = int(h["segmentId"]) if h["type"] == "data" else int(h["nearestSegment"])
                self.assertGreater(first, 0, text)
                await ws.send(play())
                h, text, ts = await self.first_data(ws)
                self.assertEqual(int(h["segmentId"]), first, text)
        self.run_async(body())


@unittest.skipUnless(websockets, "python3-websockets is needed")
class WebSocketTwoSubStreams(unittest.TestCase):
    first_data = WebSocketLive.first_data

    def setUp(self):
        self.scratch = mvtest.ScratchDir()
        d = self.scratch.__enter__()
        self.addCleanup(self.scratch.__exit__, None, None, None)
        medium = os.path.join(d, "medium")
        status, out, err = mvtest.run([mvtest.TOOL, medium, "initfast=100M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        self.ws_port = mvtest.free_port()
        udp = [mvtest.free_port(socket.SOCK_DGRAM), mvtest.free_port(socket.SOCK_DGRAM)]
        mvtest.write_file(os.path.join(d, "channels.lst"),
                          "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:%d:60:1\n"
                          "SOURCE 2:ts2v3:127.0.0.1:%d\nPROGRAM 2:1:1:%d:60:1\n" % (udp[0], LIVE, udp[1], LIVE))
        cfg = os.path.join(d, "server.cfg")
        mvtest.write_file(cfg, "SCREENLOG 1\nFILELOG 0\nREADERSLOTS 2\nCACHESIZE 64M\nIDR 1\nSTORAGE 1:%s\n"
                               "DATABASE FILE:channels.lst\nWS 127.0.0.1:%d\nWSBURSTMAX %d\nWSTIMEOUTSEC 30\n"
                               "SHIFTHL 2\n" % (medium, self.ws_port, BURST))
        self.folder, self.cfg = d, cfg
        self.start_server()
        self.encoders = []
        for port, rate in ((udp[0], "300k"), (udp[1], "150k")):
            encoder = mvtest.live_encoder(port, 60, size="160x90", preset="ultrafast", video_rate=rate)
            self.addCleanup(mvtest.stop_popen, encoder)
            self.encoders.append(encoder)

    def start_server(self):
        self.server = mvtest.Process([mvtest.SERVER, "-c", self.cfg], self.folder)
        self.addCleanup(self.server.close)
        self.assertIsNotNone(self.server.wait_for("[MVWS] Starting with service threads: 1", 30), self.server.output())

    def test_metadata_lists_both_sub_streams_live_and_by_time(self):
        time.sleep(8)  # both sub-streams recorded for a few seconds
        recorded = time.strftime("%Y%m%d%H%M%S00", time.gmtime(time.time() - 4))

        async def body(cases):
            url = "ws://127.0.0.1:%d/" % self.ws_port
            # A connection of its own per case: messages of an earlier play carry no metadata.
            for name, keys in cases:
                async with websockets.connect(url, subprotocols=PROTO, max_size=None) as ws:
                    await ws.send(play(metaData=True, **keys))
                    head, text, ts = await self.first_data(ws)
                    self.assertIn("meta", head, name + ": " + text)
                    self.assertEqual(len(head["meta"]["streams"]), 2, name + ": " + text)
        asyncio.run(asyncio.wait_for(body([("live", {}), ("by time", {"time": recorded}),
                                           ("by time, second stream", {"stream": 2, "time": recorded})]), 120))
        # The channel ends; a minute later only its recording is left to play.
        for e in self.encoders:
            mvtest.stop_popen(e)
        time.sleep(62)
        asyncio.run(asyncio.wait_for(body([("by time, channel no longer received", {"time": recorded})]), 120))


if __name__ == "__main__":
    unittest.main()
