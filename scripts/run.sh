#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client with the arguments given.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/build.sh"
if [ ! -x "$build/bin/TavMusic" ]; then
  echo "The client program is not built yet: only the libraries and tests exist so far." >&2
  exit 1
fi
# The browser engine's sandbox cannot run as root; only then is it turned off.
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "run.sh: running as root, so the web views run without the browser sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)." >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$build/bin/TavMusic" "$@"
