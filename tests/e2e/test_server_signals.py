"""Signals and the configuration check of the server, end to end on loopback: SIGINT stops as
SIGTERM does (channels stopped in order, the block being written saved, status 0) and leaves a
medium the storage tool's check passes, with no more lost than SIGTERM loses; SIGHUP applies a
changed key at once and is held back, not fatal, while the storage scan runs; the log file and a
piped screen hold no colour codes; continuity errors of a live channel are logged at most once a
second with their count; --check-config passes the shipped configurations and names every bad
line; unknown options are refused with the usage text."""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from mvtest import (SERVER, SOURCE_DIR, TOOL, Process, ScratchDir, ffmpeg_encoders, free_port,
                    live_encoder, run, stop_popen, write_file)
from test_crash_recovery import read_medium

SAVED = re.compile(r"\[FM\] CID\(0\)\(0\)\(101\) saved GOP\((\d+)\)")


def format_medium(folder, blocks):
    medium = os.path.join(folder, "medium")
    status, out, err = run([TOOL, medium, "initfast=%dM" % ((blocks + 2) * 32), "1"], folder, timeout=120)
    if status != 0:
        raise RuntimeError(out + err)
    return medium


def server_config(folder, medium, extra=""):
    """A configuration with one medium and one live channel received on a loopback UDP port."""
    port = free_port(socket.SOCK_DGRAM)
    write_file(os.path.join(folder, "channels.lst"),
               "SOURCE 1:ts2v3:127.0.0.1:%d\nPROGRAM 1:1:0:101:60:1\n" % port)
    cfg = os.path.join(folder, "server.cfg")
    write_file(cfg, "\n".join([
        "SCREENLOG 1", "FILELOG 1", "SYNCDATA 0", "READERSLOTS 2", "CACHESIZE 64M", "VERBOSE 1",
        "STORAGE 1:%s" % medium, "DATABASE FILE:%s" % os.path.join(folder, "channels.lst")]) + "\n" + extra)
    return cfg, port


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
class OrderedStop(unittest.TestCase):
    def run_until_signal(self, sig):
        """Records a live channel, stops the server with `sig`; returns what was appended and
        what the medium holds, after checking the exit, the storage tool and the log."""
        with ScratchDir() as d:
            medium = format_medium(d, 4)
            logdir = os.path.join(d, "logs")
            os.mkdir(logdir)
            # No checkpoint within the run: only the ordered stop brings the block to the medium.
            cfg, port = server_config(d, medium, "CHECKPOINTSECS 3600\n")
            encoder = live_encoder(port, 60)
            server = Process([SERVER, "-c", cfg, "-l", logdir], d)
            try:
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline and len(SAVED.findall(server.output())) < 4:
                    time.sleep(0.2)
                self.assertGreaterEqual(len(SAVED.findall(server.output())), 4, server.output()[-3000:])
                server.signal(sig)
                self.assertEqual(server.wait(60), 0, server.output()[-3000:])
            finally:
                server.close()
                stop_popen(encoder)
            name = "SIGINT" if sig == signal.SIGINT else "SIGTERM"
            self.assertIn("Received %s: beginning controlled shutdown..." % name, "\n".join(server.err_lines))
            self.assertIn("[LIVE] Stopping thread that writes content ID = 101", server.output())
            appended = [int(n) for n in SAVED.findall(server.output())]
            gops, problems, used = read_medium(medium)
            self.assertEqual(problems, [])
            status, out, err = run([TOOL, medium, "check"], d, timeout=180)
            self.assertEqual(status, 0, out + err)
            # Neither the piped screen nor the log file carries colour codes.
            self.assertNotIn("\x1b", server.output())
            files = glob.glob(os.path.join(logdir, "*.log"))
            self.assertEqual(len(files), 1, files)
            with open(files[0], "rb") as f:
                text = f.read()
            self.assertIn(b"[MAIN] Creating LIVE stream listener...", text)
            self.assertNotIn(b"\x1b", text)
            return appended, sorted(gops.get((101, 0), {}))

    def test_sigint_saves_as_much_as_sigterm(self):
        if not ffmpeg_encoders("libx264", "aac"):
            self.skipTest("ffmpeg with libx264 and aac is needed")
        lost = {}
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                appended, stored = self.run_until_signal(sig)
                self.assertTrue(stored, "nothing on the medium")
                # Every GOP the writer appended is on the medium, the last one included.
                lost[sig] = len(set(appended) - set(stored))
                self.assertEqual(lost[sig], 0, (appended, stored))
        self.assertLessEqual(lost.get(signal.SIGINT, 0), lost.get(signal.SIGTERM, 0))


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
class Reload(unittest.TestCase):
    def test_sighup_applies_a_changed_key_at_once(self):
        with ScratchDir() as d:
            write_file(os.path.join(d, "channels.lst"), "# none\n")
            filters = os.path.join(d, "filters.json")
            write_file(filters, '{"FILTERLIST": []}\n')
            cfg = os.path.join(d, "server.cfg")
            base = "SCREENLOG 1\nFILELOG 0\nSYNCDATA 0\nDATABASE FILE:%s\nIPFILTERFILE %s\n" % (
                os.path.join(d, "channels.lst"), filters)
            write_file(cfg, base + "SENDPARTS 32\n")
            p = Process([SERVER, "-c", cfg], d)
            try:
                self.assertIsNotNone(p.wait_for("[LIVE] Loaded (0) channels for handling", timeout=30), p.output())
                first = p.wait_for("[CFGIPFLT] Opening JSON file", timeout=15)
                self.assertIsNotNone(first, p.output())
                write_file(cfg, base + "SENDPARTS 40\n")
                mark = len(p.lines)
                sent = time.monotonic()
                p.signal(signal.SIGHUP)
                i = p.wait_for("[MAIN] Reload requested (SIGHUP)", timeout=15, start=mark)
                self.assertIsNotNone(i, p.output())
                took = time.monotonic() - sent
                # The reload that SIGHUP asked for is the one that applied the value: its line
                # comes just before the reload line (other threads' lines may come between).
                applied = [k for k in range(mark, i) if "[CFG] Will send 40 V3 parts at once" in p.lines[k]]
                self.assertTrue(applied, p.output())
                self.assertFalse(any("[CFG]" in line for line in p.lines[applied[-1] + 1:i]), p.output())
                print("SIGHUP to applied value: %.3f s" % took)
                # The access files are read again too, long before their 60-second pass.
                self.assertIsNotNone(p.wait_for("[CFGIPFLT] Opening JSON file", timeout=15, start=first + 1),
                                     p.output())
                # The server runs on, and a second SIGHUP with nothing changed logs no value.
                mark = len(p.lines)
                p.signal(signal.SIGHUP)
                j = p.wait_for("[MAIN] Reload requested (SIGHUP)", timeout=15, start=mark)
                self.assertIsNotNone(j, p.output())
                self.assertNotIn("V3 parts at once", "\n".join(p.lines[mark:j]))
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait(30), 0, p.output())
            finally:
                p.close()

    def test_sighup_and_sigint_during_the_storage_scan(self):
        with ScratchDir() as d:
            medium = format_medium(d, 120)
            cfg, _ = server_config(d, medium)
            p = Process([SERVER, "-c", cfg], d)
            try:
                self.assertIsNotNone(p.wait_for("[MAIN] Initializing storage...", timeout=30), p.output())
                for _ in range(3):
                    p.signal(signal.SIGHUP)
                    time.sleep(0.02)
                # Start-up goes on and the held-back reload follows it.
                self.assertIsNotNone(p.wait_for("[LIVE] Loading channels", timeout=120), p.output())
                self.assertIsNotNone(p.wait_for("[MAIN] Reload requested (SIGHUP)", timeout=15), p.output())
                self.assertIsNone(p.proc.poll())
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait(60), 0, p.output()[-3000:])
            finally:
                p.close()
            # SIGINT during the scan: held back too, then the ordered stop.
            p = Process([SERVER, "-c", cfg], d)
            try:
                self.assertIsNotNone(p.wait_for("[MAIN] Initializing storage...", timeout=30), p.output())
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(120), 0, p.output()[-3000:])
                self.assertIn("[MAIN] Waiting for storage initialization...", p.output())
                self.assertIn("Received SIGINT: beginning controlled shutdown...", "\n".join(p.err_lines))
            finally:
                p.close()
            status, out, err = run([TOOL, medium, "check"], d, timeout=180)
            self.assertEqual(status, 0, out + err)


