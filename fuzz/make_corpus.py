#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The inputs come from the vectors the tests already use: the AMF values written by the npm
encoders (client/rtmp/tests/amf_vectors.js), the replies written by hessian.js (the login
double's /interop/reply cases), the seed double's frames (tests/seed_server.py), and the
texts of the registry, profile, ExternalInterface, update index, room link and address tests.
Run it from anywhere after `npm ci` in tests/; it replaces the corpora it writes.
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
    return [
        seed.frame(2, reply),
        notices + seed.frame(2, reply) + channel,
        seed.frame(4, bytes([0, 4, 0, 1]) + bytes(19)),
        channel + seed.frame(19, bytes([0, 19, 0, 3]) + bytes(3)),
        seed.frame(2, reply, corrupt_check=True),
        seed.frame(17, bytes([0, 17, 0, 2, 0, 0, 2])),
        struct.pack(">HB", 0, 2),
    ]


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


def main():
    vectors = amf_vectors()
    write("amf0_roundtrip", [v for k, v in vectors.items() if k.startswith("amf0")] +
          [b"\x0b" + struct.pack(">d", 1299333789250.0) + b"\x00\x00"])
    write("amf3_reader", [v for k, v in vectors.items() if k.startswith("amf3")] +
          [b"\x08\x01" + struct.pack(">d", 1299333789250.0)])
    write("rtmp_message", rtmp_messages(vectors))
    write("rtmp_header", rtmp_headers())
    write("hessian_reply", hessian_replies())
    write("seed_frames", seed_frames())
    write("registry_hive", REGISTRY)
    write("profile_ini", PROFILE)
    write("flash_xml", FLASH)
    write("patch_index", INDEX)
    write("url_param", URLS)
    write("inet_addr", ADDRS)


# Additions below: the framing, room link, probe target and downloader seeds.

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

PING_TARGETS = ["127.0.0.1:8080", "127.0.0.1", "", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:8x", "[::1",
                "[::1]:80", "[::1]", "[]:80", "::1", "a-very-long-host-name-that-is-cut.invalid:80", "host:"]

CONTENT_RANGES = ["bytes 0-99/100", "bytes 512-1023/1024", "bytes 4096-8191/8192", "bytes */1024",
                  "bytes 0-0/1", "bytes 18446744073709551615-0/18446744073709551615"]


def download_records():
    def record(total, start, end, done, url):
        data = struct.pack("<4I", total, start, end, done) + url.encode("utf-16-le")
        return data + bytes(8208 - len(data))

    return [record(100, 0, 99, 40, "http://127.0.0.1:8080/vault/music/a.mp3"),
            record(0, 0, 0, 0, "http://127.0.0.1/x"),
            record(1024, 0, 1023, 2048, "http://例え.test/歌.mp3"),
            struct.pack("<4I", 5, 0, 4, 5) + "\U0001f3b5".encode("utf-16-le") + b"\x00\xd8"]


def main_additions():
    write("stream_block_framing", framing_streams())
    write("room_link", ROOM_LINKS)
    write("ping_target", PING_TARGETS)
    write("download_range", CONTENT_RANGES)
    write("download_record", download_records())


if __name__ == "__main__":
    status = main()
    main_additions()
    sys.exit(status)
