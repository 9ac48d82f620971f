"""The room's RTMP server through rtmp_server_host: ffmpeg and rtmpdump publish and play,
relay packets to a sink, peer-to-peer frames, FLV playback by position, ports."""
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
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtmp_wire import (Client, ServerHost, amf_null, amf_number, amf_string, chunks, closed_by_peer, command,
                       crc, flv_tag_bytes, flv_tags, status_code)

HOST = os.environ.get("RTMP_SERVER_HOST", "rtmp_server_host")


def make_flv(path, seconds=3, extra=()):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
                    "-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100", "-b:a", "64k", *extra, path],
                   check=True, timeout=120)


def read_packets(path):
    with open(path, "rb") as f:
        data = f.read()
    packets, pos = [], 0
    while pos + 4 <= len(data):
        n = struct.unpack("<I", data[pos:pos + 4])[0]
        packets.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return packets


def regroup(packets):
    """Relay packets to (counter, record, message) in order of first appearance."""
    out = []
    for p in packets:
        counter = struct.unpack("<I", p[:4])[0]
        if out and out[-1][0] == counter:
            out[-1][2] += p[21:]
        else:
            out.append([counter, p[4:21], bytearray(p[21:])])
    return out


class Media(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.media = cls.folder + "/"
        cls.source = os.path.join(cls.folder, "source.flv")
        make_flv(cls.source)
        cls.long = os.path.join(cls.folder, "long.flv")
        make_flv(cls.long, 12)
        cls.mv = os.path.join(cls.folder, "MV.flv")  # looked up without regard to case
        make_flv(cls.mv, 4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.host = ServerHost(HOST, self.media)
        self.assertTrue(self.host.port, self.host.first)

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)

    def url(self, name):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.host.port, name)

    def publish(self, realtime=True, source=None):
        return subprocess.Popen(["ffmpeg", "-v", "error"] + (["-re"] if realtime else []) +
                                ["-i", source or self.source, "-c", "copy", "-f", "flv", self.url("1234")],
                                stdin=subprocess.DEVNULL)


