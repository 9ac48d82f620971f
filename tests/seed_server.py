#!/usr/bin/env python3
"""Test double of the seed server, written from the protocol's byte tables.

Frame (both directions): u16 big-endian length field (= payload length + 1), u8 type,
payload. Payload fields are little-endian. Payload byte 0 is the check byte:
payload[1] XOR payload[-1] (0 for payloads of 0 or 1 bytes); in every client frame
payload[1] repeats the type (0 for data).

Client frames and payload sizes: 1 register (29), 16 channel register (24),
18 channel unregister (24), 8 info (820), 6 heartbeat (18), 5 time (22),
0 data (25-byte header + 1..487 data bytes).
Server frames: 2 register reply (27: 22..25 source id, 26 status), 4 register refused
(23), 7 and 9 notices, 17 channel reply (7: byte 6 status), 19 channel closed (7).

Listens on 127.0.0.1 (port 0 unless --port) and prints one event per line on
standard output, "<event> key=value ...":
  listening port=P
  connected client=K
  frame client=K type=T field=F [decoded fields]   every frame received
  replied client=K type=T                           every frame sent
  bad client=K what=W [...]                         protocol faults of the client
  message client=K channel=C number=N stream=S flag=G length=L fragments=a,b,.. data=HEX
  closed client=K
Ends when standard input is closed or after --lifetime seconds.
"""
import argparse
import select
import socket
import struct
import sys
import threading
import time

CLIENT_SIZES = {1: 29, 16: 24, 18: 24, 8: 820, 6: 18, 5: 22}
DATA_HEADER = 25
MAX_FRAGMENT = 487

out_lock = threading.Lock()
shutdown = threading.Event()


def say(name, **fields):
    line = name + "".join(" %s=%s" % (k, v) for k, v in fields.items())
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def check_byte(payload):
    if len(payload) <= 1:
        return 0
    return payload[1] ^ payload[-1]


def frame(ftype, payload, corrupt_check=False):
    payload = bytearray(payload)
    if payload:
        payload[0] = check_byte(payload)
        if corrupt_check:
            payload[0] ^= 0x5A
    return struct.pack(">HB", len(payload) + 1, ftype) + bytes(payload)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = sock.recv(n - len(buf))
        except OSError:
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


