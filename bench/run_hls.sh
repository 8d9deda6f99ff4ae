#!/usr/bin/env bash
# HLS delivery figures on loopback, each beside a reference measured in the same run, 3 repeats
# (min / median / max), the two servers taking turns at going first:
#   TS data of one 13-GOP segment from the GOP cache to 100 and 1000 concurrent clients, against
#   nginx serving a file of the same bytes with sendfile, same load client (bench/hls_load.cpp on
#   one thread per CPU, its own CPU reported): Gbit/s, their ratio, and server CPU per Gbit/s;
#   each with one request per connection and with keep-alive (HLSKEEPALIVESEC on; nginx's own);
#   playlist requests per second at 100 clients, the same two ways, against nginx serving the
#   same playlist bytes. Every reply is checked: status 200 and the same Content-Length, all read;
#   threads of the server with 10,000 idle HLS connections (workers + fixed threads);
#   first request to first decoded frame with ffmpeg (master playlist), against ffmpeg reading
#   the same segment from nginx.
# Usage: bench/run_hls.sh <release build dir> [seconds per load run] [repeats]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
secs="${2:-5}"
repeats="${3:-3}"
threads=$(nproc)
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
HLSKEEPALIVESEC 30
HLSMAXCONNECTIONS 20000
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
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 30;
  keepalive_requests 1000000;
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

# run <label> <port> <path> <connections> <keepalive 0|1> <pids...>: appends one line to
# $work/results (label, Gbit/s, req/s, server cores, cores per Gbit/s, client cores, bad replies)
# and prints it.
run() {
  local label=$1 port=$2 path=$3 conns=$4 keep=$5
  shift 5
  local c0 c1 out
  c0=$(cpu_of "$@")
  out=$("$load" 127.0.0.1 "$port" "$path" "$conns" "$secs" "$threads" "$keep")
  c1=$(cpu_of "$@")
  echo "$out" | awk -v label="$label" -v cpu=$((c1 - c0)) -v hz="$hz" '{
    gbps = $4 * 8 / $8 / 1e9; rps = $2 / $8; cores = cpu / hz / $8;
    printf "%s\t%.3f\t%.0f\t%.3f\t%.3f\t%.3f\t%d\n", label, gbps, rps, cores,
           (gbps > 0 ? cores / gbps : 0), $10 / $8, $6 }' | tee -a "$work/results"
}

size=$(stat -c %s "$work/segment.ts")
echo "segment: 13 GOPs, $size bytes; playlist: $(stat -c %s "$work/playlist.m3u8") bytes; load client: $threads threads"
printf 'label\tGbit/s\treq/s\tserver cores\tcores per Gbit/s\tclient cores\tfailed replies\n'
: > "$work/results"
for r in $(seq "$repeats"); do
  for mode in close keepalive; do
    keep=0; [ $mode = keepalive ] && keep=1
    for what in "data 100" "data 1000" "playlist 100"; do
      set -- $what
      kind=$1 c=$2
      if [ $kind = data ]; then spath=$segment; npath=/segment.ts; else spath=$playlist; npath=/playlist.m3u8; fi
      # The servers take turns at going first.
      if [ $((r % 2)) = 1 ]; then order="server nginx"; else order="nginx server"; fi
      for who in $order; do
        if [ $who = server ]; then
          run "server $kind $mode $c" $hls_port "$spath" $c $keep "$server_pid"
        else
          run "nginx  $kind $mode $c" $nginx_port "$npath" $c $keep $(nginx_pids)
        fi
      done
    done
  done
done

# min / median / max of each figure over the repeats, and the server/nginx ratios.
python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, gbps, rps, cores, cpg, client, bad = line.rstrip("\n").split("\t")
    rows.setdefault(label, []).append((float(gbps), float(rps), float(cores), float(cpg), float(client), int(bad)))
def mmm(values, fmt="%.2f"):
    v = sorted(values)
    return "/".join(fmt % x for x in (v[0], statistics.median(v), v[-1]))
print("\nmin/median/max over %d repeats" % max(len(v) for v in rows.values()))
for label in sorted(rows):
    r = rows[label]
    kind = label.split()[1]
    main = mmm([x[0] for x in r]) + " Gbit/s" if kind == "data" else mmm([x[1] for x in r], "%.0f") + " req/s"
    print("%-28s %-26s server CPU %s cores, %s cores per Gbit/s, client CPU %s cores, failed replies %d"
          % (label, main, mmm([x[2] for x in r]), mmm([x[3] for x in r]), mmm([x[4] for x in r]),
             sum(x[5] for x in r)))
print()
for label in sorted(rows):
    if not label.startswith("server"):
        continue
    other = "nginx " + label[len("server"):]
    if other not in rows:
        continue
    s, n = rows[label], rows[other]
    i = 0 if label.split()[1] == "data" else 1
    ratios = [a[i] / b[i] for a, b in zip(s, n) if b[i] > 0]
    cpu = [a[3] / b[3] for a, b in zip(s, n) if b[3] > 0 and i == 0]
    text = "ratio %-22s throughput %s" % (label[len("server "):], mmm(ratios))
    if cpu:
        text += ", CPU per Gbit/s %s x nginx's" % mmm(cpu)
    print(text)
PY

# Threads of the server with 10,000 idle HLS connections (each sent the start of a request, so
# that the deferred accept hands it over), against its threads before.
python3 - "$server_pid" "$hls_port" <<'PY'
import os, re, resource, socket, sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
def status(field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
before, rss = status("Threads"), status("VmRSS")
conns = []
for _ in range(10000):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /cross")
    conns.append(s)
time.sleep(3)
during, rss_during = status("Threads"), status("VmRSS")
for s in conns:
    s.close()
time.sleep(2)
print("threads with 10,000 idle HLS connections: %d (before: %d); RSS +%d KiB (%.1f KiB per connection); after: %d threads"
      % (during, before, rss_during - rss, (rss_during - rss) / 10000.0, status("Threads")))
PY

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
