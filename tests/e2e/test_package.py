"""The Debian package, built by scripts/package.sh (dpkg-buildpackage, then lintian without
errors), holds the programs, the unit, the sample configuration as conffiles and the player page.
It is installed with dpkg -i into a scratch root: an overlay whose lower layer is this system's
root, mounted in private mount, PID and network namespaces this test creates, so every change
lands in the scratch folder and the real system stays as it was. There the postinst has created
the system user, the unit is enabled and `systemd-analyze verify` accepts it. The installed
server runs the unit's command as that user, with the unit's capabilities and limits and no other
privilege, from the shipped configuration (plus a medium formatted by the installed tool): its
real-time threads get their priorities, it answers on its loopback ports and SIGTERM stops it
with status 0. `dpkg --purge` removes the package and its logs and keeps the data folder.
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
inroot() { chroot "$m" "$@"; }
# No service is started from a maintainer script in this root.
printf '#!/bin/sh\nexit 101\n' > "$m/usr/sbin/policy-rc.d"; chmod 755 "$m/usr/sbin/policy-rc.d"
inroot dpkg --purge movrel-nerio >/dev/null 2>&1 || true
inroot userdel movrel-nerio >/dev/null 2>&1 || true
cp "$deb" "$m/tmp/p.deb"

echo "STEP install"
inroot dpkg -i /tmp/p.deb
echo "STEP user"
inroot getent passwd movrel-nerio | awk -F: '{print "passwd", $6, $7}'
inroot stat -c 'owner %n %U %a' /var/lib/movrel-nerio /var/log/movrel-nerio
test -L "$m/etc/systemd/system/multi-user.target.wants/movrel-nerio.service" && echo "enabled"
echo "STEP verify"
inroot systemd-analyze verify /lib/systemd/system/movrel-nerio.service
echo "verified"

echo "STEP run"
inroot movrel-vs-storage-tool /var/lib/movrel-nerio/store1.bin initfast=100M 1 >/dev/null
inroot chown movrel-nerio:movrel-nerio /var/lib/movrel-nerio/store1.bin
echo "STORAGE 1:/var/lib/movrel-nerio/store1.bin" >> "$m/etc/movrel-nerio/movrel-nerio.cfg"
# The unit's command, working folder, user, capabilities and limits (the limits when this root
# may raise them: a container may lack CAP_SYS_RESOURCE).
unit="$m/lib/systemd/system/movrel-nerio.service"
setting() { sed -n "s/^$1=//p" "$unit"; }
caps=$(setting AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')
limits=""
if prlimit --rtprio=99:99 --nofile=1000000:1000000 true 2>/dev/null; then
  limits="prlimit --rtprio=$(setting LimitRTPRIO):$(setting LimitRTPRIO) --nofile=$(setting LimitNOFILE):$(setting LimitNOFILE)"
  echo "limits emulated"
fi
chroot "$m" $limits \
  setpriv --reuid="$(setting User)" --regid="$(setting Group)" --init-groups \
  --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" --bounding-set="-all,+$caps" \
  sh -c "cd $(setting WorkingDirectory) && exec $(setting ExecStart)" > "$scratch/server.out" 2>&1 &
server=$!
answered=""
for i in $(seq 1 300); do
  if inroot curl -s -o /dev/null --max-time 2 http://127.0.0.1:8090/ && \
     inroot curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/CHANNEL101/bitrates.m3u8; then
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
grep -c "priority setting error" "$scratch/server.out" | sed 's/^/priority failures /' || true
grep -q "block allocation done" "$scratch/server.out" && echo "medium loaded"
grep -o "Movrel Nerio Server .*" "$scratch/server.out" | head -n 1 | sed 's/^/banner /' 
ls "$m/var/log/movrel-nerio" | grep -c '^movrel-nerio.*\.log$' | sed 's/^/log files /'
inroot movrel-vs-storage-tool /var/lib/movrel-nerio/store1.bin check >/dev/null && echo "medium sound"

echo "STEP purge"
inroot dpkg --purge movrel-nerio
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
                        "enabled", "verified", "answered yes", "server status 0", "limit failures 0", "priority failures 0",
                        "medium loaded", "log files 1", "medium sound", "config gone", "logs gone", "data kept",
                        "STEP done"]
            lines = out.splitlines()
            # The version banner names the commit the package was built from.
            commit = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--short", "HEAD"],
                                    capture_output=True, text=True, timeout=30)
            if commit.returncode == 0:
                banner = next((l for l in lines if l.startswith("banner ")), "")
                self.assertIn("-%s-" % commit.stdout.strip(), banner, detail)
            if "limits emulated" not in lines:
                expected.remove("limit failures 0")  # the unit's limits could not be given here
            for e in expected:
                with self.subTest(expect=e):
                    self.assertIn(e, lines, detail)


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("SKIP: " + reason)
        sys.exit(77)
    unittest.main()
