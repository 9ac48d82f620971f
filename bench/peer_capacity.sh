#!/usr/bin/env bash
# The peer's upload-capacity measurement on a shaped link: two network namespaces joined by
# a veth pair, the sender's side limited with tc tbf to each rate. Beside our figure (median
# of several measurements) stands the one the same formula gives from iputils ping sending
# ten 1024-byte echoes at once (ping -c 10 -l 10 -s 1024; spread = max - min round trip).
# Both are given as ratios to the configured rate. ping gets a send buffer of 64 KiB (-S):
# its default holds about one request, so only some of the ten would be queued at once.
# Root only; never part of the tests. Thread wake-ups on a loaded machine spread our ten
# sends, which shows at the higher rate.
#   bench/peer_capacity.sh [build folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
probe="$build/bench/peer_capacity_probe"
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (network namespaces, tc)"; exit 0; }
[ -x "$probe" ] || { echo "build $probe first" >&2; exit 1; }

a=pcapA$$ b=pcapB$$
cleanup() { ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add va$$ netns "$a" type veth peer name vb$$ netns "$b"
ip -n "$a" addr add 10.77.0.1/24 dev va$$
ip -n "$b" addr add 10.77.0.2/24 dev vb$$
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set va$$ up
ip -n "$b" link set vb$$ up

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }

printf "%8s  %10s %7s  %10s %7s\n" "rate" "ours Mbps" "ratio" "ping Mbps" "ratio"
for rate in 8 40; do
  # One frame of burst: the queue drains at the configured rate from the first echo on.
  ip netns exec "$a" tc qdisc replace dev va$$ root tbf rate ${rate}mbit burst 1600 latency 500ms
  ours=$(for i in $(seq "$runs"); do
           ip netns exec "$a" "$probe" 10.77.0.2 | sed -n 's/^mbps=\([0-9.]*\).*/\1/p'
           sleep 0.5
         done | median)
  theirs=$(for i in $(seq "$runs"); do
             ip netns exec "$a" ping -n -c 10 -l 10 -s 1024 -S 65536 -W 2 10.77.0.2 |
               sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' |
               awk 'NR == 1 { lo = hi = $1 } { if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 }
                    END { if (NR >= 2 && hi > lo) printf "%.3f\n", 9 * 1024 * 8 / ((hi - lo) / 1000) / 1e6; else print 0 }'
             sleep 0.5
           done | median)
  awk -v r="$rate" -v o="$ours" -v t="$theirs" \
    'BEGIN { printf "%5d Mb  %10.3f %6.2fx  %10.3f %6.2fx\n", r, o, o / r, t, t / r }'
done
