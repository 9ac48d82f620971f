"""HTTP CONNECT proxies for the tunnel tests.

  proxy_peer.py tinyproxy [user:password]   runs tinyproxy with its own config
  proxy_peer.py relay PIECE EXTRA            a scripted proxy that relays to the target
  proxy_peer.py deny                         answers 407 and keeps the socket open
  proxy_peer.py silent                       never answers

Each prints "PORT N" once it accepts connections and ends when its standard
input closes. The scripted ones print every request header as
"request <hex>" and "closed <target port>" when the client closes its side.
relay: connects to the target, reads EXTRA bytes from it, then writes the
200 reply in PIECE-byte writes (0: one write) with those bytes in the same
write as the reply's end, and relays both ways.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def wait_stdin_closed():
    while sys.stdin.buffer.read(4096):
        pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_tinyproxy(auth):
    folder = tempfile.mkdtemp(prefix="tinyproxy")
    proc = None
    # The port is chosen before tinyproxy binds it: another process may take
    # it in between, so a failed start is retried on another port.
    for _ in range(10):
        port = free_port()
        conf = os.path.join(folder, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Listen 127.0.0.1\nPort %d\nAllow 127.0.0.1\nTimeout 120\nMaxClients 64\n"
                    "LogLevel Info\nLogFile \"%s/log\"\n" % (port, folder))
            if auth:
                user, password = auth.split(":", 1)
                f.write("BasicAuth %s %s\n" % (user, password))
        proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        up = False
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                up = True
                break
            except OSError:
                time.sleep(0.05)
        if up:
            break
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc = None
    if proc is None:
        say("failed")
        return
    say("PORT %d" % port)
    wait_stdin_closed()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(folder, ignore_errors=True)


def read_header(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return None
        head += data
    return head


def wait_closed(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(conn, mode, args):
    head = read_header(conn)
    if head is None:
        conn.close()
        return
    say("request " + head.hex())
    target_port = int(head.split(b"\r\n", 1)[0].split()[1].rsplit(b":", 1)[1])
    if mode == "deny":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n")
    if mode in ("deny", "silent"):
        wait_closed(conn)
        say("closed %d" % target_port)
        conn.close()
        return
    piece, extra = int(args[0]), int(args[1])
    target = socket.create_connection(("127.0.0.1", target_port), timeout=60)
    target.settimeout(None)
    first = b""
    while len(first) < extra:
        data = target.recv(extra - len(first))
        if not data:
            break
        first += data
    if extra:
        reply = b"HTTP/1.0 200 OK\r\n\r\n"
    else:
        reply = b"HTTP/1.1 200 Connection established\r\n\r\n"
    if piece > 0:
        for i in range(0, len(reply), piece):
            chunk = reply[i:i + piece]
            if i + piece >= len(reply):
                chunk += first
            conn.sendall(chunk)
            time.sleep(0.01)
    else:
        conn.sendall(reply + first)
    back = threading.Thread(target=pump, args=(target, conn), daemon=True)
    back.start()
    pump(conn, target)
    say("closed %d" % target_port)
    back.join(120)
    conn.close()
    target.close()


def run_scripted(mode, args):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])

    def accept_loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c, mode, args), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    wait_stdin_closed()
    srv.close()


if __name__ == "__main__":
    if sys.argv[1] == "tinyproxy":
        run_tinyproxy(sys.argv[2] if len(sys.argv) > 2 else None)
    else:
        run_scripted(sys.argv[1], sys.argv[2:])
