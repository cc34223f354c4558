#!/usr/bin/env bash
# One hourly metrics aggregation run over 1,000,000 events in 1,000 groups (see
# bench/insight/metric_aggregate.cpp), against a throwaway database: prints the run's time, the rows
# it wrote and the peak resident memory of the process and of the PostgreSQL backend around it, for
# each of `runs` runs over the same events (the first writes the aggregate rows, the others replace
# them).
#
# Usage: bench/insight/metric_aggregate.sh [events=1000000] [groups=1000] [runs=3]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build metric_aggregate

bench_start_database
trap bench_stop_server EXIT

echo "processors: $(nproc)"
"$build/bench/metric_aggregate" "$bench_database_url" "${1:-1000000}" \
  "${2:-1000}" "${3:-3}"
