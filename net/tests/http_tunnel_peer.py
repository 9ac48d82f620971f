"""The far end of an HTTP tunnel for the tunnel tests.

Prints "PORT N", then for each accepted connection k: "header k <hex>" with
its first request header, "data k <hex>" for every later chunk, "eof k" when
it closes. Commands on standard input: "respond k <hex>" writes the bytes on
connection k; "kill k" closes it. Ends when its standard input closes.
"""
import socket
import sys
import threading

lock = threading.Lock()
conns = {}


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(k, c):
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            data = c.recv(4096)
            if not data:
                say("eof %d" % k)
                return
            head += data
        end = head.index(b"\r\n\r\n") + 4
        say("header %d %s" % (k, head[:end].hex()))
        if len(head) > end:
            say("data %d %s" % (k, head[end:].hex()))
        while True:
            data = c.recv(65536)
            if not data:
                break
            say("data %d %s" % (k, data.hex()))
    except OSError:
        pass
    say("eof %d" % k)


def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])

    def accept_loop():
        k = 0
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            with lock:
                conns[k] = c
            threading.Thread(target=serve, args=(k, c), daemon=True).start()
            k += 1

    threading.Thread(target=accept_loop, daemon=True).start()
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        with lock:
            c = conns.get(int(parts[1]))
        if c is None:
            continue
        if parts[0] == "respond":
            c.sendall(bytes.fromhex(parts[2]))
        elif parts[0] == "kill":
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
    srv.close()


if __name__ == "__main__":
    main()
