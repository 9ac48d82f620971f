#!/usr/bin/env bash
# Runs a command behind an impaired loopback: a private network namespace whose incoming UDP
# (IPv4) goes through lossy_link, which delays every datagram and drops a seeded share.
#
#   run.sh [--loss SHARE] [--delay-ms MS] [--seed N] [--queue N] [--stats FILE] -- COMMAND ARGS...
#
# Needs root (or CAP_NET_ADMIN/CAP_SYS_ADMIN) and a kernel with NFQUEUE. "lossy_link: ready ..."
# goes to stderr once the queue is bound, before the command starts; the counts go to --stats
# (stdout without it) as one JSON line when the command ends. The program is taken from
# $LOSSY_LINK_BIN, else from build/ of this checkout.
#
# Exit status: the command's; 2 for a usage error; 3 when this machine cannot provide the link
# (no namespace, no iptables, no NFQUEUE).
#
# iptables: Debian's default iptables-nft works here through nft_compat and xt_NFQUEUE (the
# kernel has no native nft queue expression); iptables-legacy is the fallback for kernels
# without nf_tables.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${LOSSY_LINK_BIN:-$here/../../../build/tests/tools/lossy_link/lossy_link}

args=()
queue=0
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    --queue) [ $# -ge 2 ] || { echo "run.sh: --queue needs a value" >&2; exit 2; }
             queue=$2; args+=("$1" "$2"); shift 2 ;;
    --loss|--delay-ms|--seed|--stats)
             [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
             args+=("$1" "$2"); shift 2 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: run.sh [--loss SHARE] [--delay-ms MS] [--seed N] [--queue N] [--stats FILE] -- COMMAND ARGS..." >&2
  exit 2
fi
case "$queue" in ''|*[!0-9]*) echo "run.sh: bad --queue $queue" >&2; exit 2 ;; esac
if [ ! -x "$bin" ]; then
  echo "run.sh: no lossy_link program at $bin (build it or set LOSSY_LINK_BIN)" >&2
  exit 2
fi

if [ "${LOSSY_LINK_INSIDE:-}" != "$$" ]; then
  # Into a namespace of our own; the same script continues there.
  command -v unshare >/dev/null || { echo "run.sh: unshare missing" >&2; exit 3; }
  if ! unshare -n true 2>/dev/null; then
    echo "run.sh: cannot create a network namespace (not root?)" >&2
    exit 3
  fi
  exec unshare -n -- env LOSSY_LINK_BIN="$bin" bash -c \
    'export LOSSY_LINK_INSIDE=$$; exec bash "$0" "$@"' "$0" "${args[@]}" -- "$@"
fi

ip link set lo up || { echo "run.sh: cannot bring lo up" >&2; exit 3; }
rule=(-A INPUT -p udp -j NFQUEUE --queue-num "$queue" --queue-bypass)
ok=0
for tool in iptables iptables-legacy; do
  if command -v "$tool" >/dev/null && "$tool" -w "${rule[@]}" 2>/dev/null; then
    ok=1
    break
  fi
done
if [ $ok -ne 1 ]; then
  echo "run.sh: cannot add the NFQUEUE rule (no iptables or no NFQUEUE support)" >&2
  exit 3
fi
exec "$bin" "${args[@]}" -- "$@"
