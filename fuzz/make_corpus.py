#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The inputs come from the vectors the tests already use: the AMF values written by the npm
encoders (client/rtmp/tests/amf_vectors.js), the replies written by hessian.js (the login
double's /interop/reply cases), the seed double's frames (tests/seed_server.py), and the
texts of the registry, profile, ExternalInterface, update index, room link and address tests,
the updater tests' manifests and the password store test's files; and files made by the real
tools: ELF files from gcc with the version note added by objcopy, GIFs from ffmpeg reworked by
gifsicle, FLV files from ffmpeg, WAV files from sox and ffmpeg.
Run it from anywhere after `npm ci` in tests/; it replaces the corpora it writes (all of them,
or the targets named as arguments).
"""
import hashlib
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(TOP, "fuzz", "corpus")
MODULES = os.path.join(TOP, "tests", "node_modules")


def write(target, items):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for data in items:
        if isinstance(data, str):
            data = data.encode("utf-8")
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def amf_vectors():
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "vectors.txt")
        subprocess.run(["node", os.path.join(TOP, "client/rtmp/tests/amf_vectors.js"), MODULES, out], check=True)
        vectors = {}
        for line in open(out):
            name, hexdata = line.split()
            vectors[name] = bytes.fromhex(hexdata)
        return vectors


def hessian_replies():
    names = ["map", "typedmap", "list", "refs", "emoji", "double", "long", "int", "date", "null", "fault", "nested"]
    with tempfile.TemporaryDirectory() as d:
        port_file = os.path.join(d, "port")
        server = subprocess.Popen(["node", os.path.join(TOP, "tests/login_service/server.js"), "--port-file", port_file])
        try:
            deadline = time.time() + 60
            while not os.path.exists(port_file):
                if server.poll() is not None or time.time() > deadline:
                    raise SystemExit("the login double did not start")
                time.sleep(0.05)
            port = int(open(port_file).read())
            return [urllib.request.urlopen("http://127.0.0.1:%d/interop/reply/%s" % (port, n)).read() for n in names]
        finally:
            server.terminate()
            server.wait()


def seed_frames():
    spec = importlib.util.spec_from_file_location("seed_server", os.path.join(TOP, "tests/seed_server.py"))
    seed = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(seed)
    reply = bytearray(27)
    reply[1] = 2
    reply[2:4] = b"\x00\x01"
    reply[4:20] = hashlib.md5(b"100010808").digest()
    reply[22:26] = struct.pack("<I", 4242)
    notices = seed.frame(7, bytes([0, 7]) + bytes(30)) + seed.frame(9, bytes([0, 9]) + bytes(30))
    channel = seed.frame(17, bytes([0, 17, 0, 2, 0, 0, 0]))
    streams = [
        seed.frame(2, reply),
        notices + seed.frame(2, reply) + channel,
        seed.frame(4, bytes([0, 4, 0, 1]) + bytes(19)),
        channel + seed.frame(19, bytes([0, 19, 0, 3]) + bytes(3)),
        seed.frame(2, reply, corrupt_check=True),
        seed.frame(17, bytes([0, 17, 0, 2, 0, 0, 2])),
        struct.pack(">HB", 0, 2),
    ]
    # Byte 0: how many read sizes follow, used in turn as the stream arrives.
    return [b"\x00" + s for s in streams] + [b"\x03\x01\x07\x02" + streams[1], b"\x01\x02" + streams[0]]


def rtmp_messages(vectors):
    # Harness input: message type, then the body (see rtmp_message.cpp).
    def amf0_string(s):
        return b"\x02" + struct.pack(">H", len(s)) + s

    def amf0_number(x):
        return b"\x00" + struct.pack(">d", x)

    connect = amf0_string(b"connect") + amf0_number(1.0) + b"\x03" + \
        b"\x00\x03app" + amf0_string(b"live") + b"\x00\x00\x09"
    play = amf0_string(b"play") + amf0_number(0.0) + b"\x05" + amf0_string(b"stream1")
    items = [
        bytes([20]) + connect,
        bytes([20]) + play,
        bytes([17, 0]) + play,
        bytes([18]) + amf0_string(b"onMetaData") + vectors["amf0_ecma"],
        bytes([20]) + amf0_string(b"_result") + amf0_number(1.0) + b"\x05" + vectors["amf0_nested"],
        bytes([20]) + amf0_string(b"x") + amf0_number(2.0) + b"\x11" + vectors["amf3_dynamic"],
        bytes([1]) + struct.pack(">I", 4096),
        bytes([3]) + struct.pack(">I", 123456),
        bytes([4]) + struct.pack(">HI", 3, 1),
        bytes([5]) + struct.pack(">I", 2500000),
        bytes([6]) + struct.pack(">IB", 2500000, 2),
        # shared object: name, version, persistence, reserved, one event (use)
        bytes([19]) + struct.pack(">H", 4) + b"room" + struct.pack(">II", 0, 0) + b"\x00\x00\x00\x00" +
        b"\x01" + struct.pack(">I", 0),
        bytes([19]) + struct.pack(">H", 4) + b"room" + struct.pack(">II", 1, 0) + b"\x00\x00\x00\x00" +
        b"\x04" + struct.pack(">I", 13) + struct.pack(">H", 4) + b"song" + amf0_string(b"abcd"),
    ]
    return items


def rtmp_headers():
    # Harness input: basic-header byte (type in bits 6-7), then the message header bytes.
    return [
        bytes([0x05, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x14, 0x01, 0x00, 0x00, 0x00]),
        bytes([0x45, 0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x08]),
        bytes([0x85, 0x00, 0x00, 0x21]),
        bytes([0xC5]),
        bytes([0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x12, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04]),
        bytes([0x45, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x09, 0x00, 0xFF, 0xFF, 0xFF]),
        bytes([0x85, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00]),
    ]


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def version_note(signature=0xFEEF04BD, translations=(0x04B00804,)):
    # ELF note: owner "TAV", type 1, the 52-byte fixed information and the translations.
    desc = struct.pack("<13I", signature, 0x10000, (2 << 16) | 1, (4 << 16) | 726, 3 << 16, 1,
                       0x3F, 0, 0, 1, 0, 0, 0) + b"".join(struct.pack("<I", t) for t in translations)
    return struct.pack("<III", 4, len(desc), 1) + b"TAV\0" + desc


def file_versions():
    # Real ELF files from gcc with the note added by objcopy, as the build adds it.
    items = []
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "m.c")
        with open(src, "w") as f:
            f.write("int tav_module(void) { return 1; }\nvoid _start(void) { for (;;) {} }\n")
        obj, prog = os.path.join(d, "m.o"), os.path.join(d, "m")
        run("gcc", "-c", "-Os", "-o", obj, src)
        run("gcc", "-nostdlib", "-static", "-s", "-Os", "-Wl,--build-id=none", "-Wl,-N", "-o", prog, src)
        notes = [version_note(), version_note(translations=()), version_note(signature=0),
                 version_note(translations=(0x04B00804, 0x04E40409)),
                 struct.pack("<III", 4, 0, 2) + b"GNU\0" + version_note()]
        for base in (obj, prog):
            for i, note in enumerate(notes if base == obj else notes[:1]):
                note_file, out = os.path.join(d, "note%d" % i), os.path.join(d, "out%d" % i)
                with open(note_file, "wb") as f:
                    f.write(note)
                run("objcopy", "--add-section", ".note.tav.version=" + note_file,
                    "--set-section-flags", ".note.tav.version=alloc,readonly", base, out)
                data = open(out, "rb").read()
                if len(data) <= 8192:
                    items.append(data)
            if os.path.getsize(base) <= 8192:
                items.append(open(base, "rb").read())
    return items


def manifests():
    items = []
    for scenario in ("full", "failure", "escape"):
        with tempfile.TemporaryDirectory() as d:
            run(sys.executable, os.path.join(TOP, "updater/tests/make_tree.py"), d, scenario)
            items.append(open(os.path.join(d, "install", "q507.tmp"), "rb").read())
    items.append(b"\xef\xbb\xbf<updatefiles><file><updatedir>TavMusic</updatedir><crc>1</crc></file>"
                 b"<file><updatedir>update\\a.txt</updatedir></file></updatefiles>")
    # Byte 0 = 0: the manifest's text; 1: entries [len][path][len][crc][letter-case bits].
    def entry(path, crc, case):
        return bytes([len(path)]) + path + bytes([len(crc)]) + crc + bytes([case])
    written = (entry(b"TavMusic", b"1a2b3c4d", 0x00) + entry(b"update\\A.txt", b"ffff", 0x07) +
               entry(b"UPDATE\\a.TXT", b"0", 0x5A) + entry(b"..\\x", b"1", 0) + entry(b"skin/x.png", b" ", 0x21))
    return [b"\x00" + item for item in items] + [b"\x01" + written]


def updater_runs():
    # The updater tests' trees as records [kind][path length][path][data length LE16][data]
    # (kinds as in updater_run.cpp), and a killed run, a restore and link traps by hand.
    def record(kind, path, data=b""):
        path = path.encode("utf-8") if isinstance(path, str) else path
        return bytes([kind, len(path)]) + path + struct.pack("<H", len(data)) + data

    items = []
    for scenario in ("full", "failure", "escape"):
        with tempfile.TemporaryDirectory() as d:
            run(sys.executable, os.path.join(TOP, "updater/tests/make_tree.py"), d, scenario)
            install = os.path.join(d, "install")
            out = b""
            for folder, dirs, files in os.walk(install):
                for name in sorted(dirs + files):
                    full = os.path.join(folder, name)
                    rel = os.path.relpath(full, install)
                    if os.path.islink(full):
                        out += record(4, rel, b"\x00" if os.path.isdir(full) else b"\x01")
                    elif os.path.isfile(full) and os.path.getsize(full) <= 2048:
                        data = open(full, "rb").read()
                        out += record(0, "", data) if rel == "q507.tmp" else record(3, rel, data)
                dirs[:] = [x for x in dirs if not os.path.islink(os.path.join(folder, x))]
            items.append(out)
    items.append(record(3, "a.txt", b"old a\n") + record(6, "a.txt", b"new a\n") +
                 record(6, "sub/n.txt", b"new file\n") + record(3, "keep.txt", b"kept\n") +
                 record(3, "backup/a.txt", b"saved a\n") + record(1, "", b"tavupdate journal 1\n") +
                 record(7, "sub") + record(7, "sub/n.txt"))
    items.append(record(1, "", b"tavupdate journal 1\nnew x.txt\nrestore\n") + record(3, "x.txt", b"x\n") +
                 record(3, "b.txt", b"replaced\n") + record(3, "backup/b.txt", b"old b\n") +
                 record(3, "b.txt.tavnew", b"torn"))
    # A journal torn inside its first line, cut from a longer name of an installed file; the
    # update creates files, fails on a folder and cannot restore through a linked folder, so
    # its journal stays for the next run.
    items.append(record(1, "", b"tavupdate journal 1\nnew TavMusic.ini") +
                 record(3, "TavMusic.ini", b"[Client]\nAutoUpdate=1\n") +
                 record(6, "an/new.txt", b"new file\n") + record(3, "b.txt/inner.txt", b"a folder\n") +
                 record(6, "b.txt", b"new b\n") + record(4, "sub", b"\x00") +
                 record(3, "backup/sub/x.txt", b"old x\n"))
    items.append(record(4, "linked", b"\x00") + record(6, "linked/keep.txt", b"through a link\n") +
                 record(4, "backup", b"\x03") + record(4, "t.txt", b"\x01") + record(6, "t.txt", b"over a link\n") +
                 record(3, "u.txt", b"old u\n") + record(6, "u.txt", b"new u\n"))
    return items


def gifs():
    # Small animations from ffmpeg, then reworked by gifsicle (comments, loop count,
    # optimised frames, interlacing, a local palette).
    items = []
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "a.gif")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=8x8:rate=4", "-t", "0.75",
            "-y", base)
        one = os.path.join(d, "one.gif")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=4x4", "-frames:v", "1", "-y", one)
        items += [open(base, "rb").read(), open(one, "rb").read()]
        for i, options in enumerate([["--comment", "tav", "--loopcount=0"], ["-O2", "--no-loopcount"],
                                     ["--interlace", "--delay", "7", "--disposal", "background"],
                                     ["--colors", "4", "--change-color", "#000000", "#ffffff"],
                                     ["--name", "frame", "--careful"]]):
            out = os.path.join(d, "g%d.gif" % i)
            run("gifsicle", *options, base, "-o", out)
            items.append(open(out, "rb").read())
    return [g for g in items if len(g) <= 8192]


def flvs():
    # FLV files from ffmpeg: audio and video, video only with an index of key frames,
    # audio only (PCM).
    items = []
    with tempfile.TemporaryDirectory() as d:
        video = ["-f", "lavfi", "-i", "testsrc=size=16x16:rate=5"]
        audio = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=11025"]
        for i, args in enumerate([video + audio + ["-c:v", "flv", "-q:v", "20", "-c:a", "adpcm_swf"],
                                  video + ["-c:v", "flv", "-g", "2", "-flvflags", "add_keyframe_index"],
                                  audio + ["-c:a", "pcm_s16le", "-ar", "11025", "-ac", "1"]]):
            out = os.path.join(d, "m%d.flv" % i)
            run("ffmpeg", "-v", "error", *args, "-t", "0.3", "-f", "flv", "-y", out)
            items.append(open(out, "rb").read())
    return items


def flv_tags(flv):
    # The tags of an FLV file after its header, each with its previous-tag-size word.
    offset = struct.unpack(">I", flv[5:9])[0] + 4
    tags = []
    while offset + 11 <= len(flv):
        size = int.from_bytes(flv[offset + 1:offset + 4], "big")
        end = offset + 11 + size + 4
        if end > len(flv):
            break
        tags.append(flv[offset:end])
        offset = end
    return tags


def amf0_string(s):
    return b"\x02" + struct.pack(">H", len(s)) + s


def amf0_number(x):
    return b"\x00" + struct.pack(">d", x)


def chunk(csid, type_id, body, stream=0, timestamp=0, size=128):
    # A type-0 chunk header, then the body cut into chunks of size with type-3 headers.
    out = bytes([csid]) + timestamp.to_bytes(3, "big") + len(body).to_bytes(3, "big") + \
        bytes([type_id]) + struct.pack("<I", stream)
    for i in range(0, max(len(body), 1), size):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + size]
    return out


def rtmp_sessions(flv):
    connect = amf0_string(b"connect") + amf0_number(1.0) + b"\x03" + \
        b"\x00\x03app" + amf0_string(b"live") + b"\x00\x00\x09"
    create = amf0_string(b"createStream") + amf0_number(2.0) + b"\x05"
    publish = amf0_string(b"publish") + amf0_number(0.0) + b"\x05" + amf0_string(b"room1") + amf0_string(b"live")
    delete = amf0_string(b"deleteStream") + amf0_number(0.0) + b"\x05" + amf0_number(1.0)
    media = b"".join(chunk(4 + (t[0] == 9), t[0], t[11:-4], stream=1,
                           timestamp=int.from_bytes(t[4:7], "big")) for t in flv_tags(flv)[:6])
    so = struct.pack(">H", 4) + b"room" + struct.pack(">II", 0, 0) + b"\x00\x00\x00\x00" + b"\x01" + struct.pack(">I", 0)
    sessions = [
        chunk(3, 20, connect) + chunk(3, 20, create),
        chunk(2, 1, struct.pack(">I", 4096)) + chunk(3, 20, connect + connect, size=4096),
        chunk(3, 20, publish, stream=1) + media[:4000],
        chunk(3, 20, delete) + chunk(2, 4, struct.pack(">HI", 0, 1)),
        chunk(3, 17, b"\x00" + create) + chunk(3, 19, so) + chunk(2, 5, struct.pack(">I", 2500000)),
        # transaction ids beyond the exactly held integers
        chunk(3, 20, connect) + chunk(3, 20, amf0_string(b"createStream") + amf0_number(1e300) + b"\x05") +
        chunk(3, 20, amf0_string(b"createStream") + amf0_number(float("nan")) + b"\x05"),
        # a type-1 and type-2 header after the first message of a chunk stream
        chunk(5, 9, b"\x17\x01" + bytes(20), stream=1) + bytes([0x45]) + b"\x00\x00\x28\x00\x00\x05\x09" +
        b"\x17\x01abc" + bytes([0x85]) + b"\x00\x00\x28" + b"\x27\x01abc",
    ]
    # The harness splits input into pieces whose size comes from a byte of the input: the
    # sessions are written so that the first byte gives a piece that takes them whole.
    return sessions


def handshakes(sessions):
    c1 = bytes(8) + bytes(range(256)) * 6
    c1 = c1[:1536]
    items = [b"\x03" + c1 + c1 + s for s in sessions[:3]]
    items += [b"\x03" + c1[:100], b"\x06" + c1 + c1, b"\x03" + c1 + c1[:700]]
    return items


def peer_frames(flv):
    # Harness input: records of [kind byte: odd 7, even 8][u16 LE length][frame].
    def record(kind, frame):
        return bytes([1 if kind == 7 else 0]) + struct.pack("<H", len(frame)) + frame

    tags = flv_tags(flv)
    aggregate = record(7, struct.pack("<I", 40) + b"".join(tags[:4]))

    def relay(counter, message, part, total_parts):
        header = bytes([0x05]) + (0).to_bytes(3, "big") + len(message).to_bytes(3, "big") + b"\x09" + \
            struct.pack("<I", 1) + bytes(5)
        n = (len(message) + total_parts - 1) // total_parts
        return record(8, struct.pack("<I", counter) + header + message[part * n:(part + 1) * n])

    video = tags[0][11:-4] if tags else b"\x17\x00"
    return [aggregate,
            relay(1, video, 0, 1),
            relay(2, video, 0, 2) + relay(2, video, 1, 2) + relay(3, b"\x27\x01x", 0, 1),
            aggregate + relay(4, video, 0, 3) + aggregate,
            record(8, struct.pack("<I", 9) + bytes(17))]


def shared_objects():
    # Harness input: two halves, the body of a message of each connection.
    def so(name, version, events):
        return struct.pack(">H", len(name)) + name + struct.pack(">II", version, 0) + bytes(4) + events

    def event(kind, data=b""):
        return bytes([kind]) + struct.pack(">I", len(data)) + data

    def prop(name, value):
        return struct.pack(">H", len(name)) + name + value

    use = so(b"room", 0, event(1))
    change = so(b"room", 1, event(4, prop(b"song", amf0_string(b"abcd")) + prop(b"n", amf0_number(3))))
    send = so(b"room", 1, event(6, amf0_string(b"onMsg") + amf0_string(b"hi")))
    remove = so(b"room", 2, event(10, struct.pack(">H", 4) + b"song"))
    release = so(b"room", 3, event(2))
    return [use + use, use + change, change + change, use + send, change + remove, release + release,
            so(b"a", 0, event(1)) + so(b"b", 0, event(1) + event(3, prop(b"x", b"\x05")))]


def media_bodies():
    # MSG_MEDIA_PACKET bodies: check byte, hops, the 18-byte packet header, the frame bytes.
    def body(hops, seq, key, frame_id, frame_length, sub, frame):
        packet = struct.pack("<HIBIIHB", seq, 1234, 0x21, key, frame_id, frame_length, sub) + frame
        b = bytearray([0, hops]) + packet
        b[0] = b[1] ^ b[-1]
        return bytes(b)

    return [body(1, 7, 0x10001, 3, 5, 7, b"abcde"), body(0x85, 65535, 1, 0, 0, 0, b""),
            body(127, 1, 2, 9, 300, 8, bytes(range(40))), body(0, 0, 0, 0, 0, 0, b"") + b"x"]


def reassembly_inputs():
    # Harness input: the subscribed stream key, then records of [u8 length][packet].
    key = 0x10001

    def packet(sub, frame_id, frame_length, frame, seq=0, k=key):
        return struct.pack("<HIBIIHB", seq, 1000 + seq, 0x21, k, frame_id, frame_length, sub) + frame

    def records(*packets):
        return struct.pack("<i", key) + b"".join(bytes([len(p)]) + p for p in packets)

    return [records(packet(7, 1, 6, b"abcdef")),
            records(packet(7, 2, 10, b"01234", 1), packet(7, 2, 10, b"56789", 2)),
            records(packet(8, 3, 9, b"def", 2), packet(8, 3, 9, b"abc", 1), packet(8, 3, 9, b"ghi", 3)),
            records(packet(9, 4, 4, b"abcd", 5, k=2), packet(15, 5, 2, b"xy"), packet(3, 6, 100, b"part")),
            records(packet(7, 7, 0, b""), packet(7, 7, 3, b"abcdef"))]


def shell(command):
    return subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.PIPE).stdout


# Stores written the way the password store test writes them: iconv to UTF-16LE, base64.
STORES = ["printf '1\\r\u5f20\u4e09\\r\u5f20\u4e09\\r\u5bc6\u7801123\\r'",
          "printf '0\\rbob\\ralice\\rpw1\\rbob\\r\\ralice\\rpw2\\rtrail'",
          "printf '0\\r\\r'",
          "printf '1\\r\U0001f3a4\\r\U0001f3a4\\rx\\r'"]


def password_stores():
    items = [shell(c + " | iconv -f UTF-8 -t UTF-16LE | base64 -w0") for c in STORES]
    return items + [b"+ " + items[1], items[0][:-3], b"MQ0A\nDQA="]


def base64_texts():
    # Input: the output limit / 4, then the text.
    return [bytes([255]) + t for t in password_stores()] + [b"\x01QUJD", b"\x00", b"\x02+ YWJjZA==", b"\x01YQ=", b"\x01Y Q=="]


def wavs():
    # sox and ffmpeg WAV files: the device's format (16-bit, 2 channels, 44100 Hz), its
    # extensible form, other formats, a LIST chunk before the data, an odd-sized chunk.
    items = []
    with tempfile.TemporaryDirectory() as d:
        for i, args in enumerate([["-r", "44100", "-c", "2", "-b", "16"], ["-r", "22050", "-c", "2", "-b", "16"],
                                  ["-r", "44100", "-c", "1", "-b", "16"], ["-r", "44100", "-c", "2", "-b", "24"],
                                  ["-r", "44100", "-c", "2", "-b", "16", "-t", "wavpcm"]]):
            out = os.path.join(d, "s%d.wav" % i)
            run("sox", "-R", "-n", *args, out, "synth", "0.02", "sine", "440")
            items.append(open(out, "rb").read())
        out = os.path.join(d, "f.wav")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=44100", "-ac", "2", "-t", "0.02",
            "-metadata", "title=tav", "-y", out)
        items.append(open(out, "rb").read())
    good = items[0]
    odd = good[:12] + b"junk" + struct.pack("<I", 3) + b"abc\0" + good[12:]
    return [w[:8192] for w in items] + [odd[:4000], good[:44], good[:30]]


HEAD = "Windows Registry Editor Version 5.00\n\n"
REGISTRY = [
    HEAD + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TA.V\\Q507]\n@=\"default\"\n\"AppPath\"=\"C:\\\\dir \\\"q\\\"\"\n"
    "\"Count\"=dword:000000a5\n\"Lines\"=hex(1):6f,00,6e,00,0a,00,74,00\n\n",
    HEAD + "[HKEY_CURRENT_USER\\Env]\r\n\"Path\"=hex(2):25,00,50,00,\\\r\n  41,00,00,00\r\n\"Name\"=\"v\"\r\n",
    HEAD + "[HKEY_CURRENT_USER\\K]\n\"Bin\"=hex:01,02,\\\n  03\n\"\"=\"d\"\n\"Q\"=hex(b):01,02,03,04,05,06,07,08\n",
    "\xef\xbb\xbfREGEDIT4\n; note\n[HKEY_CURRENT_USER\\K\\Sub]\n\"A\"=\"\\\\\\\"\"\n",
    HEAD + "[HKEY_CURRENT_USER\\Software\\Classes\\q507\\shell\\open\\command]\n@=\"\\\"/opt/tav/TavMusic\\\" \\\"%1\\\"\"\n",
    HEAD + "[HKEY_CURRENT_USER\\K]\n\"Bin\"=hex:01,02,\\",
]

PROFILE = [
    "[Client]\r\nHessionObject=127.0.0.1:8080\r\nLoginObject=/svc/login\r\nAutoUpdate=1\r\n",
    "; comment\n[Device]\nBackend = file\nCaptureFile=\"a b.wav\"\n[Volume]\nmusic=50\nsound=100\n",
    "[a]\nk=v\n[A]\nK=w\n=x\n[ b ]\n k = \" q \" \nnokey\n[",
]
for name in ("TavMusic.ini", "velaaudio.ini"):
    path = os.path.join(TOP, "data", name)
    if os.path.exists(path):
        PROFILE.append(open(path, "rb").read().decode("utf-8", "replace"))

FLASH = [
    '<invoke name="TavAppReady" returntype="xml"><arguments><number>1</number></arguments></invoke>',
    '<invoke name=" X " returntype="xml"><arguments><null/><string>a&amp;b</string><number>12</number>'
    '<undefined/><object><property id="k"><string>v</string></property></object><array/><true/>'
    '<string>second</string></arguments></invoke>',
    '<invoke name="TavAppNaviage" returntype="xml"><arguments><string>init|5|a&lt;&amp;b</string></arguments></invoke>',
    '<invoke name="f"><arguments><false/><number> -12abc</number></arguments></invoke>',
]

INDEX = [
    "TavMusic\t11\t3a2b1c0d\nSkin/Default/Skin.xml\t7\tff\n# comment\n\r\nBMP/big picture.bmp\t300000\t1\n",
    "readme.txt\t8\tb4e46404\n",
    "../x\t1\t1\n",
    "a\t18446744073709551616\t1\n",
]

URLS = [
    "q507://Function=NewWin&RoomID=5&UserID=101&AuthID=KEY-alice&RoomName=R",
    "Function=NewWin&UserID=101&AuthID=KEY-alice&",
    'Function="NewWin"&RoomID="7"&SeedIP=10.0.0.1&SeedPort=8000/',
    "RoomType=2&AGIP=1.2.3.4&AGPort=&",
]

ADDRS = ["127.0.0.1:8080", "8080", "1.2.3.4:", ":80", "255.255.255.255:65535", "10.0.0.1:99999", "0.0.0.0:0"]


def reliable_links():
    """Message records (length, flags: bit 0 the sending side, bit 1 unordered), an end record,
    then one fate byte per datagram (bits 0-1 zero: lost; bit 2 repeated; bits 3-4 overtakes)."""
    def msg(length, side, unordered=False):
        return struct.pack(">HB", length, side | (2 if unordered else 0))
    messages = (msg(1000, 0) + msg(5000, 0) + msg(40, 1, True) + msg(32767, 1) + msg(1399, 0, True) + msg(1400, 0) +
                msg(3, 1) + b"\x00\x00\x80")
    lossy = bytes(0 if i % 10 == 3 else 4 | 1 if i % 13 == 5 else 0x19 if i % 17 == 2 else 1 for i in range(300))
    return [messages, messages + lossy, messages + b"\x01" * 5 + b"\x00" * 20,
            msg(10, 0) + b"\x00\x00\x80" + b"\x00\x00\x00\x05"]


def main():
    # Arguments: the targets to write (default: all of them).
    wanted = set(sys.argv[1:])

    def put(target, items):
        if not wanted or target in wanted:
            write(target, items() if callable(items) else items)

    vectors = amf_vectors() if not wanted or wanted & {"amf0_roundtrip", "amf3_reader", "rtmp_message"} else {}
    put("amf0_roundtrip", lambda: [v for k, v in vectors.items() if k.startswith("amf0")] +
        [b"\x0b" + struct.pack(">d", 1299333789250.0) + b"\x00\x00"])
    put("amf3_reader", lambda: [v for k, v in vectors.items() if k.startswith("amf3")] +
        [b"\x08\x01" + struct.pack(">d", 1299333789250.0)])
    put("rtmp_message", lambda: rtmp_messages(vectors))
    put("rtmp_header", rtmp_headers)
    put("hessian_reply", hessian_replies)
    put("seed_frames", seed_frames)
    put("registry_hive", REGISTRY)
    put("profile_ini", PROFILE)
    put("flash_xml", FLASH)
    put("patch_index", INDEX)
    put("url_param", URLS)
    put("inet_addr", ADDRS)
    put("file_version", file_versions)
    put("manifest", manifests)
    put("updater_run", updater_runs)
    put("gif_blocks", gifs)
    media = flvs() if not wanted or wanted & {"flv_index", "rtmp_handshake", "rtmp_chunk", "rtmp_peer_frame"} else []
    put("flv_index", media)
    sessions = rtmp_sessions(media[0]) if media else []
    put("rtmp_handshake", lambda: handshakes(sessions))
    put("rtmp_chunk", sessions)
    put("rtmp_peer_frame", lambda: peer_frames(media[0]) + peer_frames(media[1]))
    put("rtmp_shared_object", shared_objects)
    put("media_packet_msg", media_bodies)
    put("frame_reassembly", reassembly_inputs)
    put("base64", base64_texts)
    put("password_store", password_stores)
    put("wav_capture", wavs)
    put("stream_block_framing", framing_streams)
    put("room_link", ROOM_LINKS)
    put("log_mask", log_masks)
    put("ping_target", PING_TARGETS)
    put("download_range", CONTENT_RANGES)
    put("download_record", download_records)
    put("download_resume", download_resumes)
    put("ts_replies", ts_replies)
    put("nbr_messages", nbr_messages)
    put("duet_frames", duet_frames)
    put("proxy_reply", proxy_replies)
    put("http_tunnel_reader", tunnel_leg_streams)
    put("http_tunnel_conn", tunnel_connections)
    put("song_archive", song_archives)
    put("music_list", music_lists)
    put("song_requests", song_requests)
    put("pack_notice", pack_notices)
    put("icmp_echo_reply", icmp_echo_replies)
    put("peer_flood", peer_floods)
    put("peer_routing", peer_routings)
    put("strm_requests", strm_requests)
    put("init_msgs", init_msgs)
    put("udp_reliable_pack", reliable_links)


def duet_frames():
    # First byte: the read size the target cuts the stream into.
    spec = importlib.util.spec_from_file_location("duet_server", os.path.join(TOP, "tests/duet_server.py"))
    duet = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(duet)
    room = struct.pack("<i", 7)
    answers = duet.frame(duet.ANSWER, b"\x01") + duet.frame(duet.ANSWER, b"\x00")
    packet = struct.pack("<fi", 440.0, 1200) + bytes(range(256)) * 4
    return [
        b"\x00" + answers,
        b"\x04" + answers + duet.frame(duet.DATA, room + packet) + duet.frame(duet.CLOSED, b"\x01"),
        b"\x10" + duet.frame(duet.DATA, room + bytes(22000)),
        b"\x02" + duet.frame(duet.CLOSED, b"\x02") + duet.frame(9, b"other"),
        b"\x01" + struct.pack("<I", 0) + b"\x02",
        b"\x03" + struct.pack("<IB", 65537, 3) + room,
        b"\x05" + duet.frame(duet.DATA, room)[:7],
    ]


def proxy_replies():
    # The first byte is the piece size.
    replies = [b"HTTP/1.1 200 Connection established\r\n\r\n", b"HTTP/1.0 200 OK\r\n\r\n0123456789",
               b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
               b"HTTP/1.0 401 Unauthorized\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n<html>" + b"x" * 300,
               b"HTTP/1.1 200", b"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"]
    return [bytes([n]) + r for r in replies for n in (0, 4)]


def tunnel_connections():
    """[mode | body length << 4][preloaded blocks, each [length][bytes]], then records of
    [op][...]: 0 and 1 bytes on the POST and GET leg, 2 [leg][byte][count] 4 x count copies
    of one byte, 3 [leg][reason] a leg goes, 4 [how] the user closes."""
    def blocks(*bs):
        return bytes([len(bs)]) + b"".join(bytes([len(b)]) + b for b in bs)

    def on(leg, data):
        return bytes([leg, len(data)]) + data

    header = b"POST http://127.0.0.1:80/post/0000ab12.tar HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n"
    return [b"\x41" + blocks(b"abcd" + header + b"efgh") + on(0, b"ijkl") + bytes([4, 3]),
            b"\x41" + blocks(b"abcd" + b"h" * 251, b"h" * 255, b"hh") + on(0, b"late"),
            b"\x41" + blocks() + on(0, b"abcd") + bytes([2, 0, ord("h"), 130]) + on(1, b"other leg"),
            b"\x00" + blocks(b"ignored") + on(1, b"HTTP/1.1 200 OK\r\n\r\ndownstream") + on(0, b"x") +
            bytes([3, 1, 1]),
            b"\x00" + blocks() + bytes([2, 1, ord("x"), 130]),
            b"\x81" + blocks(b"12345678" + header) + bytes([4, 2]) + on(0, b"after close")]


def tunnel_leg_streams():
    # The first byte: body length (low 4 bits, 0 for a response header first) and piece size.
    post = b"POST http://127.0.0.1:80/post/0000ab12.tar HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n"
    return [b"\x00HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\ndownstream bytes",
            b"\x30HTTP/1.0 200 OK\r\n\r\n" + bytes(range(40)),
            b"\x08" + b"12345678" + post + b"abcdefgh" + post + b"ij",
            b"\x25" + b"abcde" + b"H" * 600,
            b"\x04abcd\r\n\r\nefgh\r\n\r\n"]


# The framing, room link, probe target and downloader seeds.

def framing_streams():
    def block(payload):
        return struct.pack(">H", len(payload)) + payload

    hello = block(b"\x01hello")
    return [hello, hello + block(b"\x02" + bytes(range(64))), block(b""), block(b"\x07"),
            b"\x00\x10\x05short", block(b"\x03" + b"x" * 1000) + block(b"\x04end"), b"\xff\xff\x01"]


ROOM_LINKS = URLS + [
    "tavmc://Function=SYSTEM_PLAY_SONG&Musicid=12&MusicName=abc",
    "tavmc://Function=SYSTEM_TAVCLIENT_MAX",
    "tavmc://Function=SYSTEM_TAVCLIENT_CLOSE",
    "tavmc://Function=SYSTEM_TAVDOWNLOAD_DELETE&Musicid=12",
    'tavmc://Function=NewWin&RoomName="A&B"&RoomID=9&UserID=8',
    "tavmc://Function=NewWin&RoomName=房间乙&RoomID=13",
    "tavmc://Function=NewWin&RoomID=77/",
    "tavmc://Function=Other&RoomID=5",
    "tavmc://Function=NewWin&UserID=7&AuthID=K&AGIP=10.0.0.1&AGPort=8000&PeerIP=10.0.0.2&PeerPort=26880&RoomName=",
]

def log_masks():
    # [case bits][separator][equals][quote][end][key spelling][key length][key: a byte a piece]
    # [prefix length][prefix][suffix], the choices indexing the tables of log_mask.cpp, around
    # the texts the log meets.
    alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    pieces = ["%20", "%22", "%26", "%5D", "%09", "%25", "%3D", " ", "]", "\t", "-", "_", "."]

    def key(text):
        out = []
        while text:
            piece = next((p for p in pieces if text.startswith(p)), None)
            if piece:
                out.append(pieces.index(piece) << 1 | 1)
                text = text[len(piece):]
            else:
                out.append(alnum.index(text[0]) << 1)
                text = text[1:]
        assert 8 <= len(out) <= 16
        return bytes([len(out) - 8]) + bytes(out)

    def item(case, sep, eq, quote, end, prefix, suffix, spelling=0, k="Zq7Wx2Lm"):
        prefix = prefix.encode("utf-8")
        return (bytes([case, sep, eq, quote, end, spelling]) + key(k) + bytes([len(prefix)]) + prefix +
                suffix.encode("utf-8"))

    return [
        item(0x01, 0, 0, 0, 0, "-d q507://Function=NewWin&RoomID=77&UserID=101", ""),
        item(0x00, 0, 0, 0, 1, "-d q507://Function=NewWin&RoomID=77&UserID=101", "RoomName=x"),
        item(0x3F, 0, 0, 1, 1, "Navigate URL [tavmc://Function=NewWin", "RoomID=9]"),
        item(0x01, 1, 1, 0, 2, "q507://Function%3DNewWin%26RoomID%3D77", "UserID%3D101"),
        item(0x15, 2, 4, 3, 3, "go?u=q507%3A%2F%2FFunction%253DNewWin", "RoomID%253D77"),
        item(0x01, 3, 0, 4, 4, "<string>Function=NewWin", "RoomID=9</string>"),
        item(0x01, 4, 5, 5, 1, "AuthID&#61;", "x"),
        item(0x01, 6, 0, 6, 0, "enter(", "&RoomID=9\")"),
        item(0x01, 0, 0, 1, 1, 'AuthID="a', 'RoomID=9'),
        item(0x01 | 0x80, 0x80, 0, 0, 0, "", ""),
        # Keys that hold escaped bytes, in each spelling of the link.
        item(0x01, 0, 0, 0, 1, "q507://Function=NewWin&RoomID=77", "x=1", 0, "Zq7W%20Lm9Pk4R"),
        item(0x01, 0, 0, 0, 1, "q507://Function=NewWin&RoomID=77", "x=1", 0, "Zq7W%22Lm9Pk4R"),
        item(0x01, 0, 0, 0, 1, "q507://Function=NewWin&RoomID=77", "x=1", 0, "Zq7W%26Lm9Pk4R"),
        item(0x01, 0, 0, 0, 1, "q507://Function=NewWin&RoomID=77", "x=1", 0, "Zq7W%5DLm9Pk4R"),
        item(0x01, 0, 0, 0, 0, "Navigate URL [", "]", 0, "ab%09cdZq7W"),
        item(0x01, 0, 0, 0, 1, "q507://Function=NewWin", "RoomID=9]", 0, "Zq7W]Lm9 Pk4R\tx"),
        item(0x01, 1, 1, 0, 2, "q507%3A%2F%2FFunction%3DNewWin", "RoomID%3D9", 1, "Zq7W%20Lm9%26Pk4R"),
        item(0x01, 2, 3, 0, 3, "Function%253DNewWin", "RoomID%253D9", 2, "Zq7W%26Lm9%5Dx"),
        item(0x01, 3, 0, 0, 4, "<string>Function=NewWin", "RoomID=9</string>", 0, "Zq7W%26Lm9%20Pk4R"),
        item(0x01, 3, 0, 4, 4, "<string>Function=NewWin", "RoomID=9</string>", 0, "Zq7W%22Lm9%26Pk4R"),
        item(0x01, 4, 5, 0, 4, "<string>Function=NewWin", "RoomID=9</string>", 0, "Zq7W%26Lm9Pk4R"),
        item(0x01, 0, 0, 1, 1, "tavmc://Function=NewWin", "RoomID=9", 0, "Zq7W%22Lm9 %26x"),
        item(0x01, 0, 0, 6, 0, "enter(\"Function=NewWin", "&RoomID=9\")", 0, "Zq7W%26Lm9%22x"),
        item(0x01, 1, 1, 2, 2, "q507%3A%2F%2FFunction%3DNewWin", "RoomID%3D9", 1, "Zq7W%22Lm9%26x"),
    ]


def icmp_echo_replies():
    """Echo replies the kernel gives a raw socket (root) and a datagram socket (where
    ping_group_range allows it) for requests to 127.0.0.1, plus hand-made ones from the
    packet layouts; byte 0 is 1 for a raw read (IPv4 header first), 0 for a datagram read."""
    import socket

    def checksum(b):
        if len(b) % 2:
            b += b"\0"
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return ~s & 0xFFFF

    def icmp(kind, ident, seq, data):
        head = struct.pack("!BBHHH", kind, 0, 0, ident, seq)
        return struct.pack("!BBHHH", kind, 0, checksum(head + data), ident, seq) + data

    def ip(payload, options=b""):
        ihl = 5 + len(options) // 4
        head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 20 + len(options) + len(payload), 1, 0, 64, 1, 0,
                           bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + options
        return head + payload

    items = []
    for size in (0, 8, 56, 1024):
        data = bytes(i & 255 for i in range(size))
        reply = icmp(0, 0x1234, 7, data)
        items += [b"\1" + ip(reply), b"\0" + reply, b"\1" + ip(reply, b"\1\1\1\0")]
    items += [b"\1" + ip(icmp(8, 1, 1, b"request")), b"\0" + icmp(3, 0, 0, b"unreachable"), b"\1\x4f" + bytes(30)]
    for kind, flag in ((socket.SOCK_RAW, b"\1"), (socket.SOCK_DGRAM, b"\0")):
        try:
            s = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP)
        except OSError:
            continue
        with s:
            s.settimeout(2)
            s.sendto(icmp(8, 0x4321, 1, b"corpus" * 20), ("127.0.0.1", 0))
            end = time.time() + 2
            while time.time() < end:
                try:
                    got = s.recv(4096)
                except OSError:
                    break
                items.append(flag + got)
                if (got[(got[0] & 15) * 4] if flag == b"\1" else got[0]) == 0:
                    break
    return items


PING_TARGETS = ["127.0.0.1:8080", "127.0.0.1", "", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:8x", "[::1",
                "[::1]:80", "[::1]", "[]:80", "::1", "a-very-long-host-name-that-is-cut.invalid:80", "host:"]

CONTENT_RANGES = ["bytes 0-99/100", "bytes 512-1023/1024", "bytes 4096-8191/8192", "bytes */1024",
                  "bytes 0-0/1", "bytes 18446744073709551615-0/18446744073709551615",
                  # refused: a range that runs backwards, a sign, a space
                  "bytes 100-50/200", "bytes -1-0/100", "bytes  1-2/100"]


def download_records():
    def record(total, start, end, done, url):
        data = struct.pack("<4I", total, start, end, done) + url.encode("utf-16-le")
        return data + bytes(8208 - len(data))

    return [record(100, 0, 99, 40, "http://127.0.0.1:8080/vault/music/a.mp3"),
            record(0, 0, 0, 0, "http://127.0.0.1/x"),
            record(1024, 0, 1023, 2048, "http://例え.test/歌.mp3"),
            struct.pack("<4I", 5, 0, 4, 5) + "\U0001f3b5".encode("utf-16-le") + b"\x00\xd8"]


def download_resumes():
    """A trap byte (bit 0 the record links out, bit 1 the partial file does, bit 2 the partial
    file has the record's total as its size, bit 3 the target exists), the partial file's size
    (LE16), then the record."""
    def record(total, start, end, done, url="http://127.0.0.1:8080/vault/music/s1.zip"):
        return struct.pack("<4I", total, start, end, done) + url.encode("utf-16-le")

    def seed(traps, record_bytes, size=0):
        return bytes([traps]) + struct.pack("<H", size) + record_bytes

    return [seed(4, record(70000, 0, 69999, 30000)), seed(0, record(100, 0, 99, 40), 100),
            seed(0, record(100, 0, 99, 40), 99), seed(4, record(0, 0, 0, 0)), seed(4, record(100, 1, 99, 40)),
            seed(5, record(100, 0, 99, 40)), seed(6, record(100, 0, 99, 40)), seed(8, record(100, 0, 99, 40)),
            seed(4, record(0xFFFFFFFF, 0, 0xFFFFFFFE, 5))]


def ts_replies():
    """Byte 0 picks the reader (0 login reply, 1 get-peers reply, 2 access-type datagram,
    3 time-sync datagram); byte 1 is the TCP replies' type."""
    def member(pid, access=6):
        return struct.pack("<BIIHfIHII", access, pid, 0x7F000001, 512, 1.5, 1000, 7000, 0xC0A80001, 7001)[:27]

    head = struct.pack("<IIIfHIIIIIIHIHH", 77, 0xCAFEBABE, 0x7F000001, 0.5, 25, 1000, 1700000000, 5, 1700000000, 5,
                       0x7F000009, 9000, 0x7F000002, 8001, 8002)
    login = head + bytes([2]) + member(5) + member(77)
    trace = bytes([2]) + struct.pack("<II", 0x0A000001, 0x0A000002)
    peers = bytes([2]) + member(5) + member(6)
    access = bytes([11]) + struct.pack("<IHII", 0, 40000, 1700000000, 5)
    sync = bytes([14]) + struct.pack("<IIIII", 1700000000, 5, 123456, 1700000000, 5)
    return [b"\x00\x08" + login, b"\x00\x08" + login + trace, b"\x00\x08" + login[:52], b"\x00\x09" + login,
            b"\x01\x09" + peers, b"\x01\x09" + peers + b"\x00", b"\x01\x09\x00",
            b"\x02" + access, b"\x02" + access[:14], b"\x03" + sync, b"\x03" + sync[:20]]


def nbr_messages():
    """Records [op][arguments] for the running maintainers of peer 50; ids are given as
    (id - 1) & 31, 31 meaning peer 50 itself (see the target)."""
    pub, server = 5, 4  # access bytes: public and open; the P2P server
    channel = bytes(range(0xC0, 0xD0))

    def come_in():
        return bytes([0])

    def intro(conn, sender, record=None, reply=False, foreign=False, broken=False, access=pub):
        flags = (1 if reply else 0) | (2 if record is not None else 0) | (4 if foreign else 0) | (8 if broken else 0)
        return bytes([2, conn, flags, sender - 1, (record or 1) - 1 if record != 50 else 31, access])

    def table(conn, sender, members):
        return bytes([3, conn, sender - 1, len(members) - 1]) + b"".join(bytes([m - 1, a]) for m, a in members)

    def bye(conn, sender, quit=False):
        return bytes([4, conn, 1 if quit else 0, sender - 1])

    def raw(conn, type, body, fix=True):
        return bytes([5, conn, type, 1 if fix else 0, len(body)]) + body

    ping = raw(0, ord("l"), bytes(1) + struct.pack("<III", 0xFFFFFFFF, 1700000000, 250000))
    status = raw(0, ord("r"), bytes(1) + struct.pack("<IBHHB", 7, 3, 500, 640, 10))
    connect, pace, draw0 = bytes([7, 0, 0]), bytes([7, 1, 0]), bytes([7, 3, 0])
    confirm = bytes([1, 0, 1])
    full = b"".join(come_in() + intro(i, i + 2) for i in range(5))
    return [
        come_in() + intro(0, 7) + ping + status + table(0, 7, [(8, pub), (9, pub), (50, pub)]) + pace + bye(0, 7),
        come_in() + intro(0, 1, record=50),
        come_in() + intro(0, 7) + come_in() + intro(1, 1, record=7),
        full + draw0 + come_in() + intro(5, 20, record=50) + come_in() + intro(6, 21),
        come_in() + intro(0, 7, foreign=True) + come_in() + intro(1, 8, broken=True),
        come_in() + intro(0, 7) + table(0, 7, [(10, pub), (11, pub)]) + connect + confirm + bytes([6, 0, 0]),
        table(0, 7, [(20, server)]) + come_in() + intro(0, 7) + table(0, 7, [(20, server)]) + connect + confirm +
        raw(1, ord("s"), b"") + bye(1, 20),
        come_in() + intro(0, 7) + come_in() + intro(1, 8) + raw(1, ord("k"), bytes(1) + struct.pack("<II", 8, 0x1234)) +
        bye(0, 8, quit=True) + bytes([6, 1, 1]),
        # A listed member of id all ones (a neighbour's member id -1), connected to.
        come_in() + raw(0, ord("f"), bytes(1) + struct.pack("<IIBI", 7, 1, pub, 0xFFFFFFFF) + bytes(22)) + connect +
        confirm,
        raw(0, ord("f"), bytes(1) + struct.pack("<II", 7, 3) + bytes(54)) + come_in() +
        raw(0, ord("d"), bytes(1) + struct.pack("<I", 7) + bytes([pub]) + struct.pack("<I", 7) + bytes(22) + bytes(6) +
            channel),
    ]


# The song archive seeds: a length byte, the archive text, the archive.

def music_lists():
    # The download manager's test lists, and one as the manager saves it (UTF-16 with a mark).
    def song(id, url, status="-1"):
        return (f"<music><musicid>{id}</musicid><musicname>歌 {id}</musicname><isgrade>1</isgrade>"
                f"<status>{status}</status><url>{url}</url></music>")

    lists = ["<musiclist>" + song("1", "s1.zip") + song("2", "http://127.0.0.1:8080/vault/music/s2.zip", "100") +
             "</musiclist>",
             "<musiclist speed=\"12 kb/s\">" + song("../evil", "s1.zip", "100") + song("5", "s1.zip", "-3") +
             "</musiclist>",
             "<musiclist><music>broken"]
    saved = ('<?xml version="1.0" encoding="utf-16"?>\n<musiclist speed="0 kb/s">\n\t<music>\n'
             '\t\t<musicid>7</musicid>\n\t\t<status>-2</status>\n\t\t<url>a b</url>\n\t</music>\n</musiclist>\n')
    # The manager's tests: names with a carriage return and a blank, a second song of one id,
    # halves of surrogate pairs and a byte of no character.
    kept = (song("1", "u1", "100").replace("歌 1", "a&#13;\nb").replace("<isgrade>1", "<isgrade> ") +
            song("7", "u7", "-2"))
    broken = ("<musiclist>" + kept + song("1", "u1", "100") + song("4\ud800", "u4", "100") +
              song("6", "u6").replace("歌 6", "x\udc00") + "</musiclist>")
    # Half a pair in an end tag: the parser alone drops it; marked, the markup breaks there.
    cut = "<musiclist>" + kept.replace("<music><musicid>7", "<music><musicid>6</musicid></music\ud800><music><musicid>7") + "</musiclist>"
    return ([t.encode("utf-8") for t in lists] + [b"\xff\xfe" + saved.encode("utf-16-le")] +
            [b"\xff\xfe" + broken.encode("utf-16-le", "surrogatepass"),
             b"\xff\xfe" + cut.encode("utf-16-le", "surrogatepass"),
             ("<musiclist>" + kept + "</musiclist>").encode("utf-8").replace(b"a\r", b"\xb4")])


def song_requests():
    # One call a line: D download, X delete, S stop, R restart, W wait (see song_requests.cpp).
    def song(id, url="s1.zip", status="-1", name=None):
        name = f"歌 {id}" if name is None else name
        return (f"<music><musicid>{id}</musicid><musicname>{name}</musicname><isgrade>1</isgrade>"
                f"<status>{status}</status><url>{url}</url></music>")

    def calls(*lines):
        # \udcXX stands for the byte XX alone.
        return "\n".join(lines).encode("utf-8", "surrogateescape")

    def lst(*songs):
        return "<musiclist>" + "".join(songs) + "</musiclist>"

    return [calls("D" + lst(song("1"), song("2"), song("3")), "W", "D" + lst(song("1")), "S" + lst(song("2")),
                  "R", "D" + lst(song("2")), "X" + lst(song("3", "")), "R"),
            calls("D" + lst(song("5")), "D<musiclist>" + song("21") + "<music><musicid>22</musicid><\udce6\udcad",
                  "D<musiclist>" + song("21") + "<music><musicid>22</musicid><url>s1", "R"),
            calls("D" + lst(song("5"), song("\udcb4")), "D" + lst(song("a.b")), "D" + lst(song("2&#0;2")),
                  "D" + lst(song("&#4294967346;")), "D" + lst(song("9", name="a&#13;&#10;b")),
                  "D" + lst(song("8", name="&#xD800;")),
                  "X" + lst(song("5", "")) + "<mu", "X" + lst(song("5", ""), song("../evil", "")), "R"),
            calls("D" + lst(song("6", "a b/\"c'.zip", name=" ")), "W", "X" + lst(song("6", "")), "D" + lst(song("6")),
                  "S" + lst(song("6")), "R", "X" + lst(song("6")), "R"),
            calls("D" + lst(song("Abc-1_2"), song("Abc-1_2"), song("x" * 200)), "D" + lst(song("x" * 201)),
                  "D<musiclist><music><musicid>7</musicid><status/><url/></music></musiclist>", "W", "R")]


def song_archives():
    import io
    import zipfile

    def archive(entries):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries:
                z.writestr(zipfile.ZipInfo(name), data)
        return buf.getvalue()

    def seed(name, body, traps=0):
        # traps: bit 0 the play folder links out; bits 1-3 the track and video names link out.
        name = name.encode("utf-8")
        return bytes([traps, len(name)]) + name + body

    song = [("track0.mp3", b"\xff\xfb" + b"0" * 200), ("track1.mp3", b"\xff\xfb" + b"1" * 200)]
    return [seed("S1", archive(song + [("mv.flv", b"FLV\x01\x05")])),
            seed("s2.zip", archive(song)),
            seed("s3", archive(song[:1])),
            seed("s4", archive([("../x", b"x"), ("/y", b"y")] + song)),
            seed("s5", archive([("dir/track0.mp3", b"a"), ("dir/track1.mp3", b"b")])),
            seed("../a", archive(song)),
            seed("a/b", b""),
            seed("s6", b"PK\x03\x04 not an archive"),
            seed("S7", archive(song + [("mv.flv", b"FLV\x01\x05")]), traps=0x0E),
            seed("s8", archive(song), traps=0x01)]


def pack_notices():
    # MSG_PACK_NOTIFICATION bodies: the 13-byte header, then coded groups from the reference
    # codec (tests/notice_codec.py) or plain groups.
    spec = importlib.util.spec_from_file_location("notice_codec", os.path.join(TOP, "tests", "notice_codec.py"))
    codec = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(codec)

    def notice(groups, coded=True, base=100):
        b = bytearray(struct.pack("<BIHIBB", 0, 42, base, 123456, 0, 0x10 if coded else 0))
        for g, seqs in groups:
            if coded:
                k, p, data = codec.encode(seqs)
                b += struct.pack("<BH", g | k << 7, len(data) << 4 | p) + data
            else:
                b += struct.pack("<BH", g, len(seqs)) + b"".join(struct.pack("<H", s) for s in seqs)
        b[0] = b[1] ^ b[-1]
        return bytes(b)

    return [notice([(0, [100, 101, 102, 103]), (3, [65534, 65535, 0, 1])]),
            notice([(1, list(range(200, 260))), (2, [5])]),
            notice([(0, [1000, 3000, 3001, 9000])], coded=False),
            notice([]),
            # a run group claiming 4095 numbers
            notice([]) + struct.pack("<BH", 0, 4 << 4 | 12) + b"\x00\x00\xff\x0f"]


# Floods and routed messages as the wire tables lay them out (integers little-endian, byte 0
# the payload's byte 1 XOR its last byte).

def with_check(body):
    return bytes([body[0] ^ body[-1]]) + body if body else b"\x00"


def flood(sender, origin, counter, inner, hops, payload):
    return with_check(struct.pack("<IIIBB", sender, origin, counter, inner, hops) + payload)


def routed(sender, dest, path, payload):
    return with_check(struct.pack("<IIB", sender, dest, len(path)) + b"".join(struct.pack("<I", p) for p in path)
                      + payload)


def peer_floods():
    quit_ = with_check(struct.pack("<I", 1))
    records = [flood(1, 1, 0, ord("j"), 2, quit_), flood(1, 1, 1, ord("i"), 1, quit_),
               flood(1, 1, 2, ord("v"), 0, b"app data"), flood(1, 1, 3, ord("o"), 2, bytes(12)),
               flood(1, 1, 4, ord("j"), 2, b""), flood(1, 7, 9, ord("v"), 255, b"x" * 40)]
    one = [bytes([len(r)]) + r for r in records]
    return one + [b"".join(one), b"".join(one) * 2, b"\x0e" + bytes(14)]


def peer_routings():
    payload = bytes([8]) + struct.pack(">IHI", 0x01020304, 4000, 0x7F000001)
    messages = [routed(3, 40, [1, 2, 3], payload), routed(4, 40, [1, 2, 3, 4], payload),
                routed(4, 10, [1, 2, 3, 4], payload), routed(20, 40, [20], payload), routed(30, 40, [20, 30], payload),
                routed(5, 30, [5], payload), routed(5, 77, [5], payload), routed(1, 10, [1, 2, 3, 4], b"")[:20],
                bytes(9)]
    records = [bytes([kind, len(m)]) + m for m in messages for kind in (0, 1)]
    records += [bytes([2, 1 + len(payload), dest]) + payload for dest in (40, 50, 60, 99)]
    return records + [b"".join(records)]


def strm_requests():
    # MSG_REQ_PACKET ([check][u32 id][u16 n][n x u16]) and MSG_REQ_SUB_STRM
    # ([check][u32 id][u8 k << 1 | subscribe]) bodies; the check byte is byte 1 XOR the last.
    def checked(b):
        b = bytearray(b)
        b[0] = b[1] ^ b[-1]
        return bytes(b)

    def request(seqs, count=None):
        n = len(seqs) if count is None else count
        return checked(struct.pack("<BIH", 0, 7, n) + b"".join(struct.pack("<H", s) for s in seqs))

    return [request([10, 11, 12]), request([65535, 0]), request(list(range(512))), request([], 0),
            request([1], 2), checked(struct.pack("<BIB", 0, 7, 1)), checked(struct.pack("<BIB", 0, 7, 4)),
            b"\x00\x07"]


def init_msgs():
    # Records [u8 kind][u16 length][body]: kind bit 0 picks a request ('x': [check][4 x 0][u16 version]
    # [u16 seq]) over a piece ('w': [check][4 x 0][u16 version][u16 seq][u16 total][piece]); bit 1
    # fires the request timer after it.
    def checked(b):
        b = bytearray(b)
        b[0] = b[1] ^ b[-1]
        return bytes(b)

    def piece(version, seq, total, data=b""):
        return checked(struct.pack("<BIHHH", 0, 0, version, seq, total) + data)

    def request(version, seq):
        return checked(struct.pack("<BIHH", 0, 0, version, seq))

    def rec(kind, body):
        return struct.pack("<BH", kind, len(body)) + body

    in_order = [rec(0, piece(1, s, 3, b"p%d" % s)) for s in (2, 0, 1)]
    versions = [rec(0, piece(6, 0, 2, b"a")), rec(0, piece(5, 1, 2, b"b")), rec(0, piece(7, 1, 2, b"c")),
                rec(2, piece(7, 0, 2, b"d"))]
    odd = [rec(0, piece(1, 9, 3, b"x")), rec(0, piece(1, 0, 3, b"y")), rec(0, piece(1, 1, 4, b"z")),
           rec(0, piece(2, 0, 2000, b"w")), rec(0, piece(0xFFFF, 0, 3)), rec(0, piece(1, 0, 0)),
           rec(0, b"\0" * 10), rec(1, b"\0" * 8)]
    serve = [rec(0, piece(3, 0, 1, bytes(range(256)) * 12)), rec(1, request(3, 0)), rec(1, request(4, 0)),
             rec(3, request(9, 0)), rec(1, request(0, 0)), rec(3, request(3, 0xFFFF))]
    return [b"".join(in_order), b"".join(versions), b"".join(odd), b"".join(serve), rec(2, b""),
            b"".join(in_order + versions + odd + serve)]


if __name__ == "__main__":
    sys.exit(main())

