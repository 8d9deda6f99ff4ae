#!/usr/bin/env bash
# End-to-end figures of the edge tier and the player page (bench/edge_bench.py): origin CPU per
# viewer for 1000 HLS players directly and through nginx with configs/nginx-edge.conf, and the
# page's latency to live with 2-s and 6-s segments beside the HLS stand-in.
# Usage: bench/run_edge.sh [build dir] [seconds per load run]
# MV_EDGE_BENCH=cpu or =latency runs one of the two parts.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$top/build/release}")"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target movrel-nerio movrel-vs-storage-tool -j 2 >/dev/null
TZ=UTC MV_BUILD_DIR="$build" MV_SOURCE_DIR="$top" /usr/bin/python3 "$top/bench/edge_bench.py" "$build" "${2:-30}"