def ts_packets(path):
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + 188] for i in range(0, len(data) - 187, 188)]


@unittest.skipUnless(os.path.exists(SERVER) and os.path.exists(TOOL), "programs not built")
class ContinuityErrors(unittest.TestCase):
    def test_logged_at_most_once_a_second_with_their_count(self):
        if not ffmpeg_encoders("libx264", "aac"):
            self.skipTest("ffmpeg with libx264 and aac is needed")
        with ScratchDir() as d:
            source = os.path.join(d, "source.ts")
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                            "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6",
                            "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bsf:v", "h264_metadata=aud=insert",
                            "-b:v", "300k", "-f", "mpegts", "-mpegts_service_id", "1", source],
                           check=True, timeout=120, stdin=subprocess.DEVNULL, capture_output=True)
            packets = ts_packets(source)
            medium = format_medium(d, 2)
            cfg, port = server_config(d, medium)
            p = Process([SERVER, "-c", cfg], d)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.assertIsNotNone(p.wait_for("[LIVE] Starting reception for", timeout=30), p.output())
                # Every 10th video packet jumps its counter by two: about 25 errors a second.
                video = 0x100
                out, injected, n = [], 0, 0
                shift = 0
                for pkt in packets:
                    pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
                    if pid == video:
                        n += 1
                        if n % 10 == 0 and n > 30:
                            shift += 1
                            injected += 1
                        pkt = pkt[:3] + bytes([(pkt[3] & 0xF0) | ((pkt[3] + shift) & 0x0F)]) + pkt[4:]
                    out.append(pkt)
                start = time.monotonic()
                span = 6.0
                for i in range(0, len(out), 7):
                    sock.sendto(b"".join(out[i:i + 7]), ("127.0.0.1", port))
                    # Paced at the stream's own rate, so the errors spread over its 6 seconds.
                    due = start + span * i / len(out)
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                time.sleep(1.5)
                lines = [l for l in p.lines if "continuity counter error PID(" in l]
                self.assertGreater(injected, 40)
                self.assertGreaterEqual(len(lines), 2, p.output()[-3000:])
                # Far fewer lines than errors: one a second at most over the stream's seconds.
                self.assertLessEqual(len(lines), int(span) + 3, "\n".join(lines))
                counted = 0
                for l in lines:
                    m = re.search(r", (\d+) errors since the last line", l)
                    counted += int(m.group(1)) if m else 1
                # The last second's errors wait for a later error or packet to be reported.
                self.assertLessEqual(counted, injected)
                self.assertGreater(counted, injected // 2, "\n".join(lines))
            finally:
                sock.close()
                p.close()


@unittest.skipUnless(os.path.exists(SERVER), "programs not built")
class JournalTarget(unittest.TestCase):
    def test_screen_goes_quiet_and_files_go_on(self):
        with ScratchDir() as d:
            write_file(os.path.join(d, "channels.lst"), "# none\n")
            logdir = os.path.join(d, "logs")
            os.mkdir(logdir)
            cfg = os.path.join(d, "server.cfg")
            write_file(cfg, "SCREENLOG 1\nFILELOG 1\nSYNCDATA 0\nLOGTARGET journald\nDATABASE FILE:%s\n"
                       % os.path.join(d, "channels.lst"))
            p = Process([SERVER, "-c", cfg, "-l", logdir], d)
            try:
                deadline = time.monotonic() + 30
                text = ""
                while time.monotonic() < deadline and "[LIVE] Loaded (0) channels" not in text:
                    time.sleep(0.2)
                    files = glob.glob(os.path.join(logdir, "*.log"))
                    if files:
                        with open(files[0]) as f:
                            text = f.read()
                self.assertIn("[LIVE] Loaded (0) channels for handling", text)
                # The screen had the lines before the configuration was read, and none after.
                self.assertIsNotNone(p.wait_for("[MAIN] Loading config file...", timeout=10), p.output())
                self.assertNotIn("[LIVE]", p.output())
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait(30), 0, p.output())
            finally:
                p.close()


