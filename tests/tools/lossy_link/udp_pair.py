#!/usr/bin/env python3
"""A UDP pair on 127.0.0.1 for lossy_link's test; runs inside the impaired namespace.

echo:    a client sends COUNT datagrams (sequence number, CLOCK_MONOTONIC send time, filler of
         varying size) to an echo server, which records the one-way delay of each and sends it
         back unchanged. Beside it a TCP echo exchange runs on the same loopback.
oneway:  a sender sends COUNT datagrams to a receiver, which records the numbers it got; with
         --segmented N, N equal datagrams at a time in one segmented send (UDP_SEGMENT).

Both wait for the traffic to settle (no datagram for --quiet seconds after the last send) and
write what they saw as JSON to --result.
"""
import argparse
import json
import socket
import struct
import threading
import time

HEAD = struct.Struct("<IQ")
TCP_MESSAGES = 200
TCP_SIZE = 1000
UDP_SEGMENT = getattr(socket, "UDP_SEGMENT", 103)
SEGMENT_SIZE = 1029  # every datagram of a segmented run


def size_of(seq, segmented):
    return SEGMENT_SIZE if segmented else 16 + (seq * 37) % 200


def payload(seq, segmented=False):
    size = size_of(seq, segmented)
    body = bytes((seq + i) & 0xFF for i in range(size - HEAD.size))
    return HEAD.pack(seq, time.monotonic_ns()) + body


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    return s


class Receiver(threading.Thread):
    """Receives datagrams until stopped; optionally echoes them."""

    def __init__(self, sock, echo, segmented=False):
        super().__init__(daemon=True)
        self.sock, self.echo, self.segmented = sock, echo, segmented
        self.sock.settimeout(0.1)
        self.got = {}          # seq -> bytes
        self.delays_ms = []
        self.bad = 0           # datagrams whose content is not what was sent
        self.last = time.monotonic()
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            now = time.monotonic_ns()
            self.last = time.monotonic()
            seq, sent_ns = HEAD.unpack_from(data)
            expect = size_of(seq, self.segmented)
            if len(data) != expect or any(b != ((seq + i) & 0xFF) for i, b in enumerate(data[HEAD.size:])):
                self.bad += 1
            self.got[seq] = len(data)
            self.delays_ms.append((now - sent_ns) / 1e6)
            if self.echo:
                self.sock.sendto(data, peer)


def tcp_exchange():
    """Echoes TCP_MESSAGES messages over the loopback; returns the bytes that came back intact."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def serve():
        conn, _ = srv.accept()
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    intact = 0
    with socket.create_connection(srv.getsockname(), timeout=60) as c:
        for i in range(TCP_MESSAGES):
            msg = bytes([i & 0xFF]) * TCP_SIZE
            c.sendall(msg)
            back = b""
            while len(back) < len(msg):
                chunk = c.recv(len(msg) - len(back))
                if not chunk:
                    break
                back += chunk
            if back == msg:
                intact += len(back)
    t.join(timeout=60)
    srv.close()
    return intact


def settle(receivers, quiet, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if all(time.monotonic() - r.last >= quiet for r in receivers):
            break
        time.sleep(0.05)
    for r in receivers:
        r.stop = True
        r.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["echo", "oneway"])
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--quiet", type=float, default=2.0)
    ap.add_argument("--result", required=True)
    ap.add_argument("--segmented", type=int, default=0)
    a = ap.parse_args()
    segmented = a.mode == "oneway" and a.segmented > 1

    server = Receiver(udp_socket(), echo=(a.mode == "echo"), segmented=segmented)
    client = Receiver(udp_socket(), echo=False)
    server.start()
    client.start()
    tcp_result = {}
    tcp_thread = None
    if a.mode == "echo":
        tcp_thread = threading.Thread(target=lambda: tcp_result.update(intact=tcp_exchange()))
        tcp_thread.start()

    sent_bytes = 0
    if segmented:
        for first in range(0, a.count, a.segmented):
            run = b"".join(payload(seq, True) for seq in range(first, min(first + a.segmented, a.count)))
            cmsg = [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("=H", SEGMENT_SIZE))]
            client.sock.sendmsg([run], cmsg, 0, server.sock.getsockname())
            sent_bytes += len(run)
            time.sleep(0.005)
    for seq in range(0 if not segmented else a.count, a.count):
        data = payload(seq)
        client.sock.sendto(data, server.sock.getsockname())
        sent_bytes += len(data)
        if seq % 10 == 9:
            time.sleep(0.005)
    server.last = client.last = time.monotonic()
    if tcp_thread:
        tcp_thread.join()
    settle([server, client], a.quiet)

    delays = sorted(server.delays_ms)
    out = {
        "sent": a.count,
        "sent_bytes": sent_bytes,
        "server_got": len(server.got),
        "server_bytes": sum(server.got.values()),
        "client_got": len(client.got),
        "client_bytes": sum(client.got.values()),
        "bad": server.bad + client.bad,
        "min_delay_ms": delays[0] if delays else None,
        "median_delay_ms": delays[len(delays) // 2] if delays else None,
        "lost": [s for s in range(a.count) if s not in server.got],
    }
    if a.mode == "echo":
        out["tcp_sent_bytes"] = TCP_MESSAGES * TCP_SIZE
        out["tcp_intact_bytes"] = tcp_result.get("intact", 0)
    with open(a.result, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
