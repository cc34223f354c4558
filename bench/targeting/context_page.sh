#!/usr/bin/env bash
# Time of one page of a team's targeting contexts through the whole server: GET
# /api/v1/teams/{team_id}/contexts?limit=200 over a team of 200 contexts with 20 entries each,
# signed in as an administrator (guard, access policy with its decision record, count, page and
# the entries of the page). The contexts are created through the API first. Prints the median,
# the 95th percentile and the slowest of the timed requests, sent one after another on one
# connection after a few untimed ones. Aim: under 20 ms a page.
#
# Usage: bench/targeting/context_page.sh [requests=200]
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder instead of building build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

requests=${1:-200}
contexts=200
entries=20

bench_release_build quorvel-server

trap bench_stop_server EXIT
bench_start_server "$build/quorvel-server"
api="http://127.0.0.1:$bench_http_port/api/v1"

post() {  # post PATH JSON [TOKEN]: the answer's body; fails unless 2xx
  curl -fsS -X POST "$api$1" -H 'Content-Type: application/json' \
    ${3:+-H "Authorization: Bearer $3"} -d "$2"
}

post /admins '{"username":"bench-admin","password":"bench-password-1","firstName":"Bench",
  "lastName":"Admin","email":"bench@example.com"}' >/dev/null
token=$(post /auth/login '{"username":"bench-admin","password":"bench-password-1"}' |
  sed -E 's/.*"token":"([^"]+)".*/\1/')
team=$(post /teams '{"name":"bench-team"}' "$token" | sed -E 's/.*"id":"([^"]+)".*/\1/')

for ((c = 1; c <= contexts; c++)); do
  values=$(seq -f "\"user-$c-%02g@example.com\"" 1 "$entries" | paste -sd, -)
  post "/teams/$team/contexts" "{\"key\":\"context-$(printf %03d "$c")\",\"entries\":[$values]}" \
    "$token" >/dev/null
done

url="$api/teams/$team/contexts?limit=$contexts"
page=$(curl -fsS "$url" -H "Authorization: Bearer $token")
items=$(grep -o '"key":"context-' <<<"$page" | wc -l)
values=$(grep -o '"value":' <<<"$page" | wc -l)
echo "server: $build/quorvel-server, $(nproc) processors"
echo "page: $items contexts, $values entries, ${#page} bytes"

# One curl for all requests: it keeps the connection and reports each transfer's time.
urls=()
for ((i = 0; i < requests + 20; i++)); do urls+=(-o /dev/null "$url"); done
curl -fsS -H "Authorization: Bearer $token" -w '%{time_total}\n' "${urls[@]}" |
  tail -n "$requests" | sort -n | awk -v n="$requests" '
    { t[NR] = $1 * 1000 }
    END {
      printf "requests: %d (after 20 untimed)\n", n
      printf "median: %.2f ms, p95: %.2f ms, slowest: %.2f ms\n",
        t[int((n + 1) / 2)], t[int(n * 0.95)], t[n]
    }'
