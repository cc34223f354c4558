#!/usr/bin/env bash
# Flag changes across a cluster: SERVERS server processes on one database, linked by the cluster
# links under mutual TLS (certificates of a throwaway certificate authority made here), STREAMS
# StreamUpdates calls held open on each over CONNECTIONS connections of its own (one client
# process per server: a single one reading every server's streams falls behind first); then CHANGES
# committed flag changes made one after the other through the REST API of server 1 (PUT of a
# stage's criteria, which publishes the flag after its commit; change k sets the priority k, so
# every change is a real one and every update names its change).
#
# Reports the p50, p99 and max latency from each change's answer (the commit done) to its receipt
# on every stream, for the writer's own streams (server 1: the comparison, no link on the way)
# and for the other servers, and the other servers' p99 minus the writer's against the goal of
# 50 ms. The writer's own streams may hear of a change before its answer reaches the client, so
# their figures can be below zero. No figure is given unless every stream received every change
# exactly once and in order.
#
# Usage: bench/delivery/cluster_fanout.sh [streams per server=1000] [changes=200] [connections per
#          server=10] [servers=3]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER,
# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS (bench/lib/server.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-1000}
changes=${2:-200}
connections=${3:-10}
servers=${4:-3}
goal_ms=50
((servers >= 2)) || { echo "a cluster needs at least two servers" >&2; exit 2; }
bench_server_build quorvel-server cluster_stream_clients
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}
clients="$build/bench/cluster_stream_clients"

source bench/lib/server.sh
source bench/lib/stream_setup.sh
clients_pid=""
cleanup() {
  local pid
  for pid in $clients_pid; do kill "$pid" 2>/dev/null || true; done
  bench_stop_server
}
trap cleanup EXIT
# A write to a streams' client after it ended fails (and is reported) rather than ending us.
trap '' PIPE
ulimit -n 65536 2>/dev/null || true

bench_start_database

# The cluster's certificate authority and one certificate per node, as the links require: EC
# P-256, the authority marked as one, the nodes' certificates good for both ends of a link.
certs="$bench_work/certs"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$certs/ca.key" -out "$certs/ca.pem" -subj /CN=bench-cluster-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=serverAuth,clientAuth >"$certs/node.ext"
for n in $(seq 1 "$servers"); do
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$certs/node-$n.key" -out "$certs/node-$n.csr" -subj "/CN=bench-node-$n" 2>/dev/null
  openssl x509 -req -in "$certs/node-$n.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
    -CAcreateserial -days 2 -extfile "$certs/node.ext" -out "$certs/node-$n.pem" 2>/dev/null
done

