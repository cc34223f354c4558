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
source bench/lib/database_runs.sh

runs=${1:-3}
rounds=${2:-200}

bench_release_build pipeline_list

bench_runs_on_fresh_databases pipeline_list pipelines "$runs" "$rounds"
