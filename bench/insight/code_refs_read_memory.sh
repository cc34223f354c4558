#!/usr/bin/env bash
# Resident memory of the server while members read where one flag is referenced (see
# bench/insight/code_refs_read_memory.cpp): starts a throwaway database and the Release server, seeds a
# flag with `references` code references spread over five branch scans of one repository, and
# runs `readers` concurrent GET /api/v1/features/{id}/code-refs?branches=all for `rounds` rounds.
# Aim: the resident memory after the rounds within 2x of the idle server's.
#
# Usage: bench/insight/code_refs_read_memory.sh [readers=8] [rounds=4] [references=250000]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release; QUORVEL_BENCH_SERVER=BINARY
#   measures another server binary (an older build, or one on another allocator).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

readers=${1:-8}
rounds=${2:-4}
references=${3:-250000}

bench_release_build quorvel-server code_refs_read_memory

trap bench_stop_server EXIT
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}
bench_start_server "$server_binary"

# Written straight into the tables, which is quicker than five uploads and leaves the idle
# server's memory untouched by them. One reference in three carries two context lines, as a
# scanner keeps them.
team=$(cat /proc/sys/kernel/random/uuid)
flag=$(cat /proc/sys/kernel/random/uuid)
pg_as_owner "$(pg_bindir)/psql" -h "$bench_work/pg/data" -p "$bench_pg_port" -U postgres -q quorvel <<SQL
INSERT INTO teams (id, name, description) VALUES ('$team', 'bench', '');
INSERT INTO features (id, key, feature_type, team_id)
  VALUES ('$flag', 'checkout-redesign', 'Simple', '$team');
INSERT INTO code_ref_repositories (team_id, name, default_branch, last_upload_at)
  VALUES ('$team', 'github.com/acme/shop', 'main', NOW());
INSERT INTO code_ref_branches (repository_id, name, commit_sha, scanner_version, files_scanned,
                               ref_count, keys_searched)
  SELECT r.id, b.name, repeat('a', 40), '2.4.1', 4000, $references / 5, 1
    FROM code_ref_repositories r,
         (VALUES ('main'), ('release-1'), ('release-2'), ('feature-a'), ('feature-b')) AS b(name)
   WHERE r.team_id = '$team';
INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind, context)
  SELECT b.id, '$flag', 'checkout-redesign',
         format('src/mod-%s/file-%s.tsx', lpad((i % 500)::text, 3, '0'),
                lpad((i % 4000)::text, 4, '0')),
         1 + (i * 7) % 900,
         CASE WHEN i % 3 = 0 THEN 'literal' ELSE 'sdk_call' END,
         CASE WHEN i % 3 = 0 THEN jsonb_build_array(
           jsonb_build_object('line', (i * 7) % 900, 'text', 'const on = isOn(key);'),
           jsonb_build_object('line', 2 + (i * 7) % 900, 'text', 'if (on) return next();'))
         END
    FROM code_ref_branches b
    JOIN code_ref_repositories r ON r.id = b.repository_id AND r.team_id = '$team',
         generate_series(0, $references / 5 - 1) AS i;
ANALYZE code_references;
SQL

echo "server: $server_binary, $(nproc) processors"
status=0
"$build/bench/code_refs_read_memory" "$bench_server_pid" "$bench_http_port" "$flag" "$readers" \
  "$rounds" || status=$?
# A failed answer is told by the server's log, which goes with the database.
if ((status != 0)); then grep -E " (error|critical) " "$bench_work/server.log" | tail -20 >&2 || true; fi
exit "$status"
