#!/usr/bin/env bash
# The relay against nginx with its RTMP module, on the same workload in one run.
# Throughput is counted in FLV bytes: what each rtmpdump reader writes (wchar)
# against what the publishing ffmpeg reads from the clip (rchar); socket
# traffic itself does not show in /proc/PID/io.
# Usage: bench/relay/run.sh [BUILD_DIR]   (builds nothing; needs orvelo-relay and rtmp_probe)
# Environment: KS (reader counts, default "1 10 50 100"), WINDOW (measured seconds, default 10).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
KS=${KS:-"1 10 50 100"}
WINDOW=${WINDOW:-10}
WARMUP=3
key=BenchKey-$RANDOM$RANDOM
hz=$(getconf CLK_TCK)
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so

for tool in ffmpeg rtmpdump nginx "$bin/orvelo-relay" "$bin/rtmp_probe"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -f "$nginx_module" ] || { echo "missing: $nginx_module (libnginx-mod-rtmp)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1920x1080, 30 fps, H.264 at 6 Mbit/s constant rate, a key frame every 2 s, AAC.
clip=$build/bench-relay-1080p30-6M.flv
if [ ! -s "$clip" ]; then
  echo "making the clip (once) ..." >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 \
    -c:v libx264 -preset veryfast -b:v 6M -minrate 6M -maxrate 6M -bufsize 6M -x264-params nal-hrd=cbr \
    -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$clip.tmp.flv"
  mv "$clip.tmp.flv" "$clip"
fi

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
io_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/io"; }
wait_port() {
  for _ in $(seq 100); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

start_server() {  # name port -> sets server_pid
  local name=$1 port=$2 dir=$work/$1-$2
  mkdir -p "$dir"
  if [ "$name" = orvelo-relay ]; then
    cat > "$dir/mediamtx.yml" <<YML
logLevel: warn
logDestinations: [stdout]
api: no
rtmp: yes
rtmpAddress: "127.0.0.1:$port"
paths:
  '~^live/$key\$':
    source: publisher
YML
    "$bin/orvelo-relay" "$dir/mediamtx.yml" > "$dir/out.log" 2>&1 &
  else
    cat > "$dir/nginx.conf" <<CONF
load_module $nginx_module;
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    chunk_size 4096;
    application live {
      live on;
      record off;
    }
  }
}
CONF
    nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" > "$dir/out.log" 2>&1 &
  fi
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" || { echo "$name did not start:" >&2; cat "$dir"/*.log >&2; exit 1; }
}

printf '| server | K | CPU s/s | CPU µs per reader-Mbit | peak RSS MB | slowest reader / publisher | first key frame ms (median, max of 5) |\n'
printf '|---|---|---|---|---|---|---|\n'
for k in $KS; do
  for name in orvelo-relay nginx-rtmp; do
    port=$(free_port)
    start_server "$name" "$port"
    url="rtmp://127.0.0.1:$port/live/$key"
    ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$clip" -c copy -f flv "$url" \
      > "$work/pub-$name-$k.log" 2>&1 &
    pub=$!
    pids+=("$pub")
    sleep "$WARMUP"
    readers=()
    for _ in $(seq "$k"); do
      rtmpdump -q -v -r "$url" -o /dev/null > /dev/null 2>&1 &
      readers+=("$!")
      pids+=("$!")
    done
    sleep "$WARMUP"
    declare -A r0=()
    c0=$(cpu_ticks "$server_pid"); p0=$(io_field "$pub" rchar); t0=$(date +%s.%N)
    for r in "${readers[@]}"; do r0[$r]=$(io_field "$r" wchar || echo 0); done
    sleep "$WINDOW"
    c1=$(cpu_ticks "$server_pid"); p1=$(io_field "$pub" rchar); t1=$(date +%s.%N)
    total=0; slowest=-1; alive=0
    for r in "${readers[@]}"; do
      now=$(io_field "$r" wchar 2>/dev/null || echo "")
      if [ -n "$now" ]; then
        alive=$((alive + 1)); d=$((now - r0[$r]))
      else
        d=0
      fi
      total=$((total + d))
      if [ "$slowest" -lt 0 ] || [ "$d" -lt "$slowest" ]; then slowest=$d; fi
    done
    keys=()
    for _ in 1 2 3 4 5; do
      ms=$("$bin/rtmp_probe" "$url" 2>/dev/null | sed -n 's/.*first_key_ms=\([0-9-]*\).*/\1/p')
      keys+=("${ms:-fail}")
      sleep 0.3
    done
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    for r in "${readers[@]}" "$pub" "$server_pid"; do kill "$r" 2>/dev/null || true; done
    for r in "${readers[@]}" "$pub" "$server_pid"; do wait "$r" 2>/dev/null || true; done
    pids=()
    unset r0
    sorted=$(printf '%s\n' "${keys[@]}" | sort -n | tr '\n' ' ')
    awk -v name="$name" -v k="$k" -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
        -v total="$total" -v slowest="$slowest" -v p0="$p0" -v p1="$p1" -v hwm="$hwm" \
        -v keys="$sorted" -v alive="$alive" 'BEGIN {
      secs = t1 - t0; cpu = (c1 - c0) / hz
      mbit = total * 8 / 1e6
      split(keys, ks, " ")
      printf "| %s | %d | %.3f | %s | %.1f | %.3f%s | %s, %s |\n", name, k, cpu / secs,
        (mbit > 0 ? sprintf("%.1f", cpu * 1e6 / mbit) : "n/a"), hwm / 1024,
        (p1 > p0 ? slowest / (p1 - p0) : 0), (alive < k ? sprintf(" (%d of %d readers left)", alive, k) : ""),
        ks[3], ks[5]
    }'
  done
done