class Publishing(Media):
    def test_video_reaches_the_sink_as_relay_packets(self):
        sink = os.path.join(self.folder, "sink_%d.bin" % os.getpid())
        self.host.do("sink 1234 " + sink)
        ffmpeg = self.publish(realtime=False)
        self.assertEqual(ffmpeg.wait(120), 0)
        want = [t for t in flv_tags(self.source) if t[0] == 9]
        end = time.monotonic() + 60
        while time.monotonic() < end and len(regroup(read_packets(sink))) < len(want):
            time.sleep(0.05)
        packets = read_packets(sink)
        self.assertTrue(all(len(p) <= 65535 for p in packets))
        messages = regroup(packets)
        counters = [m[0] for m in messages]
        self.assertEqual(counters, list(range(counters[0], counters[0] + len(counters))))
        self.assertEqual([(len(m[2]), crc(bytes(m[2]))) for m in messages], [w[2:] for w in want])
        self.assertEqual(bytes(messages[0][2])[0] >> 4, 1)  # a keyframe first
        times = [m[1][5] | m[1][6] << 8 | m[1][7] << 16 | m[1][4] << 24 for m in messages]
        self.assertEqual(times, [w[1] for w in want])
        os.remove(sink)

    def test_a_large_message_goes_as_several_packets_with_one_counter(self):
        sink = os.path.join(self.folder, "large_%d.bin" % os.getpid())
        self.host.do("sink big " + sink)
        c = Client(self.host.port)
        c.connect_app()
        sid = c.create_stream()
        c.command("publish", amf_null(), amf_string("big"), amf_string("live"), csid=8, sid=sid)
        c.wait(lambda m: status_code(m) == "NetStream.Publish.Start")
        c.send(b"".join(chunks(2, 0, 0, 1, 0, struct.pack(">I", 8192), 128)))
        bodies = [bytes((i * 13 + k) & 0xFF for i in range(n)) for k, n in enumerate((150000, 100, 70000))]
        for k, b in enumerate(bodies):
            c.send(b"".join(chunks(6, 0, 40 * k, 9, sid, b, 8192)))
        end = time.monotonic() + 60
        while time.monotonic() < end and len(regroup(read_packets(sink))) < 3:
            time.sleep(0.05)
        time.sleep(0.2)
        packets = read_packets(sink)
        c.close()
        self.assertTrue(all(len(p) <= 65535 for p in packets), [len(p) for p in packets])
        messages = regroup(packets)
        self.assertEqual([bytes(m[2]) for m in messages], bodies)
        self.assertEqual(len({p[4:21] for p in packets if struct.unpack("<I", p[:4])[0] == messages[0][0]}), 1)
        os.remove(sink)

    def test_each_sink_writes_its_own_file(self):
        # A sink set before a publish serves every later one; set after it, only that name.
        sinks = {name: os.path.join(self.folder, "%s_%d.bin" % (name, os.getpid())) for name in ("one", "two")}
        bodies = {"one": b"\x12" + b"1" * 300, "two": b"\x12" + b"2" * 500}
        publishers = []
        for name, body in bodies.items():
            c = Client(self.host.port)
            c.connect_app()
            sid = c.create_stream()
            c.command("publish", amf_null(), amf_string(name), amf_string("live"), csid=8, sid=sid)
            c.wait(lambda m: status_code(m) == "NetStream.Publish.Start")
            self.host.do("sink %s %s" % (name, sinks[name]))
            c.send(b"".join(chunks(6, 0, 0, 9, sid, body, 128)))
            publishers.append(c)
        end = time.monotonic() + 60
        while time.monotonic() < end and not all(os.path.exists(p) and regroup(read_packets(p))
                                                  for p in sinks.values()):
            time.sleep(0.05)
        for c in publishers:
            c.close()
        for name, path in sinks.items():
            self.assertEqual([bytes(m[2]) for m in regroup(read_packets(path))], [bodies[name]], name)
            os.remove(path)

    def test_full_speed_publishes_arrive_whole_at_the_sink_and_the_player(self):
        # ffmpeg reads little while it publishes: anything left unread when it closes makes
        # its kernel reset the connection and drop the last bytes it had not sent.
        # The long source: over 131072 bytes, where acknowledgements used to start.
        video = [w[2:] for w in flv_tags(self.long) if w[0] == 9]
        audio = [t for t in flv_tags(self.long) if t[0] == 8]
        runs = []
        for i in range(20):
            name = "full%d" % i
            sink = os.path.join(self.folder, "%s_%d.bin" % (name, os.getpid()))
            dump = os.path.join(self.folder, "%s_%d.flv" % (name, os.getpid()))
            self.host.do("sink %s %s" % (name, sink))  # taken by the next publish
            # Ends 10 s after the last media (or after playing began, on a loaded machine
            # where ffmpeg starts slowly); playing once it says so.
            rtmpdump = subprocess.Popen(["rtmpdump", "-v", "-r", self.url(name), "-o", dump, "-m", "10"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for line in rtmpdump.stderr:
                if line.startswith(b"Starting Live Stream"):
                    break
            threading.Thread(target=rtmpdump.stderr.read, daemon=True).start()
            ffmpeg = subprocess.Popen(["ffmpeg", "-v", "error", "-i", self.long, "-c", "copy", "-f", "flv",
                                       self.url(name)], stdin=subprocess.DEVNULL)
            self.assertEqual(ffmpeg.wait(120), 0)
            runs.append((sink, dump, rtmpdump))
        for i, (sink, dump, rtmpdump) in enumerate(runs):
            end = time.monotonic() + 30
            while time.monotonic() < end and len(regroup(read_packets(sink))) < len(video):
                time.sleep(0.05)
            self.assertEqual([(len(m[2]), crc(bytes(m[2]))) for m in regroup(read_packets(sink))], video, i)
            rtmpdump.wait(60)
            self.assertEqual([t for t in flv_tags(dump) if t[0] == 8], audio, i)
            os.remove(sink)
            os.remove(dump)

    def test_a_taken_name(self):
        ffmpeg = self.publish(source=self.long)
        try:
            # Published once a player sees its audio.
            watcher = Client(self.host.port)
            watcher.connect_app()
            watcher_sid = watcher.create_stream()
            watcher.command("play", amf_null(), amf_string("1234"), amf_number(-1), csid=8, sid=watcher_sid)
            watcher.wait(lambda m: m["type"] == 8, 60)
            watcher.close()
            # Without releaseStream: no reply, the first publisher goes on.
            c = Client(self.host.port)
            c.connect_app()
            sid = c.create_stream()
            c.command("publish", amf_null(), amf_string("1234"), amf_string("live"), csid=8, sid=sid)
            deadline = time.monotonic() + 2
            codes = []
            try:
                while time.monotonic() < deadline:
                    codes.append(status_code(c.message(max(0.05, deadline - time.monotonic()))))
            except (socket.timeout, TimeoutError):
                pass
            self.assertNotIn("NetStream.Publish.Start", codes)
            c.close()
            # With releaseStream first, as ffmpeg sends it: the name is taken over.
            d = Client(self.host.port)
            d.connect_app()
            d.command("releaseStream", amf_null(), amf_string("1234"))
            sid = d.create_stream()
            d.command("publish", amf_null(), amf_string("1234"), amf_string("live"), csid=8, sid=sid)
            d.wait(lambda m: status_code(m) == "NetStream.Publish.Start", 30)
            # The first publisher's stream is gone: a new player of the name is linked to d.
            p = Client(self.host.port)
            p.connect_app()
            psid = p.create_stream()
            p.command("play", amf_null(), amf_string("1234"), amf_number(-1), csid=8, sid=psid)
            p.wait(lambda m: status_code(m) == "NetStream.Play.Start")
            d.send(b"".join(chunks(4, 0, 7, 8, sid, b"from d", 128)))
            self.assertEqual(p.wait(lambda m: m["type"] == 8, 30)[-1]["body"], b"from d")
            p.close()
            d.close()
        finally:
            self.assertEqual(ffmpeg.wait(120), 0)


class Playing(Media):
    def audio_of(self, path):
        return [t for t in flv_tags(path) if t[0] == 8]

    def check_audio(self, path, source_path=None):
        source = [(t[2], t[3]) for t in self.audio_of(source_path or self.source)]
        got = self.audio_of(path)
        self.assertGreater(len(got), 10)
        bodies = [(t[2], t[3]) for t in got]
        # A player joins late: what it got is a run of the source's audio, in order.
        start = source.index(bodies[0])
        self.assertEqual(bodies, source[start:start + len(bodies)])
        times = [t[1] for t in got]
        self.assertEqual(times, sorted(times))

    def test_rtmpdump_and_ffmpeg_play_the_published_audio(self):
        # The long source, and the players started once media flows: on a loaded machine
        # they join late but still get a run of it.
        ffmpeg = self.publish(source=self.long)
        probe = Client(self.host.port)
        probe.connect_app()
        psid = probe.create_stream()
        probe.command("play", amf_null(), amf_string("1234"), amf_number(-1), csid=8, sid=psid)
        probe.wait(lambda m: m["type"] == 8, 120)
        probe.close()
        dump = os.path.join(self.folder, "dump_%d.flv" % os.getpid())
        copy = os.path.join(self.folder, "copy_%d.flv" % os.getpid())
        rtmpdump = subprocess.Popen(["rtmpdump", "-q", "-v", "-r", self.url("1234"), "-o", dump, "-m", "5"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        player = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-analyzeduration", "1000000", "-rw_timeout", "5000000",
                                   "-rtmp_live", "live", "-i", self.url("1234"),
                                   "-c", "copy", "-f", "flv", copy], stdin=subprocess.DEVNULL)
        self.assertEqual(ffmpeg.wait(120), 0)
        # Both end 5 s after the last media.
        for p in (rtmpdump, player):
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.check_audio(dump, self.long)
        self.check_audio(copy, self.long)
        for f in (dump, copy):
            os.remove(f)

    def test_a_player_before_the_publisher_gets_reset_and_start_twice(self):
        c = Client(self.host.port)
        c.connect_app()
        sid = c.create_stream()
        c.command("play", amf_null(), amf_string("1234"), amf_number(-1000), csid=8, sid=sid)
        codes = [status_code(m) for m in c.wait(lambda m: status_code(m) == "NetStream.Play.Start")]
        self.assertIn("NetStream.Play.Reset", codes)
        ffmpeg = self.publish()
        seen = c.wait(lambda m: m["type"] == 8, 60)
        codes = [status_code(m) for m in seen]
        self.assertEqual([x for x in codes if x], ["NetStream.Play.Reset", "NetStream.Play.Start"])
        self.assertTrue(any(m["type"] == 4 for m in seen))
        audio = [m for m in c.wait(lambda m: m["type"] == 8 and m["ts"] > 500, 60) if m["type"] == 8]
        source = {(t[2], t[3]) for t in flv_tags(self.source) if t[0] == 8}
        self.assertTrue(all((len(m["body"]), crc(m["body"])) in source for m in audio))
        c.close()
        self.assertEqual(ffmpeg.wait(120), 0)

    def test_flv_by_position_while_a_feed_drives_another_player(self):
        mv = Client(self.host.port)
        mv.connect_app()
        sid = mv.create_stream()
        mv.command("play", amf_null(), amf_string("mv"), csid=8, sid=sid)
        mv.wait(lambda m: status_code(m) == "NetStream.Play.Start")
        other = Client(self.host.port)
        other.connect_app()
        other_sid = other.create_stream()
        other.command("play", amf_null(), amf_string("peer"), amf_number(-1), csid=8, sid=other_sid)
        other.wait(lambda m: status_code(m) == "NetStream.Play.Start")

        frames = os.path.join(self.folder, "frames_%d.bin" % os.getpid())
        with open(frames, "wb") as f:
            for ts in [5000 + 40 * i for i in range(50)]:
                body = struct.pack("<I", ts) + bytes(100)
                f.write(struct.pack("<I", len(body)) + body)
        tags = flv_tag_bytes(self.mv)
        media = [t for t in tags if t[0] in (8, 9)]
        self.host.do("flv mv 1000")
        first = mv.message()
        self.assertEqual(first["type"], 18)
        self.assertEqual(first["amf"][0], "onMetaData")
        self.host.proc.stdin.write(("feed peer 7 %s\n" % frames).encode())
        self.host.proc.stdin.flush()
        self.host.do("flv mv 1100")
        self.assertEqual(self.host.next(), "ok")
        self.host.do("flv mv 1200")
        want = [t for t in media if 1000 < t[1] <= 1200]
        got = [mv.message() for _ in want]
        self.assertEqual([m["type"] for m in got], [22] * len(want))
        self.assertEqual([m["ts"] for m in got], [t[1] - 1000 for t in want])
        self.assertEqual([m["body"] for m in got], [t[2] for t in want])
        fed = [other.message() for _ in range(50)]
        self.assertEqual([m["type"] for m in fed], [22] * 50)
        self.assertEqual([m["ts"] for m in fed], [40 * i for i in range(50)])
        mv.close()
        other.close()
        os.remove(frames)


class RtmpdumpPlaysTheMv(Media):
    def test_metadata_then_the_due_tags_timed_from_the_first_position(self):
        out = os.path.join(self.folder, "mv_%d.flv" % os.getpid())
        dump = subprocess.Popen(["rtmpdump", "-V", "-r", self.url("mv"), "-o", out, "-m", "5"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = threading.Event()

        def watch():
            for line in dump.stderr:
                if b"NetStream.Play.Start" in line:
                    started.set()
        threading.Thread(target=watch, daemon=True).start()
        self.assertTrue(started.wait(60))
        self.host.do("flv mv 1000")
        for position in (1100, 1200):
            self.host.do("flv mv %d" % position)
        try:
            dump.wait(60)
        except subprocess.TimeoutExpired:
            dump.kill()
            dump.wait()
        self.assertEqual(flv_tag_bytes(out)[0][0], 18)
        want = [(t[0], t[1] - 1000, t[2], t[3]) for t in flv_tags(self.mv) if 1000 < t[1] <= 1200]
        self.assertEqual(flv_tags(out), want)
        os.remove(out)


class PeerFrames(Media):
    def player(self, name):
        c = Client(self.host.port)
        c.connect_app()
        sid = c.create_stream()
        c.command("play", amf_null(), amf_string(name), amf_number(-1), csid=8, sid=sid)
        c.wait(lambda m: status_code(m) == "NetStream.Play.Start")
        return c

    def feed(self, name, kind, frames):
        path = os.path.join(self.folder, "feed_%d.bin" % os.getpid())
        with open(path, "wb") as f:
            for fr in frames:
                f.write(struct.pack("<I", len(fr)) + fr)
        self.host.do("feed %s %d %s" % (name, kind, path))
        os.remove(path)

    def test_relay_packets_and_aggregate_frames(self):
        c = self.player("u1")
        record = bytes([6]) + bytes(3) + bytes([0, 0, 0, 0]) + struct.pack("<I", 300)[:3] + bytes([9]) + \
            struct.pack("<I", 1) + bytes([1])
        body = bytes((i * 3) & 0xFF for i in range(300))
        self.feed("u1", 8, [struct.pack("<I", 7) + record + body[:200], struct.pack("<I", 7) + record + body[200:],
                            struct.pack("<I", 7) + record + b"late",    # the message is complete: dropped
                            b"short",                                    # under 21 bytes
                            struct.pack("<I", 8) + record[:8] + bytes([0, 0, 0x50]) + record[11:] + bytes(10)])
        m = c.message()
        self.assertEqual((m["type"], m["ts"], m["body"]), (9, 0, body))
        self.feed("u1", 7, [struct.pack("<I", t) + b"tag%d" % t for t in (5000, 5040, 5080)] + [b"abc"])
        got = [c.message() for _ in range(3)]
        self.assertEqual([(m["type"], m["ts"]) for m in got], [(22, 0), (22, 40), (22, 80)])
        self.assertEqual(got[2]["body"], b"tag5080")
        d = self.player("u2")
        self.feed("u2", 7, [struct.pack("<I", t) + b"x" for t in (0, 40, 80)])
        self.assertEqual([d.message()["ts"] for _ in range(3)], [0, 40, 80])
        c.close()
        d.close()


class Ending(Media):
    def test_close_flv_of_an_unplayed_name_returns_at_once(self):
        start = time.monotonic()
        self.host.do("close-flv nobody")
        self.assertLess(time.monotonic() - start, 1.0)

    def test_close_flv_disconnects_the_player(self):
        c = Client(self.host.port)
        c.connect_app()
        sid = c.create_stream()
        c.command("play", amf_null(), amf_string("mv"), csid=8, sid=sid)
        c.wait(lambda m: status_code(m) == "NetStream.Play.Start")
        self.host.do("close-flv mv")
        self.assertTrue(closed_by_peer(c.sock, 10))

    def test_quit_during_publish_and_play(self):
        ffmpeg = self.publish(source=self.long)  # still publishing when a slow player joins
        c = Client(self.host.port)
        c.connect_app()
        sid = c.create_stream()
        c.command("play", amf_null(), amf_string("1234"), csid=8, sid=sid)
        c.wait(lambda m: m["type"] == 8)
        port = self.host.port
        self.assertEqual(self.host.stop(), 0)
        self.assertTrue(closed_by_peer(c.sock, 10))
        ffmpeg.wait(60)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))  # the port is free again
        s.close()
        self.host = ServerHost(HOST, self.media)  # for tearDown


class BadInput(Media):
    def test_bad_clients_leave_a_publish_and_a_play_alone(self):
        from rtmp_wire import connect, handshake_bytes
        ffmpeg = self.publish(source=self.long)
        player = Client(self.host.port)
        player.connect_app()
        sid = player.create_stream()
        player.command("play", amf_null(), amf_string("1234"), amf_number(-1), csid=8, sid=sid)
        player.wait(lambda m: m["type"] == 8, 60)
        results = {}

        def cut_handshake():
            s = connect(self.host.port)
            s.sendall(handshake_bytes()[0][:1000])
            return closed_by_peer(s)

        def slowloris():
            s = connect(self.host.port)
            data = handshake_bytes()[0]
            try:
                for i in range(40):  # one byte every 0.5 s: never a handshake within the limit
                    s.sendall(data[i:i + 1])
                    time.sleep(0.5)
            except OSError:
                return True
            return closed_by_peer(s, 30)

        def oversized_chunk_size():
            c = Client(self.host.port)
            c.connect_app()
            c.send(b"".join(chunks(2, 0, 0, 1, 0, struct.pack(">I", 0x7FFFFFFF), 128)))
            return closed_by_peer(c.sock)

        def huge_lengths():
            c = Client(self.host.port)
            c.connect_app()
            head = chunks(5, 0, 0, 9, 1, bytes(128), 128)[0]
            c.send(head[:4] + b"\xff\xff\xff" + head[7:])  # video of 16 MB for a stream that does not exist
            for _ in range(200):
                c.send(b"\xc5" + bytes(128))
            c.command("after", amf_null())
            return not closed_by_peer(c.sock, 2)

        def unknown_types():
            c = Client(self.host.port)
            c.connect_app()
            c.send(b"".join(chunks(3, 0, 0, 0x30, 0, b"xyz", 128) + chunks(3, 0, 0, 2, 0, struct.pack(">I", 9), 128)))
            c.command("after", amf_null())
            return not closed_by_peer(c.sock, 2)

        cases = {"cut handshake": cut_handshake, "slowloris": slowloris, "chunk size": oversized_chunk_size,
                 "huge lengths": huge_lengths, "unknown types": unknown_types}

        def run(name, fn):
            try:
                results[name] = fn()
            except Exception as e:  # reported below
                results[name] = repr(e)

        threads = [threading.Thread(target=run, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        # The player keeps receiving audio all the while.
        gaps, last, end = [], time.monotonic(), time.monotonic() + 8
        while time.monotonic() < end:
            m = player.message(10)
            if m["type"] == 8:
                now = time.monotonic()
                gaps.append(now - last)
                last = now
        for t in threads:
            t.join(120)
        self.assertEqual(results, {n: True for n in cases})
        self.assertLess(max(gaps), 1.0)
        player.close()
        self.assertEqual(ffmpeg.wait(120), 0)

    def test_transaction_ids_come_back_as_integers_or_as_sent(self):
        c = Client(self.host.port)
        c.connect_app()
        cases = [(3.7, 3.0), (-2.5, -2.0), (2.0 ** 53, 2.0 ** 53), (1e300, 1e300), (-1e300, -1e300),
                 (float("inf"), float("inf")), (float("-inf"), float("-inf")), (float("nan"), None)]
        for sent, want in cases:
            c.send(b"".join(chunks(3, 0, 0, 20, 0, command("createStream", sent, amf_null()), 128)))
            got = c.wait(lambda m: m["type"] == 20 and m["amf"][0] == "_result")[-1]["amf"][1]
            if want is None:
                self.assertNotEqual(got, got, sent)  # NaN
            else:
                self.assertEqual(got, want, sent)
        c.close()


def hold(port):
    """A listening socket on 127.0.0.1:port, or None when another program holds the port."""
    b = socket.socket()
    b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        b.bind(("127.0.0.1", port))
        b.listen()
    except OSError:
        b.close()
        return None
    return b


def free_ports(ports):
    free = []
    for port in ports:
        b = hold(port)
        if b:
            b.close()
            free.append(port)
    return free


class Ports(unittest.TestCase):
    """Uses the fixed ports 1935..1944 (ctest RESOURCE_LOCK rtmp_ports). Other programs of the
    machine may hold some of them, and take or free them while the test runs: the test holds
    the free ones itself, and tries again when the range changed under it."""

    RANGE = range(1935, 1945)

    def test_the_first_free_port_on_loopback_only(self):
        for _ in range(5):
            free = free_ports(self.RANGE)
            if len(free) < 2:
                self.skipTest("other programs hold the ports 1935..1944")
            fault = self.first_free_then_none(free)
            if not fault:
                return
            if free_ports(self.RANGE) == free:
                self.fail(fault)
        self.fail(fault)

    @staticmethod
    def first_free_then_none(free):
        """What went wrong, or None: with the first free port held here the server takes the
        next free one, on 127.0.0.1 only; with all of them held it takes none and ends."""
        blockers = [hold(free[0])]
        try:
            host = ServerHost(HOST, "/tmp/", port=None)
            try:
                if host.port != free[1]:
                    return "took %r with %s free" % (host.first, free)
                listening = subprocess.run(["ss", "-ltnH", "sport", "= :%d" % free[1]], capture_output=True,
                                           text=True, timeout=60).stdout.split()
                if "127.0.0.1:%d" % free[1] not in listening or "0.0.0.0:%d" % free[1] in listening:
                    return "listening on %s" % listening
            finally:
                if host.stop() != 0:
                    return "the stop failed"
            blockers += [b for b in map(hold, free[1:]) if b]
            host = ServerHost(HOST, "/tmp/", port=None)
            if host.first != "port 0 state 0 last 1944":
                host.stop()
                return "took %r with every port held" % host.first
            if host.proc.wait(60) != 1:
                return "exit code %s with every port held" % host.proc.returncode
            return None
        finally:
            for b in blockers:
                if b:
                    b.close()


if __name__ == "__main__":
    unittest.main()
