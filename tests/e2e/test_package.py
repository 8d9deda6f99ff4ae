"""The Debian package, built by scripts/package.sh (dpkg-buildpackage, then lintian without
errors), holds the programs, the unit, the sample configuration as conffiles and the player page.
It is installed with dpkg -i into a scratch root: an overlay whose lower layer is this system's
root, mounted in a private mount and network namespace this test creates, so every change lands
in the scratch folder and the real system stays as it was. There the postinst has created the
system user, the unit is enabled and `systemd-analyze verify` accepts it; the installed server runs
as that user from the shipped configuration (plus a medium formatted by the installed tool) with
the unit's limits and without privileges, answers on its loopback ports and stops on SIGTERM
with status 0; `dpkg --purge` removes the package and its logs and keeps the data folder.
Needs root, dpkg-buildpackage, lintian, unshare and overlayfs; exits 77 (skip) without them."""
import os
import shutil
import subprocess
import sys
import time
import unittest

from mvtest import SOURCE_DIR, ScratchDir

WANTED_FILES = [
    "./usr/bin/movrel-nerio", "./usr/bin/movrel-vs-storage-tool", "./usr/bin/movrel-vod-push",
    "./usr/bin/movrel-stb-probe", "./etc/movrel-nerio/movrel-nerio.cfg", "./etc/movrel-nerio/channels.lst",
    "./lib/systemd/system/movrel-nerio.service", "./usr/share/movrel-nerio/web/player.html",
    "./usr/share/movrel-nerio/web/node_modules/hls.js/dist/hls.min.js",
    "./usr/share/movrel-nerio/web/node_modules/mux.js/dist/mux.min.js",
    "./usr/share/doc/movrel-nerio/operations.md",
]

# Runs inside the private namespaces: overlay root, dpkg -i, the checks, the server, purge.
# Each step prints "STEP <name>" so a failure names where it stopped.
INSIDE = r"""
set -eu
scratch="$1"; deb="$2"
m="$scratch/merged"
mkdir -p "$scratch/upper" "$scratch/work" "$m"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$m"
mount --bind /proc "$m/proc"
mount --bind /dev "$m/dev"
mount -t tmpfs tmpfs "$m/run"
mount -t tmpfs tmpfs "$m/tmp"
ip link set lo up
in() { chroot "$m" "$@"; }
# No service is started from a maintainer script in this root.
printf '#!/bin/sh\nexit 101\n' > "$m/usr/sbin/policy-rc.d"; chmod 755 "$m/usr/sbin/policy-rc.d"
in dpkg --purge movrel-nerio >/dev/null 2>&1 || true
in userdel movrel-nerio >/dev/null 2>&1 || true
cp "$deb" "$m/tmp/p.deb"

echo "STEP install"
in dpkg -i /tmp/p.deb
echo "STEP user"
in getent passwd movrel-nerio | awk -F: '{print "passwd", $6, $7}'
in stat -c 'owner %n %U %a' /var/lib/movrel-nerio /var/log/movrel-nerio
test -L "$m/etc/systemd/system/multi-user.target.wants/movrel-nerio.service" && echo "enabled"
echo "STEP verify"
in systemd-analyze verify /lib/systemd/system/movrel-nerio.service
echo "verified"

echo "STEP run"
in movrel-vs-storage-tool /var/lib/movrel-nerio/store1.bin initfast=100M 1 >/dev/null
in chown movrel-nerio:movrel-nerio /var/lib/movrel-nerio/store1.bin
echo "STORAGE 1:/var/lib/movrel-nerio/store1.bin" >> "$m/etc/movrel-nerio/movrel-nerio.cfg"
# The unit's limits, then the service's user without any capability.
chroot "$m" prlimit --rtprio=99:99 --nofile=1000000:1000000 \
  setpriv --reuid=movrel-nerio --regid=movrel-nerio --init-groups --inh-caps=-all --bounding-set=-all \
  sh -c 'cd /var/lib/movrel-nerio && exec movrel-nerio -c /etc/movrel-nerio/movrel-nerio.cfg -l /var/log/movrel-nerio' \
  > "$scratch/server.out" 2>&1 &
server=$!
answered=""
for i in $(seq 1 300); do
  if in curl -s -o /dev/null --max-time 2 http://127.0.0.1:8090/ && \
     in curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/CHANNEL101/bitrates.m3u8; then
    answered=yes; break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
echo "answered ${answered:-no}"
kill -TERM "$server" 2>/dev/null || true
for i in $(seq 1 300); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$server" 2>/dev/null || true
status=0; wait "$server" || status=$?
echo "server status $status"
grep -c "Failed to set system limits" "$scratch/server.out" | sed 's/^/limit failures /' || true
grep -q "block allocation done" "$scratch/server.out" && echo "medium loaded"
ls "$m/var/log/movrel-nerio" | grep -c '^movrel-nerio.*\.log$' | sed 's/^/log files /'
in movrel-vs-storage-tool /var/lib/movrel-nerio/store1.bin check >/dev/null && echo "medium sound"

echo "STEP purge"
in dpkg --purge movrel-nerio
test -e "$m/etc/movrel-nerio" || echo "config gone"
test -e "$m/var/log/movrel-nerio" || echo "logs gone"
test -e "$m/var/lib/movrel-nerio/store1.bin" && echo "data kept"
echo "STEP done"
"""


