#!/usr/bin/env bash
# The dashboard's evaluation figures over 2,000 and over 2,000,000 stored evaluation records in
# one run (see bench/insight/evaluation_figures.cpp), on two throwaway databases of one PostgreSQL
# server: prints each figure's median and slowest call per store and the large store's median
# over the small one's; fails, printing no figures, when an answer differs from the figures of
# the raw records.
#
# Usage: bench/insight/evaluation_figures.sh [small=2000] [large=2000000] [users=10000] [rounds=10]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build evaluation_figures

bench_start_database
trap bench_stop_server EXIT
pg_createdb "$bench_work/pg" "$bench_pg_port" figures_small
pg_createdb "$bench_work/pg" "$bench_pg_port" figures_large

echo "processors: $(nproc)"
"$build/bench/evaluation_figures" "$(pg_url "$bench_work/pg" "$bench_pg_port" figures_small)" \
  "$(pg_url "$bench_work/pg" "$bench_pg_port" figures_large)" "${1:-2000}" "${2:-2000000}" \
  "${3:-10000}" "${4:-10}"
