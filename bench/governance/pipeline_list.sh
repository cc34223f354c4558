#!/usr/bin/env bash
# Statements and time of one page of a team's pipeline list: a 200-pipeline page (five stages
# each) of a 5,000-pipeline team, read through the pipeline service as GET
# /api/v1/teams/{team_id}/pipelines?limit=200 asks for it, on a throwaway PostgreSQL that counts
# statements. Each run prints the statements of one page read (aim: two, the page with its total
# and the page's environments) and the p50 and p99 of the timed reads (aim: p99 under 50 ms).
#
# Usage: bench/governance/pipeline_list.sh [runs=3] [rounds=200]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

runs=${1:-3}
rounds=${2:-200}

bench_release_build pipeline_list

work=$(mktemp -d /tmp/quorvel-pipeline-list.XXXXXX)
chmod 755 "$work"
cleanup() {
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
pg_init "$work/pg"
port=$(pg_start "$work/pg" "-c fsync=off -c shared_preload_libraries=pg_stat_statements")

echo "bench: $build/bench/pipeline_list, $(nproc) processors"
status=0
for ((run = 1; run <= runs; run++)); do
  database=pipelines_$run
  pg_createdb "$work/pg" "$port" "$database"
  echo -n "run $run: "
  "$build/bench/pipeline_list" "$(pg_url "$work/pg" "$port" "$database")" "$rounds" | paste -sd' ' ||
    status=1
done
exit $status
