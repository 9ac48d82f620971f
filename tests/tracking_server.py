#!/usr/bin/env python3
"""Test double of the tracking server, written from the protocol's byte tables.

TCP frame: u16 big-endian L (= 1 + payload length), u8 type, payload. One exchange per
connection; the server closes the connection after its reply. Payload integers are
little-endian; an IPv4 address a.b.c.d travels as the bytes d, c, b, a; a port as its
value. Byte 0 of every peer message is the check byte payload[1] XOR payload[-1] (time sync:
0). Peer messages: 0 login (35, or 43 + 4n with the cached status), 1 logout (51),
2 alive (25), 3 report (30), 5 failure (59), 7 get peers (25); the head of 1, 2, 3, 5, 7
and 13 is check(1) channel(16) id(4) key(4).
Replies: 8 login reply (53 + 27n), 9 get-peers reply (1 + 27n).
UDP datagrams: 0x00, type, payload. 10 access-type request and 12 NAT keep-alive (no
payload), 13 time sync (25); replies 11 (14-byte payload: u32 0, u16 source port of the
request, u32 sec, u32 usec) and 14 (20-byte payload: sec, usec, stream timestamp, its sec,
its usec).
Member record (27): access u8, id u32, external ip u32, capacity u16, net pos f32, join
time u32, external udp port u16, tcp port u16 + http port u16 (public and server members)
or internal ip u32 (others), internal udp port u16.

Sockets: TCP on 127.0.0.1 (port 0 unless --port); UDP U1 and U1p on 127.0.0.1, U2 and U2p
on 127.0.0.2 (the login reply names U1's port as the primary and 127.0.0.2:U2 as the
secondary address).

Events on standard output, one per line, "<event> key=value ...", t = ms since start:
  listening tcp=P u1=P u1p=P u2=P u2p=P
  accepting                                    (the listener has started)
  connected conn=K t=T
  msg conn=K type=N name=NAME check=ok|bad length=L t=T [fields]
  replied conn=K type=N length=L t=T
  closed conn=K t=T
  dgram sock=S type=N src=IP:PORT length=L t=T [fields]
  dgram-reply sock=S type=N dst=IP:PORT t=T
Knobs (arguments, and the same words as commands on standard input):
  --listen-after S      bind at once but accept only after S seconds (refused before)
  --login-faults LIST   faults of the next logins, one each: close (no reply), short
                        (52-byte reply), type (wrong type), none
  --peers-fault long    get-peers replies one byte too long
  --reply-delay S       wait S seconds before every reply
  --pack-rate N         (25)
  --external-ip IP      instead of the connection's peer address
  --p2p-server IP:PORT  listed as a member with access byte 0 and named in the reply
  --list-at-login A     list a peer from its login with access byte A (else after its report),
                        with the UDP, TCP and HTTP ports of its login
  --p2p                 run the P2P server double (p2p_server.py) in this process on
                        127.0.0.3 and list it as the server member (its id, access 0x04:
                        server, open; no UDP port, its TCP port as TCP and HTTP port);
                        "listening" adds p2p=PORT
  --p2p-withhold LIST   logins (numbered from 1 in arrival order) whose reply leaves the
                        server member out; get-peers replies always list it
  --sync-zero N         the first N time-sync replies carry stream timestamp 0
  --answer LIST         access-type answers "recv>send" pairs (default U1>U1,U2>U2): which of
                        U1, U1p, U2, U2p answer a probe received on U1 or U2
  --mapped-plus LIST    answers sent from these sockets report the request's source port + 1
                        (a symmetric NAT's other mapping), e.g. U2
  --relay-routed        a routed datagram (0x00 'h' ...) arriving at U1 is sent on unchanged from U1
                        to the external UDP address of the member its header names as the
                        destination (bytes 7-10 after 0x00 'h'): "dgram-relay dst=IP:PORT id=D
                        length=L crc=C t=T" ("dst=-" when no such member); the dgram line of a
                        routed datagram carries crc=C (CRC-32 of the whole datagram)
Every dgram line carries ttl=N, the time-to-live the datagram arrived with (IP_RECVTTL).
Commands: login-fault F | peers-fault F|none | reply-delay S | p2p-withhold LIST|none |
the P2P double's p2p-vacant ID | p2p-app ID HEX | p2p-bye ID | p2p-close ID | p2p-media KEY [SEQ] |
p2p-media-stop | p2p-drop LIST | p2p-malformed KIND | p2p-piece MIN MAX (media source at --pack-rate, stamped from the
same stream clock as the time-sync replies) | quit.
Ends with its input. Login lines carry login=N (arrival number) and p2p_record=0|1.
"""
import argparse
import os
import random
import select
import socket
import struct
import sys
import threading
import time
import zlib

