#!/usr/bin/env bash
# Other callers' answer times while a crowd of unauthenticated sign-in starts waits on an OIDC
# provider that takes connections and never answers (see bench/identity/stalled_provider_load.cpp):
# starts a throwaway database and the server (production sizes: 64 blocking workers, 5 database
# connections), and prints, for password login, GET /api/v1/teams and SCIM GET /Users, the p50
# and p99 idle and under the crowd, then the authorize answers' own times.
#
# Usage: bench/identity/stalled_provider.sh [CROWD] [SECONDS]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build quorvel-server stalled_provider_load

trap bench_stop_server EXIT
# Every login and sign-in start is served (the crowd comes from one address), and the provider on
# loopback may be reached.
bench_start_server "$build/quorvel-server" "[auth]
login_per_minute = 1000000
sso_authorize_per_minute = 1000000
[network]
outbound_allow = [\"127.0.0.0/8\"]"

echo "server: $build/quorvel-server, $(nproc) processors"
"$build/bench/stalled_provider_load" "$bench_http_port" "$@"
