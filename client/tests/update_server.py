"""Serves a folder over HTTP on 127.0.0.1 for the update tests.

    python3 update_server.py FOLDER PORT_FILE

The port bound is written to PORT_FILE. Ends on SIGTERM.
"""
import functools
import http.server
import os
import signal
import sys

folder, port_file = sys.argv[1], sys.argv[2]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


handler = functools.partial(QuietHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
server.serve_forever()
