#!/usr/bin/env python3
"""Lossy UDP relay between one client and a server on 127.0.0.1.

Usage: udp_relay.py SERVER_PORT SEED DROP_PERCENT
Binds 127.0.0.1 on a free port and prints "PORT n". Datagrams from the server
go to the last client address, all others to the server. Each datagram is
dropped with DROP_PERCENT, duplicated with 3 %, or held back and sent after
the next one with 5 % (reordering). On the stdin line "stats" it prints
"STATS <datagrams> <largest> <oversized>"; datagrams over 1400 bytes are
counted as oversized. Ends when stdin closes.
"""
import os
import random
import select
import socket
import sys


def main():
    server = ("127.0.0.1", int(sys.argv[1]))
    rng = random.Random(int(sys.argv[2]))
    drop = float(sys.argv[3]) / 100.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    client = None
    held = {}
    count = largest = oversized = 0
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sock in ready:
            data, source = sock.recvfrom(65536)
            count += 1
            largest = max(largest, len(data))
            if len(data) > 1400:
                oversized += 1
            if source == server:
                target = client
            else:
                client = source
                target = server
            if target is not None:
                r = rng.random()
                if r < drop:
                    pass
                elif r < drop + 0.05 and target not in held:
                    held[target] = data
                else:
                    sock.sendto(data, target)
                    if r < drop + 0.08:
                        sock.sendto(data, target)
                    late = held.pop(target, None)
                    if late is not None:
                        sock.sendto(late, target)
        if sys.stdin in ready:
            line = os.read(sys.stdin.fileno(), 4096)
            if not line:
                return
            if b"stats" in line:
                print("STATS %d %d %d" % (count, largest, oversized), flush=True)


if __name__ == "__main__":
    main()