class CheckConfig(unittest.TestCase):
    def test_shipped_configurations_pass(self):
        shipped = sorted(glob.glob(os.path.join(SOURCE_DIR, "configs", "*.cfg")) +
                         glob.glob(os.path.join(SOURCE_DIR, "packaging", "**", "*.cfg"), recursive=True) +
                         glob.glob(os.path.join(SOURCE_DIR, "debian", "*.cfg")))
        self.assertTrue(shipped)
        for path in shipped:
            with self.subTest(config=os.path.relpath(path, SOURCE_DIR)), ScratchDir() as d:
                # Each is checked in a folder of its own: its channel list beside it (a
                # channel list shipped with it, or the demo's), its media formatted there.
                lists = glob.glob(os.path.join(os.path.dirname(path), "*.lst")) or \
                    [os.path.join(SOURCE_DIR, "configs", "demo-channels.lst")]
                shutil.copy(lists[0], os.path.join(d, "channels.lst"))
                lines = []
                with open(path) as f:
                    for line in f.read().splitlines():
                        if line.startswith("DATABASE "):
                            line = "DATABASE FILE:" + os.path.join(d, "channels.lst")
                        elif line.startswith("STORAGE "):
                            sid = line.split(" ", 1)[1].split(":", 1)[0]
                            line = "STORAGE %s:%s" % (sid, format_medium(d, 1))
                        elif line.split(" ", 1)[0] in ("WHITELISTFILE", "BLACKLISTFILE", "IPFILTERFILE",
                                                       "WSSCERTFILE", "WSSKEYFILE", "WSSCAFILE", "XML"):
                            continue  # files of the installed system
                        lines.append(line)
                cfg = os.path.join(d, "checked.cfg")
                write_file(cfg, "\n".join(lines) + "\n")
                status, out, err = run([SERVER, "--check-config", "-c", cfg], d)
                self.assertEqual(status, 0, out + err)
                self.assertIn("configuration '%s' is fine" % cfg, out)
                self.assertNotIn("[LIVE]", out)

    def test_bad_lines_are_named_and_nothing_starts(self):
        with ScratchDir() as d:
            port = free_port()
            cfg = os.path.join(d, "bad.cfg")
            write_file(cfg, "MONITOR 127.0.0.1:%d\nVERBOSE 1x\nCACHESIZE 4q\nHLS 127.0.0.1:%d\n"
                            "STORAGE 1:%s\nFOO 1\n" % (port, port, os.path.join(d, "none")))
            status, out, err = run([SERVER, "-t", "-c", cfg], d)
            self.assertEqual(status, 1, out + err)
            for expected in ["bad.cfg:2: VERBOSE: '1x' is not a number",
                             "bad.cfg:3: CACHESIZE: '4q' is not a size",
                             "bad.cfg:4: HLS: port %d is also used by MONITOR (line 1)" % port,
                             "bad.cfg:5: STORAGE 1: '%s' cannot be opened" % os.path.join(d, "none"),
                             "bad.cfg:6: unknown key 'FOO'",
                             "bad.cfg: channel list 'channels.lst' cannot be read"]:
                self.assertIn(expected, out)
            self.assertIn("6 problem(s)", out)
            self.assertNotIn("[LIVE]", out)
            self.assertNotIn("[MAIN] Creating", out)
            # A configuration that cannot be read is a problem too.
            status, out, err = run([SERVER, "-t", "-c", os.path.join(d, "missing.cfg")], d)
            self.assertEqual(status, 1, out + err)
            self.assertIn("missing.cfg: cannot be read", out)

    def test_server_logs_the_same_problems_at_start_up(self):
        with ScratchDir() as d:
            write_file(os.path.join(d, "channels.lst"), "# none\n")
            cfg = os.path.join(d, "server.cfg")
            write_file(cfg, "SCREENLOG 1\nSYNCDATA 0\nSENDPARTS 32x\nDATABASE FILE:channels.lst\n")
            p = Process([SERVER, "-c", cfg], d)
            try:
                i = p.wait_for("server.cfg:3: SENDPARTS: '32x' is not a number", timeout=30)
                self.assertIsNotNone(i, p.output())
                self.assertIn("[W] [CFG] ", p.lines[i])
                # The value is still taken as documented (its leading number).
                self.assertIsNotNone(p.wait_for("[CFG] Will send 32 V3 parts at once", timeout=5), p.output())
                self.assertIsNotNone(p.wait_for("[LIVE] Loaded (0) channels for handling", timeout=30), p.output())
            finally:
                p.close()

    def test_unknown_options_are_refused_with_the_usage(self):
        cases = [["--bogus"], ["extra"], ["-c", "a.cfg", "b.cfg"], ["-l"], ["--check-config", "-c"]]
        with ScratchDir() as d:
            for args in cases:
                with self.subTest(args=args):
                    status, out, _ = run([SERVER] + args, d)
                    self.assertEqual(status, 2, out)
                    self.assertIn("-c --config\tSet configuration file path", out)
                    self.assertIn("-t --check-config", out)


if __name__ == "__main__":
    unittest.main()