class Session:
    def __init__(self, sock, number, opts):
        self.sock = sock
        self.k = number
        self.opts = opts
        self.counters = {}       # stream -> next expected packet counter
        self.partial = {}        # (channel, number) -> [stream, flag, total, bytearray, [sizes]]
        self.reading = True

    def send(self, ftype, payload, corrupt_check=False):
        try:
            self.sock.sendall(frame(ftype, payload, corrupt_check))
            say("replied", client=self.k, type=ftype)
        except OSError:
            pass

    def send_raw(self, data, ftype):
        try:
            self.sock.sendall(data)
            say("replied", client=self.k, type=ftype)
        except OSError:
            pass

    def notices(self):
        if self.opts.notice:
            self.send(7, bytes([0, 7]) + bytes(30))
            self.send(9, bytes([0, 9]) + bytes(30))

    def delay(self):
        if self.opts.reply_delay > 0:
            time.sleep(self.opts.reply_delay / 1000.0)

    # -- replies --

    def on_register(self, p):
        mode = self.opts.register
        self.notices()
        if mode == "close":
            self.sock.shutdown(socket.SHUT_RDWR)
            return
        if mode == "none":
            return
        self.delay()
        seq = p[2:4]
        if mode == "refuse":
            self.send(4, bytes([0, 4]) + seq + bytes(19))
            return
        status = 2 if mode == "status2" else 0
        reply = bytearray(27)
        reply[1] = 2
        reply[2:4] = seq
        reply[4:20] = p[4:20]
        reply[22:26] = struct.pack("<I", self.opts.source_id)
        reply[26] = status
        if mode == "oversize":
            self.send_raw(struct.pack(">HB", 3000, 2) + bytes(2999), 2)
        elif mode == "zerolength":
            self.send_raw(struct.pack(">HB", 0, 2), 2)
        else:
            self.send(2, reply, corrupt_check=(mode == "badcheck"))

    def on_channel(self, ftype, p):
        if ftype == 18:
            self.delay()
            self.send(19, bytes([0, 19]) + p[2:4] + bytes(3))
            return
        mode = self.opts.channel
        if self.opts.channel_ignore > 0:
            self.opts.channel_ignore -= 1
            mode = "none"
        self.notices()
        if mode == "none":
            return
        self.delay()
        status = 2 if mode == "refuse" else 0
        self.send(17, bytes([0, 17]) + p[2:4] + bytes([0, 0, status]))
        if self.opts.stop_reading == "channel":
            self.reading = False

    # -- data --

    def on_data(self, p):
        source, counter, t, flag, zero, channel, number, total, stream = struct.unpack(
            "<IHIBBIIHB", p[2:DATA_HEADER])
        n = len(p) - DATA_HEADER
        say("frame", client=self.k, type=0, field=len(p) + 1, source=source, counter=counter, time=t,
            flag=flag, channel=channel, number=number, total=total, stream=stream, n=n)
        if source != self.opts.source_id:
            say("bad", client=self.k, what="source", source=source)
        expected = self.counters.get(stream, 0)
        if counter != expected:
            say("bad", client=self.k, what="counter", stream=stream, expected=expected, got=counter)
        self.counters[stream] = (counter + 1) & 0xFFFF
        key = (channel, number)
        data = p[DATA_HEADER:]
        if total:
            if key in self.partial:
                say("bad", client=self.k, what="restarted", number=number)
            self.partial[key] = [stream, flag, total, bytearray(), []]
        elif key not in self.partial:
            say("bad", client=self.k, what="orphan", number=number)
            return
        entry = self.partial[key]
        if entry[0] != stream or entry[1] != flag:
            say("bad", client=self.k, what="mixed", number=number)
        entry[3] += data
        entry[4].append(n)
        if len(entry[3]) > entry[2]:
            say("bad", client=self.k, what="overrun", number=number)
            del self.partial[key]
        elif len(entry[3]) == entry[2]:
            say("message", client=self.k, channel=channel, number=number, stream=stream, flag=flag,
                length=entry[2], fragments=",".join(str(x) for x in entry[4]), data=entry[3].hex())
            del self.partial[key]

    # -- loop --

    def run(self):
        say("connected", client=self.k)
        try:
            while not shutdown.is_set():
                if not self.reading:
                    time.sleep(0.05)
                    continue
                r, _, _ = select.select([self.sock], [], [], 0.1)
                if not r:
                    continue
                head = recv_exact(self.sock, 3)
                if head is None:
                    break
                field, ftype = struct.unpack(">HB", head)
                if field == 0:
                    say("bad", client=self.k, what="zero_length")
                    break
                p = recv_exact(self.sock, field - 1)
                if p is None:
                    break
                self.handle(ftype, field, p)
        finally:
            say("closed", client=self.k)
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, ftype, field, p):
        if len(p) > 0 and p[0] != check_byte(p):
            say("bad", client=self.k, what="check", type=ftype)
        if len(p) < 2 or p[1] != ftype:
            say("bad", client=self.k, what="type_byte", type=ftype)
        if ftype == 0:
            if not DATA_HEADER < len(p) <= DATA_HEADER + MAX_FRAGMENT:
                say("bad", client=self.k, what="size", type=ftype, size=len(p))
                return
            self.on_data(p)
            return
        if ftype not in CLIENT_SIZES:
            say("bad", client=self.k, what="unknown_type", type=ftype)
            return
        if len(p) != CLIENT_SIZES[ftype]:
            say("bad", client=self.k, what="size", type=ftype, size=len(p))
            return
        fields = {}
        if ftype in (1, 16, 18, 8):
            fields["seq"] = struct.unpack("<H", p[2:4])[0]
            fields["digest"] = p[4:20].hex()
        else:
            fields["digest"] = p[2:18].hex()
        if ftype == 1:
            fields["word20"] = struct.unpack("<I", p[20:24])[0]
            fields["byte28"] = p[28]
        if ftype in (16, 18):
            fields["channel"] = struct.unpack("<I", p[20:24])[0]
        if ftype == 5:
            fields["time"] = struct.unpack("<I", p[18:22])[0]
        say("frame", client=self.k, type=ftype, field=field, **fields)
        if ftype == 1:
            self.on_register(p)
        elif ftype in (16, 18):
            self.on_channel(ftype, p)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--register", default="accept",
                    choices=["accept", "none", "refuse", "status2", "badcheck", "oversize", "zerolength", "close"],
                    help="answer to a register request")
    ap.add_argument("--channel", default="accept", choices=["accept", "none", "refuse"],
                    help="answer to a channel register request")
    ap.add_argument("--channel-ignore", type=int, default=0,
                    help="leave this many channel register requests unanswered first")
    ap.add_argument("--notice", action="store_true", help="send notices 7 and 9 before every reply")
    ap.add_argument("--reply-delay", type=int, default=0, help="milliseconds before a reply")
    ap.add_argument("--stop-reading", default="never", choices=["never", "channel"],
                    help="stop reading after answering the channel registration")
    ap.add_argument("--source-id", type=int, default=0x0A0B0C0D)
    ap.add_argument("--lifetime", type=float, default=120.0)
    opts = ap.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if opts.stop_reading != "never":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # inherited by accepted sockets
    listener.bind(("127.0.0.1", opts.port))
    listener.listen(8)
    say("listening", port=listener.getsockname()[1])

    def accept_loop():
        number = 0
        while not shutdown.is_set():
            r, _, _ = select.select([listener], [], [], 0.1)
            if not r:
                continue
            sock, _ = listener.accept()
            number += 1
            threading.Thread(target=Session(sock, number, opts).run, daemon=True).start()

    acceptor = threading.Thread(target=accept_loop, daemon=True)
    acceptor.start()
    deadline = time.monotonic() + opts.lifetime
    while time.monotonic() < deadline:
        r, _, _ = select.select([sys.stdin], [], [], 0.2)
        if r and not sys.stdin.buffer.read1(4096):
            break
    shutdown.set()
    acceptor.join(1)
    listener.close()


if __name__ == "__main__":
    main()
