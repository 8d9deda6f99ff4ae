"""Encoders that restart or change their program while a channel is recorded, in a private network
namespace with real ffmpeg encoders sending multicast:
- one encoder feeding two sub-streams of a channel restarts (its PTS steps back): sub-stream 1
  records again within two GOPs of sub-stream 0, and the log says so once, without VERBOSE;
- the encoder comes back with other PIDs, then with an audio track added: recording goes on with
  the new program within two GOPs, without a channel edit, each change said in one warning.
Each run prints its figures (seconds lost per fault, log lines per minute)."""
import datetime
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

from mvtest import (SERVER, TOOL, Process, ScratchDir, end_process, ffmpeg_encoders, free_port,
                    namespaces_available, run, run_in_namespace, stop_into, write_file)

SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
CONTENT = 2424
GROUPS = [("239.10.24.1", 5241), ("239.10.24.2", 5242)]
FOLDER_ENV = "MV_RESTART_FOLDER"
GOP_SECONDS = 1.0  # the encoders' GOP: 25 pictures at 25 per second


def get(port, path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def last_gops(port):
    """Last recorded GOP of each sub-stream of the channel (absent: not recorded yet)."""
    try:
        status, body = get(port, "/contents.json")
    except OSError:
        return {}
    if status != 200:
        return {}
    for c in json.loads(body)["contents"]:
        if c["content"] == CONTENT:
            return {s["index"]: s["lastGop"] for s in c["substreams"] if s.get("lastGop")}
    return {}


def channel_metric(port, name, substream=0):
    """The value of a channel series of /metrics for CONTENT's sub-stream (None when absent)."""
    status, body = get(port, "/metrics")
    if status != 200:
        return None
    want = '%s{content="%d",substream="%d"} ' % (name, CONTENT, substream)
    for line in body.decode().splitlines():
        if line.startswith(want):
            return float(line[len(want):])
    return None


def encoder(outputs, seconds=120):
    """One ffmpeg encoding one picture source and one tone source into each output, in real time.
    `outputs`: (group, port, size, extra output options) each; every output has H.264 with
    one-second GOPs and access unit delimiters, and AAC; the same input timestamps give all
    outputs the same PTS."""
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=%d" % seconds,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds]
    for group, port, size, extra in outputs:
        args += ["-map", "0:v", "-map", "1:a"] + list(extra) + [
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-s", size,
            "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert",
            "-b:v", "200k", "-c:a", "aac", "-b:a", "48k", "-f", "mpegts", "-mpegts_service_id", "1",
            "udp://%s:%d?pkt_size=1316&ttl=1" % (group, port)]
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def ts_pids(data):
    """PIDs of the transport packets of `data`, with their packet counts."""
    out = {}
    for off in range(0, len(data) - 187, 188):
        if data[off] == 0x47:
            pid = ((data[off + 1] & 0x1F) << 8) | data[off + 2]
            out[pid] = out.get(pid, 0) + 1
    return out


class InputRestart(unittest.TestCase):
    def run_inside(self, scenario):
        if not namespaces_available():
            self.skipTest("network namespaces need root")
        if not ffmpeg_encoders("libx264", "aac"):
            self.skipTest("ffmpeg with libx264 and aac is needed")
        with ScratchDir() as d:
            write_file(os.path.join(d, "scenario"), scenario)
            result = run_in_namespace(self, d, __file__, FOLDER_ENV, SETUP, timeout=300)
            print("\n%s: %s" % (scenario, json.dumps(result["figures"], sort_keys=True)), file=sys.stderr)
            return result

    def test_encoder_restart_realigns_the_second_substream(self):
        r = self.run_inside("restart")
        self.assertTrue(r["ready"], r["log"][-3000:])
        trace = json.dumps(r["trace"][-60:])
        # Both sub-streams recorded before the restart.
        self.assertEqual(len(r["before"]), 2, trace)
        # Sub-stream 0 went on by six GOPs after the restart; sub-stream 1 is at most two behind.
        self.assertIsNotNone(r["caught_up"], trace)
        g0, g1 = r["caught_up"]
        self.assertGreaterEqual(g1, g0 - 2, trace)
        # And it resumed within two GOPs' time of sub-stream 0.
        f = r["figures"]
        self.assertLessEqual(f["substream1_behind_substream0_s"], 2 * GOP_SECONDS + 0.5, f)
        # Said once, without VERBOSE, by the primary stream.
        log = r["log"]
        self.assertEqual(log.count("PTS stepped back"), 1, log[-4000:])
        self.assertIn("[LIVE] CID(0)(0)(%d) PTS stepped back" % CONTENT, log)
        # And counted in the metrics, with the GOP after the break marked.
        m = r["metrics"]
        self.assertEqual(m["movrel_channel_pts_restarts_total"], 1, m)
        self.assertGreaterEqual(m["movrel_channel_discontinuities_total"], 1, m)

    def test_program_changes_are_recorded_without_a_channel_edit(self):
        r = self.run_inside("program")
        self.assertTrue(r["ready"], r["log"][-3000:])
        log = r["log"]
        trace = json.dumps(r["trace"][-60:])
        # One warning per change: the PMT moved (a PAT change), then an audio track in the PMT.
        self.assertEqual(log.count("program changed"), 2, log[-4000:])
        self.assertEqual(log.count("program changed in the PAT: program(1 -> 1), PMT PID(4096 -> 4608)"), 1,
                         log[-4000:])
        self.assertEqual(log.count("program changed in the PMT: PMT PID(4608)"), 1, log[-4000:])
        self.assertIn("APID=769 -> VPID=768 PCR=VPID PROTECTION=FTA APIDs=(769,770)", log)
        self.assertEqual(r["program_changes"], 2, r.get("program_changes"))
        for phase in ("pids", "audio"):
            # Recorded again within two GOPs of the server seeing the new program: the new
            # encoder's first GOP is complete one GOP after its first packets.
            seen = r[phase].get("resumed_after_change_seen_s")
            self.assertIsNotNone(seen, (phase, r[phase], trace))
            self.assertLessEqual(seen, 2 * GOP_SECONDS + 0.5, (phase, r[phase], trace))
            self.assertEqual(r[phase]["status"], 200, r[phase])
        # GOPs recorded after each change carry the new program's PIDs.
        self.assertIn(0x300, r["pids"]["pids"], r["pids"])
        self.assertNotIn(0x100, r["pids"]["pids"], r["pids"])
        for pid in (0x300, 0x301, 0x302):
            self.assertIn(pid, r["audio"]["pids"], r["audio"])


# ---------------------------------------------------------------------------------------------
# Inside the namespace.

def start_server(folder, monitor, hls, substreams):
    medium = os.path.join(folder, "medium1")
    status, out, err = run([TOOL, medium, "initfast=100M", "1"], folder, timeout=60)
    assert status == 0, out + err
    db = os.path.join(folder, "channels.db")
    lines = []
    for i in range(substreams):
        lines.append("SOURCE %d:ts2v3:%s:%d" % (i + 1, GROUPS[i][0], GROUPS[i][1]))
        lines.append("PROGRAM %d:1:%d:%d:60:1" % (i + 1, i, CONTENT))
    write_file(db, "\n".join(lines) + "\n")
    cfg = os.path.join(folder, "server.cfg")
    write_file(cfg, "\n".join(["SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M", "SYNCDATA 0",
                               "ABRTHRESHOLDMS 20", "ABRWAITTIME 2",
                               "STORAGE 1:%s" % medium, "DATABASE FILE:%s" % db,
                               "MONITOR 127.0.0.1:%d" % monitor, "HLS 127.0.0.1:%d" % hls]) + "\n")
    return Process([SERVER, "-c", cfg], folder)


class Watch:
    """Polls the channel's last recorded GOPs every 0.1 s into a trace of (seconds, GOPs, lines of
    server output so far)."""

    def __init__(self, monitor, server):
        self.monitor = monitor
        self.server = server
        self.t0 = time.monotonic()
        self.t0_wall = time.time()
        self.trace = []

    def now(self):
        return time.monotonic() - self.t0

    def log_time(self, line):
        """Seconds since t0 of a log line, from its own time stamp (the server's output reaches
        the pipe in bursts, so its arrival says little)."""
        stamp = datetime.datetime.strptime(line[:22], "%Y-%m-%d %H:%M:%S.%f")
        return stamp.replace(tzinfo=datetime.timezone.utc).timestamp() - self.t0_wall

    def poll(self):
        gops = last_gops(self.monitor)
        self.trace.append((round(self.now(), 2), gops, len(self.server.lines)))
        return gops

    def until(self, test, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            gops = self.poll()
            if test(gops):
                return gops
            time.sleep(0.1)
        return None


def first_gop_time(watch, start, index, above):
    """Seconds from `start` until sub-stream `index` recorded a GOP numbered above `above`."""
    for t, gops, _ in watch.trace:
        if t >= start and gops.get(index, 0) > above:
            return round(t - start, 2)
    return None


def restart_scenario(folder, server, monitor, result):
    outputs = [(GROUPS[0][0], GROUPS[0][1], "320x180", []), (GROUPS[1][0], GROUPS[1][1], "160x90", [])]
    watch = Watch(monitor, server)
    enc = encoder(outputs)
    try:
        result["before"] = watch.until(lambda g: len(g) == 2 and min(g.values()) >= 4100, 40) or {}
        # Restart: the new encoder's PTS start again from the beginning.
        end_process(enc)
        at = watch.now()
        marks = watch.poll()
        enc = encoder(outputs)
        caught = watch.until(lambda g: g.get(0, 0) >= marks.get(0, 0) + 6, 40)
        if caught is not None:
            time.sleep(0.3)  # sub-stream 1 waits for its primary's GOP: give it one poll
            caught = watch.poll()
            result["caught_up"] = [caught.get(0, 0), caught.get(1, 0)]
        # Seconds from the restart until each sub-stream records a GOP of the new encoder (the
        # GOP in progress at the restart is closed by the new encoder's first key frame).
        t0 = first_gop_time(watch, at, 0, marks.get(0, 0) + 1)
        t1 = first_gop_time(watch, at, 1, marks.get(0, 0) + 1)
        result["metrics"] = {n: channel_metric(monitor, n) for n in
                             ("movrel_channel_pts_restarts_total", "movrel_channel_discontinuities_total")}
        result["figures"] = {"substream0_resumed_after_s": t0, "substream1_resumed_after_s": t1,
                             "substream1_behind_substream0_s": None if t0 is None or t1 is None else round(t1 - t0, 2)}
    finally:
        end_process(enc)
    result["trace"] = watch.trace


def program_phase(watch, server, hls, outputs, result, name):
    """Starts the encoder of a new program; measures how long after the server saw the new
    program (its warning) recording went on, and reads the PIDs of a GOP recorded after it."""
    marks = watch.poll()
    lines_before = len(server.lines)
    at = watch.now()
    enc = encoder(outputs)
    try:
        got = watch.until(lambda g: g.get(0, 0) >= marks.get(0, 0) + 4, 30)
        warned = server.wait_for("program changed", timeout=5, start=lines_before)
        warned_at = watch.log_time(server.lines[warned]) if warned is not None else None
        resumed = first_gop_time(watch, at, 0, marks.get(0, 0) + 1)
        phase = {"resumed_after_start_s": resumed, "pids": []}
        if resumed is not None and warned_at is not None:
            phase["resumed_after_change_seen_s"] = round(at + resumed - warned_at, 2)
        if got is not None:
            gop = got[0] - 1
            status, data = get(hls, "/CHANNEL%d/BITRATE0/GOPSTART%d/GOPEND%d/data.ts" % (CONTENT, gop, gop))
            phase["status"] = status
            phase["pids"] = sorted(ts_pids(data))
        result[name] = phase
        result["figures"]["%s_resumed_after_change_seen_s" % name] = phase.get("resumed_after_change_seen_s")
        result["figures"]["%s_resumed_after_encoder_start_s" % name] = resumed
    finally:
        end_process(enc)


def program_scenario(folder, server, monitor, hls, result):
    watch = Watch(monitor, server)
    first = [(GROUPS[0][0], GROUPS[0][1], "320x180", [])]
    enc = encoder(first)
    try:
        result["before"] = watch.until(lambda g: g.get(0, 0) >= 4100, 40) or {}
    finally:
        end_process(enc)
    # Other PIDs: the PMT moves (a change of the PAT) and the streams with it.
    moved = [(GROUPS[0][0], GROUPS[0][1], "320x180",
              ["-mpegts_pmt_start_pid", "0x1200", "-streamid", "0:0x300", "-streamid", "1:0x301"])]
    program_phase(watch, server, hls, moved, result, "pids")
    # The same, with a second audio track.
    added = [(GROUPS[0][0], GROUPS[0][1], "320x180",
              ["-map", "1:a", "-mpegts_pmt_start_pid", "0x1200", "-streamid", "0:0x300", "-streamid", "1:0x301",
               "-streamid", "2:0x302"])]
    program_phase(watch, server, hls, added, result, "audio")
    result["program_changes"] = channel_metric(monitor, "movrel_channel_program_changes_total")
    result["trace"] = watch.trace


def live_lines_per_minute(output):
    """[LIVE] lines a minute while the channel ran: from its first GOP to the stop, by the lines'
    own time stamps (start-up and stop lines left out)."""
    lines = output.splitlines()
    first = next((i for i, l in enumerate(lines) if "incomplete live GOP skipped" in l), None)
    stop = next((i for i, l in enumerate(lines) if "[LIVE] Stopping" in l), None)
    if first is None or stop is None or stop <= first:
        return None
    span = (datetime.datetime.strptime(lines[stop][:22], "%Y-%m-%d %H:%M:%S.%f") -
            datetime.datetime.strptime(lines[first][:22], "%Y-%m-%d %H:%M:%S.%f")).total_seconds()
    count = sum(1 for l in lines[first + 1:stop] if "[LIVE]" in l)
    return round(count * 60.0 / max(span, 1.0), 1)


def inside(folder):
    with open(os.path.join(folder, "scenario")) as f:
        scenario = f.read().strip()
    monitor, hls = free_port(), free_port()
    server = start_server(folder, monitor, hls, 2 if scenario == "restart" else 1)
    result = {"ready": False, "status": None, "figures": {}, "trace": [], "caught_up": None, "before": {}}
    try:
        result["ready"] = server.wait_for("[LIVE] Starting reception for", timeout=60) is not None
        if result["ready"]:
            if scenario == "restart":
                restart_scenario(folder, server, monitor, result)
            else:
                program_scenario(folder, server, monitor, hls, result)
    finally:
        stop_into(server, result, errors_tail=20000)
        result["log"] = result["output"]
        result["figures"]["live_log_lines_per_minute"] = live_lines_per_minute(result["output"])
    with open(os.path.join(folder, "server.log"), "w") as f:
        f.write(result["output"])
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(os.environ[FOLDER_ENV])
    else:
        unittest.main()
