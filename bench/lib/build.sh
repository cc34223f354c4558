# The Release build the benches run, shared so that each bench names only its targets.
#
# bench_release_build TARGET...: builds the targets in $QUORVEL_BENCH_BUILD when it names an
# existing build folder (configured with -DQUORVEL_BUILD_BENCH=ON), else in build-release,
# which it installs what is missing for and configures first. Sets `build` to the folder's
# absolute path. Runs from the repository root.
bench_release_build() {
  build=${QUORVEL_BENCH_BUILD:-}
  if [[ -z "$build" ]]; then
    scripts/setup
    build=build-release
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
      -DQUORVEL_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target "$@" >/dev/null
  build=$(cd "$build" && pwd)
}

# bench_server_build TARGET...: for the benches that start servers: `build` is
# $QUORVEL_BENCH_BUILD as given (absolute, or relative to the repository root) or build-release,
# where the targets are built after the missing packages are installed and the folder
# configured, unless QUORVEL_BENCH_NO_BUILD is set (the folder is then measured as it is). Sets
# `build` to the folder's absolute path, so that the scripts may change folders.
bench_server_build() {
  build=${QUORVEL_BENCH_BUILD:-build-release}
  if [[ -z "${QUORVEL_BENCH_NO_BUILD:-}" ]]; then
    scripts/setup
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
      -DQUORVEL_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target "$@" >/dev/null
  fi
  if [[ ! -d "$build" ]]; then
    echo "no build folder $build" >&2
    return 1
  fi
  build=$(cd "$build" && pwd)
}
