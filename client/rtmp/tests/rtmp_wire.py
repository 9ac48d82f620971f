"""RTMP and FLV written from the wire tables, for the tests of the local RTMP server."""
import os
import queue
import socket
import struct
import subprocess
import threading
import time
import zlib

HANDSHAKE = 1536


# AMF0 values.
def amf_number(v):
    return b"\x00" + struct.pack(">d", v)


def amf_bool(v):
    return b"\x01" + (b"\x01" if v else b"\x00")


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_null():
    return b"\x05"


def amf_object(pairs):
    out = b"\x03"
    for k, v in pairs:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def command(name, transaction, *args):
    return amf_string(name) + amf_number(transaction) + b"".join(args)


def basic_header(fmt, csid):
    if csid < 64:
        return bytes([fmt << 6 | csid])
    if csid < 320:
        return bytes([fmt << 6, csid - 64])
    return bytes([fmt << 6 | 1, (csid - 64) & 0xFF, (csid - 64) >> 8])


def chunks(csid, fmt, field, mtype, sid, body, chunk_size, extended_on_type3=None):
    """One message as chunks: the first with a header of form fmt, the rest of type 3.
    field is the timestamp field (absolute for type 0, the delta for 1 and 2). Returns a list
    of byte strings, one per chunk."""
    ext = field >= 0xFFFFFF if fmt <= 2 else bool(extended_on_type3)
    stamp = 0xFFFFFF if ext else field
    head = basic_header(fmt, csid)
    if fmt <= 2:
        head += struct.pack(">I", stamp)[1:]
    if fmt <= 1:
        head += struct.pack(">I", len(body))[1:] + bytes([mtype])
    if fmt == 0:
        head += struct.pack("<I", sid)
    if ext:
        head += struct.pack(">I", field if fmt <= 2 else extended_on_type3)
    out = []
    pos = 0
    first = True
    while first or pos < len(body):
        piece = body[pos:pos + chunk_size]
        if first:
            out.append(head + piece)
        else:
            cont = basic_header(3, csid)
            if ext:
                cont += struct.pack(">I", field if fmt <= 2 else extended_on_type3)
            out.append(cont + piece)
        pos += len(piece)
        first = False
    return out


def handshake_bytes(version=3):
    c1 = struct.pack(">II", 0, 0) + bytes((i * 7 + 3) & 0xFF for i in range(HANDSHAKE - 8))
    return bytes([version]) + c1, c1


def crc(data):
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


def flv_tags(path):
    """(type, timestamp, size, crc) of every audio and video tag of an FLV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:3] == b"FLV"
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        ttype = data[pos]
        size = struct.unpack(">I", b"\x00" + data[pos + 1:pos + 4])[0]
        ts = struct.unpack(">I", b"\x00" + data[pos + 4:pos + 7])[0] | data[pos + 7] << 24
        body = data[pos + 11:pos + 11 + size]
        if len(body) < size:
            break
        if ttype in (8, 9):
            tags.append((ttype, ts, size, crc(body)))
        pos += 11 + size + 4
    return tags


class Host:
    """The test program, its lines in a queue."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program, "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=None if os.environ.get("RTMP_HOST_LOG") else subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next(60)
        assert first and first.startswith("port "), first
        self.port = int(first.split()[1])

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode().rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=60):
        """The next line; None when the program ended or nothing came in time."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def collect(self, count, timeout=60, skip_close=True):
        out = []
        end = time.monotonic() + timeout
        while len(out) < count:
            left = end - time.monotonic()
            if left <= 0:
                break
            line = self.next(left)
            if line is None:
                break
            if skip_close and line.startswith("close "):
                continue
            out.append(line)
        return out

    def until(self, predicate, timeout=60):
        """Lines up to and including the first one that matches."""
        out = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.next(max(0.01, end - time.monotonic()))
            if line is None:
                return out, False
            out.append(line)
            if predicate(line):
                return out, True
        return out, False

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return -9
        finally:
            self.proc.stdout.close()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def closed_by_peer(sock, timeout=60):
    """True when the peer closes the connection within the time (data is read and dropped)."""
    sock.settimeout(timeout)
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


class ChunkReader:
    """Reads the server's chunk stream (after S0 S1 S2) into messages."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.chunk_size = 128
        self.streams = {}

    def _need(self, n, deadline):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data

    def skip(self, n, timeout=60):
        self._need(n, time.monotonic() + timeout)
        self.buf = self.buf[n:]

    def message(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            self._need(1, deadline)
            fmt, csid = self.buf[0] >> 6, self.buf[0] & 0x3F
            pos = 1
            if csid == 0:
                self._need(2, deadline)
                csid, pos = self.buf[1] + 64, 2
            elif csid == 1:
                self._need(3, deadline)
                csid, pos = self.buf[2] * 256 + self.buf[1] + 64, 3
            st = self.streams.setdefault(csid, {"ts": 0, "field": 0, "len": 0, "type": 0, "sid": 0, "body": b""})
            size = {0: 11, 1: 7, 2: 3, 3: 0}[fmt]
            self._need(pos + size, deadline)
            h = self.buf[pos:pos + size]
            if fmt <= 2:
                field = struct.unpack(">I", b"\x00" + h[:3])[0]
            if fmt <= 1:
                st["len"] = struct.unpack(">I", b"\x00" + h[3:6])[0]
                st["type"] = h[6]
            if fmt == 0:
                st["sid"] = struct.unpack("<I", h[7:11])[0]
            pos += size
            ext = (fmt <= 2 and field == 0xFFFFFF) or (fmt == 3 and st["field"] >= 0xFFFFFF)
            if ext:
                self._need(pos + 4, deadline)
                field = struct.unpack(">I", self.buf[pos:pos + 4])[0]
                pos += 4
            start = not st["body"]
            if fmt <= 2:
                st["ts"] = field if fmt == 0 else st["ts"] + field
                st["field"] = field
            elif start:
                st["ts"] += st["field"]
            n = min(self.chunk_size, st["len"] - len(st["body"]))
            self._need(pos + n, deadline)
            st["body"] += self.buf[pos:pos + n]
            self.buf = self.buf[pos + n:]
            if len(st["body"]) == st["len"]:
                body, st["body"] = st["body"], b""
                if st["type"] == 1:
                    self.chunk_size = struct.unpack(">I", body[:4])[0]
                return {"csid": csid, "type": st["type"], "sid": st["sid"], "ts": st["ts"], "body": body}


def amf_read(data, pos=0):
    """One AMF0 value: (value, next position)."""
    marker = data[pos]
    pos += 1
    if marker == 0:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if marker == 1:
        return data[pos] != 0, pos + 1
    if marker == 2:
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + n].decode(), pos + 2 + n
    if marker in (3, 8):
        if marker == 8:
            pos += 4
        out = {}
        while True:
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            key = data[pos + 2:pos + 2 + n].decode()
            pos += 2 + n
            if n == 0 and data[pos] == 9:
                return out, pos + 1
            out[key], pos = amf_read(data, pos)
    if marker in (5, 6):
        return None, pos
    raise ValueError("AMF0 marker %d" % marker)


