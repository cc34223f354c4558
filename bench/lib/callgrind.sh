# Instructions per call as valgrind's callgrind counts them, for the benches that set a server
# beside its bare peer by instruction count: each process runs uninstrumented until its counted
# calls, so that start-up and warm-up do not count. The caller sets `counts`, a folder for the
# callgrind files, before using these.
#
# QUORVEL_BENCH_CACHE_SIM=1 has callgrind also simulate the first-level caches (valgrind's model:
# the threads run one at a time, as on one processor), for where equal instruction counts do
# not explain unequal speed: callgrind_misses then prints the cache lines each call missed.

# callgrind_command NAME: the command that runs a program under callgrind, uninstrumented until
# callgrind_begin turns it on, its counts in $counts/NAME.<pid>.
callgrind_command() {
  local simulate=""
  [[ "${QUORVEL_BENCH_CACHE_SIM:-}" == 1 ]] && simulate=" --cache-sim=yes"
  echo "valgrind --tool=callgrind$simulate --instr-atstart=no --callgrind-out-file=$counts/$1.%p"
}

# callgrind_start_server BINARY: bench_start_server with the server under callgrind (the
# server's process is then valgrind's), given the time valgrind needs to start it.
callgrind_start_server() {
  local wrapper="$counts/server-under-valgrind"
  printf '#!/bin/sh\nexec %s %q "$@"\n' "$(callgrind_command server)" "$1" >"$wrapper"
  chmod 755 "$wrapper"
  bench_start_patience=120
  bench_start_server "$wrapper"
}

# callgrind_begin PID: counting from zero from now on.
callgrind_begin() {
  callgrind_control -i on "$1" >/dev/null 2>&1
  callgrind_control --zero "$1" >/dev/null 2>&1
}

# callgrind_end PID NAME CALLS: counting stopped; prints the instructions per call of the CALLS
# calls since callgrind_begin, and keeps the counts as QUORVEL_BENCH_KEEP/NAME.counted when that
# names a folder (for callgrind_annotate).
callgrind_end() {
  local pid=$1 name=$2 calls=$3 dump
  callgrind_control --dump=counted "$pid" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
  dump=$(grep -l '^desc: Trigger: .*counted' "$counts"/*."$pid"* | head -n 1)
  awk -v calls="$calls" -v misses="$counts/$name.misses" '/^(summary|totals):/ {
    printf "%.0f\n", $2 / calls
    # With the caches simulated: instruction, data-read and data-write lines missed per call.
    if (NF >= 7) printf "%.0f %.0f %.0f\n", $5 / calls, $6 / calls, $7 / calls >misses
    exit
  }' "$dump"
  if [[ -n "${QUORVEL_BENCH_KEEP:-}" ]]; then
    mkdir -p "$QUORVEL_BENCH_KEEP"
    cp "$dump" "$QUORVEL_BENCH_KEEP/$name.counted"
  fi
}

# callgrind_misses NAME LABEL ...: with the caches simulated, the first-level cache lines missed
# per call by each NAME that callgrind_end counted, under its LABEL; nothing otherwise.
callgrind_misses() {
  [[ "${QUORVEL_BENCH_CACHE_SIM:-}" == 1 ]] || return 0
  local instruction data_read data_write
  echo "first-level cache lines missed per call (valgrind's simulation):"
  printf '  %-38s %12s %10s %10s\n' "" "instruction" "data read" "data write"
  while (($# >= 2)); do
    read -r instruction data_read data_write <"$counts/$1.misses"
    printf '  %-38s %12s %10s %10s\n' "$2" "$instruction" "$data_read" "$data_write"
    shift 2
  done
}
