#!/usr/bin/env bash
# The time from a player's start to its first decoded picture, on orvelo-relay and
# on nginx with its RTMP module, in one run.
# Usage: bench/relay/first_picture.sh [BUILD_DIR]   (needs orvelo-relay built)
# A drone-like publisher (ffmpeg sending an H.264/AAC clip in real time, 30 fps,
# a key frame each second) feeds each server; TRIES times (default 20) an ffmpeg
# reader, `ffmpeg -i URL -frames:v 1 -f null -`, is started at points spread
# evenly over the group of pictures, and the time it takes to end is noted;
# then as many readers that skip FFmpeg's frame-rate probe (`-fpsprobesize 0`,
# which players built on FFmpeg can be given too). Prints a Markdown table:
# median, p90 and largest, in ms.
# Environment: TRIES; SERVERS (default "orvelo-relay nginx-rtmp").
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
TRIES=${TRIES:-20}
SERVERS=${SERVERS:-"orvelo-relay nginx-rtmp"}
key=BenchKey-$RANDOM$RANDOM
source "$(dirname "$0")/servers.sh"
need ffmpeg nginx "$bin/orvelo-relay"

clip=$build/bench-relay-drone-720p30.flv
if [ ! -s "$clip" ]; then
  echo "making $(basename "$clip") (once) ..." >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 -preset veryfast -b:v 4M \
    -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$clip.tmp.flv"
  mv "$clip.tmp.flv" "$clip"
fi

# stats MS...: median, p90 and largest.
stats() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
    printf "%d | %d | %d", v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.999)], v[NR] }'
}

printf '| server | reader | first picture ms (median) | p90 | largest | tries |\n|---|---|---|---|---|---|\n'
for name in $SERVERS; do
  port=$(free_port)
  start_server "$name" "$port" 64
  url="rtmp://127.0.0.1:$port/live/$key"
  ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$clip" -c copy -f flv "$url" \
    < /dev/null > "$work/$name-publisher.log" 2>&1 &
  pids+=("$!")
  sleep 3
  for probe in "" "-fpsprobesize 0"; do
    times=()
    for i in $(seq "$TRIES"); do
      # The i-th try starts i/TRIES of a second past a whole second: the key frames
      # come once a second, so the tries join at points spread over the group.
      now=$(date +%s%N)
      sleep "$(printf '0.%09d' $(( (i * 1000000000 / TRIES - now % 1000000000 + 1000000000) % 1000000000 )))"
      t0=$(date +%s%N)
      # shellcheck disable=SC2086  # the probe option is two words or none
      if timeout 20 ffmpeg -hide_banner -loglevel error $probe -i "$url" -frames:v 1 -f null - < /dev/null \
           > "$work/$name-reader.log" 2>&1; then
        times+=($(( ($(date +%s%N) - t0) / 1000000 )))
      else
        echo "$name: a reader failed: $(cat "$work/$name-reader.log")" >&2
      fi
    done
    printf '| %s | ffmpeg %s| %s | %d |\n' "$name" "${probe:+$probe }" "$(stats "${times[@]}")" "${#times[@]}"
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
