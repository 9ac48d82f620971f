#!/usr/bin/env bash
# A fuzz campaign by hand: scripts/fuzz.sh TARGET [SECONDS]   (default 600 seconds)
#   scripts/fuzz.sh --list    the targets
# Builds the targets with clang in build-fuzz (FUZZ_BUILD_DIR overrides) and runs TARGET on
# its seed corpus. The growing corpus stays outside the source tree, in
# ${FUZZ_WORK_DIR:-~/.cache/tav-fuzz}/TARGET/corpus, so the next campaign goes on from it;
# findings land in .../TARGET/artifacts/. At the end it prints executions per second and
# coverage. Extra libFuzzer options can follow SECONDS (e.g. -jobs=2 -workers=2); a target
# names options its campaigns always need in a "// Campaign: OPTIONS" line of its source.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fuzz_build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets=$(sed -n 's/^tav_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$top/fuzz/CMakeLists.txt")

if [ $# -lt 1 ] || [ "$1" = "--list" ] || [ "$1" = "-h" ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]"
  echo "targets:" $targets
  exit $([ $# -lt 1 ] && echo 2 || echo 0)
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
if ! grep -qx "$target" <<<"$targets"; then
  echo "fuzz: no target '$target'; targets:" $targets >&2
  exit 2
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang is not installed (scripts/deps.sh installs clang and libfuzzer-14-dev)" >&2
  exit 1
fi

"$top/scripts/deps.sh"
# Campaigns started side by side build one after the other.
mkdir -p "$fuzz_build"
(
  flock 9
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DTAV_FUZZ=ON >/dev/null
  cmake --build "$fuzz_build" --target "fuzz_$target" -j "$(nproc)"
) 9>"$fuzz_build/.fuzz-build.lock"

work=${FUZZ_WORK_DIR:-$HOME/.cache/tav-fuzz}/$target
mkdir -p "$work/corpus" "$work/artifacts"
dict=()
if [ -f "$top/fuzz/dict/$target.dict" ]; then dict=(-dict="$top/fuzz/dict/$target.dict"); fi
# Options a target's campaigns need, from a "// Campaign: OPTIONS" line in its source.
read -r -a campaign <<<"$(sed -n 's|^// Campaign: ||p' "$top/fuzz/$target.cpp" 2>/dev/null)"
log=$work/last.log
echo "fuzz: $target for $seconds s; corpus $work/corpus, findings $work/artifacts/"
set +e
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$fuzz_build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "${campaign[@]}" "$@" \
  "$work/corpus" "$top/fuzz/corpus/$target" 2>&1 | tee "$log" | grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse)'
rc=${PIPESTATUS[0]}
set -e
echo "---- $target"
grep -E '^#[0-9]+(\s+DONE|: cov:)' "$log" | tail -1 || true
grep -E 'stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
echo "corpus: $(find "$work/corpus" -type f | wc -l) inputs; findings: $(find "$work/artifacts" -type f | wc -l)"
exit "$rc"
