#!/usr/bin/env python3
"""Relay benchmark of the local RTMP server against nginx-rtmp, run by hand.

The same input for both: an audio-only FLV (MP3 320 kbit/s made by ffmpeg), one `ffmpeg -re`
publisher and N rtmpdump players for a window of S seconds. The figure is the server's CPU
time (user + system) over the window per MB the players received; a player whose output
stops growing for more than 1 s counts as a stall. The two servers take turns for --rounds
rounds and the best figure of each counts, so a busy moment of the machine does not decide
the ratio. With --strace the window is also traced (strace -c -f) and the system calls per
MB are printed; the CPU figures of such a run include strace's cost.

    bench/rtmp_relay_bench.py [--players 50] [--seconds 30] [--rounds 3] [--strace]
                              [--host build/tests/rtmp_server_host]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_ours(host, folder):
    proc = subprocess.Popen([host, "--media", folder + "/", "--port", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode().split()
    if len(line) != 2 or line[0] != "port":
        raise SystemExit("rtmp_server_host did not start: %s" % line)
    return proc, int(line[1])


def start_nginx(folder):
    port = free_port()
    prefix = os.path.join(folder, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "error_log %s/logs/error.log;\npid %s/nginx.pid;\n"
                "events { worker_connections 1024; }\n"
                "rtmp { server { listen 127.0.0.1:%d; application live { live on; } } }\n" % (prefix, prefix, port))
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, proc):
        raise SystemExit("nginx did not start (is libnginx-mod-rtmp installed?)")
    return proc, port


def syscalls(report):
    """{name: calls} from the table strace -c prints."""
    counts = {}
    for line in report.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].replace(".", "").isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def run(name, server, port, source, players, seconds, folder, trace):
    url = "rtmp://127.0.0.1:%d/live/1234" % port
    publisher = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", source, "-c", "copy", "-f", "flv", url],
                                 stdin=subprocess.DEVNULL)
    time.sleep(1.0)
    outputs = [os.path.join(folder, "%s_%d.flv" % (name, i)) for i in range(players)]
    dumps = [subprocess.Popen(["rtmpdump", "-q", "-v", "-r", url, "-o", out, "-m", "10"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for out in outputs]
    time.sleep(2.0)  # every player connected and receiving

    def sizes():
        return [os.path.getsize(o) if os.path.exists(o) else 0 for o in outputs]

    tracer = None
    if trace:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(server.pid)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
    start_cpu, start_sizes = cpu_seconds(server.pid), sizes()
    begin = time.monotonic()
    last_growth = [begin] * players
    previous = start_sizes
    stalled = set()
    longest = (0.0, 0.0)  # longest stall: (length, seconds into the window when it began)
    end = begin + seconds
    while time.monotonic() < end:
        time.sleep(0.25)
        now, current = time.monotonic(), sizes()
        for i, (a, b) in enumerate(zip(previous, current)):
            if b > a:
                last_growth[i] = now
            elif now - last_growth[i] > 1.0:
                stalled.add(i)
                longest = max(longest, (now - last_growth[i], last_growth[i] - begin))
        previous = current
    cpu = cpu_seconds(server.pid) - start_cpu
    received = sum(current) - sum(start_sizes)
    report = ""
    if tracer:
        tracer.send_signal(2)
        report = tracer.communicate()[1]
    for p in dumps + [publisher]:
        p.kill()
        p.wait()
    mb = received / 1e6
    per_mb = cpu / mb if mb else float("inf")
    print("%-6s cpu %.2f s, players got %.1f MB, %.4f s/MB, stalls %d" % (name, cpu, mb, per_mb, len(stalled)))
    if stalled:
        print("       longest stall %.1f s from %.1f s into the window" % longest)
    if tracer and mb:
        counts = sorted(syscalls(report).items(), key=lambda item: -item[1])
        print("       system calls per MB: total %.0f; %s" % (
            sum(c for _, c in counts) / mb, ", ".join("%s %.1f" % (n, c / mb) for n, c in counts[:8])))
    sys.stdout.flush()
    return per_mb, len(stalled)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--players", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--strace", action="store_true")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--host", default=os.path.join(here, "..", "build", "tests", "rtmp_server_host"))
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    try:
        source = os.path.join(folder, "audio.flv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", str(args.seconds + 30), "-c:a", "libmp3lame", "-b:a", "320k", source],
                       check=True)
        starts = {"ours": lambda: start_ours(args.host, folder), "nginx": lambda: start_nginx(folder)}
        best = {name: float("inf") for name in starts}
        stalled = {name: 0 for name in starts}
        for _ in range(args.rounds):
            for name, start in starts.items():
                server, port = start()
                try:
                    figure, stalls = run(name, server, port, source, args.players, args.seconds, folder, args.strace)
                finally:
                    server.kill()
                    server.wait()
                best[name] = min(best[name], figure)
                stalled[name] += stalls
        ratio = best["ours"] / best["nginx"] if best["nginx"] else float("inf")
        print("best of %d: ratio ours/nginx %.2f (target <= 0.7); stalls ours %d, nginx %d (target 0)" %
              (args.rounds, ratio, stalled["ours"], stalled["nginx"]))
        return 0 if ratio <= 0.7 and stalled["ours"] == 0 else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
