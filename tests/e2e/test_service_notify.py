"""The server speaks systemd's notify protocol when NOTIFY_SOCKET names a datagram socket (here
one the test binds in its scratch folder): READY=1 arrives once the media are scanned and every
configured listener accepts connections, WATCHDOG=1 arrives from the housekeeping loop when
WATCHDOG_USEC is set, STOPPING=1 arrives on SIGTERM before the ordered stop ends the process
with status 0. A listener that cannot bind does not hold READY=1 back for ever: it is named in
STATUS and logged."""
import os
import signal
import socket
import time
import unittest

from mvtest import SERVER, TOOL, Process, ScratchDir, free_port, run, write_file


class NotifySocket:
    """A unix datagram socket that collects the messages sent to it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, field, timeout):
        """The first message (from those not yet seen) with a line `field`, or None."""
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.messages):
                if field in m.split("\n"):
                    del self.messages[:i + 1]
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(min(left, 0.5))
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


class Notify(unittest.TestCase):
    def start(self, folder, ports, env_extra=None):
        medium = os.path.join(folder, "medium1")
        status, out, err = run([TOOL, medium, "initfast=100M", "1"], folder, timeout=60)
        self.assertEqual(status, 0, out + err)
        cfg = os.path.join(folder, "server.cfg")
        lines = ["SCREENLOG 1", "FILELOG 0", "READERSLOTS 2", "CACHESIZE 64M",
                 "STORAGE 1:%s" % medium, "DATABASE FILE:%s" % os.path.join(folder, "channels.lst")]
        lines += ["%s 127.0.0.1:%d" % (key, port) for key, port in ports.items()]
        write_file(cfg, "\n".join(lines) + "\n")
        write_file(os.path.join(folder, "channels.lst"), "")
        notify = NotifySocket(folder)
        self.addCleanup(notify.close)
        env = {"NOTIFY_SOCKET": notify.path}
        env.update(env_extra or {})
        p = Process([SERVER, "-c", cfg], folder, env=env)
        self.addCleanup(p.close)
        return p, notify

    def test_ready_watchdog_stopping(self):
        ports = {"MONITOR": free_port(), "HLS": free_port(), "VODINGEST": free_port(),
                 "OTTMP": free_port(), "WS": free_port()}
        with ScratchDir() as d:
            p, notify = self.start(d, ports, {"WATCHDOG_USEC": "4000000"})
            ready = notify.wait_for("READY=1", timeout=60)
            self.assertIsNotNone(ready, p.output())
            self.assertIn("STATUS=Ready", ready.split("\n"))
            # Ready means every listener answers now, without a retry.
            for key, port in ports.items():
                with self.subTest(listener=key):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
            self.assertIsNotNone(p.wait_for("[MAIN] Creating LIVE stream listener..."))
            # The housekeeping loop pings every 5 seconds: two pings within a bounded wait.
            for _ in range(2):
                self.assertIsNotNone(notify.wait_for("WATCHDOG=1", timeout=12), notify.messages)
            p.signal(signal.SIGTERM)
            self.assertIsNotNone(notify.wait_for("STOPPING=1", timeout=15), notify.messages)
            self.assertEqual(p.wait(30), 0, p.output())

    def test_no_watchdog_unless_asked(self):
        with ScratchDir() as d:
            p, notify = self.start(d, {"MONITOR": free_port()})
            self.assertIsNotNone(notify.wait_for("READY=1", timeout=60), p.output())
            # Two housekeeping passes go by without a ping.
            self.assertIsNone(notify.wait_for("WATCHDOG=1", timeout=11), notify.messages)
            p.signal(signal.SIGTERM)
            self.assertIsNotNone(notify.wait_for("STOPPING=1", timeout=15))
            self.assertEqual(p.wait(30), 0, p.output())

    def test_listener_that_cannot_bind_is_named(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        monitor = free_port()
        with ScratchDir() as d:
            p, notify = self.start(d, {"MONITOR": monitor, "HLS": busy})
            ready = notify.wait_for("READY=1", timeout=60)
            self.assertIsNotNone(ready, p.output())
            self.assertIn("STATUS=Ready; listener hls (port %d) not up" % busy, ready.split("\n"))
            self.assertIsNotNone(p.wait_for("[MAIN] Ready without: listener hls (port %d) not up" % busy),
                                 p.output())
            socket.create_connection(("127.0.0.1", monitor), timeout=2).close()
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(30), 0, p.output())


if __name__ == "__main__":
    unittest.main()
