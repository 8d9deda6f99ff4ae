#!/usr/bin/env bash
# HLS delivery figures on loopback, each beside a reference measured in the same run:
#   TS data of one 13-GOP segment from the GOP cache to 100 and 1000 concurrent clients, against
#   nginx serving a file of the same bytes with sendfile, same load client (bench/hls_load.cpp):
#   Gbit/s, their ratio, and server CPU per Gbit/s (CPU seconds per second, per Gbit/s);
#   playlist requests per second at 100 clients, against nginx serving the same playlist bytes;
#   first request to first decoded frame with ffmpeg (master playlist), against ffmpeg reading
#   the same segment from nginx.
# Usage: bench/run_hls.sh <release build dir> [seconds per load run]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
secs="${2:-8}"
server="$build/movrel-nerio/movrel-nerio"
tool="$build/movrel-vs-storage-tool/movrel-vs-storage-tool"
push="$build/movrel-vod-push/movrel-vod-push"
load="$build/bench/hls_load"
for p in "$server" "$tool" "$push" "$load"; do
  [ -x "$p" ] || { echo "missing $p (build with -DMV_BENCH=ON)"; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx is not installed (scripts/setup.sh)"; exit 1; }

work="$(mktemp -d /tmp/mvbench-hls-XXXXXX)"
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

hls_port=18480
vod_port=18481
nginx_port=18482
title=100000001

# A 30-second title: 640x360 H.264 at 5 Mbit/s and AAC, one-second GOPs.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=640x360:rate=25:duration=30" \
  -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=30" \
  -c:v libx264 -preset veryfast -b:v 5M -maxrate 5M -bufsize 2M -g 25 -keyint_min 25 -sc_threshold 0 \
  -bsf:v h264_metadata=aud=insert -c:a aac -b:a 128k -f mpegts "$work/title.ts"
"$tool" "$work/medium" initfast=1G 1 >/dev/null
cat > "$work/server.cfg" <<CFG
SCREENLOG 1
FILELOG 0
SYNCDATA 0
READERSLOTS 2
CACHESIZE 1g
HLSSEGMENTGOPS 13
STORAGE 1:$work/medium
DATABASE FILE:$work/channels.lst
HLS 127.0.0.1:$hls_port
VODINGEST 127.0.0.1:$vod_port
CFG
: > "$work/channels.lst"
(cd "$work" && exec "$server" -c "$work/server.cfg" > "$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$hls_port/crossdomain.xml" && break
  sleep 0.1
done
"$push" "$work/title.ts" "127.0.0.1:$vod_port" "$title" > "$work/push.log" 2>&1
segment="/CHANNEL$title/BITRATE0/GOPSTART1/GOPEND13/data.ts"
playlist="/CHANNEL$title/BITRATE0/playlist.m3u8"
curl -s -o "$work/segment.ts" "http://127.0.0.1:$hls_port$segment"
curl -s -o "$work/playlist.m3u8" "http://127.0.0.1:$hls_port$playlist"
chmod 644 "$work"/segment.ts "$work"/playlist.m3u8 "$work"/title.ts

cat > "$work/nginx.conf" <<NGX
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work;
  }
}
NGX
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/segment.ts" && break
  sleep 0.1
done

# CPU seconds (user + system) of a process and its children threads/processes.
cpu_of() {
  local total=0 t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }
hz=$(getconf CLK_TCK)

# run <label> <port> <path> <connections> <pids...>: prints Gbit/s, requests/s, CPU per Gbit/s.
run() {
  local label=$1 port=$2 path=$3 conns=$4
  shift 4
  local c0 c1 out
  c0=$(cpu_of "$@")
  out=$("$load" 127.0.0.1 "$port" "$path" "$conns" "$secs")
  c1=$(cpu_of "$@")
  echo "$out" | awk -v label="$label" -v cpu=$((c1 - c0)) -v hz="$hz" '{
    gbps = $4 * 8 / $8 / 1e9; rps = $2 / $8; cores = cpu / hz / $8;
    printf "%-34s %8.2f Gbit/s %9.0f req/s  errors %d  server CPU %.2f cores = %.2f cores per Gbit/s  (load client CPU %.2f cores)\n",
           label, gbps, rps, $6, cores, (gbps > 0 ? cores / gbps : 0), $10 / $8 }'
}

size=$(stat -c %s "$work/segment.ts")
echo "segment: 13 GOPs, $size bytes; playlist: $(stat -c %s "$work/playlist.m3u8") bytes"
for c in 100 1000; do
  run "server  TS data, $c clients" $hls_port "$segment" $c "$server_pid" | tee "$work/s$c"
  run "nginx   same bytes, $c clients" $nginx_port "/segment.ts" $c $(nginx_pids) | tee "$work/n$c"
  s=$(awk '{print $6}' "$work/s$c"); n=$(awk '{print $6}' "$work/n$c")
  awk -v s="$s" -v n="$n" -v c=$c 'BEGIN { printf "ratio server/nginx at %d clients: %.2f (target >= 1.0)\n", c, (n > 0 ? s / n : 0) }'
done
run "server  playlist, 100 clients" $hls_port "$playlist" 100 "$server_pid"
run "nginx   same playlist, 100 clients" $nginx_port "/playlist.m3u8" 100 $(nginx_pids)

# First request to first decoded frame (median of 5).
first_frame() {
  local url=$1 times=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    ffmpeg -hide_banner -loglevel error -nostdin -i "$url" -frames:v 1 -f null - >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}
echo "first decoded frame, server master playlist: $(first_frame "http://127.0.0.1:$hls_port/CHANNEL$title/bitrates.m3u8") ms"
echo "first decoded frame, server data.ts:         $(first_frame "http://127.0.0.1:$hls_port$segment") ms"
echo "first decoded frame, nginx same segment:     $(first_frame "http://127.0.0.1:$nginx_port/segment.ts") ms"
