#!/usr/bin/env python3
"""Test double of the P2P server, written from the neighbour messages' byte tables.

Kind-3 message connection (TCP): u16 big-endian L (= 1 + payload length), u8 type,
payload. Payload integers are little-endian. Byte 0 of every payload is the check byte
payload[1] XOR payload[-1]. Peer id and key are u32; a channel id is 16 bytes.
Member record (27): access u8, id u32, external ip u32, capacity u16, net pos f32, join
time u32, external udp port u16, tcp port u16 + http port u16 (or internal ip u32),
internal udp port u16. Status (6): hop u8, outgoing rate u16, capacity u16, percent u8.

Messages (type: payload):
  'd' 100 peer info, 'e' 101 its reply (54): check, id, record(27), status(6), channel(16)
  'f' 102 member table (9 + 27n): check, id, u32 n, n records
  'i' 105 bye, 'j' 106 quit (5): check, id
  'k' 107 supervise (9): check, id, key
  'l' 108 ping (13): check, 0xFFFFFFFF, u32 sec, u32 usec
  'm' 109 ping reply (13): check, replier id, bytes 5-12 of the ping
  'r' 114 status (11): check, id, status(6)
  's' 115 seed vacant (any), 'v' 118 application data (any)
  't' 116 connect to the P2P server (10): check, id, server id, u8 hand-over flag
  'u' 117 seed-peer state (6): check, id, u8 state
  200 come in (51): check, record(27), channel(16), status(6), u8 hand-over flag
  'o' 111 packet request (7 + 2n, 1 <= n <= 512): check, requester id, u16 n, n x u16 numbers

The server listens on 127.0.0.3 (port 0 unless given), checks every check byte, records
every message, answers a ping of 13 bytes or more with a ping reply carrying its own id,
and on command sends 's', 'v' or a bye to a seed (named by the peer id of its 200), or
closes the seed's connection.

Media source (started by "p2p-media KEY [SEQ [SUB]]"): frames of 1 to 3 pieces (frame ids from 1),
sub-stream SUB (default 0),
cut into media packets, issued at the pack rate in sequence order (from SEQ, default 0) and
pushed to every seed as 'n' 110: [check][0x01 = pushed, hop 1][packet]. A packet is the
18-byte header (u16 seq, u32 timestamp, u8 priority/layer 0, u32 stream key, u32 frame id,
u16 frame length on a frame's first packet else 0, u8 sub-stream SUB) and its piece of the
frame; the timestamp is the stream time of the clock shared with the tracking double. Every
200 ms each seed gets a notice 'p' 112 in plain groups announcing every number issued since
the last one (dropped ones too): [check][u32 own id][u16 base seq][u32 base timestamp][u8 0]
[u8 layer 0, coding flag 0], then group 0: [u8 0][u16 n][n x u16].
The source keeps the last HELD issued packets (dropped ones too). A well-formed request 'o'
(right check byte, 7 + 2n bytes, 1 <= n <= 512) is answered at once, in request order, with
one 'n' [check][0x80 = pulled | hop 1][packet] per held number; numbers not held are skipped.
Every request is recorded in its p2p-msg line (count, form, seqs) and a p2p-answer line.
  p2p-drop SEQ[,SEQ...]   those numbers are issued and announced but never pushed (a request
                          still gets them)
  p2p-malformed KIND      one bad body to every seed: short ('n' of 10 bytes), badcheck ('n'
                          with a wrong check byte), coded2000 ('p' whose coded run group claims
                          2000 numbers), oldbase ('p' with a base timestamp 70 s old)
  p2p-media-stop          the source stops (the numbering goes on at the next start)
  p2p-piece MIN MAX       frame pieces of MIN to MAX bytes from the next frame on (50 900)
  p2p-count               "p2p-count bytes=N": bytes sent on all connections so far (frame
                          heads included), for upload figures

Init messages (set by "p2p-init VERSION N"): the server holds N pieces of VERSION, piece S
being the text "init version=V seq=S total=N" padded with '.' to 40 + 17 * S bytes.
  'x' 120 request (9): check, 4 x 0, u16 version asked for, u16 seq asked for
  'w' 119 piece (11 + n): check, 4 x 0, u16 version, u16 seq, u16 total, piece
A request is answered with the piece (total 0 when N is 0) when the held version is not lower than the one asked
for and the piece exists, else with 0xFFFF in version, seq and total and no piece. A new
version also goes out unasked as its piece 0 to every seed (a peer whose set is complete asks
no more).

Events, one per line, "<event> key=value ...", t = ms on the owner's clock:
  p2p-listening port=P id=I
  p2p-connected conn=K src=IP:PORT t=T
  p2p-msg conn=K type=N name=NAME check=ok|bad|- length=L size=ok|bad t=T [fields]
      (a request adds id=I count=N form=ok|bad seqs=S,S,...)
  p2p-answer conn=K count=N held=H sent=S   (after a well-formed request)
  p2p-sent conn=K type=N length=L t=T   (not for media packets and notices)
  p2p-frame id=I key=K pieces=P length=L sha1=HEX first=SEQ ts=STREAM mono=MS
      (mono: CLOCK_MONOTONIC ms when the frame's first packet was issued)
  p2p-packet seq=S frame=I ts=STREAM sent=N|dropped
  p2p-notice seqs=N base=S
  p2p-closed conn=K t=T
  p2p-init version=V n=N sha1=HEX,HEX...   (the pieces held from now on)
Commands (standard input when run alone; the tracking double passes its "p2p-..." words):
  p2p-vacant ID | p2p-app ID HEX | p2p-bye ID | p2p-close ID |
  p2p-media KEY [SEQ [SUB]] | p2p-media-stop | p2p-drop LIST | p2p-malformed KIND | p2p-piece MIN MAX |
  p2p-init VERSION N | p2p-count | quit

A singer instead of random frames: "p2p-media-files KEY MP3 [FLV]" runs the media source
over files, looping: AudioPackets (note 0.0, position, 5 MP3 frames) every 130 ms on
sub-stream 9 and, from the FLV, each video tag (with its back pointer) behind its u32
timestamp on sub-stream 7, at the tags' own times; a frame over 900 bytes goes in several
pieces, nothing is issued before its frame is due, "p2p-frame" lines add sub=S, and
p2p-media-stop stops it.

This module is also the tests' codec of these messages (MsgClient and the builders below).
"""
import collections
import hashlib
import random
import socket
import struct
import sys
import threading
import time

