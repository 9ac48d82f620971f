#!/usr/bin/env python3
"""Test double of the duet server, and a client that plays the other party of a duet.

Wire (both directions, one TCP connection per session): u32 little-endian length of what
follows (type byte and body, 1..65536; anything else ends the connection), u8 type, body.
  1 JOIN   {u8 master, i32 LE room id, key bytes (at most 255)}
  2 ANSWER {u8 code}
  3 DATA   {i32 LE room id, payload}       relayed unchanged to the partner
  4 CLOSE  {i32 LE room id}
  5 CLOSED {u8 code: 1 the partner ended, 2 the partner's connection dropped}
Pairing by (room id, key): the first joiner gets 1; a joiner of the other role gets 0 and so
does the first; a repeated role or a third joiner gets 2; an empty key gets 3. CLOSE
dissolves the pair with CLOSED 1 to the partner; a dropped connection gives CLOSED 2.

Server mode (default): listens on 127.0.0.1 (port 0 unless --port) and prints one event per
line on standard output, "<event> key=value ...":
  listening port=P
  connected client=K
  frame client=K type=T length=L [master= room= key=HEX | room= size= md5=]   every frame in
  sent client=K type=T [code=C]                                              every frame out
  dropped client=K                   DATA with no partner to relay to
  bad client=K what=W                protocol faults; the connection ends
  closed client=K
Switches: --answer never (joins get no answer), --answer CODE (every join gets CODE, no
pairing), --no-read (connections are accepted and never read).

Client mode (--client --port P): connects, prints "connected", then runs commands read from
standard input, one a line:
  join MASTER ROOM KEY     KEY "-" is the empty key
  data ROOM SIZE SEED      one DATA frame of SIZE bytes (i * 31 + SEED) & 255
  mp3 ROOM PATH [MS]       AudioPackets cut from an MP3 file, one every MS ms (default 130):
                           note 0.0, position, then 5 MP3 frames; prints "mp3 packets=N"
  rate ROOM COUNT PERSEC   COUNT small DATA frames at PERSEC a second; prints "rate sent=N"
  close ROOM
and prints "answer code=C", "closed code=C", "data room=R size=N md5=M" for what arrives;
--record FILE appends the MP3 part (bytes 8..) of every DATA payload received.
Both modes end when standard input is closed (or after --lifetime seconds).
"""
import argparse
import hashlib
import socket
import struct
import sys
import threading
import time

JOIN, ANSWER, DATA, CLOSE, CLOSED = 1, 2, 3, 4, 5
MAX_LENGTH = 65536

out_lock = threading.Lock()
shutdown = threading.Event()


def say(name, **fields):
    line = name + "".join(" %s=%s" % (k, v) for k, v in fields.items())
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def frame(ftype, body=b""):
    return struct.pack("<IB", len(body) + 1, ftype) + body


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


def read_frame(sock):
    """(type, body); None at the end of the stream; ("bad", what) for a broken length."""
    head = recv_exact(sock, 4)
    if head is None:
        return None
    (length,) = struct.unpack("<I", head)
    if length == 0 or length > MAX_LENGTH:
        return ("bad", "length")
    rest = recv_exact(sock, length)
    if rest is None:
        return None
    return (rest[0], rest[1:])


class Conn:
    def __init__(self, sock, number):
        self.sock = sock
        self.k = number
        self.lock = threading.Lock()
        self.pair = None  # (room, key) while in a pair
        self.role = None

    def send(self, ftype, body=b"", **fields):
        try:
            with self.lock:
                self.sock.sendall(frame(ftype, body))
        except OSError:
            return
        say("sent", client=self.k, type=ftype, **fields)


