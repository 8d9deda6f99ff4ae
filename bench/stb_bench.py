"""Set-top-box delivery figures, inside a private network namespace made here: a live channel
(H.264 + AAC, 2 Mbit/s, one-second GOPs) sent by ffmpeg to a multicast group on the namespace's
loopback and recorded by movrel-nerio; then
  - zap time from the cache: movrel-stb-probe plays GOPs near the live edge, play -> first part
    and play -> first whole GOP, beside the round trip of a version request on the same kind of
    connection (a loopback round trip through the same server, with no GOP to load);
  - zap time from storage: the same with a cache too small to hold a GOP, so that every play is
    served by a bulk read of the block: GOPs of the live block being written (served from its
    memory copy) and GOPs of a closed block of a VOD title pushed by movrel-vod-push (read from the
    medium, mostly from the page cache);
  - 200 boxes playing the live edge at stream rate (pinging as they play): the server's CPU time
    and resident memory per box, beside the same server recording alone for the same time;
  - 5,000 idle boxes (connected, their TCP information answered, nothing asked yet): the server's
    threads and resident memory while they are held and after they leave, beside the same server
    before they came, and the GOPs the channel recorded meanwhile beside the seconds that passed.
Usage: python3 bench/stb_bench.py BUILD_DIR   (root; nothing is sent outside the namespace)."""
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from mvtest import cpu_seconds, rss_kb  # noqa: E402

PORT = 7620
VOD_PORT = 7621
TITLE = 100000001
BOXES = int(os.environ.get("BOXES", "200"))
MEASURE = int(os.environ.get("MEASURE", "20"))
RUNS = int(os.environ.get("RUNS", "25"))
IDLE = int(os.environ.get("IDLE", "5000"))
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"


