#!/usr/bin/env bash
# How long the scheduled-change executor takes to drain 10,000 changes that fall due at once,
# against a throwaway PostgreSQL (see bench/governance/scheduled_changes_drain.cpp for how the loop's
# schedule is replayed). Aim: the last change runs within 10 minutes of falling due.
#
# Usage: bench/governance/scheduled_changes_drain.sh [changes=10000]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

changes=${1:-10000}
bench_release_build scheduled_changes_drain

trap bench_stop_server EXIT
bench_start_database
echo "$(nproc) processors"
(cd "$bench_work" && "$build/bench/scheduled_changes_drain" "$bench_database_url" "$changes")
