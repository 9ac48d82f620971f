#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# Extra arguments go to cmake's configure step; CTEST_ARGS go to ctest (e.g. "-L unit").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/build.sh" "$@"
if [ -f "$top/tests/package.json" ]; then
  (cd "$top/tests" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
