#!/usr/bin/env bash
# Time of one pass of the canary governance loop over 1,000 enabled gates with 48 hourly aggregate
# rows each, against a throwaway PostgreSQL (see bench/governance/canary_governance.cpp for what a
# pass does). Prints the time of each pass. Aim: under 15 s a pass.
#
# Usage: bench/governance/canary_governance.sh [passes=3]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

passes=${1:-3}
bench_release_build canary_governance

work=$(mktemp -d /tmp/quorvel-canary-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
pg_init "$work/pg"
port=$(pg_start "$work/pg" "-c fsync=off")
pg_createdb "$work/pg" "$port" quorvel

echo "$(nproc) processors"
(cd "$work" && "$build/bench/canary_governance" "$(pg_url "$work/pg" "$port" quorvel)" "$passes")