def amf_read_all(data):
    values, pos = [], 0
    while pos < len(data):
        v, pos = amf_read(data, pos)
        values.append(v)
    return values


class Client:
    """A raw RTMP client: handshake, commands, and the server's messages."""

    def __init__(self, port):
        self.sock = connect(port)
        rest = _handshake(self.sock)
        self.reader = ChunkReader(self.sock)
        self.reader.buf = rest
        self.transaction = 1
        self.chunk_size = 128

    def send(self, data):
        self.sock.sendall(data)

    def command(self, name, *args, csid=3, sid=0):
        self.transaction += 1
        body = command(name, self.transaction, *args)
        self.send(b"".join(chunks(csid, 0, 0, 20, sid, body, self.chunk_size)))
        return self.transaction

    def message(self, timeout=60):
        m = self.reader.message(timeout)
        if m["type"] in (18, 20):
            m["amf"] = amf_read_all(m["body"])
        return m

    def wait(self, predicate, timeout=60):
        """Messages up to the first that matches; raises when none does in time."""
        seen = []
        end = time.monotonic() + timeout
        while True:
            m = self.message(max(0.05, end - time.monotonic()))
            seen.append(m)
            if predicate(m):
                return seen

    def connect_app(self):
        self.command("connect", amf_object([("app", amf_string("live")), ("tcUrl", amf_string("rtmp://x/live"))]))
        self.wait(lambda m: m["type"] == 20 and m["amf"][0] == "_result")

    def create_stream(self):
        t = self.command("createStream", amf_null())
        seen = self.wait(lambda m: m["type"] == 20 and m["amf"][0] == "_result" and m["amf"][1] == t)
        return int(seen[-1]["amf"][3])

    def close(self):
        self.sock.close()


def status_code(m):
    if m.get("type") == 20 and m["amf"][0] == "onStatus" and isinstance(m["amf"][3], dict):
        return m["amf"][3].get("code")
    return None


def _handshake(sock):
    c0c1, _ = handshake_bytes()
    sock.sendall(c0c1)
    reply = b""
    sock.settimeout(60)
    while len(reply) < 1 + 2 * HANDSHAKE:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        reply += data
    sock.sendall(reply[1:1 + HANDSHAKE])
    return reply[1 + 2 * HANDSHAKE:]


def flv_tag_bytes(path):
    """(type, timestamp, whole tag bytes) of every tag."""
    with open(path, "rb") as f:
        data = f.read()
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        size = struct.unpack(">I", b"\x00" + data[pos + 1:pos + 4])[0]
        ts = struct.unpack(">I", b"\x00" + data[pos + 4:pos + 7])[0]
        if pos + 15 + size > len(data):
            break
        tags.append((data[pos], ts, data[pos:pos + 15 + size]))
        pos += 15 + size
    return tags


class ServerHost(Host):
    """The room's server program; commands answered with "ok"."""

    def __init__(self, program, media, port=0):
        args = [program, "--media", media]
        if port is not None:
            args += ["--port", str(port)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=None if os.environ.get("RTMP_HOST_LOG") else subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.first = self.next(60)
        self.port = int(self.first.split()[1]) if self.first and self.first.startswith("port ") else 0

    def do(self, line, timeout=60):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        answer = self.next(timeout)
        assert answer == "ok", answer
