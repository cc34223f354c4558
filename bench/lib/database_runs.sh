# Sourced by the benchmark scripts whose binary takes one database URL and a number of rounds.
# Needs scripts/lib/pg.sh and `build` (bench/lib/build.sh's bench_release_build sets it).

# bench_runs_on_fresh_databases BINARY PREFIX RUNS ROUNDS: one throwaway PostgreSQL with
# pg_stat_statements (the benchmarks count their statements) and RUNS runs of
# $build/bench/BINARY, each on a new database PREFIX_N, its output on one line. Fails when a run
# did; the folder is removed on exit.
bench_runs_on_fresh_databases() {
  local binary=$1 prefix=$2 runs=$3 rounds=$4 run status=0
  bench_runs_work=$(mktemp -d "/tmp/quorvel-$binary.XXXXXX")
  chmod 755 "$bench_runs_work"
  trap 'pg_stop "$bench_runs_work/pg"; rm -rf "$bench_runs_work"' EXIT
  pg_init "$bench_runs_work/pg"
  local port
  port=$(pg_start "$bench_runs_work/pg" "-c fsync=off -c shared_preload_libraries=pg_stat_statements")

  echo "bench: $build/bench/$binary, $(nproc) processors"
  for ((run = 1; run <= runs; run++)); do
    pg_createdb "$bench_runs_work/pg" "$port" "${prefix}_$run"
    echo -n "run $run: "
    "$build/bench/$binary" "$(pg_url "$bench_runs_work/pg" "$port" "${prefix}_$run")" "$rounds" |
      paste -sd' ' || status=1
  done
  return $status
}
