#!/usr/bin/env python3
"""Feed-server client for tests: plays the room movie's side of the feed port.

Connects to 127.0.0.1:PORT and prints one line per event on standard output:
  connected
  record text=<text>        one progress record: u32 little-endian length, then text
  eof                       the server closed the connection
It never sends anything. With --no-read it connects and then never reads.
It ends when its standard input is closed (or after --lifetime seconds).
"""
import argparse
import select
import socket
import struct
import sys
import threading
import time


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def reader(sock, stop):
    buf = b""
    while not stop.is_set():
        r, _, _ = select.select([sock], [], [], 0.1)
        if not r:
            continue
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            say("eof")
            return
        buf += chunk
        while len(buf) >= 4:
            (n,) = struct.unpack("<I", buf[:4])
            if len(buf) < 4 + n:
                break
            text = buf[4:4 + n].decode("ascii", "replace")
            buf = buf[4 + n:]
            say("record text=" + text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--no-read", action="store_true")
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.no_read:
        # A small window makes the server's buffers fill sooner.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", args.port))
    sock.settimeout(None)
    say("connected")

    stop = threading.Event()
    t = None
    if not args.no_read:
        t = threading.Thread(target=reader, args=(sock, stop), daemon=True)
        t.start()
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        r, _, _ = select.select([sys.stdin], [], [], 0.2)
        if r and not sys.stdin.buffer.read1(4096):
            break
    stop.set()
    if t:
        t.join(1)
    sock.close()


if __name__ == "__main__":
    main()
