#!/usr/bin/env bash
# Time and server memory of code-reference uploads (see bench/insight/code_refs_upload.cpp): a 1 GiB
# gzip bomb made on the fly, then a 50,000-reference scan (about 8 MiB, plain and gzip) that
# replaces the stored one, on a throwaway database and server with the default code_refs
# settings (10 MiB uploads, 50,000 references). Aims: 201 in under 2 s (p50 of the rounds);
# resident memory growth under 160 MiB for an upload, under 32 MiB for the refused bomb.
#
# Usage: bench/insight/code_refs_upload.sh [rounds=5] [flag keys=12500]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

rounds=${1:-5}
flag_keys=${2:-12500}

bench_release_build quorvel-server code_refs_upload

trap bench_stop_server EXIT
bench_start_server "$build/quorvel-server"

# The team and its flags go straight into the database; half of the scan's keys name one.
team=$(cat /proc/sys/kernel/random/uuid)
pg_as_owner "$(pg_bindir)/psql" -h "$bench_work/pg/data" -p "$bench_pg_port" -U postgres -q quorvel <<SQL
INSERT INTO teams (id, name, description) VALUES ('$team', 'bench', '');
INSERT INTO features (id, key, feature_type, team_id)
  SELECT gen_random_uuid(), format('flag-%s', lpad(i::text, 5, '0')), 'Simple', '$team'
    FROM generate_series(0, $flag_keys - 1) AS i;
SQL

echo "server: $build/quorvel-server, $(nproc) processors"
"$build/bench/code_refs_upload" "$bench_server_pid" "$bench_http_port" "$team" "$flag_keys" "$rounds"