# Distinct free ports for the links; the servers take their HTTP and gRPC ports themselves.
cluster_ports=()
while ((${#cluster_ports[@]} < servers)); do
  port=$(pg_free_port)
  [[ " ${cluster_ports[*]} " == *" $port "* ]] || cluster_ports+=("$port")
done

# One after the other: the first one migrates the database, the others find it done. Discovery
# beats every second so that the links form fast.
http_ports=()
grpc_targets=()
for n in $(seq 1 "$servers"); do
  bench_add_server "$bench_work/server-$n" "$server_binary" "[cluster]
enabled = true
listen_addr = \"127.0.0.1:${cluster_ports[n - 1]}\"
node_id = \"bench-node-$n\"
reconnect_delay_ms = 250
tls_cert_file = \"$certs/node-$n.pem\"
tls_key_file = \"$certs/node-$n.key\"
tls_ca_file = \"$certs/ca.pem\"

[cluster.discovery]
heartbeat_interval_secs = 1"
  http_ports+=("$bench_http_port")
  grpc_targets+=("127.0.0.1:$bench_grpc_port")
done

# Every server connected to every other before a stream opens.
linked() {
  local n m peer
  for n in $(seq 1 "$servers"); do
    for m in $(seq 1 "$servers"); do
      ((n == m)) && continue
      peer="127.0.0.1:${cluster_ports[m - 1]}"
      grep -qF "Cluster node bench-node-$n successfully connected to peer $peer" \
        "$bench_work/server-$n/server.log" || return 1
    done
  done
}
for _ in $(seq 1 300); do
  linked && break
  sleep 0.1
done
if ! linked; then
  echo "the servers did not all connect to each other within 30 s; their output:" >&2
  for n in $(seq 1 "$servers"); do
    echo "--- server $n" >&2
    cat "$bench_work/server-$n/server.log" >&2
  done
  exit 1
fi
# A link's catch-up may end the streams subscribed up to a second after the link formed: the
# streams open once that second has passed.
sleep 1.5

api="http://127.0.0.1:${http_ports[0]}/api/v1"
bench_stream_setup "$bench_database_url"

# One client process per server, each fed the changes' times through a pipe of its own.
client_pids=()
client_inputs=()
for n in $(seq 1 "$servers"); do
  mkfifo "$bench_work/changes-$n"
  "${bench_on_client_cpus[@]}" "$clients" "$client_id" "$client_key" "$streams" "$connections" \
    bench-flag-01 "$changes" "$bench_work/latencies-$n" "${grpc_targets[n - 1]}" \
    <"$bench_work/changes-$n" >"$bench_work/clients-$n.out" 2>"$bench_work/clients-$n.err" &
  client_pids+=($!)
  exec {input}>"$bench_work/changes-$n"
  client_inputs+=("$input")
done
clients_pid="${client_pids[*]}"
client_failed() {  # client_failed N WHAT: says what, with the client's errors
  echo "the streams of server $1 $2 (the client's errors, counted):" >&2
  sort "$bench_work/clients-$1.err" | uniq -c | sort -rn | head -n 5 >&2
  exit 1
}
for n in $(seq 1 "$servers"); do
  until grep -q '^ready' "$bench_work/clients-$n.out"; do
    kill -0 "${client_pids[n - 1]}" 2>/dev/null || client_failed "$n" "did not open"
    sleep 0.1
  done
done

# Bash's own clock, not a process per reading: microseconds, written as nanoseconds.
now_ns() { echo "${EPOCHREALTIME/./}000"; }
for k in $(seq 1 "$changes"); do
  sent=$(now_ns)
  request PUT "/stages/$bench_stream_stage/criteria" "[{\"priority\":$k}]" "$admin" >/dev/null
  answered=$(now_ns)
  for n in $(seq 1 "$servers"); do
    echo "$k $sent $answered" 2>/dev/null 1>&"${client_inputs[n - 1]}" ||
      client_failed "$n" "ended early"
  done
done
for input in "${client_inputs[@]}"; do exec {input}>&-; done

sound=1
for n in $(seq 1 "$servers"); do
  wait "${client_pids[n - 1]}" || sound=0
done
clients_pid=""
echo "servers: $servers on one database; update streams: $streams on each over $connections" \
  "connections; changes: $changes through server 1"
grep '^change requests' "$bench_work/clients-1.out"
for n in $(seq 1 "$servers"); do
  grep -v '^ready\|^change requests' "$bench_work/clients-$n.out" |
    sed -E "s/^([0-9.:]+)/server $n (\1)/"
done
if ((sound == 0)); then
  cat "$bench_work"/clients-*.err >&2
  exit 1
fi

# figures FILE...: p50, p99 and max of the latencies in the files, ranked as the clients rank.
figures() {
  sort -g "$@" | awk '{ v[NR] = $1 } END {
    i50 = int(0.5 * (NR - 1) + 0.5) + 1; i99 = int(0.99 * (NR - 1) + 0.5) + 1
    printf "%.2f %.2f %.2f\n", v[i50], v[i99], v[NR] }'
}
read -r _ writer_p99 _ < <(figures "$bench_work/latencies-1")
others=()
for n in $(seq 2 "$servers"); do others+=("$bench_work/latencies-$n"); done
read -r others_p50 others_p99 others_max < <(figures "${others[@]}")
echo "servers 2-$servers latency from commit answered:" \
  "p50 $others_p50 ms  p99 $others_p99 ms  max $others_max ms"
awk -v w="$writer_p99" -v o="$others_p99" -v goal="$goal_ms" 'BEGIN {
  d = o - w
  printf "other servers p99 - writer p99: %.2f ms - %.2f ms = %.2f ms; goal within %d ms: %s\n",
    o, w, d, goal, (d <= goal ? "met" : "missed") }'
