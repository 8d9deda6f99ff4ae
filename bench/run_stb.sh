#!/usr/bin/env bash
# Set-top-box delivery figures (zap time from the cache and from storage, 200 boxes at stream
# rate); see bench/stb_bench.py. Usage: bench/run_stb.sh [BUILD_DIR] (Release, root).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 "$top/bench/stb_bench.py" "${1:-$top/build/bench}"
