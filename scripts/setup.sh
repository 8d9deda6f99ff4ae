#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and demonstrates with,
# only those that are missing; refreshes the package lists only when it must install.
# Then installs the player page's npm packages (web/package-lock.json) when web/node_modules is
# missing or older than the lock file.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libwebsockets-dev libjson-c-dev libssl-dev
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx
  ffmpeg python3 python3-websockets openssl curl iproute2 util-linux
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm are looked for as commands: a machine may carry them from another package
# than Debian's (whose npm would conflict with it).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The player page's packages: hls.js, mux.js, and playwright-core for the browser test (which
# drives the Debian Chromium above; no browser is downloaded). npm ci removes node_modules and
# installs exactly what the lock file says; the stamp marks a finished install.
web="$top/web"
stamp="$web/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$web/package-lock.json" -nt "$stamp" ]; then
  echo "Installing the player page's npm packages (npm ci in web/)"
  (cd "$web" && npm ci --no-audit --no-fund)
fi
