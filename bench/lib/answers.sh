# A load's figures count only when every answer it got was the one it meant to measure: a
# wrong token or a missing flag answers fast, and its calls/s would measure the refusal. These
# helpers keep one expected answer (status and body) and check the load's answers against it.
# Sourced after bench/lib/server.sh, from the repository's root, once bench_work is set.

# bench_expect_answer NAME STATUS BODY_FILE [CURL ARGS...]: makes one call with curl's
# arguments and keeps its answer as NAME's expected one; fails unless its status is STATUS.
bench_expect_answer() {
  local name=$1 status=$2 body=$3 got
  shift 3
  got=$(curl -sS -o "$bench_work/expected-$name.body" -w '%{http_code}' "$@" --data-binary "@$body")
  echo "$got" >"$bench_work/expected-$name.status"
  if [[ "$got" != "$status" ]]; then
    echo "the call to measure answered $got, not $status:" >&2
    head -c 2000 "$bench_work/expected-$name.body" >&2
    echo >&2
    return 1
  fi
}

# bench_same_answer NAME STATUS FILE: whether an answer (its status and the file of its body)
# is NAME's expected one.
bench_same_answer() {
  [[ "$2" == "$(cat "$bench_work/expected-$1.status")" ]] &&
    cmp -s "$3" "$bench_work/expected-$1.body"
}

# bench_wrk_check NAME: Lua for a wrk script that counts the answers other than NAME's expected
# one and writes the count for bench_wrk_checked when the run ends.
bench_wrk_check() {
  local name=$1
  rm -f "$bench_work/unexpected-$name"
  cat <<LUA
local expected_path = "$bench_work/expected-$name.body"
local count_path = "$bench_work/unexpected-$name"
local expected_status = $(cat "$bench_work/expected-$name.status")
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  local file = assert(io.open(expected_path, "rb"))
  expected_body = file:read("*a")
  file:close()
  unexpected = 0
end
function response(status, headers, body)
  -- wrk hands an answer without a body (a 304) over as nil.
  if status ~= expected_status or (body or "") ~= expected_body then unexpected = unexpected + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("unexpected") end
  local errors = summary.errors
  total = total + errors.connect + errors.read + errors.write + errors.timeout
  local file = assert(io.open(count_path, "w"))
  file:write(total, "\n")
  file:close()
end
LUA
}

# bench_wrk_checked NAME WHAT: fails, saying so, unless the last wrk run with NAME's check got
# only the expected answer (and no socket error or timeout).
bench_wrk_checked() {
  local count
  count=$(cat "$bench_work/unexpected-$1" 2>/dev/null || echo "no count")
  if [[ "$count" != 0 ]]; then
    echo "$2: answers other than the expected one (or socket errors): $count; no figure" >&2
    return 1
  fi
}

# The awk function ms(TEXT), which reads one of wrk's times (850.00us, 1.20ms, 2.00s) as
# milliseconds, for the awk programs that read wrk's output: awk "$bench_wrk_ms"'...'.
bench_wrk_ms='
  function ms(text) {
    if (text ~ /us$/) return substr(text, 1, length(text) - 2) / 1000
    if (text ~ /ms$/) return substr(text, 1, length(text) - 2)
    if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000
    return text
  }'
