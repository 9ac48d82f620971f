#!/usr/bin/env python3
"""TCP test peer for the framework's stream, block and message framing.

Wire format of a block: 16-bit big-endian length L (1..65535), then L bytes.
A message is one block whose first byte is the message type.

  tcp_peer.py serve MODE [--rcvbuf N] [--backlog N]   listens on 127.0.0.1, prints "PORT n"
  tcp_peer.py connect PORT MODE                        connects to 127.0.0.1:PORT

MODE msgecho: reads messages; message i must have type i % 256 and the payload
  of pattern_payload(i); each is sent back re-framed. Prints "OK n" after
  every 100 good messages, "BAD i why" on the first wrong one.
MODE record: prints "CONN", then "DATA <hex>" per chunk read, "EOF" at the
  end of the stream, "RESET" on a reset. Commands on stdin, one a line:
  "send <hex>", "shut" (end of our sending side), "close", "reset",
  "pause" (stop reading), "resume", "quit".
  With --count it prints "COUNT n ok|bad" at the end instead of DATA lines
  and checks that byte k of the stream is k % 251.
"""
import asyncio
import socket
import struct
import sys


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def payload_length(i):
    if i == 999:
        return 65533
    return (i * 7919) % 65534


def pattern_payload(i):
    n = payload_length(i)
    return bytes((i + j) % 251 for j in range(n))


async def read_block(reader):
    head = await reader.readexactly(2)
    (length,) = struct.unpack(">H", head)
    return await reader.readexactly(length) if length else b""


async def msgecho(reader, writer):
    i = 0
    try:
        while True:
            body = await read_block(reader)
            if not body:
                out("BAD %d empty block" % i)
                break
            if body[0] != i % 256:
                out("BAD %d type %d" % (i, body[0]))
                break
            if body[1:] != pattern_payload(i):
                out("BAD %d payload of %d bytes" % (i, len(body) - 1))
                break
            writer.write(struct.pack(">H", len(body)) + body)
            await writer.drain()
            i += 1
            if i % 100 == 0:
                out("OK %d" % i)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    out("END %d" % i)
    writer.close()


class Recorder:
    def __init__(self, count):
        self.count = count
        self.writer = None
        self.reading = asyncio.Event()
        self.reading.set()
        self.total = 0
        self.ok = True

    async def run(self, reader, writer):
        self.writer = writer
        out("CONN")
        try:
            while True:
                await self.reading.wait()
                data = await reader.read(65536)
                if not data:
                    break
                if self.count:
                    for k, b in enumerate(data):
                        if b != (self.total + k) % 251:
                            self.ok = False
                            break
                    self.total += len(data)
                else:
                    out("DATA " + data.hex())
        except ConnectionResetError:
            out("RESET")
            return
        if self.count:
            out("COUNT %d %s" % (self.total, "ok" if self.ok else "bad"))
        out("EOF")

    def command(self, line):
        words = line.split()
        if not words:
            return True
        cmd, args = words[0], words[1:]
        w = self.writer
        if cmd == "quit":
            return False
        if cmd == "pause":
            self.reading.clear()
        elif cmd == "resume":
            self.reading.set()
        elif w is None:
            out("NOCONN")
        elif cmd == "send":
            w.write(bytes.fromhex(args[0]) if args else b"")
        elif cmd == "shut":
            w.write_eof()
        elif cmd == "close":
            w.close()
        elif cmd == "reset":
            sock = w.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            w.transport.abort()
        out("DONE " + cmd)
        return True


async def read_commands(recorder):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or not recorder.command(line.strip()):
            return


async def main():
    args = sys.argv[1:]
    rcvbuf = None
    backlog = 100
    count = "--count" in args
    if count:
        args.remove("--count")
    if "--rcvbuf" in args:
        k = args.index("--rcvbuf")
        rcvbuf = int(args[k + 1])
        del args[k:k + 2]
    if "--backlog" in args:
        k = args.index("--backlog")
        backlog = int(args[k + 1])
        del args[k:k + 2]
    role = args[0]
    mode = args[-1]
    recorder = Recorder(count)
    handler = msgecho if mode == "msgecho" else recorder.run
    if role == "serve":
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.bind(("127.0.0.1", 0))
        sock.listen(backlog)
        server = await asyncio.start_server(handler, sock=sock, limit=1 << 17)
        out("PORT %d" % sock.getsockname()[1])
        async with server:
            await read_commands(recorder)
    else:
        reader, writer = await asyncio.open_connection("127.0.0.1", int(args[1]), limit=1 << 17)
        task = asyncio.ensure_future(handler(reader, writer))
        await read_commands(recorder)
        task.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
