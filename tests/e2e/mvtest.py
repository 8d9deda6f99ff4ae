"""Helpers shared by the black-box tests: where the built programs are, running the
server in a scratch folder, and waiting (always bounded) for lines in its output."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("MV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test"))
SOURCE_DIR = os.environ.get("MV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(BUILD_DIR, "movrel-nerio", "movrel-nerio")
TOOL = os.path.join(BUILD_DIR, "movrel-vs-storage-tool", "movrel-vs-storage-tool")

# Sanitizer runtime settings for the programs the tests start.
SAN_ENV = {
    # The programs end through exit() with detached threads still holding memory; leak
    # reports there are noise (the unit tests keep leak detection on).
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
    "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
    "TZ": "UTC",
}


class ScratchDir:
    """A temporary working folder, removed afterwards."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="mvtest-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def run(args, cwd, timeout=30, env=None):
    """Runs a program to its end; returns (status, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.update(SAN_ENV)
    if env:
        full_env.update(env)
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=full_env,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


class Process:
    """A running program whose standard output and error are collected line by line."""

    def __init__(self, args, cwd, env=None):
        full_env = dict(os.environ)
        full_env.update(SAN_ENV)
        if env:
            full_env.update(env)
        self.lines = []
        self.err_lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace", env=full_env)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, into):
        for line in stream:
            with self._cond:
                into.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, text, timeout=15.0, start=0, stream="out"):
        """Index of the first line from `start` on that contains text, or None after timeout."""
        lines = self.lines if stream == "out" else self.err_lines
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(lines)):
                    if text in lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    return None
                self._cond.wait(min(left, 0.2))

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=20.0):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            status = None
        for t in self._threads:
            t.join(timeout=5)
        return status

    def stop(self):
        """Ends the process however it is doing: SIGTERM, then SIGKILL."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(15.0)

    def close(self):
        """Stops the process and closes its output pipes."""
        self.stop()
        self.proc.stdout.close()
        self.proc.stderr.close()


def server_binary_has(marker):
    """Whether the built server's binary holds `marker` (a log text, a key name, a resource
    name): what the tests ask to learn which features the build carries."""
    try:
        with open(SERVER, "rb") as f:
            return marker in f.read()
    except OSError:
        return False


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free at the time of asking (TCP, or UDP with socket.SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, seconds=15.0):
    """Whether a TCP connection to 127.0.0.1:port succeeds within `seconds`, trying every 0.1 s."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)


def cpu_seconds(pid):
    """User plus system CPU time a process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    """A process's resident memory in KiB (0 when the kernel does not say)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def namespaces_available():
    """Whether this process may make a private network namespace (root, unshare and ip)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30).returncode == 0


def ffmpeg_encoders(*names):
    """Whether ffmpeg is installed with every encoder named."""
    if shutil.which("ffmpeg") is None:
        return False
    p = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True, timeout=30)
    return all(e in p.stdout for e in names)


def live_encoder(udp_port, seconds, size="320x180", preset="veryfast", video_rate="300k", stereo=False,
                 stderr=subprocess.DEVNULL):
    """ffmpeg sending a live channel in real time to 127.0.0.1:udp_port, plain UDP, for `seconds`:
    H.264 (one-second GOPs, access unit delimiters) and AAC at 48 kHz, program number 1."""
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25:duration=%d" % (size, seconds),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
         "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency",
         "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert",
         "-b:v", video_rate, "-c:a", "aac", "-b:a", "64k"] + (["-ac", "2"] if stereo else []) +
        ["-f", "mpegts", "-mpegts_service_id", "1", "udp://127.0.0.1:%d?pkt_size=1316" % udp_port],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)


def stop_popen(proc):
    """Ends a subprocess.Popen: SIGTERM, then SIGKILL after 10 s; closes its stderr pipe if any."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
    if proc.stderr is not None:
        proc.stderr.close()


def run_namespaced(script, setup, args, timeout):
    """Runs `python3 script --inside args...` in a private network namespace of its own, after the
    shell commands `setup` (loopback up, a multicast route); returns the finished process."""
    env = dict(os.environ)
    env.update(SAN_ENV)
    inner = '%s && exec python3 "$0" --inside "$@"' % setup
    return subprocess.run(["unshare", "-n", "sh", "-c", inner, os.path.abspath(script)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)


def stop_into(server, result, errors_tail=None):
    """Ends a server started inside a namespace with SIGTERM (SIGKILL after 30 s) and stores
    its exit status, output and error output in `result` (the error output's tail when given)."""
    server.signal(signal.SIGTERM)
    result["status"] = server.wait(30)
    if result["status"] is None:
        server.stop()
    result["output"] = server.output()
    errors = "\n".join(server.err_lines)
    result["errors"] = errors if errors_tail is None else errors[-errors_tail:]


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        table.append(c & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def crc32_mpeg2(data):
    """CRC-32/MPEG-2 (MSB first, initial value all ones, no final inversion), written here
    independently of the programs' own code."""
    crc = 0xFFFFFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[((crc >> 24) ^ b) & 0xFF]
    return crc


def run_in_namespace(test, folder, script, folder_env, setup, timeout):
    """Runs `script --inside` in a new network namespace made for it (after the shell commands
    `setup`), with the scratch `folder` named by the environment variable `folder_env`. The inside
    run writes result.json (the server's exit status and standard error) and server.log there.
    Asserts that the run passed and that the server ended with status 0 and no sanitizer report;
    returns the result."""
    env = dict(os.environ)
    env.update(SAN_ENV)
    env[folder_env] = folder
    p = subprocess.run(["unshare", "-n", "sh", "-c", '%s && exec python3 "$0" --inside' % setup,
                        os.path.abspath(script)],
                       capture_output=True, text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    log = ""
    if os.path.exists(os.path.join(folder, "server.log")):
        with open(os.path.join(folder, "server.log")) as f:
            log = f.read()
    test.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-8000:] + log[-4000:])
    with open(os.path.join(folder, "result.json")) as f:
        result = json.load(f)
    test.assertEqual(result["status"], 0, log[-4000:] + result["errors"])
    test.assertNotIn("AddressSanitizer", result["errors"])
    test.assertNotIn("runtime error", result["errors"])
    return result


def end_process(proc, timeout=30):
    """Kills a helper process (an encoder) still running and collects it; None is nothing."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.kill()
    proc.communicate(timeout=timeout)
