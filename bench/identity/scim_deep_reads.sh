#!/usr/bin/env bash
# SCIM reads of a provider with 100,000 users and a group of them all, against a running server
# (see bench/identity/scim_deep_reads.cpp): starts a throwaway database and the server, seeds
# them, and prints the figures.
#
# Usage: bench/identity/scim_deep_reads.sh
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build quorvel-server scim_deep_reads

trap bench_stop_server EXIT
bench_start_server "$build/quorvel-server"

echo "server: $build/quorvel-server, $(nproc) processors"
"$build/bench/scim_deep_reads" "$bench_server_pid" "$bench_http_port" "$bench_database_url"