SERVER_ID = 0x7FFFFFFF

NAMES = {100: "peer-info", 101: "peer-info-reply", 102: "member-table", 105: "bye", 106: "quit",
         107: "supervise", 108: "ping", 109: "ping-reply", 111: "req-packet", 114: "status", 115: "seed-vacant",
         116: "connect-server", 117: "seed-state", 118: "app-data", 119: "init-piece", 120: "init-req",
         200: "come-in"}
SIZES = {100: 54, 101: 54, 105: 5, 106: 5, 107: 9, 108: 13, 109: 13, 114: 11, 116: 10, 117: 6, 120: 9, 200: 51}


# --- codec -----------------------------------------------------------------------------
def check_byte(payload):
    return payload[1] ^ payload[-1] if len(payload) >= 2 else 0


def with_check(payload):
    """The payload with byte 0 set to its check byte."""
    payload = bytearray(payload)
    if payload:
        payload[0] = check_byte(payload)
    return bytes(payload)


def check_text(payload):
    if len(payload) < 2:
        return "-"
    return "ok" if payload[0] == check_byte(payload) else "bad"


def frame(mtype, payload):
    return struct.pack(">HB", len(payload) + 1, mtype) + payload


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = sock.recv(n - len(buf))
        except (OSError, ValueError):
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


def read_frame(sock):
    """(type, payload), or None when the connection ends or the frame is malformed."""
    head = recv_exact(sock, 2)
    if head is None:
        return None
    (length,) = struct.unpack(">H", head)
    if length < 1:
        return None
    body = recv_exact(sock, length)
    if body is None:
        return None
    return body[0], body[1:]


def member_record(access, pid, ext_ip, cap=0, pos=0.0, join=0, ext_udp=0, tcp=0, http=0, int_udp=0):
    return struct.pack("<BIIHfIHHHH", access, pid, ext_ip, cap, pos, join, ext_udp, tcp, http, int_udp)


