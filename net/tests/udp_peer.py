#!/usr/bin/env python3
"""UDP test peer for the basic UDP connection protocol.

Datagram types (first byte): 1 data (+ payload), 2 connect request,
3 connect accepted, 4 probe, 5 probe answer, 6 close, 7 close answer.

Binds 127.0.0.1 on a free port and prints "PORT n". Prints
"RECV <hex> <ms>" for each datagram received (ms since the start, monotonic).
Commands on stdin: "send PORT HEX" sends one datagram to 127.0.0.1:PORT;
"flood PORT COUNT HEX" sends it once from each of COUNT distinct source
ports, each from a fresh socket closed at once, 50 every 20 ms, then prints
"FLOODED n";
"quit" ends.
"""
import os
import select
import socket
import sys
import time


def flood(port, count, payload):
    used = set()
    tries = 0
    while len(used) < count and tries < count * 4:
        tries += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", 0))
            source = s.getsockname()[1]
            if source not in used:
                s.sendto(payload, ("127.0.0.1", port))
                used.add(source)
                if len(used) % 50 == 0:
                    time.sleep(0.02)
        finally:
            s.close()
    return len(used)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    start = time.monotonic()
    print("PORT %d" % sock.getsockname()[1], flush=True)
    pending = b""
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sock in ready:
            data, _ = sock.recvfrom(65536)
            ms = int((time.monotonic() - start) * 1000)
            print("RECV %s %d" % (data.hex(), ms), flush=True)
        if sys.stdin in ready:
            # Raw reads: a buffered reader would keep lines that select no longer reports.
            chunk = os.read(sys.stdin.fileno(), 65536)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if not words:
                    continue
                if words[0] == "quit":
                    return
                if words[0] == "flood":
                    print("FLOODED %d" % flood(int(words[1]), int(words[2]), bytes.fromhex(words[3])), flush=True)
                if words[0] == "send":
                    payload = bytes.fromhex(words[2]) if len(words) > 2 else b""
                    sock.sendto(payload, ("127.0.0.1", int(words[1])))


if __name__ == "__main__":
    main()
