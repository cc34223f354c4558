# Helpers for a private PostgreSQL cluster in a folder of ours. Sourced by scripts/run and
# scripts/test. The cluster listens only on a Unix socket inside its data folder, so nothing
# else on the machine can reach it over TCP.

pg_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [[ -n "$dir" ]] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  echo "$dir"
}

# PostgreSQL refuses to run as root; as root we run its programs as the postgres user. They
# start in / because the caller's folder (a checkout under root's home, say) may be closed to
# that user, and each program would then complain that it cannot change into it; the folders
# handed to these helpers are therefore absolute.
pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# A TCP port nobody listens on; the cluster only uses it to name its socket, but a free one
# keeps tools that default to TCP from meeting a stranger.
pg_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# pg_init DIR: creates a cluster in DIR/data unless one exists.
pg_init() {
  local dir=$1 bin
  bin=$(pg_bindir)
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$dir"; fi
  chmod 700 "$dir"
  if [[ ! -f "$dir/data/PG_VERSION" ]]; then
    pg_as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  fi
}

# pg_start DIR [SERVER OPTIONS]: starts the cluster of DIR (reusing a running one) and prints
# its port.
pg_start() {
  local dir=$1 extra=${2:-} bin port
  bin=$(pg_bindir)
  if pg_as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    cat "$dir/port"
    return 0
  fi
  for _ in 1 2 3; do
    port=$(pg_free_port)
    if pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir/data -c listen_addresses='' $extra" start >/dev/null; then
      pg_as_owner sh -c "echo $port > '$dir/port'"
      echo "$port"
      return 0
    fi
  done
  echo "PostgreSQL did not start; see $dir/server.log" >&2
  return 1
}

pg_stop() {
  local dir=$1 bin
  bin=$(pg_bindir)
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_url DIR PORT DB
pg_url() {
  echo "postgresql://postgres@/$3?host=$1/data&port=$2"
}

# pg_createdb DIR PORT DB: creates DB unless it exists.
pg_createdb() {
  local dir=$1 port=$2 db=$3 bin
  bin=$(pg_bindir)
  if ! pg_as_owner "$bin/psql" -h "$dir/data" -p "$port" -U postgres -Atqc \
      "SELECT 1 FROM pg_database WHERE datname = '$db'" postgres | grep -q 1; then
    pg_as_owner "$bin/createdb" -h "$dir/data" -p "$port" -U postgres "$db"
  fi
}
