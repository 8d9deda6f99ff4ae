"""Sources that misbehave, staged in a private network namespace made by the test: one ffmpeg
encoder sends to a small python relay, which forwards it to four multicast groups (one clean,
one that falls silent for a while, one losing 1 % and one losing 5 % of the datagrams at
random); a fifth group gets garbage (random datagrams, 0x47 followed by random bytes, 1000-byte
slices of the stream, datagrams of a bad size) and a sixth group never sends. With RCVTIMEOUT 3
the test checks: every source is in /metrics from the start with its state (and in the report's
sources section, STATSSOURCES 1); the silent source
says so in a few lines (start, return), is joined again (the rejoin counter) and records again
once data returns; loss shows in the continuity counters with a bounded log; garbage costs at
most about two lines a second and no memory. It prints the log lines per minute and the seconds
lost per fault. Nothing leaves the namespace."""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import mvtest
from mvtest import SERVER, TOOL, Process, run, write_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_live_ingest import SETUP  # noqa: E402
from test_metrics import get as metrics_get, samples  # noqa: E402

MONITOR = 8391
ENCODER_PORT = 6301
CLEAN, SILENT, NEVER, LOSS1, LOSS5, GARBAGE = 301, 302, 303, 304, 305, 306
GROUPS = {c: ("239.30.0.%d" % (c - 300), 5300 + c - 300) for c in (CLEAN, SILENT, NEVER, LOSS1, LOSS5, GARBAGE)}
SILENCE_SECONDS = 25
PHASE_SECONDS = 6
GARBAGE_RATE = 400  # datagrams a second


def get(path, timeout=10):
    return metrics_get(MONITOR, path, timeout)[::2]


def series(name, content, **labels):
    extra = "".join(',%s="%s"' % kv for kv in labels.items())
    return '%s{content="%d",substream="0"%s}' % (name, content, extra)


def cid(content):
    return "CID(0)(0)(%d)" % content


def kinds(lines):
    """How many lines of each message, numbers left out: what the figures name."""
    out = {}
    for l in lines:
        text = re.sub(r"\d+", "#", l.split("] ", 1)[-1].split(") ", 1)[-1])[:60]
        out[text] = out.get(text, 0) + 1
    return out


class Relay:
    """Takes the encoder's datagrams and forwards them to the groups, each with its own loss and
    an on/off switch; keeps the newest stream bytes for the garbage that is cut from it."""

    def __init__(self):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.bind(("127.0.0.1", ENCODER_PORT))
        self.rx.settimeout(0.5)
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.loss = {CLEAN: 0.0, SILENT: 0.0, LOSS1: 0.01, LOSS5: 0.05}
        self.paused = set()
        self.forwarded = {c: 0 for c in self.loss}
        self.dropped = {c: 0 for c in self.loss}
        self.recent = bytearray()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.rand = random.Random(24)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                data = self.rx.recv(2048)
            except socket.timeout:
                continue
            with self.lock:
                self.recent += data
                del self.recent[:-200000]
            for c, loss in self.loss.items():
                if c in self.paused:
                    continue
                if self.rand.random() < loss:
                    self.dropped[c] += 1
                    continue
                self.tx.sendto(data, GROUPS[c])
                self.forwarded[c] += 1

    def stream_bytes(self, n):
        with self.lock:
            return bytes(self.recent[-n:])

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.rx.close()
        self.tx.close()


def garbage_phases(relay, rand):
    """(name, make one datagram) of each garbage phase, in order."""
    def random_datagram():
        return rand.randbytes(1316)

    def sync_then_random():
        return b"".join(b"\x47" + rand.randbytes(187) for _ in range(7))

    def slices():
        stream = relay.stream_bytes(60000)
        at = rand.randrange(0, max(1, len(stream) - 1000))
        return stream[at:at + 1000] if len(stream) >= 1000 else rand.randbytes(1000)

    def bad_size():
        return rand.randbytes(rand.randrange(1317, 1400))

    return [("random datagrams", random_datagram), ("0x47 + random bytes", sync_then_random),
            ("1000-byte slices", slices), ("datagrams of a bad size", bad_size)]


