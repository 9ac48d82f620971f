#!/usr/bin/env python3
"""The room movie of the road (and of the client's end-to-end tests), played by the client as
its outside movie player.

Speaks the movie player protocol (one XML document per message, preceded by its length as
a 32-bit little-endian number, over the Unix socket given with --socket) and takes its
orders from the road over a second Unix socket named by ROAD_MOVIE_CONTROL (the client
passes its environment on). Lines of JSON both ways:
  road -> movie  {"call": NAME, "args": [XML argument, ...]}   the movie calls NAME
  movie -> road  {"event": "play", "pid": P}                   <play/> arrived; P is our process
                 {"event": "invoke", "name": N, "args": [...]} a call of the client
                 {"event": "ports", "fcs": F, "rtmp": R}       TavAppRtmpP2PInit's answer
                 {"event": "feed", "connected": 1} / {"event": "record", "text": T}
                 {"event": "feed", "ended": 1}                 the feed server closed
                 {"event": "result", "call": NAME, "text": T}  the answer to an order
After <play/> it waits for the road's order to call TavAppReady (so the wait view can be
seen). Like the service's movie it calls TavAppRtmpP2PInit inside TavFlashRoomInit, then
connects to the feed server and reads its progress records.
"""
import json
import os
import re
import select
import socket
import struct
import sys
import threading
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "ui", "tests"))
from movie_player import call_xml, receive_xml, send_xml  # noqa: E402  (the player protocol's framing)


def main():
    path = sys.argv[sys.argv.index("--socket") + 1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(120)
    sock.connect(path)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.connect(os.environ["ROAD_MOVIE_CONTROL"])
    tell_lock = threading.Lock()

    def tell(**event):
        with tell_lock:
            control.sendall((json.dumps(event) + "\n").encode())

    def send(xml):
        send_xml(sock, xml)

    def receive():
        return receive_xml(sock)

    def call(name, args):
        return call_xml(sock, name, args, serve)

    def read_feed(port):
        feed = socket.create_connection(("127.0.0.1", port), timeout=120)
        tell(event="feed", connected=1)
        buf = b""
        try:
            while True:
                chunk = feed.recv(4096)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 4:
                    (n,) = struct.unpack("<I", buf[:4])
                    if len(buf) < 4 + n:
                        break
                    tell(event="record", text=buf[4:4 + n].decode("utf-8", "replace"))
                    buf = buf[4 + n:]
        except OSError:
            pass
        tell(event="feed", ended=1)

    def serve(msg):
        name = msg.get("name")
        args = [a.text or "" for a in msg.find("arguments")]
        tell(event="invoke", name=name, args=args)
        answer = ""
        if name == "TavFlashRoomInit":
            ports = call("TavAppRtmpP2PInit", [])
            fcs = re.search(r"<fcs>(\d+)</fcs>", ports)
            rtmp = re.search(r"<rtmp>(\d+)</rtmp>", ports)
            tell(event="ports", fcs=int(fcs.group(1)) if fcs else 0, rtmp=int(rtmp.group(1)) if rtmp else 0)
            if fcs and int(fcs.group(1)) > 0:
                threading.Thread(target=read_feed, args=(int(fcs.group(1)),), daemon=True).start()
            answer = "<true/>"
        send("<result>%s</result>" % escape(answer))

    orders = control.makefile("r")
    pending = []
    order_lock = threading.Lock()
    wake_r, wake_w = os.pipe()

    def take_orders():
        for line in orders:
            with order_lock:
                pending.append(json.loads(line))
            os.write(wake_w, b"x")
        os.write(wake_w, b"q")

    threading.Thread(target=take_orders, daemon=True).start()
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    poller.register(wake_r, select.POLLIN)
    try:
        while True:
            ready = {fd for fd, _ in poller.poll(1000)}
            if wake_r in ready:
                if os.read(wake_r, 1) == b"q":
                    break
                with order_lock:
                    order = pending.pop(0) if pending else None
                if order:
                    text = call(order["call"], order.get("args", []))
                    tell(event="result", call=order["call"], text=text)
            if sock.fileno() in ready:
                msg = receive()
                if msg.tag == "play":
                    tell(event="play", pid=os.getpid())
                elif msg.tag == "invoke":
                    serve(msg)
    except (EOFError, ConnectionError, socket.timeout, OSError):
        pass


if __name__ == "__main__":
    main()
