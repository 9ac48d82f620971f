#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, builds the fuzz targets with clang in a
# build folder of their own beside those tests, then runs their short CI runs (ctest label
# "fuzz").
# Extra arguments go to cmake's configure step of the main build; CTEST_ARGS go to its ctest
# (e.g. "-L unit"). FUZZ_BUILD_DIR chooses the fuzz build folder (default build-fuzz);
# SKIP_FUZZ=1 leaves the fuzz runs out, and says so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
fuzz_build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

"$top/scripts/build.sh" "$@"
if [ -f "$top/tests/package.json" ]; then
  (cd "$top/tests" && npm ci --silent --no-audit --no-fund >/dev/null)
fi

# The fuzz build runs beside the tests at the lowest priority: most tests wait on timers,
# sockets and child programs and leave the cores idle, and the build takes only that time.
fuzz=yes
if [ "${SKIP_FUZZ:-0}" = 1 ]; then
  fuzz="SKIPPED (SKIP_FUZZ=1): the fuzz targets were not built or run"
elif ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  fuzz="SKIPPED: clang is not installed (scripts/deps.sh installs clang and libfuzzer-14-dev)"
fi
if [ "$fuzz" = yes ]; then
  mkdir -p "$fuzz_build"
  fuzz_log=$fuzz_build/build.log
  # A process group of its own, so that an interrupted run takes the build down with it.
  setsid bash -c 'CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DTAV_FUZZ=ON >/dev/null &&
    exec nice -n 19 cmake --build "$2" --target tav_fuzz -j "$(nproc)"' fuzz-build "$top" "$fuzz_build" \
    >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  trap 'kill -- -"$fuzz_pid" 2>/dev/null || true' EXIT
fi

# Half again as many tests as cores at a time: a test uses about half a core on average.
jobs=$(( $(nproc) + ($(nproc) + 1) / 2 ))
status=0
# shellcheck disable=SC2086
(cd "$build" && ctest --output-on-failure -j "$jobs" ${CTEST_ARGS:-}) || status=$?

if [ "$fuzz" != yes ]; then
  echo "fuzz: $fuzz"
elif ! wait "$fuzz_pid"; then
  cat "$fuzz_log"
  echo "fuzz: the build failed (log above, and in $fuzz_log)"
  status=1
else
  (cd "$fuzz_build" && ctest --output-on-failure -j "$(nproc)" -L fuzz) || status=$?
fi
exit "$status"
