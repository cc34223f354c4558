#!/usr/bin/env bash
# Statements and time of one page of a team's approval requests: a 200-request page (three
# votes, two snapshots and an AI judgment each, about 2 MB) of a 400-request team, read and
# written as GET /api/v1/teams/{team_id}/approval-requests?limit=200 answers it, on a throwaway
# PostgreSQL that counts statements. Each run prints the statements of one page and the p50 and
# p99 of the page written straight as text and, in the same run, built as a tree the way the
# build before did (aim: p99 under 50 ms for the written page); a written page that is not the
# tree's byte for byte stops the run.
#
# Usage: bench/governance/approval_requests_list.sh [runs=3] [rounds=200]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/database_runs.sh

runs=${1:-3}
rounds=${2:-200}

bench_release_build approval_requests_list

bench_runs_on_fresh_databases approval_requests_list approvals "$runs" "$rounds"
