#!/usr/bin/env bash
# Runs exactly what CI runs (.ci/run) in a fresh clone, pinned to a few cores, and prints how
# long setup and configure, the build and the tests took apart, with the slowest translation
# units (from ninja's log) and the slowest test processes (from ctest's output).
#
# Usage: bench/ci/ci_time.sh [options] [REF=HEAD]
#   --cores LIST      cores to pin the run to (taskset -c), default 6,7
#   --ccache DIR      compile through ccache with its cache in DIR (default: ccache disabled).
#                     The run sees no ccache.conf of this machine, as on a CI machine.
#   --clone-dir DIR   clone into DIR (must not exist) instead of a fresh folder under /tmp
#   --keep            keep the clone (and its build) afterwards
#   --top N           how many translation units and tests to list, default 15
#
# The clone's log and a summary stay in the printed results folder; the names of the executed
# test cases go to its executed-tests.txt, to compare the tests run before and after a change.
set -euo pipefail

cores=6,7
ccache_dir=""
clone_dir=""
keep=0
top=15
ref=HEAD
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --ccache) ccache_dir=$2; shift 2 ;;
    --clone-dir) clone_dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --top) top=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) ref=$1; shift ;;
  esac
done

repo=$(git -C "${QUORVEL_REPO:-$(dirname "$0")/../..}" rev-parse --show-toplevel)
sha=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
results=$(mktemp -d /tmp/quorvel-ci-time-results.XXXXXX)
if [[ -z "$clone_dir" ]]; then
  clone_dir=$(mktemp -u /tmp/quorvel-ci-time.XXXXXX)
fi
[[ ! -e "$clone_dir" ]] || { echo "$clone_dir exists" >&2; exit 2; }

cleanup() {
  if ((keep == 0)); then rm -rf "$clone_dir"; fi
}
trap cleanup EXIT

git clone -q --no-checkout "$repo" "$clone_dir"
git -C "$clone_dir" checkout -q --detach "$sha"

env_args=()
if [[ -n "$ccache_dir" ]]; then
  mkdir -p "$ccache_dir"
  : >"$results/ccache.conf"
  env_args+=(CCACHE_DIR="$ccache_dir" CCACHE_CONFIGPATH="$results/ccache.conf")
  CCACHE_DIR="$ccache_dir" CCACHE_CONFIGPATH="$results/ccache.conf" ccache -z >/dev/null
else
  env_args+=(CCACHE_DISABLE=1)
fi

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
# Prefixes every line with the microseconds since the start of the run.
stamp() {
  local line t
  while IFS= read -r line; do
    t=$EPOCHREALTIME
    printf '%s %s\n' "$((${t/./} - start))" "$line"
  done
}
file_us() { local t; t=$(stat -c %.6Y "$1"); echo "${t/./}"; }

start=$(now_us)
set +e
(cd "$clone_dir" && exec taskset -c "$cores" env "${env_args[@]}" .ci/run) 2>&1 | stamp >"$results/ci.log"
status=${PIPESTATUS[0]}
set -e
end=$(now_us)

build="$clone_dir/build"
secs() { awk -v us="$1" 'BEGIN { printf "%7.1f s", us / 1e6 }'; }
line_us() { grep -m1 -E "^[0-9]+ $1" "$results/ci.log" | cut -d' ' -f1; }

total=$((end - start))
configured=$(($(file_us "$build/build.ninja") - start))
built=$(($(file_us "$build/.ninja_log") - start))
tests_from=$(line_us 'Test project ' || true)
tests_to=$(line_us 'Total Test time' || true)
lines=$(git -C "$clone_dir" ls-files src tests | grep -E '\.(cpp|hpp|h)$' |
  (cd "$clone_dir" && xargs cat) | wc -l)
steps=$(awk 'NR > 1 { seen[$4] = 1 } END { print length(seen) }' "$build/.ninja_log")

# Names of the test cases that ran and passed, by tier, taken from googletest's own output.
[[ -f "$build/Testing/Temporary/LastTest.log" ]] && awk '
  /^Command: / { if (match($0, /quorvel_[a-z0-9]+_tests/)) tier = substr($0, RSTART + 8, RLENGTH - 14) }
  /^\[       OK \] / { print tier "." $4 }
' "$build/Testing/Temporary/LastTest.log" | sort -u >"$results/executed-tests.txt"
touch "$results/executed-tests.txt"

{
  echo "commit      $sha"
  echo "cores       $cores ($(taskset -c "$cores" nproc) for the run)"
  echo "ccache      ${ccache_dir:-disabled}"
  echo "status      $status"
  echo
  echo "setup + configure $(secs "$configured")"
  echo "build             $(secs $((built - configured)))   ($steps steps)"
  if [[ -n "$tests_from" && -n "$tests_to" ]]; then
    echo "database start    $(secs $((tests_from - built)))"
    echo "tests             $(secs $((tests_to - tests_from)))   ($(wc -l <"$results/executed-tests.txt") cases passed)"
  fi
  echo "total             $(secs "$total")"
  echo
  echo "sources and tests $lines lines; build cost $(awk -v us=$((built - configured)) -v l="$lines" \
    'BEGIN { printf "%.1f s", us / 1e6 / (l / 1000) }') per 1,000 lines"
  if [[ -n "$ccache_dir" ]]; then
    echo
    CCACHE_DIR="$ccache_dir" CCACHE_CONFIGPATH="$results/ccache.conf" ccache -s | sed -n '1,6p'
  fi
  echo
  # The lists are cut with sed, which reads to the end: head would leave sort writing into a
  # closed pipe, and under pipefail a passing run would end with sort's SIGPIPE.
  echo "slowest build steps (seconds):"
  awk 'NR > 1 { took[$4] = ($2 - $1) / 1000 } END { for (o in took) printf "%8.1f  %s\n", took[o], o }' \
    "$build/.ninja_log" | sort -rn | sed -n "1,${top}p"
  echo
  echo "slowest test processes (seconds):"
  grep -E 'Test +#[0-9]+: ' "$results/ci.log" |
    sed -E 's/^[0-9]+ +[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
    sort -rn | sed -n "1,${top}p" | awk '{ printf "%8.2f  %s\n", $1, $2 }'
} | tee "$results/summary.txt"
echo
echo "results in $results"
exit "$status"
