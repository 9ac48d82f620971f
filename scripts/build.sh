#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (installation folder build/bin/).
# Extra arguments go to cmake's configure step, e.g. -DTAV_SANITIZE=address,undefined.
# BUILD_DIR chooses another build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