def probe(build, args):
    p = subprocess.run([os.path.join(build, "movrel-stb-probe", "movrel-stb-probe"), "127.0.0.1:%d" % PORT]
                       + args, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return p.stdout


def zap(build, gop_of_run, runs, content=1):
    first, whole, rtt = [], [], []
    for i in range(runs):
        out = probe(build, [str(content), "--gop", str(gop_of_run(i)), "--gops", "1", "--timeout", "10"])
        m = re.search(r"ZAP first-part ([\d.]+) ms first-gop ([\d.]+) ms", out)
        r = re.search(r"VERSION-RTT ([\d.]+) ms", out)
        if m and float(m.group(2)) >= 0:
            first.append(float(m.group(1)))
            whole.append(float(m.group(2)))
        if r:
            rtt.append(float(r.group(1)))
    return first, whole, rtt


def fmt(values):
    if not values:
        return "n/a"
    q = sorted(values)
    return "median %.2f ms (min %.2f, p90 %.2f, n=%d)" % (statistics.median(q), q[0], q[int(len(q) * 0.9) - 1 if len(q) > 1 else 0], len(q))


def command(code, value=0xFFFFFFFFFFFFFFFE, session=1):
    return struct.pack("<IIIQIQBB", code, 0, session, 1, 0xFFFFFFFF, value, 1, 1)


def box(stop, stats, i):
    """Plays the live edge and pings each finished GOP, as a box playing it would."""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(command(9) + command(1))
        b = b""
        while len(b) < 92:
            b += s.recv(92 - len(b))
        mss = min(struct.unpack_from("<I", b, 16)[0], 1448)
        buf = b""
        while not stop.is_set():
            c = s.recv(65536)
            if not c:
                break
            buf += c
            while len(buf) >= mss:
                p, buf = buf[:mss], buf[mss:]
                stats[i] += 1
                if p[60] & 1:
                    s.sendall(command(4, struct.unpack_from("<Q", p, 20)[0]))
        s.close()
    except OSError:
        pass


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def live_edge(build):
    m = re.search(r"^GOP (\d+)", probe(build, ["1", "--live", "--gops", "1", "--timeout", "10"]), re.M)
    return int(m.group(1)) if m else -1


def idle_boxes(build, pid):
    """IDLE boxes connect and ask for their TCP information, then stay silent (the start phase
    gives each 10 s for its next command: all are measured well within that)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threads0, rss0 = threads_of(pid), rss_kb(pid)
    edge0, t0 = live_edge(build), time.monotonic()
    boxes = []
    for _ in range(IDLE):
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(command(9))
            boxes.append(s)
        except OSError:
            break
    served = 0
    for s in boxes:
        try:
            s.settimeout(5)
            b = b""
            while len(b) < 92:
                c = s.recv(92 - len(b))
                if not c:
                    break
                b += c
            served += len(b) == 92
        except OSError:
            pass
    held = time.monotonic() - t0
    threads1, rss1 = threads_of(pid), rss_kb(pid)
    for s in boxes:
        s.close()
    time.sleep(3)
    threads2, rss2 = threads_of(pid), rss_kb(pid)
    edge1, elapsed = live_edge(build), time.monotonic() - t0
    print("== stb %d idle boxes (%d connected, %d served, all within %.1f s)" % (IDLE, len(boxes), served, held))
    print("server threads: %d with the boxes, %d after they left; %d before (reference)" % (threads1, threads2, threads0))
    print("server RSS: %d kB with the boxes (%.1f kB per box), %d kB after they left; %d kB before (reference)"
          % (rss1, (rss1 - rss0) / max(served, 1), rss2, rss0))
    print("recording: %d GOPs in %.1f s meanwhile (one-second GOPs: %.1f expected)" % (edge1 - edge0, elapsed, elapsed))


def inside(build, work):
    db = os.path.join(work, "channels.db")
    cfg = os.path.join(work, "server.cfg")
    with open(db, "w") as f:
        f.write("SOURCE 1:ts2v3:239.10.3.1:6101\nPROGRAM 1:1:0:1:60:1\n")
    base = ["SCREENLOG 0", "FILELOG 0", "SYNCDATA 0", "READERSLOTS 2", "IDR 1", "SHIFTHL 4",
            "STORAGE 1:%s" % os.path.join(work, "medium"), "DATABASE FILE:%s" % db, "OTTMP 127.0.0.1:%d" % PORT,
            "VODINGEST 127.0.0.1:%d" % VOD_PORT,
            # Enough boxes for the idle phase (a server without the key keeps its own cap).
            "OTTMAXCONN %d" % (IDLE + 500)]
    with open(cfg, "w") as f:
        f.write("\n".join(base + ["CACHESIZE 256M"]) + "\n")
    server = subprocess.Popen([os.path.join(build, "movrel-nerio", "movrel-nerio"), "-c", cfg], cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    seconds = 40 + MEASURE * 2 + RUNS * 2
    enc = None
    try:
        time.sleep(3)
        enc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=%d" % seconds,
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
                                "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                                "-sc_threshold", "0", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "1M",
                                "-c:a", "aac", "-b:a", "64k", "-f", "mpegts",
                                "udp://239.10.3.1:6101?pkt_size=1316"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        time.sleep(16)
        out = probe(build, ["1", "--live", "--gops", "1", "--timeout", "10"])
        m = re.search(r"^GOP (\d+)", out, re.M)
        if not m:
            print("no GOP from the live edge:\n" + out)
            return
        edge = int(m.group(1)) + 4  # SHIFTHL 4
        print("== stb zap from the cache (GOPs 1 to 3 behind the live edge)")
        f, w, r = zap(build, lambda i: edge - 3 + (i % 3), RUNS)
        print("play -> first part      %s   target < 5 ms" % fmt(f))
        print("play -> first whole GOP %s   target < 5 ms" % fmt(w))
        print("reference: version round trip %s" % fmt(r))

        if IDLE > 0:
            idle_boxes(build, server.pid)

        # Recording alone, then with the boxes.
        c0, t0 = cpu_seconds(server.pid), time.monotonic()
        rss_idle = rss_kb(server.pid)
        time.sleep(MEASURE)
        idle_cpu = (cpu_seconds(server.pid) - c0) / (time.monotonic() - t0)
        stop = threading.Event()
        stats = [0] * BOXES
        threads = [threading.Thread(target=box, args=(stop, stats, i), daemon=True) for i in range(BOXES)]
        for t in threads:
            t.start()
        time.sleep(5)
        parts0 = sum(stats)
        c0, t0 = cpu_seconds(server.pid), time.monotonic()
        time.sleep(MEASURE)
        busy = (cpu_seconds(server.pid) - c0) / (time.monotonic() - t0)
        elapsed = time.monotonic() - t0
        parts = sum(stats) - parts0
        rss_load = rss_kb(server.pid)
        stop.set()
        for t in threads:
            t.join(timeout=10)
        playing = sum(1 for s in stats if s > 0)
        print("== stb %d boxes at stream rate (%d playing, %.0f parts/s in all, %.2f Mbit/s per box)"
              % (BOXES, playing, parts / elapsed, parts * 1448 * 8 / elapsed / max(playing, 1) / 1e6))
        print("server CPU: %.1f %% of a core with the boxes, %.1f %% recording alone (reference); "
              "%.3f %% of a core per box" % (busy * 100, idle_cpu * 100, (busy - idle_cpu) * 100 / max(playing, 1)))
        print("server RSS: %d kB with the boxes, %d kB recording alone (reference); %.0f kB per box"
              % (rss_load, rss_idle, (rss_load - rss_idle) / max(playing, 1)))

        # Storage: a cache that holds no GOP; GOPs well behind the edge, each from a bulk read.
        with open(cfg, "w") as f:
            f.write("\n".join(base + ["CACHESIZE 1k"]) + "\n")
        time.sleep(7)
        print("== stb zap from storage (bulk read of the live block being written: its memory copy)")
        f, w, r = zap(build, lambda i: edge - 10 - (i % 5), max(RUNS // 2, 5))
        print("play -> first part      %s   target < 50 ms" % fmt(f))
        print("play -> first whole GOP %s   target < 50 ms" % fmt(w))
        print("reference: version round trip %s" % fmt(r))

        # A title of two blocks: its first block is closed and described once the push ends.
        title = os.path.join(work, "title.ts")
        push = subprocess.run([os.path.join(build, "movrel-vod-push", "movrel-vod-push"), title,
                               "127.0.0.1:%d" % VOD_PORT, str(TITLE), "--storage", "1"],
                              capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        if push.returncode != 0:
            print("VOD push failed:\n" + push.stdout + push.stderr)
            return
        time.sleep(2)
        print("== stb zap from storage (bulk read of a closed block of a VOD title)")
        f, w, r = zap(build, lambda i: 2 + (i % 8), max(RUNS // 2, 5), TITLE)
        print("play -> first part      %s   target < 50 ms" % fmt(f))
        print("play -> first whole GOP %s   target < 50 ms" % fmt(w))
        print("reference: version round trip %s" % fmt(r))
    finally:
        if enc is not None:
            enc.kill()
            enc.wait(timeout=10)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    with tempfile.TemporaryDirectory(prefix="stbbench-") as work:
        tool = os.path.join(build, "movrel-vs-storage-tool", "movrel-vs-storage-tool")
        subprocess.run([tool, os.path.join(work, "medium"), "initfast=420M", "1"], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        # 40 s at 8 Mbit/s: about 40 MB, more than one 32 MiB block.
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                        "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=40",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=40",
                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                        "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert",
                        "-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M",
                        "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", os.path.join(work, "title.ts")],
                       check=True, timeout=300, stdin=subprocess.DEVNULL)
        script = '%s && exec python3 "$0" --inside "$1" "$2"' % SETUP
        subprocess.run(["unshare", "-n", "sh", "-c", script, os.path.abspath(__file__), build, work],
                       timeout=900, stdin=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