def skip_reason():
    if os.geteuid() != 0:
        return "not root"
    for tool in ("dpkg-buildpackage", "lintian", "unshare", "chroot", "setpriv", "prlimit", "ip", "curl"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if not os.path.isfile(os.path.join(SOURCE_DIR, "web", "node_modules", "hls.js", "dist", "hls.min.js")):
        return "web/node_modules is missing (scripts/setup.sh installs it)"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "no overlayfs"
    return None


class Package(unittest.TestCase):
    def test_build_lint_install_run_purge(self):
        with ScratchDir() as d:
            started = time.monotonic()
            p = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package.sh"), os.path.join(d, "pkg")],
                               capture_output=True, text=True, timeout=3000, stdin=subprocess.DEVNULL)
            print("package.sh: %.0f s; lintian says:\n%s" % (time.monotonic() - started, p.stderr),
                  file=sys.stderr)
            self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
            deb = p.stdout.strip().splitlines()[-1]
            self.assertTrue(deb.endswith(".deb"), p.stdout)
            self.assertNotIn("\nE: ", "\n" + p.stderr)

            contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, timeout=60).stdout
            names = {line.split()[-1] for line in contents.splitlines()}
            for f in WANTED_FILES:
                with self.subTest(file=f):
                    self.assertIn(f, names)
            conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], capture_output=True, text=True,
                                       timeout=60).stdout.split()
            self.assertEqual(sorted(conffiles), ["/etc/movrel-nerio/channels.lst", "/etc/movrel-nerio/movrel-nerio.cfg"])

            root = os.path.join(d, "root")
            os.mkdir(root)
            p = subprocess.run(["unshare", "--mount", "--net", "--pid", "--mount-proc", "--fork", "--kill-child", "bash", "-c", INSIDE,
                                "inside", root, deb], capture_output=True, text=True, timeout=600,
                               stdin=subprocess.DEVNULL)
            out = p.stdout
            detail = out[-4000:] + p.stderr[-4000:]
            self.assertEqual(p.returncode, 0, detail)
            expected = ["passwd /var/lib/movrel-nerio /usr/sbin/nologin",
                        "owner /var/lib/movrel-nerio movrel-nerio 755", "owner /var/log/movrel-nerio movrel-nerio 750",
                        "enabled", "verified", "answered yes", "server status 0", "limit failures 0",
                        "medium loaded", "log files 1", "medium sound", "config gone", "logs gone", "data kept",
                        "STEP done"]
            lines = out.splitlines()
            for e in expected:
                with self.subTest(expect=e):
                    self.assertIn(e, lines, detail)


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("SKIP: " + reason)
        sys.exit(77)
    unittest.main()