def status(hop=0, rate=0, cap=0, pct=20):
    return struct.pack("<BHHB", hop, rate, cap, pct)


def peer_info(pid, record, channel, stat=None):
    return with_check(b"\0" + struct.pack("<I", pid) + record + (stat or status()) + channel)


def bye(pid):
    return with_check(b"\0" + struct.pack("<I", pid))


def ping(length=13, sec=None, usec=None):
    t = time.time()
    body = b"\0" + struct.pack("<III", 0xFFFFFFFF, int(t) if sec is None else sec,
                               int((t % 1) * 1e6) if usec is None else usec)
    body = (body + bytes(range(7, 7 + max(0, length - 13))))[:length]
    return with_check(body)


def connect_server(pid, server_id, flag):
    return with_check(b"\0" + struct.pack("<IIB", pid, server_id, flag))


def ip_value(dotted):
    a, b, c, d = (int(x) for x in dotted.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def ip_text(value):
    return "%d.%d.%d.%d" % ((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255)


def request_numbers(p):
    """The numbers of a packet request, or None when it is not well-formed (7 + 2n bytes,
    1 <= n <= 512)."""
    if len(p) < 7:
        return None
    (n,) = struct.unpack_from("<H", p, 5)
    if not 1 <= n <= 512 or len(p) != 7 + 2 * n:
        return None
    return list(struct.unpack_from("<%dH" % n, p, 7))


def req_packet(pid, seqs):
    return with_check(b"\0" + struct.pack("<IH", pid, len(seqs)) + b"".join(struct.pack("<H", q) for q in seqs))


def describe(mtype, p):
    """The decoded fields of one message, for the event lines."""
    f = {}
    if mtype == 111:
        seqs = request_numbers(p)
        if len(p) >= 7:
            f.update(id=struct.unpack_from("<I", p, 1)[0], count=struct.unpack_from("<H", p, 5)[0])
        f.update(form="ok" if seqs is not None else "bad", seqs=",".join(str(q) for q in seqs or []) or "-")
        return f
    if mtype in SIZES:
        f["size"] = "ok" if len(p) == SIZES[mtype] else "bad"
    if mtype == 200 and len(p) >= 51:
        access, pid, ext_ip = struct.unpack_from("<BII", p, 1)
        hop, rate, cap, pct = struct.unpack_from("<BHHB", p, 44)
        f.update(id=pid, access=access, ext_ip=ip_text(ext_ip), channel=p[28:44].hex(), hop=hop, rate=rate,
                 cap=cap, pct=pct, handover=p[50], record=p[1:28].hex())
    elif mtype in (100, 101) and len(p) >= 54:
        pid, access, rid = struct.unpack_from("<IBI", p, 1)
        f.update(id=pid, access=access, record_id=rid, channel=p[38:54].hex(), pct=p[37])
    elif mtype == 102 and len(p) >= 9:
        pid, n = struct.unpack_from("<II", p, 1)
        ids = [struct.unpack_from("<I", p, 9 + 27 * i + 1)[0] for i in range(min(n, (len(p) - 9) // 27))]
        f.update(id=pid, n=n, size="ok" if len(p) == 9 + 27 * n else "bad",
                 members=",".join(str(i) for i in ids) or "-")
    elif mtype in (105, 106, 109, 114, 116, 117, 107) and len(p) >= 5:
        f["id"] = struct.unpack_from("<I", p, 1)[0]
        if mtype == 107 and len(p) >= 9:
            f["key"] = "%08x" % struct.unpack_from("<I", p, 5)[0]
        elif mtype == 114 and len(p) >= 11:
            f.update(zip(("hop", "rate", "cap", "pct"), struct.unpack_from("<BHHB", p, 5)))
        elif mtype == 116 and len(p) >= 10:
            f.update(server=struct.unpack_from("<I", p, 5)[0], flag=p[9])
        elif mtype == 117 and len(p) >= 6:
            f["state"] = p[5]
    elif mtype in (119, 120) and len(p) >= 9:
        f.update(version=struct.unpack_from("<H", p, 5)[0], seq=struct.unpack_from("<H", p, 7)[0])
        if mtype == 119 and len(p) >= 11:
            f["total"] = struct.unpack_from("<H", p, 9)[0]
    return f


def init_piece_text(version, seq, total):
    """Piece seq of an init-message version as the double holds it."""
    text = b"init version=%d seq=%d total=%d" % (version, seq, total)
    return text.ljust(40 + 17 * seq, b".")


def init_piece(version, seq, total, piece=b""):
    return with_check(b"\0" + struct.pack("<IHHH", 0, version, seq, total) + piece)


def init_request(version, seq):
    return with_check(b"\0" + struct.pack("<IHH", 0, version, seq))


class MsgClient:
    """One message connection from a test to a peer or to the double."""

    def __init__(self, host, port, timeout=60):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, mtype, payload):
        self.sock.sendall(frame(mtype, payload))

    def recv(self, timeout=60):
        """(type, payload), or None when the other side closed."""
        self.sock.settimeout(timeout)
        return read_frame(self.sock)

    def recv_until(self, mtype, timeout=60):
        """The first message of that type, skipping others; None at the end."""
        end = time.time() + timeout
        while time.time() < end:
            m = self.recv(max(0.1, end - time.time()))
            if m is None or m[0] == mtype:
                return m
        return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# --- the server ------------------------------------------------------------------------
class P2PServer:
    def __init__(self, say, now_ms, own_id=SERVER_ID, host="127.0.0.3", port=0, stream_ms=None, pack_rate=40,
                 held=4096):
        self.say = say
        start = time.time()
        self.stream_ms = stream_ms or (lambda: 1000 + int((time.time() - start) * 1000))
        self.pack_rate = max(1, pack_rate)
        self.media_stop = None  # Event of the running source
        self.next_seq = 0
        self.next_frame = 1
        self.dropping = set()
        self.piece_range = (50, 900)
        self.held_max = held
        self.held = {}  # seq -> packet of the recent issued packets
        self.held_order = collections.deque()
        self.rng = random.Random(5)
        self.sent_bytes = 0
        self.now_ms = now_ms
        self.own_id = own_id
        self.init_version = None  # the init pieces held: version and list of pieces
        self.init_pieces = []
        self.lock = threading.Lock()
        self.conns = {}  # conn number -> (socket, send lock)
        self.seeds = {}  # peer id of a 200 -> conn number
        self.count = 0
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.host = host
        self.port = self.listener.getsockname()[1]

    def start(self):
        self.say("p2p-listening", port=self.port, id=self.own_id)
        threading.Thread(target=self.serve, daemon=True).start()
        return self.port

    def stop(self):
        self.stopping.set()
        try:
            self.listener.close()
        except OSError:
            pass

    def serve(self):
        self.listener.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                sock, peer = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            with self.lock:
                self.count += 1
                k = self.count
                self.conns[k] = (sock, threading.Lock())
            self.say("p2p-connected", conn=k, src="%s:%d" % peer, t=self.now_ms())
            threading.Thread(target=self.session, args=(sock, k), daemon=True).start()

    def session(self, sock, k):
        try:
            while not self.stopping.is_set():
                m = read_frame(sock)
                if m is None:
                    break
                self.on_msg(k, *m)
        finally:
            with self.lock:
                self.conns.pop(k, None)
                for pid in [p for p, c in self.seeds.items() if c == k]:
                    del self.seeds[pid]
            try:
                sock.close()
            except OSError:
                pass
            self.say("p2p-closed", conn=k, t=self.now_ms())

    def on_msg(self, k, mtype, p):
        fields = dict(conn=k, type=mtype, name=NAMES.get(mtype, "unknown"), check=check_text(p), length=len(p))
        fields["t"] = self.now_ms()
        fields.update(describe(mtype, p))
        if mtype == 200 and "id" in fields:
            with self.lock:
                self.seeds[fields["id"]] = k
        self.say("p2p-msg", **fields)
        if mtype == 108 and len(p) >= 13:
            self.send(k, 109, with_check(b"\0" + struct.pack("<I", self.own_id) + p[5:13]))
        elif mtype == 111 and fields["check"] == "ok" and fields["form"] == "ok":
            self.answer_request(k, request_numbers(p))
        elif mtype == 120 and len(p) >= 9 and fields["check"] == "ok":
            self.send(k, 119, self.init_answer(*struct.unpack_from("<HH", p, 5)))

    def answer_request(self, k, seqs):
        with self.lock:
            packets = [self.held[q] for q in seqs if q in self.held]
        sent = sum(1 for packet in packets if self.send(k, 110, with_check(b"\0\x81" + packet), quiet=True))
        self.say("p2p-answer", conn=k, count=len(seqs), held=len(packets), sent=sent)

    def hold(self, seq, packet):
        with self.lock:
            if seq not in self.held:
                self.held_order.append(seq)
            self.held[seq] = packet
            while len(self.held_order) > self.held_max:
                self.held.pop(self.held_order.popleft(), None)

    def init_answer(self, version, seq):
        with self.lock:
            held, pieces = self.init_version, self.init_pieces
        if held is not None and held >= version and not pieces:
            return init_piece(held, seq, 0)  # the version has no pieces
        if held is None or held < version or seq >= len(pieces):
            return init_piece(0xFFFF, 0xFFFF, 0xFFFF)
        return init_piece(held, seq, len(pieces), pieces[seq])

    def set_init(self, version, n):
        pieces = [init_piece_text(version, s, n) for s in range(n)]
        with self.lock:
            changed = self.init_version != version
            self.init_version, self.init_pieces = version, pieces
            seeds = sorted(set(self.seeds.values()))
        self.say("p2p-init", version=version, n=n, sha1=",".join(hashlib.sha1(q).hexdigest() for q in pieces) or "-")
        if changed and pieces:
            for k in seeds:
                self.send(k, 119, init_piece(version, 0, n, pieces[0]))

    def send(self, k, mtype, payload, quiet=False):
        with self.lock:
            entry = self.conns.get(k)
        if not entry:
            return False
        sock, send_lock = entry
        try:
            with send_lock:
                sock.sendall(frame(mtype, payload))
                with self.lock:
                    self.sent_bytes += len(payload) + 3
        except OSError:
            return False
        if not quiet:
            self.say("p2p-sent", conn=k, type=mtype, length=len(payload), t=self.now_ms())
        return True

    def to_seeds(self, mtype, payload, quiet=True):
        with self.lock:
            targets = sorted(set(self.seeds.values()))
        return sum(1 for k in targets if self.send(k, mtype, payload, quiet))

    # --- media source --------------------------------------------------------------
    def notice(self, seqs, base_ts, group_bytes=None, coded=False):
        head = b"\0" + struct.pack("<IHIBB", self.own_id, seqs[0] if seqs else 0, base_ts & 0xFFFFFFFF, 0,
                                    0x10 if coded else 0)
        if group_bytes is None:
            group_bytes = struct.pack("<BH", 0, len(seqs)) + b"".join(struct.pack("<H", q) for q in seqs)
        return with_check(head + group_bytes)

    def media(self, key, stop, sub=0):
        """Random frames of 1 to 3 pieces, one packet due at every tick."""
        def frames(_elapsed):
            return sub, [bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(*self.piece_range)))
                         for _ in range(self.rng.randint(1, 3))]
        self.issue(key, stop, frames)

    def singer(self, key, stop, source):
        """A singer's frames from files (source yields (due s, sub-stream, frame)), each issued
        when it is due, cut into pieces of at most 900 bytes."""
        due = None

        def frames(elapsed):
            nonlocal due
            due = due or next(source)
            if elapsed < due[0]:
                return None
            _, sub, whole = due
            due = None
            return sub, [whole[i:i + 900] for i in range(0, len(whole), 900)]
        self.issue(key, stop, frames)

    def issue(self, key, stop, frames):
        """The media source's loop: frames(elapsed s) gives the next frame as (sub-stream,
        pieces), or None while none is due; its packets go out one a tick at the pack rate,
        in sequence order, with a notice every 200 ms."""
        period = 1.0 / self.pack_rate
        began = next_at = last_notice = time.monotonic()
        announced = []  # (seq, ts) issued since the last notice
        queue = []  # packets of the frame being cut
        while not stop.is_set() and not self.stopping.is_set():
            now = time.monotonic()
            if now - last_notice >= 0.2:
                last_notice = now
                if announced:
                    self.to_seeds(112, self.notice([q for q, _ in announced], announced[0][1]))
                    self.say("p2p-notice", seqs=len(announced), base=announced[0][0])
                    announced = []
            if now < next_at:
                time.sleep(min(next_at - now, 0.05))
                continue
            next_at += period
            ts = self.stream_ms() & 0xFFFFFFFF
            if not queue:
                frame = frames(now - began)
                if frame is None:
                    continue
                sub, pieces = frame
                fid = self.next_frame
                self.next_frame += 1
                whole = b"".join(pieces)
                queue = [(fid, len(whole) if i == 0 else 0, piece, sub) for i, piece in enumerate(pieces)]
                self.say("p2p-frame", id=fid, key=key, pieces=len(pieces), length=len(whole),
                         sha1=hashlib.sha1(whole).hexdigest(), first=self.next_seq, ts=ts,
                         mono="%.0f" % (time.monotonic() * 1000), sub=sub)
            fid, flen, piece, sub = queue.pop(0)
            seq = self.next_seq
            self.next_seq = (seq + 1) & 0xFFFF
            packet = struct.pack("<HIBIIHB", seq, ts, 0, key & 0xFFFFFFFF, fid, flen, sub) + piece
            self.hold(seq, packet)
            if seq in self.dropping:
                self.dropping.discard(seq)
                self.say("p2p-packet", seq=seq, frame=fid, ts=ts, sent="dropped")
            else:
                n = self.to_seeds(110, with_check(b"\0\x01" + packet))
                self.say("p2p-packet", seq=seq, frame=fid, ts=ts, sent=n)
            announced.append((seq, ts))

    def malformed(self, kind):
        ts = self.stream_ms()
        last = (self.next_seq - 1) & 0xFFFF
        if kind == "short":
            return self.to_seeds(110, with_check(b"\0\x01" + bytes(8)))
        if kind == "badcheck":
            body = bytearray(with_check(b"\0\x01" + struct.pack("<HIBIIHB", last, ts, 0, 1, 1, 4, 0) + b"abcd"))
            body[0] ^= 0x5A
            return self.to_seeds(110, bytes(body))
        if kind == "coded2000":
            # One run (k 0, b 12) of 2000 numbers from the newest one on.
            coded = (last | (2000 << 16)).to_bytes(4, "little")
            group = struct.pack("<BH", 0, 12 | (len(coded) << 4)) + coded
            return self.to_seeds(112, self.notice([last], ts, group, coded=True))
        if kind == "oldbase":
            return self.to_seeds(112, self.notice([last], ts - 70000))
        return -1

    def command(self, words):
        """Runs one "p2p-..." command; False when the words are not one."""
        if words and words[0] == "p2p-media-files" and len(words) > 2:
            try:
                source = singer_frames(words[2], words[3] if len(words) > 3 else None)
            except (OSError, ValueError) as e:
                self.say("ok", command=words[0], done=0, error=type(e).__name__)
                return True
            if self.media_stop:
                self.media_stop.set()
            self.media_stop = threading.Event()
            threading.Thread(target=self.singer, args=(int(words[1]), self.media_stop, source), daemon=True).start()
            self.say("ok", command=words[0], done=1)
            return True
        if words and words[0] == "p2p-media" and len(words) > 1:
            if self.media_stop:
                self.media_stop.set()
            if len(words) > 2:
                self.next_seq = int(words[2]) & 0xFFFF
            self.media_stop = threading.Event()
            sub = int(words[3]) & 0xFF if len(words) > 3 else 0
            threading.Thread(target=self.media, args=(int(words[1]), self.media_stop, sub), daemon=True).start()
            self.say("ok", command=words[0], done=1)
            return True
        if words and words[0] == "p2p-media-stop":
            if self.media_stop:
                self.media_stop.set()
            self.say("ok", command=words[0], done=1)
            return True
        if words and words[0] == "p2p-count":
            with self.lock:
                n = self.sent_bytes
            self.say("p2p-count", bytes=n)
            return True
        if words and words[0] == "p2p-drop" and len(words) > 1:
            self.dropping.update(int(x) for x in words[1].split(",") if x)
            self.say("ok", command=words[0], done=1)
            return True
        if words and words[0] == "p2p-piece" and len(words) > 2:
            low, high = int(words[1]), int(words[2])
            ok = 1 <= low <= high <= 1400 - 2 - 18
            if ok:
                self.piece_range = (low, high)
            self.say("ok", command=words[0], done=1 if ok else 0)
            return True
        if words and words[0] == "p2p-init" and len(words) > 2:
            self.set_init(int(words[1]) & 0xFFFF, max(0, min(int(words[2]), 1024)))
            self.say("ok", command=words[0], done=1)
            return True
        if words and words[0] == "p2p-malformed" and len(words) > 1:
            n = self.malformed(words[1])
            self.say("ok", command=words[0], kind=words[1], seeds=n, done=1 if n >= 0 else 0)
            return True
        return self.seed_command(words)

    def seed_command(self, words):
        if len(words) < 2 or words[0] not in ("p2p-vacant", "p2p-app", "p2p-bye", "p2p-close"):
            return False
        with self.lock:
            k = self.seeds.get(int(words[1]))
            entry = self.conns.get(k) if k else None
        own = struct.pack("<I", self.own_id)
        ok = entry is not None
        if ok and words[0] == "p2p-vacant":
            ok = self.send(k, 115, with_check(b"\0" + own))
        elif ok and words[0] == "p2p-app":
            ok = self.send(k, 118, bytes.fromhex(words[2] if len(words) > 2 else ""))
        elif ok and words[0] == "p2p-bye":
            ok = self.send(k, 105, with_check(b"\0" + own))
        elif ok:
            try:
                entry[0].shutdown(socket.SHUT_RDWR)
            except OSError:
                ok = False
        self.say("ok", command=words[0], seed=words[1], conn=k or 0, done=1 if ok else 0)
        return True


def flv_video_tags(data):
    """(timestamp ms, whole tag with its back pointer) of every video tag of an FLV file."""
    if data[:3] != b"FLV" or len(data) < 13:
        raise ValueError("not an FLV file")
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        end = pos + 11 + size + 4
        if end > len(data):
            break
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        if data[pos] & 0x1F == 9:
            tags.append((ts, data[pos:end]))
        pos = end
    return tags


def singer_frames(mp3_path, flv_path=None, audio_ms=130):
    """A singer's frames, looping for ever: (due seconds from the start, sub-stream, frame)."""
    from duet_server import mp3_frames
    with open(mp3_path, "rb") as f:
        audio = mp3_frames(f.read())
    if not audio:
        raise ValueError("no MP3 frames")
    video = []
    if flv_path:
        with open(flv_path, "rb") as f:
            video = flv_video_tags(f.read())
    packets = [b"".join(audio[i:i + 5]) for i in range(0, len(audio), 5)]
    audio_loop = len(packets) * audio_ms
    video_loop = (video[-1][0] + 200) if video else 0
    a = v = 0
    while True:
        a_ms = a * audio_ms
        v_ms = (v // len(video)) * video_loop + video[v % len(video)][0] if video else None
        if v_ms is None or a_ms <= v_ms:
            yield a_ms / 1000.0, 9, struct.pack("<fi", 0.0, a_ms % (audio_loop or 1)) + packets[a % len(packets)]
            a += 1
        else:
            yield v_ms / 1000.0, 7, struct.pack("<I", v_ms & 0xFFFFFFFF) + video[v % len(video)][1]
            v += 1


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.3")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--id", type=int, default=SERVER_ID)
    ap.add_argument("--pack-rate", type=int, default=40)
    opts = ap.parse_args()
    start = time.time()
    out_lock = threading.Lock()

    def say(event, **fields):
        with out_lock:
            sys.stdout.write(event + "".join(" %s=%s" % kv for kv in fields.items()) + "\n")
            sys.stdout.flush()

    server = P2PServer(say, lambda: "%.0f" % ((time.time() - start) * 1000), opts.id, opts.host, opts.port,
                       pack_rate=opts.pack_rate)
    server.start()
    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "quit":
            break
        if words and not server.command(words):
            say("ok", command=words[0], done=0)
    server.stop()
    say("bye")


if __name__ == "__main__":
    main()
