#!/usr/bin/env bash
# The evaluation records' write path (see bench/insight/evaluation_ingest.cpp): batches of
# records written through the store one after another on a throwaway database, in batches per
# second per round; fails, printing no figures, when a batch is not stored whole.
#
# Usage: bench/insight/evaluation_ingest.sh [batches=200] [batch=500] [users=10000] [rounds=5]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build evaluation_ingest

bench_start_database
trap bench_stop_server EXIT

echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/evaluation_ingest" "$bench_database_url" "${1:-200}" "${2:-500}" "${3:-10000}" \
  "${4:-5}"
