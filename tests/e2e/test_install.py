"""`cmake --install` of the build tree into a scratch root (DESTDIR): the four programs, the
sample configuration and channel list, the systemd unit whose paths all name installed files,
the empty log and data folders and the player page with every script it loads. Then the
installed server runs from the installed configuration (its listeners moved to free loopback
ports, a medium formatted by the installed storage tool in the data folder): it writes its log
in the installed log folder, every listener answers, SIGTERM stops it with status 0 and the
installed tool finds the medium sound. And a plain configuration of the sources (no options) needs
neither GoogleTest nor Google Benchmark and defines no test."""
import os
import re
import signal
import socket
import subprocess
import unittest
import urllib.request

from mvtest import BUILD_DIR, SOURCE_DIR, Process, ScratchDir, free_port, port_open, run

PROGRAMS = ["movrel-nerio", "movrel-vs-storage-tool", "movrel-vod-push", "movrel-stb-probe"]
LISTENERS = ["MONITOR", "VODINGEST", "HLS", "OTTMP", "WS"]


def cache_values():
    values = {}
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, _, value = line.partition("=")
                settings[key] = value
    return settings


class Install(unittest.TestCase):
    def install(self, root):
        env = dict(os.environ, DESTDIR=root)
        p = subprocess.run(["cmake", "--install", BUILD_DIR], capture_output=True, text=True,
                           timeout=120, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_install_and_run(self):
        cache = cache_values()
        prefix = cache["CMAKE_INSTALL_PREFIX"]
        with ScratchDir() as d:
            root = os.path.join(d, "root")
            self.install(root)

            def inside(path):
                return root + path

            bindir = inside(os.path.join(prefix, cache["CMAKE_INSTALL_BINDIR"]))
            for name in PROGRAMS:
                with self.subTest(program=name):
                    self.assertTrue(os.access(os.path.join(bindir, name), os.X_OK))
            confdir, logdir, statedir = (inside(cache[k]) for k in ("MV_CONFDIR", "MV_LOGDIR", "MV_STATEDIR"))
            cfg = os.path.join(confdir, "movrel-nerio.cfg")
            for path in (cfg, os.path.join(confdir, "channels.lst")):
                self.assertTrue(os.path.isfile(path), path)
            for path in (logdir, statedir):
                self.assertTrue(os.path.isdir(path), path)

            # The unit names the installed server, configuration and folders.
            unit = unit_settings(os.path.join(inside(cache["MV_SYSTEMD_UNITDIR"]), "movrel-nerio.service"))
            self.assertEqual(unit["Type"], "notify")
            exec_start = unit["ExecStart"].split()
            self.assertEqual(exec_start[1:], ["-c", cache["MV_CONFDIR"] + "/movrel-nerio.cfg",
                                              "-l", cache["MV_LOGDIR"]])
            self.assertTrue(os.access(inside(exec_start[0]), os.X_OK), exec_start[0])
            self.assertEqual(unit["WorkingDirectory"], cache["MV_STATEDIR"])
            self.assertEqual(unit["ExecReload"], "/bin/kill -HUP $MAINPID")

            # Every script the installed page loads is installed beside it (the npm files only
            # when web/node_modules is there to copy from).
            webdir = inside(os.path.join(prefix, cache["MV_WEBDIR"]))
            with open(os.path.join(webdir, "player.html")) as f:
                scripts = re.findall(r'<script src="([^"]+)"', f.read())
            self.assertGreaterEqual(len(scripts), 4)
            npm_there = os.path.isdir(os.path.join(SOURCE_DIR, "web", "node_modules", "hls.js"))
            for src in scripts:
                if src.startswith("node_modules/") and not npm_there:
                    continue
                with self.subTest(script=src):
                    self.assertTrue(os.path.isfile(os.path.join(webdir, src)))

            # The installed configuration, moved to free loopback ports, with a medium formatted
            # by the installed tool in the data folder. The channel list is the installed one.
            tool = os.path.join(bindir, "movrel-vs-storage-tool")
            medium = os.path.join(statedir, "store1.bin")
            status, out, err = run([tool, medium, "initfast=100M", "1"], statedir, timeout=60)
            self.assertEqual(status, 0, out + err)
            ports = {key: free_port() for key in LISTENERS}
            lines = []
            with open(cfg) as f:
                for line in f:
                    key, _, value = line.rstrip("\n").partition(" ")
                    if key in ports:
                        line = "%s 127.0.0.1:%d\n" % (key, ports.pop(key))
                    elif key == "DATABASE":
                        self.assertTrue(value.startswith("FILE:" + cache["MV_CONFDIR"]), value)
                        line = "DATABASE FILE:%s\n" % inside(value[len("FILE:"):])
                    lines.append(line)
            self.assertEqual(ports, {}, "the sample configuration lacks listeners")
            lines.append("STORAGE 1:%s\n" % medium)
            with open(cfg, "w") as f:
                f.writelines(lines)
            ports = {key: int(re.search(r"^%s 127\.0\.0\.1:(\d+)$" % key, "".join(lines), re.M).group(1))
                     for key in LISTENERS}

            p = Process([os.path.join(bindir, "movrel-nerio"), "-c", cfg, "-l", logdir], statedir)
            self.addCleanup(p.close)
            for key, port in ports.items():
                with self.subTest(listener=key):
                    self.assertTrue(port_open(port, 30), p.output())
            # The statistics report and an HLS answer over HTTP.
            with urllib.request.urlopen("http://127.0.0.1:%d/" % ports["MONITOR"], timeout=10) as r:
                self.assertEqual(r.status, 200)
            with socket.create_connection(("127.0.0.1", ports["HLS"]), timeout=10) as s:
                s.sendall(b"GET /CHANNEL101/bitrates.m3u8 HTTP/1.0\r\n\r\n")
                self.assertTrue(s.recv(64).startswith(b"HTTP/1."))
            self.assertIsNotNone(p.wait_for("[MAIN] Storage(1), block allocation done"), p.output())
            logs = [n for n in os.listdir(logdir) if n.startswith("movrel-nerio") and n.endswith(".log")]
            self.assertEqual(len(logs), 1, os.listdir(logdir))
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(30), 0, p.output())
            status, out, err = run([tool, medium, "check"], statedir, timeout=60)
            self.assertEqual(status, 0, out + err)

    def test_plain_configuration_needs_no_test_framework(self):
        with ScratchDir() as d:
            # As on a machine without them: finding either package is an error.
            p = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", d, "-G", "Ninja",
                                "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE",
                                "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE"],
                               capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            tests = subprocess.run(["ctest", "-N"], cwd=d, capture_output=True, text=True, timeout=60)
            self.assertIn("Total Tests: 0", tests.stdout)


if __name__ == "__main__":
    unittest.main()
