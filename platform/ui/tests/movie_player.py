#!/usr/bin/env python3
"""A small room movie played by an outside player program, for tests.

Speaks the movie player protocol: one XML document per message, preceded by its length
as a 32-bit little-endian number, over the Unix socket given with --socket.
After <play/> it calls TavAppReady. Its functions:
  TavFlashRoomInit(...): calls TavAppRtmpP2PInit, then TavAppNaviage with
      "init|<arg1>|...|<argN>|<answer of TavAppRtmpP2PInit>"; returns <true/>.
  TavEcho(text): returns <string>text</string>.
  TavAppGiveMusicID(id, name): calls TavAppNaviage with "music|<id>|<name>".
  TavSilent(): never answers.
  TavCall(name, arg...): calls the client's function name with the arguments, each an
      XML argument element ("<number>8</number>"); returns the client's answer as it is.
"""
import socket
import struct
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def send_xml(sock, xml):
    body = xml.encode("utf-8")
    sock.sendall(struct.pack("<I", len(body)) + body)


def receive_xml(sock):
    (n,) = struct.unpack("<I", read_exact(sock, 4))
    return ET.fromstring(read_exact(sock, n).decode("utf-8"))


def call_xml(sock, name, args, serve):
    """Calls the client's function name, serving the client's own calls until its result."""
    send_xml(sock, '<invoke name="%s" returntype="xml"><arguments>%s</arguments></invoke>'
             % (escape(name), "".join(args)))
    while True:
        msg = receive_xml(sock)
        if msg.tag == "invoke":
            serve(msg)
        elif msg.tag == "result":
            return msg.text or ""


def main():
    path = sys.argv[sys.argv.index("--socket") + 1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(path)

    def send(xml):
        send_xml(sock, xml)

    def receive():
        return receive_xml(sock)

    def string(text):
        return "<string>%s</string>" % escape(text)

    def call(name, args):
        return call_xml(sock, name, args, serve)

    def serve(msg):
        name = msg.get("name")
        args = [a.text or "" for a in msg.find("arguments") if a.tag == "string"]
        answer = ""
        if name == "TavFlashRoomInit":
            ports = call("TavAppRtmpP2PInit", [])
            call("TavAppNaviage", [string("|".join(["init"] + args + [ports]))])
            answer = "<true/>"
        elif name == "TavEcho":
            answer = string(args[0] if args else "")
        elif name == "TavSilent":
            return
        elif name == "TavCall" and args:
            answer = call(args[0], args[1:])
        elif name == "TavAppGiveMusicID":
            call("TavAppNaviage", [string("|".join(["music"] + args))])
            answer = "<true/>"
        send("<result>%s</result>" % escape(answer))

    try:
        while True:
            msg = receive()
            if msg.tag == "play":
                call("TavAppReady", ["<number>1</number>"])
            elif msg.tag == "invoke":
                serve(msg)
    except (EOFError, ConnectionError, socket.timeout):
        pass


if __name__ == "__main__":
    main()
