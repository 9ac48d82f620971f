"""The RTMP transport and connection protocol through the test host, against raw clients
written from the wire tables, ffmpeg and rtmpdump."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtmp_wire import (Host, ChunkReader, amf_null, amf_number, amf_object, amf_read_all, amf_string, chunks,
                       closed_by_peer, command, connect, crc, flv_tags, handshake_bytes)

HOST = os.environ.get("RTMP_PROTOCOL_HOST", "rtmp_protocol_host")
CONNECT = command("connect", 1, amf_object([("app", amf_string("live")), ("tcUrl", amf_string("rtmp://x/live"))]))


def handshake(sock):
    c0c1, _ = handshake_bytes()
    sock.sendall(c0c1)
    reply = b""
    sock.settimeout(60)
    while len(reply) < 1 + 2 * 1536:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        reply += data
    sock.sendall(reply[1:1537])  # C2 = S1
    return reply[1 + 2 * 1536:]


def session_messages():
    """The chunks of one publishing session, interleaved across chunk streams, and the media
    the host must report for them."""
    parts = []
    media = []

    def body(n, seed):
        return bytes((seed + i * 31) & 0xFF for i in range(n))

    parts += chunks(3, 0, 0, 20, 0, CONNECT, 128)
    parts += chunks(2, 0, 0, 1, 0, struct.pack(">I", 128), 128)
    parts += chunks(3, 1, 0, 20, 0, command("createStream", 2, amf_null()), 128)
    parts += chunks(8, 0, 0, 20, 1, command("publish", 3, amf_null(), amf_string("1234"), amf_string("live")), 128)
    # Audio on one chunk stream and video on another, their chunks interleaved.
    a1, v1 = body(300, 1), body(500, 2)
    audio = chunks(4, 0, 10, 8, 1, a1, 128)
    video = chunks(6, 0, 10, 9, 1, v1, 128)
    for i in range(max(len(audio), len(video))):
        parts += audio[i:i + 1] + video[i:i + 1]
    media += [("8", 10, a1), ("9", 10, v1)]
    a2, a3 = body(300, 3), body(300, 4)
    parts += chunks(4, 2, 23, 8, 1, a2, 128)          # delta 23: 33
    parts += chunks(4, 3, 0, 8, 1, a3, 128)           # a new message on a type-3 header: 33 + 23
    media += [("8", 33, a2), ("8", 56, a3)]
    parts += chunks(2, 0, 0, 1, 0, struct.pack(">I", 4096), 128)
    v2 = body(4200, 5)
    parts += chunks(6, 1, 40, 9, 1, v2, 4096)         # delta 40: 50
    media += [("9", 50, v2)]
    v3 = body(5000, 6)
    parts += chunks(7, 0, 0x1000010, 9, 1, v3, 4096)  # extended, repeated on the continuation
    a4 = body(100, 7)
    parts += chunks(9, 0, 0xFFFFFF, 8, 1, a4, 4096)
    media += [("9", 0x1000010, v3), ("8", 0xFFFFFF, a4)]
    parts += chunks(3, 0, 0, 20, 0, command("FCUnpublish", 4, amf_null(), amf_string("1234")), 4096)
    return b"".join(parts), media


class HostCase(unittest.TestCase):
    def setUp(self):
        self.host = Host(HOST)

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)


class SplitProperty(HostCase):
    def run_session(self, data, cut, count):
        s = connect(self.host.port)
        try:
            if cut is None:
                s.sendall(data)
            else:
                s.sendall(data[:cut])
                time.sleep(0.0002)
                s.sendall(data[cut:])
            return self.host.collect(count)
        finally:
            s.close()

    def test_every_cut_into_two_writes_gives_the_uncut_lines(self):
        c0c1, _ = handshake_bytes()
        stream, media = session_messages()
        # C2 is not checked by the server: any 1536 bytes do.
        data = c0c1 + bytes(1536) + stream
        s = connect(self.host.port)
        s.sendall(data)
        uncut, ok = self.host.until(lambda l: l.endswith(" FCUnpublish"))
        s.close()
        self.assertTrue(ok, uncut)
        got = [l.split() for l in uncut if l.startswith("media ")]
        want = [["media", t, "1", str(ts), str(len(b)), crc(b)] for t, ts, b in media]
        self.assertEqual(sorted(got, key=lambda m: (m[1], int(m[3]))), sorted(want, key=lambda m: (m[1], int(m[3]))))
        commands = [l.split()[-1] for l in uncut if l.startswith("msg ")]
        self.assertEqual(commands, ["connect", "-", "createStream", "publish", "-", "FCUnpublish"])
        for cut in range(1, len(data)):
            lines = self.run_session(data, cut, len(uncut))
            if lines != uncut:
                self.fail("cut at %d: %s != %s" % (cut, lines, uncut))


class Acknowledgements(HostCase):
    def send_and_read_acks(self, window):
        """Sends 300000 bytes after announcing window (None: no announcement); the
        acknowledgements that come for them."""
        s = connect(self.host.port)
        rest = handshake(s)
        sent = 1537 + 1536
        msgs = chunks(3, 0, 0, 20, 0, CONNECT, 128)
        msgs += chunks(2, 0, 0, 1, 0, struct.pack(">I", 4096), 128)
        if window is not None:
            msgs += chunks(2, 0, 0, 5, 0, struct.pack(">I", window), 4096)
        body = bytes(4000)
        n = 0
        while sent < 300000:
            for c in chunks(6, 0 if n == 0 else 3, 0, 9, 1, body, 4096):
                msgs.append(c)
            data = b"".join(msgs)
            s.sendall(data)
            sent += len(data)
            msgs = []
            n += 1
        reader = ChunkReader(s)
        reader.buf = rest
        acks = []

        def call(transaction):
            # Answered within the read that carries it; a later read's answer comes after
            # every acknowledgement of the earlier reads.
            s.sendall(b"".join(chunks(3, 0, 0, 20, 0, command("createStream", transaction, amf_null()), 4096)))
            while True:
                m = reader.message(60)
                if m["type"] == 3:
                    acks.append(struct.unpack(">I", m["body"])[0])
                elif m["type"] == 20 and amf_read_all(m["body"])[:2] == ["_result", transaction]:
                    return

        call(8)
        call(9)
        s.close()
        return acks

    def test_acknowledgements_by_the_announced_window_only(self):
        acks = self.send_and_read_acks(131072)
        self.assertEqual(len(acks), 2, acks)
        self.assertTrue(131072 <= acks[0] < 131072 + 8192 * 2, acks)
        self.assertTrue(acks[0] + 131072 <= acks[1] < acks[0] + 131072 + 8192 * 2, acks)
        # A publisher that never announces one (ffmpeg) gets none to leave unread.
        self.assertEqual(self.send_and_read_acks(None), [])


def make_flv(folder, name, extra=()):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3",
                    "-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100", "-b:a", "64k", *extra, path],
                   check=True, timeout=120)
    return path


class FfmpegPublish(HostCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.base = make_flv(cls.folder, "base.flv")
        cls.shifted = os.path.join(cls.folder, "shifted.flv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", cls.base, "-c", "copy", "-output_ts_offset", "16777.0",
                        cls.shifted], check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, path, extra=(), realtime=False):
        args = ["ffmpeg", "-v", "error"] + (["-re"] if realtime else []) + list(extra) + \
            ["-i", path, "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:%d/live/1234" % self.host.port]
        return subprocess.Popen(args, stdin=subprocess.DEVNULL)

    def media_lines(self, count):
        got, ok = [], True
        deadline = time.monotonic() + 120
        while len(got) < count and time.monotonic() < deadline:
            line = self.host.next(deadline - time.monotonic())
            if line is None:
                break
            if line.startswith("media "):
                f = line.split()
                got.append((int(f[1]), int(f[3]), int(f[4]), f[5]))
        return got

    def check_publish(self, path, extra=()):
        tags = flv_tags(path)
        self.assertGreater(len(tags), 100)
        ffmpeg = self.publish(path, extra)
        got = self.media_lines(len(tags))
        self.assertEqual(ffmpeg.wait(120), 0)
        for kind in (8, 9):
            self.assertEqual([t for t in got if t[0] == kind], [t for t in tags if t[0] == kind], kind)

    def test_media_messages_equal_the_file_tags(self):
        self.check_publish(self.base)

    def test_timestamps_past_24_bits(self):
        tags = flv_tags(self.shifted)
        self.assertLess(tags[0][1], 0xFFFFFF)
        self.assertGreater(tags[-1][1], 0xFFFFFF)
        self.check_publish(self.shifted, ["-copyts"])

    def test_bad_clients_end_only_their_own_connections(self):
        tags = flv_tags(self.base)
        results = {}

        def bad(name, fn):
            try:
                results[name] = fn()
            except Exception as e:  # reported below
                results[name] = repr(e)

        def bad_c0():
            s = connect(self.host.port)
            c0c1, _ = handshake_bytes(6)
            s.sendall(c0c1)
            return closed_by_peer(s)

        def silent():
            s = connect(self.host.port)
            s.sendall(handshake_bytes()[0][:700])
            return closed_by_peer(s)

        def chunk_size(value):
            def run():
                s = connect(self.host.port)
                handshake(s)
                s.sendall(b"".join(chunks(2, 0, 0, 1, 0, struct.pack(">I", value), 128)))
                return closed_by_peer(s)
            return run

        def wide_chunk_stream():
            s = connect(self.host.port)
            handshake(s)
            s.sendall(b"".join(chunks(65599, 0, 0, 20, 0, command("ping65599", 1, amf_null()), 128)))
            time.sleep(0.5)
            s.sendall(b"".join(chunks(3, 0, 0, 20, 0, command("after65599", 2, amf_null()), 128)))
            return not closed_by_peer(s, 2)

        def dribble():
            s = connect(self.host.port)
            handshake(s)
            head = chunks(5, 0, 0, 20, 0, bytes(128), 128)[0]
            s.sendall(head[:1] + head[1:4] + b"\xff\xff\xff" + head[7:])  # a command of 0xFFFFFF bytes
            for i in range(400):
                s.sendall(b"\xc5" + bytes(128))
                if i % 50 == 0:
                    time.sleep(0.01)
            s.sendall(b"".join(chunks(3, 0, 0, 20, 0, command("afterdribble", 1, amf_null()), 128)))
            return not closed_by_peer(s, 2)

        def unknown_types():
            s = connect(self.host.port)
            handshake(s)
            s.sendall(b"".join(chunks(3, 0, 0, 0x30, 0, b"xyz", 128) + chunks(3, 0, 0, 15, 0, b"abc", 128)))
            s.sendall(b"".join(chunks(3, 0, 0, 20, 0, command("afterunknown", 1, amf_null()), 128)))
            return not closed_by_peer(s, 2)

        cases = {"bad C0": bad_c0, "silent": silent, "chunk size 0": chunk_size(0),
                 "chunk size high bit": chunk_size(0x80000000), "chunk size 100000": chunk_size(100000),
                 "chunk stream 65599": wide_chunk_stream, "dribble": dribble, "unknown types": unknown_types}
        ffmpeg = self.publish(self.base, realtime=True)
        threads = [threading.Thread(target=bad, args=(n, f)) for n, f in cases.items()]
        for t in threads:
            t.start()
        lines = []
        media = []
        deadline = time.monotonic() + 120
        while len(media) < len(tags) and time.monotonic() < deadline:
            line = self.host.next(deadline - time.monotonic())
            if line is None:
                break
            lines.append(line)
            if line.startswith("media "):
                f = line.split()
                media.append((int(f[1]), int(f[3]), int(f[4]), f[5]))
        self.assertEqual(ffmpeg.wait(120), 0)
        for t in threads:
            t.join(120)
        self.assertEqual(results, {n: True for n in cases})
        for kind in (8, 9):
            self.assertEqual([t for t in media if t[0] == kind], [t for t in tags if t[0] == kind], kind)
        lines += self.host.collect(100, timeout=3)
        commands = [l.split()[1:] for l in lines if l.startswith("msg ")]
        self.assertIn(["20", "65599", "0", "0"], [c[:4] for c in commands if c[-1] == "ping65599"])
        for name in ("after65599", "afterdribble", "afterunknown"):
            self.assertIn(name, [c[-1] for c in commands])
        self.assertIn(["48", "3", "0", "0", "3", "-"], commands)


class Players(HostCase):
    def play(self, args):
        player = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            lines, ok = self.host.until(lambda l: l.startswith("msg ") and l.endswith(" play"), 60)
            self.assertTrue(ok, lines)
        finally:
            player.kill()
            player.wait()

    def test_rtmpdump_reaches_play(self):
        self.play(["rtmpdump", "-q", "-r", "rtmp://127.0.0.1:%d/live/1234" % self.host.port, "-o", os.devnull,
                   "-m", "30"])

    def test_ffmpeg_reaches_play(self):
        self.play(["ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:%d/live/1234" % self.host.port, "-t", "1",
                   "-f", "null", "-"])


if __name__ == "__main__":
    unittest.main()