class Server:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.pairs = {}  # (room, key) -> {role: Conn}
        self.count = 0

    def answer(self, conn, code):
        conn.send(ANSWER, bytes([code]), code=code)

    def join(self, conn, master, room, key):
        if self.opts.answer == "never":
            return
        if self.opts.answer is not None:
            self.answer(conn, int(self.opts.answer))
            return
        if not key:
            self.answer(conn, 3)
            return
        with self.lock:
            if conn.pair is not None:
                code, first = 2, None
            else:
                members = self.pairs.setdefault((room, key), {})
                role = "master" if master else "partner"
                if role in members or len(members) >= 2:
                    code, first = 2, None
                else:
                    members[role] = conn
                    conn.pair, conn.role = (room, key), role
                    if len(members) == 1:
                        code, first = 1, None
                    else:
                        code = 0
                        first = [c for r, c in members.items() if r != role][0]
        self.answer(conn, code)
        if first is not None:
            self.answer(first, 0)

    def leave(self, conn, notice):
        """Dissolves the conn's pair; the partner gets CLOSED with the notice code."""
        with self.lock:
            if conn.pair is None:
                return
            members = self.pairs.pop(conn.pair, {})
            others = [c for c in members.values() if c is not conn]
            for c in members.values():
                c.pair, c.role = None, None
        for other in others:
            other.send(CLOSED, bytes([notice]), code=notice)

    def partner_of(self, conn):
        with self.lock:
            if conn.pair is None:
                return None
            for c in self.pairs.get(conn.pair, {}).values():
                if c is not conn:
                    return c
        return None

    def serve(self, sock):
        with self.lock:
            self.count += 1
            conn = Conn(sock, self.count)
        say("connected", client=conn.k)
        if self.opts.no_read:
            shutdown.wait()
            return
        while not shutdown.is_set():
            got = read_frame(sock)
            if got is None:
                break
            ftype, body = got
            if ftype == "bad":
                say("bad", client=conn.k, what=body)
                break
            fields = {"client": conn.k, "type": ftype, "length": len(body) + 1}
            if ftype == JOIN and len(body) >= 5:
                master = body[0]
                room = struct.unpack("<i", body[1:5])[0]
                key = body[5:]
                say("frame", master=master, room=room, key=key.hex() or "-", **fields)
                if len(key) > 255:
                    say("bad", client=conn.k, what="key")
                    break
                self.join(conn, master, room, key)
            elif ftype == DATA and len(body) >= 4:
                room = struct.unpack("<i", body[:4])[0]
                payload = body[4:]
                say("frame", room=room, size=len(payload), md5=hashlib.md5(payload).hexdigest(), **fields)
                other = self.partner_of(conn)
                if other is None:
                    say("dropped", client=conn.k)
                else:
                    other.send(DATA, body, size=len(payload))
            elif ftype == CLOSE and len(body) >= 4:
                say("frame", room=struct.unpack("<i", body[:4])[0], **fields)
                self.leave(conn, 1)
            else:
                say("frame", **fields)
                say("bad", client=conn.k, what="frame")
        self.leave(conn, 2)
        try:
            sock.close()
        except OSError:
            pass
        say("closed", client=conn.k)


def run_server(opts):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", opts.port))
    srv.listen(16)
    srv.settimeout(0.2)
    say("listening", port=srv.getsockname()[1])
    server = Server(opts)
    while not shutdown.is_set():
        try:
            sock, _ = srv.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=server.serve, args=(sock,), daemon=True).start()
    srv.close()


# MPEG audio frame sizes: bit rates (kbit/s) and sample rates by version.
BITRATES_V1 = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
BITRATES_V2 = [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]
RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mp3_frames(data):
    """The layer III frames of an MP3 file (a leading ID3v2 tag is skipped)."""
    pos = 0
    if data[:3] == b"ID3" and len(data) >= 10:
        size = 0
        for b in data[6:10]:
            size = (size << 7) | (b & 0x7F)
        pos = 10 + size
    frames = []
    while pos + 4 <= len(data):
        h = struct.unpack(">I", data[pos:pos + 4])[0]
        version = (h >> 19) & 3
        if (h >> 21) != 0x7FF or version == 1 or ((h >> 17) & 3) != 1:
            pos += 1
            continue
        bindex, rindex, padding = (h >> 12) & 15, (h >> 10) & 3, (h >> 9) & 1
        if bindex in (0, 15) or rindex == 3:
            pos += 1
            continue
        bitrate = (BITRATES_V1 if version == 3 else BITRATES_V2)[bindex] * 1000
        rate = RATES[version][rindex]
        size = (144 if version == 3 else 72) * bitrate // rate + padding
        frames.append(data[pos:pos + size])
        pos += size
    return frames


