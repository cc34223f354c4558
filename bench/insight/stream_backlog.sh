#!/usr/bin/env bash
# Resident memory of a server whose dashboard streams are never read (bench/insight/stream_backlog.cpp):
# MEMBERS plain members open STREAMS `approvalRequests` streams between them on a team whose page
# of pending requests is about 1.4 MB, read none of them, and EVENTS approval events follow.
# Prints the server's resident memory with the streams open and after each event, and its peak.
# One member shows the cap on a reader's streams; many show what each stream may hold.
#
# Usage: bench/insight/stream_backlog.sh [streams=200] [events=14] [requests=120] [members=1]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER
# (bench/lib/build.sh, bench/lib/server.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-200}
events=${2:-14}
requests=${3:-120}
members=${4:-1}
bench_server_build quorvel-server stream_backlog
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
trap bench_stop_server EXIT
ulimit -n 65536 2>/dev/null || true

bench_start_server "$server_binary"
echo "server: $server_binary"
"$build/bench/stream_backlog" "$bench_http_port" "$bench_server_pid" \
  "$bench_database_url" "$streams" "$events" "$requests" "$members"
