#!/usr/bin/env python3
"""lossy_link under run.sh: seeded loss, the delay, exact counts, TCP untouched, segmented
sends seen datagram by datagram, SIGTERM.

usage: lossy_link_test.py LOSSY_LINK_BINARY
Exits 77 (skipped) when not root or when the machine cannot provide the link.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run.sh")
PAIR = os.path.join(HERE, "udp_pair.py")
UNAVAILABLE = 3
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(tmp, name, link_args, pair_args):
    stats = os.path.join(tmp, name + ".stats.json")
    result = os.path.join(tmp, name + ".pair.json")
    cmd = [RUN, *link_args, "--stats", stats, "--", sys.executable, PAIR, *pair_args, "--result", result]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        print(p.stdout, p.stderr, sep="\n")
    check(p.returncode == 0, f"{name}: run.sh exits with the command's status 0 (got {p.returncode})")
    check("lossy_link: ready" in p.stderr, f"{name}: readiness line on stderr")
    with open(stats) as f:
        s = json.load(f)
    with open(result) as f:
        r = json.load(f)
    print(f"{name}: link {s}")
    print(f"{name}: pair " + json.dumps({k: v for k, v in r.items() if k != "lost"}))
    check(s["queue_dropped"] == 0 and s["user_dropped"] == 0, f"{name}: the kernel dropped nothing on the queue")
    check(r["bad"] == 0, f"{name}: every datagram that arrived is intact")
    return s, r


def main():
    binary = os.path.abspath(sys.argv[1])
    os.environ["LOSSY_LINK_BIN"] = binary
    if os.geteuid() != 0:
        print("SKIPPED: lossy_link needs root (network namespace, iptables)")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        probe = subprocess.run([RUN, "--stats", os.path.join(tmp, "probe.json"), "--", "true"],
                               capture_output=True, text=True, timeout=120)
        if probe.returncode == UNAVAILABLE:
            print("SKIPPED: no NFQUEUE link on this machine: " + probe.stderr.strip())
            return 77
        check(probe.returncode == 0, f"probe runs (rc {probe.returncode}: {probe.stderr.strip()})")

        # 5 % loss and 50 ms on every datagram in either direction of an echo pair.
        s, r = run(tmp, "echo", ["--loss", "0.05", "--delay-ms", "50", "--seed", "1"],
                   ["echo", "--count", "2000"])
        entered = r["sent"] + r["server_got"]
        check(s["passed"] == r["server_got"] + r["client_got"], "echo: passed = datagrams the pair received")
        check(s["passed_bytes"] == r["server_bytes"] + r["client_bytes"], "echo: passed bytes = payload bytes received")
        check(s["passed"] + s["dropped"] == entered, "echo: passed + dropped = datagrams sent (both ways)")
        check(s["dropped_bytes"] == r["sent_bytes"] - r["client_bytes"], "echo: dropped bytes = payload bytes lost")
        share = s["dropped"] / entered
        check(0.03 <= share <= 0.07, f"echo: lost share {share:.4f} about 5 %")
        check(r["min_delay_ms"] >= 49.9, f"echo: no datagram before its delay (min {r['min_delay_ms']:.2f} ms)")
        check(r["median_delay_ms"] <= 120, f"echo: median one-way delay {r['median_delay_ms']:.2f} ms about 50")
        check(r["tcp_intact_bytes"] == r["tcp_sent_bytes"], "echo: TCP echo beside it intact (and uncounted)")

        # The seed alone decides which datagrams of a sequence are lost.
        lost = {}
        for name, seed in [("seed7a", "7"), ("seed7b", "7"), ("seed8", "8")]:
            s, r = run(tmp, name, ["--loss", "0.05", "--delay-ms", "10", "--seed", seed],
                       ["oneway", "--count", "1000", "--quiet", "1"])
            check(s["passed"] == r["server_got"] and s["dropped"] == len(r["lost"]),
                  f"{name}: counts match the receiver")
            lost[name] = r["lost"]
        check(len(lost["seed7a"]) > 0 and lost["seed7a"] == lost["seed7b"], "same seed, same lost datagrams")
        check(lost["seed7a"] != lost["seed8"], "another seed, other lost datagrams")

        # A segmented send (equal datagrams in one system call, as the UDP listener sends them)
        # passes the link as separate datagrams: each is counted and lost on its own.
        s, r = run(tmp, "segmented", ["--loss", "0.1", "--seed", "3"],
                   ["oneway", "--count", "1000", "--segmented", "20", "--quiet", "1"])
        check(s["passed"] + s["dropped"] == 1000, f"segmented: each datagram counted ({s['passed']} + {s['dropped']})")
        check(s["passed"] == r["server_got"] and s["dropped"] == len(r["lost"]), "segmented: counts match the receiver")
        lost = set(r["lost"])
        split = [b for b in range(50) if 0 < len(lost & set(range(20 * b, 20 * b + 20))) < 20]
        check(len(split) > 0, f"segmented: sends lose some of their datagrams, not all ({len(split)} of 50)")

        # SIGTERM: the command is stopped, the counts are still written.
        stats = os.path.join(tmp, "term.json")
        p = subprocess.Popen([RUN, "--stats", stats, "--", "sleep", "600"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = ""
        deadline = time.monotonic() + 60
        while "ready" not in line and time.monotonic() < deadline and p.poll() is None:
            line = p.stderr.readline()
        check("lossy_link: ready" in line, "sigterm: readiness line before the command")
        p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait()
        check(rc == 128 + signal.SIGTERM, f"sigterm: exits as the killed command (rc {rc})")
        with open(stats) as f:
            check(json.load(f)["passed"] == 0, "sigterm: counts written")
    print("FAILED: " + "; ".join(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
