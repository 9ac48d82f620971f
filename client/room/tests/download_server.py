#!/usr/bin/env python3
"""HTTP server for the downloader tests, on 127.0.0.1 only. It serves files of a folder,
with Range support, and misbehaves on request through the path:
  /cut/<n>/<file>     the first answer ends after n body bytes (the Content-Length is whole)
  /nolength/<file>    no Content-Length, the body ends with the connection
  /stall/<n>/<file>   n body bytes, then nothing for a minute
  /missing            404
  /gone               410
  /busy               503
Every request is logged as: <path> "<Range header or ->" into --log. The port is written
to --port-file once listening."""
import argparse
import http.server
import os
import re
import socketserver
import threading
import time

args = None
cut_done = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        with lock, open(args.log, "a") as log:
            log.write('%s "%s"\n' % (self.path, self.headers.get("Range", "-")))
        parts = self.path.strip("/").split("/")
        mode, n = None, 0
        if parts[0] in ("cut", "stall"):
            mode, n, parts = parts[0], int(parts[1]), parts[2:]
        elif parts[0] == "nolength":
            mode, parts = "nolength", parts[1:]
        path = os.path.join(args.root, *parts) if parts else ""
        if parts in (["gone"], ["busy"]):
            self.send_response(410 if parts[0] == "gone" else 503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not parts or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"gone")
            return
        data = open(path, "rb").read()
        start, end = 0, len(data) - 1
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        status = 200
        if m and data:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else len(data) - 1
            status = 206
        body = data[start:end + 1]
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        if mode == "nolength":
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "cut":
            with lock:
                first = self.path not in cut_done
                cut_done.add(self.path)
            if first:
                self.wfile.write(body[:n])
                self.wfile.flush()
                self.close_connection = True
                return
        if mode == "stall":
            self.wfile.write(body[:n])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        self.wfile.write(body)
        if mode == "nolength":
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
