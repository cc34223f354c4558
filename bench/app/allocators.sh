#!/usr/bin/env bash
# The server on three allocators in one run, each through the same benchmarks: quorvel-server
# (linked with jemalloc, set up by src/server_allocator.cpp), quorvel-server-glibc (glibc's own,
# tuned by the server at start) and quorvel-server-mimalloc. For each it runs
#   - bench/app/server_memory.sh: resident memory around bursts of logins and large bodies;
#   - bench/insight/code_refs_read_memory.sh: resident memory while 8 members read a flag's 250,000 code
#     references at once, four rounds (its aim: back within 2x of idle after the rounds);
#   - bench/delivery/evaluate_throughput.sh: evaluations per second and p99 over REST and gRPC;
#   - bench/delivery/evaluate_instructions.sh: instructions per evaluation as valgrind counts them.
#
# Usage: bench/app/allocators.sh [evaluate connections=64] [evaluate seconds=10] [counted calls=2000]
#   QUORVEL_BENCH_BUILD=DIR measures the binaries of an existing build folder (absolute, or
#   relative to the repository root; configured with -DQUORVEL_BUILD_BENCH=ON) instead of
#   build-release.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh

connections=${1:-64}
seconds=${2:-10}
calls=${3:-2000}

bench_server_build quorvel-server quorvel-server-glibc quorvel-server-mimalloc server_memory \
  code_refs_read_memory bare_beast_server bare_grpc_server grpc_evaluate_load

for allocator in jemalloc glibc mimalloc; do
  binary=$build/quorvel-server
  [[ $allocator != jemalloc ]] && binary=$build/bench/quorvel-server-$allocator
  export QUORVEL_BENCH_BUILD=$build QUORVEL_BENCH_NO_BUILD=1 QUORVEL_BENCH_SERVER=$binary
  echo "=== $allocator ($binary)"
  echo "--- bench/app/server_memory.sh"
  bench/app/server_memory.sh
  echo "--- bench/insight/code_refs_read_memory.sh"
  # A missed aim is a figure here, not the end of the comparison.
  bench/insight/code_refs_read_memory.sh || true
  echo "--- bench/delivery/evaluate_throughput.sh $connections $seconds"
  bench/delivery/evaluate_throughput.sh "$connections" "$seconds"
  echo "--- bench/delivery/evaluate_instructions.sh $calls"
  bench/delivery/evaluate_instructions.sh "$calls"
done
