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
  cmake --build "$build" -j4 --target "$@" >/dev/null
  build=$(cd "$build" && pwd)
}

# bench_server_build TARGET...: for the benches that start servers: `build` is
# $QUORVEL_BENCH_BUILD or build-release (relative to the repository root), where the targets
# are built after the missing packages are installed and the folder configured, unless
# QUORVEL_BENCH_NO_BUILD is set (the folder is then measured as it is).
bench_server_build() {
  build=${QUORVEL_BENCH_BUILD:-build-release}
  [[ -n "${QUORVEL_BENCH_NO_BUILD:-}" ]] && return 0
  scripts/setup
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
    -DQUORVEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j3 --target "$@" >/dev/null
}
