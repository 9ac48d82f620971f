"""A scripted neighbour for the peer's tests: one kind-3 message connection to a peer's TCP
port, written from the neighbour messages' byte tables (Python 3 standard library).

Framing: u16 big-endian L (= 1 + payload length), u8 type, payload; payload integers are
little-endian and byte 0 of every payload is the check byte payload[1] XOR payload[-1].
  'd' 100 peer info (54): check, own id, member record (27), status (6), channel (16); the
          peer answers 'e' 101 (same layout) when it takes us as a neighbour
  'l' 108 ping (13): check, 0xFFFFFFFF, u32 sec, u32 usec; answered with 'm' 109: check,
          own id, bytes 5-12 of the ping
  'n' 110 media packet: check, byte 1 (bit 7 pulled, bits 0-6 hop), then the packet: u16
          seq, u32 timestamp, u8 priority/layer, u32 stream key, u32 frame id, u16 frame
          length, u8 sub-stream, piece
  'o' 111 packet request: check, own id, u16 count n, n x u16 numbers (7 + 2n bytes)
  'p' 112 notice: check, u32 sender id, u16 base seq, u32 base timestamp, u8 0, u8 (bits
          0-3 layer, bit 4 coded), then groups to the end: coded [u8 bits 0-6 group, bit 7
          kind k][u16 bits 0-3 b, bits 4-15 L][L bytes], plain [u8 group][u16 n][n x u16]
  'q' 113 sub-stream subscription (6): check, own id, u8 (bits 1-7 sub-stream, bit 0 on)

The neighbour answers pings, keeps every message it gets with its arrival time (monotonic
seconds), decodes media packets and notices (the lists with tests/notice_codec.py), and
sends subscriptions, requests and raw bodies on demand."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import notice_codec  # noqa: E402
from p2p_server import check_byte, with_check  # noqa: E402  (the check byte of every message)

PEER_INFO, PEER_INFO_REPLY, BYE, PING, PING_REPLY = 100, 101, 105, 108, 109
MEDIA, REQ_PACKET, NOTICE, REQ_SUB = 110, 111, 112, 113


def check_ok(payload):
    return len(payload) >= 2 and payload[0] == check_byte(payload)


def member_record(access, pid, ext_ip, ext_udp=0, tcp=0, http=0, int_udp=0):
    """27 bytes: access, id, external ip, capacity, net position, join time, external udp
    port, tcp port, http port, internal udp port."""
    return struct.pack("<BIIHfIHHHH", access, pid, ext_ip, 0, 0.0, 0, ext_udp, tcp, http, int_udp)


def media_packet(body):
    """The fields of an 'n' body, or None when it is too short for the header."""
    if len(body) < 2 + 18:
        return None
    seq, ts, prio, key, frame, flen, sub = struct.unpack_from("<HIBIIHB", body, 2)
    return dict(pulled=bool(body[1] & 0x80), hop=body[1] & 0x7F, seq=seq, ts=ts, layer=prio >> 4, key=key,
                frame=frame, frame_length=flen, sub=sub, packet=bytes(body[2:]), check=check_ok(body))


def notice(body):
    """The fields of a 'p' body with its numbers per group, or None when shorter than 13."""
    if len(body) < 13:
        return None
    sender, base, base_ts, _reserved, flags = struct.unpack_from("<IHIBB", body, 1)
    coded = bool(flags & 0x10)
    groups = []
    at = 13
    while at < len(body):
        if coded:
            if at + 3 > len(body):
                break
            gk, word = struct.unpack_from("<BH", body, at)
            b, length = word & 0x0F, word >> 4
            data = body[at + 3:at + 3 + length]
            at += 3 + length
            groups.append((gk & 0x7F, notice_codec.decode(data, gk >> 7, b)))
        else:
            if at + 3 > len(body):
                break
            g, n = struct.unpack_from("<BH", body, at)
            at += 3
            seqs = [struct.unpack_from("<H", body, at + 2 * i)[0] for i in range(min(n, (len(body) - at) // 2))]
            at += 2 * n
            groups.append((g, seqs))
    return dict(sender=sender, base=base, base_ts=base_ts, layer=flags & 0x0F, coded=coded, groups=groups,
                seqs=[s for _g, ss in groups for s in ss], check=check_ok(body))


def request(own_id, seqs, count=None):
    """An 'o' body; count overrides the count field (for malformed requests)."""
    n = len(seqs) if count is None else count
    return with_check(b"\0" + struct.pack("<IH", own_id, n & 0xFFFF) + b"".join(struct.pack("<H", s) for s in seqs))


def subscription(own_id, k, on=True):
    return with_check(b"\0" + struct.pack("<IB", own_id, ((k << 1) | (1 if on else 0)) & 0xFF))


class ScriptedNbr:
    def __init__(self, host, port, own_id, channel, record_ip="127.0.0.1", timeout=60):
        self.own_id = own_id
        self.channel = channel
        self.record_ip = record_ip
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.send_lock = threading.Lock()
        self.cond = threading.Condition()
        self.msgs = []  # (arrival monotonic s, type, payload)
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    # --- sending ---------------------------------------------------------------------
    def send(self, mtype, payload):
        with self.send_lock:
            self.sock.sendall(struct.pack(">HB", len(payload) + 1, mtype) + payload)

    def join(self, limit=60):
        """Sends the peer info; the peer's reply 'e', or None when it closed or said bye."""
        a, b, c, d = (int(x) for x in self.record_ip.split("."))
        rec = member_record(5, self.own_id, (a << 24) | (b << 16) | (c << 8) | d)
        status = struct.pack("<BHHB", 0, 0, 0, 20)
        self.send(PEER_INFO, with_check(b"\0" + struct.pack("<I", self.own_id) + rec + status + self.channel))
        got = self.wait(lambda: self.of(PEER_INFO_REPLY) or self.of(BYE), "the peer's reply to our peer info",
                        limit, end_ok=True)
        return got[0] if got and got[0][1] == PEER_INFO_REPLY else None

    def subscribe(self, k, on=True):
        self.send(REQ_SUB, subscription(self.own_id, k, on))

    def request(self, seqs):
        self.send(REQ_PACKET, request(self.own_id, seqs))

    # --- receiving -------------------------------------------------------------------
    def _read(self):
        try:
            while True:
                head = self._exact(2)
                if head is None:
                    break
                (length,) = struct.unpack(">H", head)
                body = self._exact(length) if length else None
                if body is None:
                    break
                mtype, payload = body[0], body[1:]
                if mtype == PING and len(payload) >= 13:
                    self.send(PING_REPLY, with_check(b"\0" + struct.pack("<I", self.own_id) + payload[5:13]))
                with self.cond:
                    self.msgs.append((time.monotonic(), mtype, payload))
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def of(self, mtype, since=0.0):
        """The messages of one type that arrived at or after since: (time, type, payload)."""
        with self.cond:
            return [m for m in self.msgs if m[1] == mtype and m[0] >= since]

    def media(self, since=0.0):
        """Decoded media packets with their arrival time ("at") and message length ("bytes")."""
        out = []
        for t, _mt, p in self.of(MEDIA, since):
            m = media_packet(p)
            if m:
                m.update(at=t, bytes=len(p))
                out.append(m)
        return out

    def notices(self, since=0.0):
        out = []
        for t, _mt, p in self.of(NOTICE, since):
            n = notice(p)
            if n:
                n["at"] = t
                out.append(n)
        return out

    def wait(self, pred, what, limit=60, end_ok=False):
        """pred's first true result; fails the test when the connection ends first (unless
        end_ok, then None) or the limit passes."""
        end = time.monotonic() + limit
        with self.cond:
            while True:
                found = pred()
                if found:
                    return found
                if self.closed:
                    if end_ok:
                        return None
                    sys.exit("connection closed before " + what)
                if time.monotonic() > end:
                    sys.exit("timed out waiting for " + what)
                self.cond.wait(0.2)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
