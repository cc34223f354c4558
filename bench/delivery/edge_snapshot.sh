#!/usr/bin/env bash
# The signed edge snapshot of a large team: 5,000 flags (three stages each, a criterion with a rule
# group per stage, variants on every third flag) and 500 SDK clients. Starts a throwaway database
# and the server, exports the team's snapshot RUNS times and prints the latency (p50, p99), the file
# size, the server's resident memory before and after (and its peak), and what
# bench/delivery/edge_snapshot_verify measures on the file: the time to verify it with OpenSSL and
# the time of the export's SHA-256 and signature.
#
# Goals: export under 1 s; hashing and signing under 5% of it; verification under 5 ms; memory
# growth under 4x the file size.
#
# Usage: bench/delivery/edge_snapshot.sh [RUNS=20]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh
source bench/lib/evaluation_setup.sh

runs=${1:-20}
bench_release_build quorvel-server edge_snapshot_verify

trap bench_stop_server EXIT
bench_start_server "$build/quorvel-server"
bench_evaluation_caller
psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -f bench/delivery/edge_snapshot_data.sql
trusted_key=$(post /edge/snapshot-keys '{}' "$admin" | field trustedKey)

rss() { sed -nE "s/^$1:[[:space:]]+([0-9]+) kB/\1/p" "/proc/$bench_server_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
pg_pid=$(head -1 "$bench_work/pg/data/postmaster.pid")
pg_ticks() {  # every backend of the throwaway cluster
  local total=0 pid
  for pid in $(pgrep -P "$pg_pid"); do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}
rss_before=$(rss VmRSS)
server_ticks_before=$(cpu_ticks "$bench_server_pid")
pg_ticks_before=$(pg_ticks)
file="$bench_work/edge-snapshot.bin"
times=()
for _ in $(seq 1 "$runs"); do
  t=$("${bench_on_client_cpus[@]}" curl -fsS -o "$file" -w '%{time_total}' \
    -H "Authorization: Bearer $admin" "$api/teams/$team/edge-snapshot")
  times+=("$t")
done
server_ticks=$(($(cpu_ticks "$bench_server_pid") - server_ticks_before))
pg_ticks_used=$(($(pg_ticks) - pg_ticks_before))
rss_after=$(rss VmRSS)
rss_peak=$(rss VmHWM)
size=$(stat -c %s "$file")

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
pick() { echo "$sorted" | awk -v q="$1" -v n="$runs" 'NR == int((n - 1) * q) + 1 {print $1 * 1000}'; }
echo "server: $build/quorvel-server, $(nproc) processors; $runs exports of 5000 flags, 500 clients"
printf 'export_ms p50=%.1f p99=%.1f max=%.1f\n' "$(pick 0.5)" "$(pick 0.99)" "$(pick 1)"
printf 'file_bytes=%d\n' "$size"
hz=$(getconf CLK_TCK)
printf 'cpu_ms_per_export server=%.0f postgres=%.0f\n' \
  "$(echo "$server_ticks * 1000 / $hz / $runs" | bc -l)" "$(echo "$pg_ticks_used * 1000 / $hz / $runs" | bc -l)"
printf 'server_rss_kib before=%d after=%d peak=%d growth=%d (%.2fx the file)\n' \
  "$rss_before" "$rss_after" "$rss_peak" $((rss_peak - rss_before)) \
  "$(echo "($rss_peak - $rss_before) * 1024 / $size" | bc -l)"
"$build/bench/edge_snapshot_verify" "$file" "$trusted_key"