def run_client(opts):
    sock = socket.create_connection(("127.0.0.1", opts.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    send_lock = threading.Lock()
    say("connected")

    def send(ftype, body):
        with send_lock:
            sock.sendall(frame(ftype, body))

    def reader():
        while True:
            got = read_frame(sock)
            if got is None or got[0] == "bad":
                break
            ftype, body = got
            if ftype == ANSWER and body:
                say("answer", code=body[0])
            elif ftype == CLOSED and body:
                say("closed", code=body[0])
            elif ftype == DATA and len(body) >= 4:
                payload = body[4:]
                if opts.record:
                    with open(opts.record, "ab") as f:
                        f.write(payload[8:])
                say("data", room=struct.unpack("<i", body[:4])[0], size=len(payload),
                    md5=hashlib.md5(payload).hexdigest())
        say("ended")

    threading.Thread(target=reader, daemon=True).start()

    def mp3(room, path, every_ms):
        with open(path, "rb") as f:
            frames = mp3_frames(f.read())
        count = 0
        position = 0
        for i in range(0, len(frames), 5):
            if shutdown.is_set():
                break
            chunk = b"".join(frames[i:i + 5])
            packet = struct.pack("<fi", 0.0, position) + chunk
            try:
                send(DATA, struct.pack("<i", room) + packet)
            except OSError:
                break
            count += 1
            position += every_ms
            time.sleep(every_ms / 1000.0)
        say("mp3", packets=count)

    def rate(room, total, per_second):
        sent = 0
        start = time.monotonic()
        for i in range(total):
            if shutdown.is_set():
                break
            try:
                send(DATA, struct.pack("<i", room) + struct.pack("<fi", 0.0, i) + bytes(16))
            except OSError:
                break
            sent += 1
            delay = start + (i + 1) / per_second - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        say("rate", sent=sent)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "join":
                key = b"" if words[3] == "-" else words[3].encode()
                send(JOIN, bytes([int(words[1])]) + struct.pack("<i", int(words[2])) + key)
            elif words[0] == "data":
                size, seed = int(words[2]), int(words[3])
                payload = bytes((i * 31 + seed) & 255 for i in range(size))
                send(DATA, struct.pack("<i", int(words[1])) + payload)
            elif words[0] == "mp3":
                every = int(words[3]) if len(words) > 3 else 130
                threading.Thread(target=mp3, args=(int(words[1]), words[2], every), daemon=True).start()
            elif words[0] == "rate":
                threading.Thread(target=rate, args=(int(words[1]), int(words[2]), int(words[3])),
                                 daemon=True).start()
            elif words[0] == "close":
                send(CLOSE, struct.pack("<i", int(words[1])))
            say("done", command=words[0])
        except OSError as e:
            say("failed", command=words[0], error=e.errno)
    shutdown.set()
    try:
        sock.close()
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answer", default=None)
    parser.add_argument("--no-read", action="store_true")
    parser.add_argument("--client", action="store_true")
    parser.add_argument("--record", default=None)
    parser.add_argument("--lifetime", type=float, default=0)
    opts = parser.parse_args()
    if opts.lifetime > 0:
        threading.Timer(opts.lifetime, shutdown.set).start()
    if opts.client:
        run_client(opts)
        return

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        shutdown.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    run_server(opts)


if __name__ == "__main__":
    main()
