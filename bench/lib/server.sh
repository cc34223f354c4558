# The real server for benchmark scripts: a throwaway PostgreSQL and the server binary on free
# loopback ports. Sourced after scripts/lib/pg.sh, from the repository's root.

bench_work=""
bench_server_pid=""

# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS (taskset lists, e.g. 0-3 and 4-11) keep
# the servers measured and the load that measures them on processors of their own, so that the
# figures show what a server costs rather than how the two share processors. Each is a command
# prefix, empty when its variable is unset.
bench_on_server_cpus=()
bench_on_client_cpus=()
if [[ -n "${QUORVEL_BENCH_SERVER_CPUS:-}" ]]; then
  bench_on_server_cpus=(taskset -c "$QUORVEL_BENCH_SERVER_CPUS")
fi
if [[ -n "${QUORVEL_BENCH_CLIENT_CPUS:-}" ]]; then
  bench_on_client_cpus=(taskset -c "$QUORVEL_BENCH_CLIENT_CPUS")
fi

# Stops the server and the database and removes their folder; safe to call more than once.
bench_stop_server() {
  if [[ -n "$bench_server_pid" ]]; then
    kill "$bench_server_pid" 2>/dev/null || true
    wait "$bench_server_pid" 2>/dev/null || true
    bench_server_pid=""
  fi
  if [[ -n "$bench_work" ]]; then
    pg_stop "$bench_work/pg"
    rm -rf "$bench_work"
    bench_work=""
  fi
}

# bench_start_server BINARY [CONFIG LINES]: starts a throwaway database and BINARY (schedulers
# off, a throwaway server key) with the configuration lines appended to its own, and waits until
# health answers. Sets bench_work, bench_http_port and bench_server_pid; the server's output goes
# to $bench_work/server.log. The caller stops both with bench_stop_server (an EXIT trap).
bench_start_server() {
  local binary=$1 extra=${2:-} pg_port grpc_port
  bench_work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
  chmod 755 "$bench_work"
  pg_init "$bench_work/pg"
  pg_port=$(pg_start "$bench_work/pg" "-c fsync=off")
  pg_createdb "$bench_work/pg" "$pg_port" quorvel

  bench_http_port=$(pg_free_port)
  grpc_port=$(pg_free_port)
  mkdir -p "$bench_work/run"
  cat >"$bench_work/run/config.toml" <<TOML
allowed_origin = "http://localhost:5173"
http_addr = "127.0.0.1:$bench_http_port"
grpc_addr = "127.0.0.1:$grpc_port"
$extra
TOML
  cp "${QUORVEL_BENCH_LOGGING:-logging.yaml}" "$bench_work/run/logging.yaml"

  # A throwaway key for the throwaway database: start-up seals the signing secrets with it.
  (cd "$bench_work/run" && DATABASE_URL=$(pg_url "$bench_work/pg" "$pg_port" quorvel) \
    QUORVEL_ENCRYPTION_KEY=$(openssl rand -base64 32) \
    QUORVEL_DISABLE_SCHEDULERS=1 exec "${bench_on_server_cpus[@]}" "$binary" \
    >"$bench_work/server.log" 2>&1) &
  bench_server_pid=$!
  # A server started under valgrind takes longer: bench_start_patience, in seconds.
  for _ in $(seq 1 $((${bench_start_patience:-10} * 10))); do
    curl -fs "http://127.0.0.1:$bench_http_port/api/v1/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the server did not answer health; its output:" >&2
  cat "$bench_work/server.log" >&2
  return 1
}