START = time.time()
out_lock = threading.Lock()
state_lock = threading.Lock()
shutdown = threading.Event()

NAMES = {0: "login", 1: "logout", 2: "alive", 3: "report", 5: "failure", 7: "get-peers"}
SIZES = {1: 51, 2: 25, 3: 30, 5: 59, 7: 25}


def now_ms():
    return "%.0f" % ((time.time() - START) * 1000)


def say(event, **fields):
    line = event + "".join(" %s=%s" % (k, v) for k, v in fields.items())
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def ip_value(dotted):
    a, b, c, d = (int(x) for x in dotted.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def ip_text(value):
    return "%d.%d.%d.%d" % ((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255)


def check_ok(payload):
    if len(payload) < 2:
        return False
    return payload[0] == (payload[1] ^ payload[-1])


def stream_clock():
    """Server time (sec, usec) and the stream timestamp valid at it."""
    t = time.time()
    sec = int(t)
    usec = int((t - sec) * 1e6)
    ts = 1000 + int((t - START) * 1000)
    return sec, usec, ts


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


class Server:
    def __init__(self, opts):
        self.opts = opts
        self.next_id = 1
        self.members = {}  # peer id -> 27-byte record
        self.login_faults = [f for f in (opts.login_faults or "").split(",") if f]
        self.peers_fault = opts.peers_fault
        self.reply_delay = opts.reply_delay
        self.sync_zero = opts.sync_zero
        self.conn_count = 0
        self.udp = {}
        self.answer = [tuple(p.split(">")) for p in opts.answer.split(",") if ">" in p]
        self.mapped_plus = set(x for x in (opts.mapped_plus or "").split(",") if x)
        self.p2p = None
        self.p2p_id = 0x7FFFFFFF
        self.p2p_udp = None  # UDP port of the server member; its TCP port when None
        self.p2p_access = 0
        self.p2p_double = None
        self.login_count = 0
        self.withhold = self.parse_logins(opts.p2p_withhold)
        if opts.p2p_server:
            host, port = opts.p2p_server.rsplit(":", 1)
            self.p2p = (ip_value(host), int(port))

    @staticmethod
    def parse_logins(text):
        return {int(w) for w in (text or "").split(",") if w.strip().isdigit()}

    def start_p2p(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import p2p_server
        self.p2p_double = p2p_server.P2PServer(say, now_ms, stream_ms=lambda: stream_clock()[2],
                                               pack_rate=self.opts.pack_rate)
        self.p2p = (ip_value(self.p2p_double.host), self.p2p_double.port)
        self.p2p_id = self.p2p_double.own_id
        # The double has no UDP side: a member without a UDP port is reached over TCP.
        self.p2p_udp = 0
        # Open: peers that do not know their own UDP address yet still pick it.
        self.p2p_access = 4
        return self.p2p_double.start()

    # --- records -----------------------------------------------------------------
    @staticmethod
    def record(access, pid, ext_ip, cap, pos, join, ext_udp, tail4, int_udp):
        return struct.pack("<BIIHfIH", access, pid, ext_ip, cap, pos, join, ext_udp) + tail4 + struct.pack(
            "<H", int_udp)

    def member_list(self, with_server=True):
        recs = []
        if self.p2p and with_server:
            ip, port = self.p2p
            udp = port if self.p2p_udp is None else self.p2p_udp
            recs.append(self.record(self.p2p_access, self.p2p_id, ip, 10000, 0.0, 1, udp, struct.pack("<HH", port, port), 0))
        with state_lock:
            recs.extend(self.members.values())
        return recs[:255]

    # --- TCP ---------------------------------------------------------------------
    def serve_tcp(self, listener):
        if self.opts.listen_after > 0:
            shutdown.wait(self.opts.listen_after)
            listener.listen(64)
        say("accepting")
        while not shutdown.is_set():
            r, _, _ = select.select([listener], [], [], 0.2)
            if not r:
                continue
            try:
                sock, peer = listener.accept()
            except OSError:
                continue
            with state_lock:
                self.conn_count += 1
                k = self.conn_count
            say("connected", conn=k, t=now_ms())
            threading.Thread(target=self.session, args=(sock, peer, k), daemon=True).start()

    def send_frame(self, sock, k, ftype, payload):
        if self.reply_delay > 0:
            time.sleep(self.reply_delay)
        try:
            sock.sendall(struct.pack(">HB", len(payload) + 1, ftype) + payload)
            say("replied", conn=k, type=ftype, length=len(payload), t=now_ms())
        except OSError:
            pass

    def session(self, sock, peer, k):
        try:
            head = recv_exact(sock, 3)
            if head is None:
                return
            length, ftype = struct.unpack(">HB", head)
            payload = recv_exact(sock, length - 1) if length > 1 else b""
            if payload is None:
                return
            if self.handle(sock, peer, k, ftype, payload) == "close":
                return
            # Wait for the peer to close its side (a bounded wait), then close.
            sock.settimeout(5)
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
            say("closed", conn=k, t=now_ms())

    def handle(self, sock, peer, k, ftype, p):
        name = NAMES.get(ftype, "unknown")
        fields = dict(conn=k, type=ftype, name=name, check="ok" if check_ok(p) else "bad", length=len(p), t=now_ms())
        if ftype != 0 and len(p) >= 25:
            pid, key = struct.unpack_from("<II", p, 17)
            fields.update(channel=p[1:17].hex(), id=pid, key="%08x" % key)
        if ftype in SIZES and len(p) != SIZES[ftype]:
            fields["size"] = "bad"
        if ftype == 0:
            return self.on_login(sock, peer, k, p, fields)
        elif ftype == 7:
            say("msg", **fields)
            self.on_get_peers(sock, k)
        elif ftype == 3 and len(p) == 30:
            ext_udp, access, cap = struct.unpack_from("<HBH", p, 25)
            fields.update(ext_udp=ext_udp, access=access, cap=cap)
            say("msg", **fields)
            pid = fields["id"]
            with state_lock:
                if pid in self.members:
                    old = bytearray(self.members[pid])
                    old[0] = access
                    struct.pack_into("<H", old, 9, cap)
                    struct.pack_into("<H", old, 19, ext_udp)
                    self.members[pid] = bytes(old)
                else:
                    self.members[pid] = self.record(access, pid, ip_value(peer[0]), cap, 0.0, int(time.time()),
                                                    ext_udp, b"\0\0\0\0", 0)
        elif ftype in (1, 5) and len(p) >= 26:
            count = p[25]
            entries = []
            for i in range(min(count, (len(p) - 26) // 8)):
                entries.append("%d:%08x" % struct.unpack_from("<II", p, 26 + 8 * i))
            fields.update(count=count, entries=",".join(entries) or "-")
            say("msg", **fields)
            if ftype == 1:
                with state_lock:
                    self.members.pop(fields["id"], None)
        else:
            say("msg", **fields)

    def on_login(self, sock, peer, k, p, fields):
        if len(p) >= 35:
            fields.update(channel=p[1:17].hex(), reserved=p[17:25].hex(), local_ip=ip_text(struct.unpack_from("<I", p, 25)[0]),
                          udp=struct.unpack_from("<H", p, 29)[0], tcp=struct.unpack_from("<H", p, 31)[0],
                          http=struct.unpack_from("<H", p, 33)[0])
        if len(p) >= 43:
            ip, cap, access, n = struct.unpack_from("<IHBB", p, 35)
            fields.update(cached_ip=ip_text(ip), cached_cap=cap, cached_access=access, cached_n=n,
                          cached_size="ok" if len(p) == 43 + 4 * n else "bad")
        elif len(p) != 35:
            fields["size"] = "bad"
        with state_lock:
            fault = self.login_faults.pop(0) if self.login_faults else "none"
            pid = self.next_id
            self.next_id = self.next_id + 1 if self.next_id < 0x7FFFFFFE else 1
            self.login_count += 1
            number = self.login_count
            with_server = number not in self.withhold
        key = random.randrange(0, 0xFFFFFFFF)  # never 0xFFFFFFFF
        fields.update(fault=fault, assigned=pid, assigned_key="%08x" % key, login=number,
                      p2p_record=1 if self.p2p and with_server else 0)
        say("msg", **fields)
        if fault == "close":
            return "close"
        ext_ip = ip_value(self.opts.external_ip or peer[0])
        sec, usec, ts = stream_clock()
        p2p_ip, p2p_port = self.p2p or (0, 0)
        members = self.member_list(with_server)
        reply = struct.pack("<IIIfHIIIIIIHIHHB", pid, key, ext_ip, 0.5, self.opts.pack_rate, ts, sec, usec, sec, usec,
                            p2p_ip, p2p_port, ip_value("127.0.0.2"), self.udp["U1"].getsockname()[1],
                            self.udp["U2"].getsockname()[1], len(members))
        reply += b"".join(members)
        if self.opts.list_at_login is not None:
            with state_lock:
                udp, tcp, http = struct.unpack_from("<HHH", p, 29) if len(p) >= 35 else (0, 0, 0)
                self.members[pid] = self.record(self.opts.list_at_login, pid, ext_ip, 0, 0.5, sec, udp,
                                                struct.pack("<HH", tcp, http), 0)
        ftype = 8
        if fault == "short":
            reply = reply[:52]
        elif fault == "type":
            ftype = 9
        self.send_frame(sock, k, ftype, reply)

    def on_get_peers(self, sock, k):
        members = self.member_list()
        reply = bytes([len(members)]) + b"".join(members)
        if self.peers_fault == "long":
            reply += b"\0"
        self.send_frame(sock, k, 9, reply)

    # --- UDP ---------------------------------------------------------------------
    def serve_udp(self):
        socks = list(self.udp.items())
        while not shutdown.is_set():
            r, _, _ = select.select([s for _, s in socks], [], [], 0.2)
            for name, s in socks:
                if s not in r:
                    continue
                try:
                    data, anc, _, src = s.recvmsg(2048, socket.CMSG_SPACE(4))
                except OSError:
                    continue
                ttl = -1
                for level, kind, value in anc:
                    if level == socket.IPPROTO_IP and kind == socket.IP_TTL and len(value) >= 4:
                        ttl = struct.unpack("=i", value[:4])[0]
                self.on_dgram(name, s, data, src, ttl)

    def on_dgram(self, name, s, data, src, ttl=-1):
        fields = dict(sock=name, type=data[1] if len(data) > 1 else -1, src="%s:%d" % src, length=len(data),
                      t=now_ms(), ttl=ttl)
        if len(data) < 2 or data[0] != 0:
            fields["zero"] = "bad"
            say("dgram", **fields)
            return
        dtype = data[1]
        p = data[2:]
        if dtype == 13 and len(p) >= 25:
            pid, key = struct.unpack_from("<II", p, 17)
            fields.update(first=p[0], channel=p[1:17].hex(), id=pid, key="%08x" % key, size=len(p))
        if dtype == 104:
            fields["crc"] = "%08x" % zlib.crc32(data)
        say("dgram", **fields)
        if dtype == 104 and name == "U1" and self.opts.relay_routed:
            self.relay_routed(data)
        if dtype == 10:
            for recv, send in self.answer:
                if recv == name and send in self.udp:
                    sec, usec, _ = stream_clock()
                    out = self.udp[send]
                    mapped = (src[1] + 1) & 0xFFFF if send in self.mapped_plus else src[1]
                    out.sendto(b"\0" + bytes([11]) + struct.pack("<IHII", 0, mapped, sec, usec), src)
                    say("dgram-reply", sock=send, type=11, dst="%s:%d" % src, t=now_ms())
        elif dtype == 13:
            sec, usec, ts = stream_clock()
            with state_lock:
                zero = self.sync_zero > 0
                if zero:
                    self.sync_zero -= 1
            s.sendto(b"\0" + bytes([14]) + struct.pack("<IIIII", sec, usec, 0 if zero else ts, sec, usec), src)
            say("dgram-reply", sock=name, type=14, dst="%s:%d" % src, timestamp=0 if zero else ts, t=now_ms())

    def relay_routed(self, data):
        """Sends a routed datagram on, unchanged, to its destination member's UDP address."""
        dest = struct.unpack_from("<I", data, 7)[0] if len(data) >= 11 else None
        with state_lock:
            rec = self.members.get(dest)
        if rec is None:
            say("dgram-relay", dst="-", id=dest, length=len(data), t=now_ms())
            return
        ip = ip_text(struct.unpack_from("<I", rec, 5)[0])
        port = struct.unpack_from("<H", rec, 19)[0]
        self.udp["U1"].sendto(data, (ip, port))
        say("dgram-relay", dst="%s:%d" % (ip, port), id=dest, length=len(data), crc="%08x" % zlib.crc32(data),
            t=now_ms())

    # --- commands ----------------------------------------------------------------
    def command(self, line):
        words = line.split()
        if not words:
            return
        if self.p2p_double and self.p2p_double.command(words):
            return
        if words[0] == "p2p-withhold" and len(words) > 1:
            with state_lock:
                self.withhold = self.parse_logins(words[1])
        elif words[0] == "quit":
            shutdown.set()
        elif words[0] == "login-fault" and len(words) > 1:
            with state_lock:
                self.login_faults.append(words[1])
        elif words[0] == "peers-fault" and len(words) > 1:
            self.peers_fault = None if words[1] == "none" else words[1]
        elif words[0] == "reply-delay" and len(words) > 1:
            self.reply_delay = float(words[1])
        say("ok", command=words[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--listen-after", type=float, default=0)
    ap.add_argument("--login-faults", default="")
    ap.add_argument("--peers-fault", default=None)
    ap.add_argument("--reply-delay", type=float, default=0)
    ap.add_argument("--pack-rate", type=int, default=25)
    ap.add_argument("--external-ip", default=None)
    ap.add_argument("--p2p-server", default=None)
    ap.add_argument("--list-at-login", type=int, default=None)
    ap.add_argument("--p2p", action="store_true")
    ap.add_argument("--p2p-withhold", default="")
    ap.add_argument("--sync-zero", type=int, default=0)
    ap.add_argument("--answer", default="U1>U1,U2>U2")
    ap.add_argument("--mapped-plus", default="")
    ap.add_argument("--relay-routed", action="store_true")
    ap.add_argument("--lifetime", type=float, default=600)
    opts = ap.parse_args()

    server = Server(opts)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", opts.port))
    if opts.listen_after <= 0:
        # Listening before the port is announced.
        listener.listen(64)
    for name, host in (("U1", "127.0.0.1"), ("U1p", "127.0.0.1"), ("U2", "127.0.0.2"), ("U2p", "127.0.0.2")):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)
        server.udp[name] = s
    extra = {"p2p": server.start_p2p()} if opts.p2p else {}
    say("listening", tcp=listener.getsockname()[1],
        **{n.lower(): s.getsockname()[1] for n, s in server.udp.items()}, **extra)
    threading.Thread(target=server.serve_tcp, args=(listener,), daemon=True).start()
    threading.Thread(target=server.serve_udp, daemon=True).start()

    def read_input():
        for line in sys.stdin:
            server.command(line)
            if shutdown.is_set():
                break
        shutdown.set()

    threading.Thread(target=read_input, daemon=True).start()
    shutdown.wait(opts.lifetime)
    shutdown.set()
    if server.p2p_double:
        server.p2p_double.stop()
    try:
        say("bye")
    except OSError:
        pass


if __name__ == "__main__":
    main()
