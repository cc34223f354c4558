# The real server for benchmark scripts: a throwaway PostgreSQL and the server binary on free
# loopback ports. Sourced after scripts/lib/pg.sh, from the repository's root.

bench_work=""
bench_server_pid=""
# Every server started on the database, for bench_stop_server.
bench_server_pids=()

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

# Stops the servers and the database and removes their folder; safe to call more than once.
bench_stop_server() {
  local pid
  for pid in "${bench_server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_server_pids=()
  bench_server_pid=""
  if [[ -n "$bench_work" ]]; then
    pg_stop "$bench_work/pg"
    rm -rf "$bench_work"
    bench_work=""
  fi
}

# bench_start_database: a throwaway database `quorvel` in a new folder, and the server key every
# server started on it shares (start-up seals the signing secrets with it, so a server with
# another key could not read them). Sets bench_work, bench_pg_port (for more databases beside
# it), bench_database_url and bench_encryption_key.
bench_start_database() {
  bench_work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
  chmod 755 "$bench_work"
  pg_init "$bench_work/pg"
  bench_pg_port=$(pg_start "$bench_work/pg" "-c fsync=off")
  pg_createdb "$bench_work/pg" "$bench_pg_port" quorvel
  bench_database_url=$(pg_url "$bench_work/pg" "$bench_pg_port" quorvel)
  bench_encryption_key=$(openssl rand -base64 32)
}

# bench_add_server DIR BINARY [CONFIG LINES]: starts BINARY on the database of
# bench_start_database (schedulers off) in the working directory DIR, with HTTP and gRPC on free
# loopback ports and the configuration lines appended to its own, and waits until health answers.
# Sets bench_http_port, bench_grpc_port and bench_server_pid (also added to bench_server_pids);
# the output goes to DIR/server.log.
bench_add_server() {
  local dir=$1 binary=$2 extra=${3:-} pid answered
  mkdir -p "$dir"
  cp "${QUORVEL_BENCH_LOGGING:-logging.yaml}" "$dir/logging.yaml"
  # A port found free may be taken before the server binds it (an outgoing connection's local
  # port, another program): a server that could not bind one is started again on other ports.
  for _ in 1 2 3; do
    bench_http_port=$(pg_free_port)
    bench_grpc_port=$(pg_free_port)
    cat >"$dir/config.toml" <<TOML
allowed_origin = "http://localhost:5173"
http_addr = "127.0.0.1:$bench_http_port"
grpc_addr = "127.0.0.1:$bench_grpc_port"
$extra
TOML
    (cd "$dir" && DATABASE_URL=$bench_database_url QUORVEL_ENCRYPTION_KEY=$bench_encryption_key \
      QUORVEL_DISABLE_SCHEDULERS=1 \
      exec "${bench_on_server_cpus[@]}" "$binary" >"$dir/server.log" 2>&1) &
    pid=$!
    bench_server_pid=$pid
    bench_server_pids+=("$pid")
    # A server started under valgrind takes longer: bench_start_patience, in seconds.
    answered=""
    for _ in $(seq 1 $((${bench_start_patience:-10} * 10))); do
      if curl -fs "http://127.0.0.1:$bench_http_port/api/v1/health" >/dev/null 2>&1; then
        answered=1
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    # The server may also answer health with its gRPC listener unbound.
    grep -q "Address already in use" "$dir/server.log" || { [[ -n "$answered" ]] && return 0; break; }
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "the server did not answer health; its output:" >&2
  cat "$dir/server.log" >&2
  return 1
}

# bench_start_server BINARY [CONFIG LINES]: one server on a throwaway database of its own
# (bench_start_database, then bench_add_server in $bench_work/run). Its output goes to
# $bench_work/server.log. The caller stops both with bench_stop_server (an EXIT trap).
bench_start_server() {
  bench_start_database
  ln -s run/server.log "$bench_work/server.log"
  bench_add_server "$bench_work/run" "$@"
}
