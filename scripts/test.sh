#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, then builds the fuzz targets with
# clang in a build folder of their own and runs their short CI runs (ctest label "fuzz").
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
status=0
# shellcheck disable=SC2086
(cd "$build" && ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}) || status=$?

if [ "${SKIP_FUZZ:-0}" = 1 ]; then
  echo "fuzz: SKIPPED (SKIP_FUZZ=1): the fuzz targets were not built or run"
elif ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: SKIPPED: clang is not installed (scripts/deps.sh installs clang and libfuzzer-14-dev)"
else
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DTAV_FUZZ=ON >/dev/null
  cmake --build "$fuzz_build" --target tav_fuzz -j "$(nproc)"
  (cd "$fuzz_build" && ctest --output-on-failure -j "$(nproc)" -L fuzz) || status=$?
fi
exit "$status"
