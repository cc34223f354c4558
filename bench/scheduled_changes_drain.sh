#!/usr/bin/env bash
# How long the scheduled-change executor takes to drain 10,000 changes that fall due at once,
# against a throwaway PostgreSQL (see bench/scheduled_changes_drain.cpp for how the loop's
# schedule is replayed). Aim: the last change runs within 10 minutes of falling due.
#
# Usage: bench/scheduled_changes_drain.sh [changes=10000]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source bench/lib/build.sh

changes=${1:-10000}
bench_release_build scheduled_changes_drain

work=$(mktemp -d /tmp/quorvel-schedule-bench.XXXXXX)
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
(cd "$work" && "$build/bench/scheduled_changes_drain" "$(pg_url "$work/pg" "$port" quorvel)" \
  "$changes")
