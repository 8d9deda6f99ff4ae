#!/usr/bin/env bash
# End-to-end figures of the WebSocket service (bench/ws_bench.py): play -> first data message
# from the cache and from storage, 100 clients at stream rate, one connection's throughput.
# Usage: bench/run_websocket.sh [build dir]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$top/build/release}")"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target movrel-nerio movrel-vs-storage-tool movrel-vod-push -j 2 >/dev/null
TZ=UTC MV_BUILD_DIR="$build" /usr/bin/python3 "$top/bench/ws_bench.py" "$build"