class Inside(unittest.TestCase):
    """Runs inside the namespace."""

    def test_faults(self):
        d = os.environ["INPUT_FAULTS_FOLDER"]
        status, out, err = run([TOOL, os.path.join(d, "medium"), "initfast=400M", "1"], d, timeout=60)
        self.assertEqual(status, 0, out + err)
        write_file(os.path.join(d, "channels.db"), "".join(
            "SOURCE %d:ts2v3:%s:%d\nPROGRAM %d:1:0:%d:60:1\n" % (c, GROUPS[c][0], GROUPS[c][1], c, c)
            for c in sorted(GROUPS)))
        cfg = os.path.join(d, "server.cfg")
        write_file(cfg, "\n".join([
            "SCREENLOG 1", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "RCVTIMEOUT 3",
            "STATSSOURCES 1",
            "STORAGE 1:%s" % os.path.join(d, "medium"), "DATABASE FILE:%s" % os.path.join(d, "channels.db"),
            "MONITOR 127.0.0.1:%d" % MONITOR]) + "\n")
        # The sanitizer's quarantine would hold on to freed datagram buffers and hide whether
        # memory stays flat: keep it small.
        server = Process([SERVER, "-c", cfg], d, env={"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:"
                                                                       "quarantine_size_mb=4"})
        relay = None
        encoder = None
        result = {"status": None, "errors": ""}
        figures = {}
        try:
            for c in sorted(GROUPS):
                self.assertIsNotNone(server.wait_for("[LIVE] Starting reception for %s..." % cid(c), 60),
                                     server.output())
            started = time.monotonic()

            # Every source is listed from the start, a source that never sent as such.
            status, text = get("/metrics")
            self.assertEqual(status, 200)
            m = samples(text)
            for c in GROUPS:
                self.assertEqual(m.get(series("movrel_channel_source_state", c, state="never")), 1.0, text)
                self.assertEqual(m.get(series("movrel_channel_source_info", c, address=GROUPS[c][0],
                                              port=GROUPS[c][1], mode="multicast")), 1.0, text)
            if shutil.which("promtool") is not None:
                p = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            # The groups are joined on the namespace's loopback.
            maddr = subprocess.run(["ip", "maddr", "show", "dev", "lo"], capture_output=True, text=True,
                                   timeout=30).stdout
            for c in GROUPS:
                self.assertIn(GROUPS[c][0], maddr)

            relay = Relay()
            encoder = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                 "-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=90",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=90",
                 "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                 "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert",
                 "-b:v", "200k", "-c:a", "aac", "-b:a", "32k", "-ac", "1", "-f", "mpegts",
                 "-mpegts_service_id", "1", "udp://127.0.0.1:%d?pkt_size=1316" % ENCODER_PORT],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def gops(content):
                return samples(get("/metrics")[1]).get(series("movrel_channel_received_gops_total", content), 0.0)

            deadline = time.monotonic() + 30
            while gops(SILENT) < 3 and time.monotonic() < deadline:
                time.sleep(0.5)
            self.assertGreaterEqual(gops(SILENT), 3, server.output()[-3000:])

            # The silence, while garbage goes to its own group.
            silence_mark = len(server.lines)
            relay.paused.add(SILENT)
            silence_began = time.monotonic()
            garbage = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rand = random.Random(5)
            phases = []
            rss = []
            for name, make in garbage_phases(relay, rand):
                mark = len(server.lines)
                end = time.monotonic() + PHASE_SECONDS
                sent = 0
                while time.monotonic() < end:
                    garbage.sendto(make(), GROUPS[GARBAGE])
                    sent += 1
                    time.sleep(1.0 / GARBAGE_RATE)
                    if sent % GARBAGE_RATE == 0:
                        rss.append(mvtest.rss_kb(server.proc.pid))
                phases.append((name, mark, sent))
            garbage.close()
            phases_end = len(server.lines)
            status, text = get("/metrics")
            m = samples(text)
            self.assertEqual(m.get(series("movrel_channel_source_state", SILENT, state="silent")), 1.0, text)
            self.assertGreater(m.get(series("movrel_channel_source_silence_seconds", SILENT), 0), 3, text)
            self.assertEqual(m.get(series("movrel_channel_source_state", NEVER, state="never")), 1.0, text)
            self.assertEqual(m.get(series("movrel_channel_source_state", CLEAN, state="receiving")), 1.0, text)
            # The report's sources section (STATSSOURCES 1) lists the source that never sent.
            status, report = get("/")
            self.assertEqual(status, 200)
            self.assertIn("Source (%d) : %s %s:%d multicast\n    State: never received since " % (
                NEVER, cid(NEVER)[3:], GROUPS[NEVER][0], GROUPS[NEVER][1]), report)
            self.assertIn("Source (%d) : %s %s:%d multicast\n    State: silent since " % (
                SILENT, cid(SILENT)[3:], GROUPS[SILENT][0], GROUPS[SILENT][1]), report)
            time.sleep(max(0.0, SILENCE_SECONDS - (time.monotonic() - silence_began)))

            relay.paused.discard(SILENT)
            resumed = time.monotonic()
            before = gops(SILENT)
            while gops(SILENT) <= before and time.monotonic() < resumed + 20:
                time.sleep(0.25)
            first_gop = time.monotonic() - resumed
            self.assertLess(first_gop, 20, server.output()[-3000:])
            self.assertIsNotNone(server.wait_for("%s data received again after" % cid(SILENT), 10, silence_mark),
                                 server.output()[-3000:])
            time.sleep(3)
            elapsed = time.monotonic() - started
            status, text = get("/metrics")
            m = samples(text)
            if shutil.which("promtool") is not None:
                p = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            lines = server.lines[:]

            # Silence: three lines at most (start, return; no minute passed), joined again.
            silent_lines = [l for l in lines[silence_mark:] if cid(SILENT) + " " in l and (
                "timed out" in l or "no data for" in l or "data received again" in l)]
            self.assertEqual(len(silent_lines), 2, "\n".join(silent_lines))
            self.assertIn("timed out for 2 seconds...", silent_lines[0])
            told = re.search(r"data received again after (\d+) seconds of silence", silent_lines[-1])
            self.assertIsNotNone(told, silent_lines)
            self.assertLessEqual(abs(int(told.group(1)) - (resumed - silence_began)), 2, silent_lines)
            rejoins = m.get(series("movrel_channel_source_rejoins_total", SILENT), 0)
            self.assertGreaterEqual(rejoins, 2, text)
            self.assertEqual(m.get(series("movrel_channel_source_rejoins_total", CLEAN)), 0.0, text)
            self.assertEqual(m.get(series("movrel_channel_source_state", SILENT, state="receiving")), 1.0, text)
            all_silent = [l for l in lines[silence_mark:] if cid(SILENT) + " " in l]
            figures["silence"] = {"lines": len(all_silent), "seconds": SILENCE_SECONDS, "rejoins": rejoins,
                                  "first GOP after return (s)": round(first_gop, 1), "kinds": kinds(all_silent)}

            # Never sent: one line since the start, joined again more than once, still listed.
            never_lines = [l for l in lines if cid(NEVER) + " " in l and "[LIVE]" in l and
                           "Starting" not in l and "Register" not in l and "waiting" not in l]
            self.assertLessEqual(len(never_lines), 3, "\n".join(never_lines))
            self.assertGreaterEqual(m.get(series("movrel_channel_source_rejoins_total", NEVER), 0), 3, text)
            self.assertEqual(m.get(series("movrel_channel_source_state", NEVER, state="never")), 1.0, text)
            self.assertGreater(m.get(series("movrel_channel_source_silence_seconds", NEVER), 0), 30, text)
            figures["never sends"] = {"lines": len(never_lines), "seconds": round(elapsed)}

            # Loss: counted, logged at most once a second, recorded through.
            clean_gops = gops(CLEAN)
            for c, share in ((LOSS1, "1 %"), (LOSS5, "5 %")):
                cc = m.get(series("movrel_channel_continuity_errors_total", c), 0)
                self.assertGreater(cc, 0, text)
                self.assertGreater(m.get(series("movrel_channel_received_datagrams_total", c), 0), 0, text)
                loss_lines = [l for l in lines if cid(c) + " " in l and "[LIVE]" in l]
                self.assertLessEqual(len(loss_lines), elapsed + 10, "\n".join(loss_lines[-20:]))
                recorded = gops(c)
                self.assertGreater(recorded, clean_gops * 0.5, text)
                figures["loss " + share] = {
                    "lines per minute": round(len(loss_lines) * 60 / elapsed),
                    "continuity errors": cc, "datagrams dropped by the relay": relay.dropped[c],
                    "GOPs recorded": recorded, "GOPs of the clean source": clean_gops, "kinds": kinds(loss_lines)}

            # Garbage: at most about two lines a second per phase, memory flat.
            self.assertGreater(m.get(series("movrel_channel_invalid_packets_total", GARBAGE), 0), 1000, text)
            self.assertGreater(m.get(series("movrel_channel_refused_datagrams_total", GARBAGE), 0), 100, text)
            bounds = [mark for _, mark, _ in phases] + [phases_end]
            for i, (name, mark, sent) in enumerate(phases):
                garbage_lines = [l for l in lines[mark:bounds[i + 1]] if cid(GARBAGE) + " " in l]
                # A stream cut into slices still carries its PAT and PMT: the program is learnt
                # once (a handful of lines); what repeats is held to two lines a second.
                repeated = [l for l in garbage_lines if not re.search(r"\] CID\(\S+ (PAT|PMT|stream\()", l)]
                self.assertLessEqual(len(repeated), 2 * PHASE_SECONDS + 2, name + "\n" + "\n".join(garbage_lines))
                figures["garbage: " + name] = {"datagrams": sent, "kinds": kinds(garbage_lines),
                                               "lines per second": round(len(garbage_lines) / PHASE_SECONDS, 2)}
            self.assertGreater(len(rss), 6)
            growth = max(rss[3:]) - rss[2]
            self.assertLess(growth, 16 * 1024, rss)
            figures["garbage RSS KiB (samples once a second)"] = rss
        finally:
            mvtest.end_process(encoder)
            if relay is not None:
                relay.close()
            mvtest.stop_into(server, result, errors_tail=5000)
            with open(os.path.join(d, "server.log"), "w") as f:
                f.write(server.output())
            with open(os.path.join(d, "result.json"), "w") as f:
                json.dump(result, f)
            with open(os.path.join(d, "figures.json"), "w") as f:
                json.dump(figures, f, indent=1)


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
@unittest.skipUnless(mvtest.namespaces_available(), "needs root and network namespaces")
@unittest.skipUnless(mvtest.ffmpeg_encoders("libx264", "aac"), "needs ffmpeg with libx264 and aac")
class InputFaults(unittest.TestCase):
    def test_input_faults(self):
        with mvtest.ScratchDir() as d:
            mvtest.run_in_namespace(self, d, __file__, "INPUT_FAULTS_FOLDER", SETUP, 300)
            with open(os.path.join(d, "figures.json")) as f:
                print("\nfigures: " + f.read(), file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv = sys.argv[:1]
        unittest.main(defaultTest="Inside", verbosity=2, failfast=True)
    else:
        unittest.main(defaultTest="InputFaults", verbosity=2)
