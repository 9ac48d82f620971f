"""Peers of TavPeer.so through tests/peer_driver with the tracking double (and its P2P
double) in one process: shared by the overlay tests under tests/p2p/ and bench/p2p_delivery.

Each driver gets an installation folder of its own (a copy of TavPeer.so) and a working
folder of its own ("TavMusic.ini" with MeasureHost=127.0.0.1 and HttpsPort=0 in [Peer]).
With P2P_LOGS set to a folder, every process's output is written there at the end."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer_driver"))
sys.path.insert(0, os.path.join(HERE, ".."))
from line_proc import Proc, fields  # noqa: E402,F401

PROXY_VARS = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
              "TAV_PEER_TEST_PARAMS")


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


def traces(lines, pattern):
    """Matches of a trace text (after the "(thr N): " prefix) in order."""
    rx = re.compile(r"\(thr \d+\): " + pattern)
    return [m for m in (rx.search(l) for l in lines) if m]


class Net:
    def __init__(self, driver, library, server_script, limit, ts_args=(), wrap=()):
        """wrap: a command prefix for the doubles (none by default)."""
        self.driver_bin, self.library, self.limit = driver, library, limit
        self.dirs, self.drivers, self.peers = [], [], []
        self.logins = 0
        self.ts = Proc(list(wrap) + [sys.executable, "-u", server_script] + list(ts_args), limit)
        self.listening = fields(self.ts.wait(lambda ls: [l for l in ls if l.startswith("listening ")],
                                             "the doubles")[0])
        self.tcp = int(self.listening["tcp"])

    def folder(self):
        top = tempfile.mkdtemp(prefix="p2pnet")
        self.dirs.append(top)
        inst, work = os.path.join(top, "install"), os.path.join(top, "work")
        os.makedirs(inst)
        os.makedirs(work)
        shutil.copy(self.library, os.path.join(inst, "TavPeer.so"))
        with open(os.path.join(work, "TavMusic.ini"), "w") as ini:
            ini.write("[Peer]\nMeasureHost=127.0.0.1\nHttpsPort=0\n")
        env = dict(os.environ, TAV_INSTALL_DIR=inst, TAV_REGISTRY_DIR=os.path.join(top, "registry"))
        for v in PROXY_VARS:
            env.pop(v, None)
        return work, env

    def driver(self, copies, channel, key, hold):
        work, env = self.folder()
        proc = Proc([self.driver_bin, "--copies", str(copies), "--channel", channel, "--tracker",
                     "127.0.0.1:%d" % self.tcp, "--key", str(key), "--hold", "1" if hold else "0"],
                    self.limit, cwd=work, env=env)
        self.drivers.append(proc)
        if hold:
            proc.wait(lambda ls: "ready" in ls, "the loaded copies")
        return proc

    def _logged_in(self, proc, copy):
        self.logins += 1
        n = self.logins
        login = self.ts.wait(lambda ls: events(ls, "msg", name="login", login=n), "login %d" % n)[0]
        assert login["check"] == "ok", login
        peer = dict(id=int(login["assigned"]), key=login["assigned_key"], tcp=int(login["tcp"]),
                    udp=int(login["udp"]), proc=proc, copy=copy, login=login, number=n)
        self.peers.append(peer)
        return peer

    def process_peer(self, channel, key=1):
        """A driver process with one copy, started at once; returns it once logged in."""
        proc = self.driver(1, channel, key, False)
        return self._logged_in(proc, 0)

    def start_copy(self, proc, copy):
        """Starts a held copy of a shared driver; returns it once logged in."""
        proc.send("start %d" % copy)
        return self._logged_in(proc, copy)

    def save_logs(self, tag=""):
        logs = os.environ.get("P2P_LOGS")
        if not logs:
            return
        os.makedirs(logs, exist_ok=True)
        for name, proc in [("doubles", self.ts)] + [("driver%d" % i, d) for i, d in enumerate(self.drivers)]:
            with open(os.path.join(logs, "%s%s.log" % (tag, name)), "w") as f:
                f.write("\n".join(proc.snapshot()) + "\n")

    def close(self, tag=""):
        """Ends every driver (their copies uninitialised) and the doubles; the exit codes of
        the drivers that were not killed."""
        codes = []
        for d in self.drivers:
            if d.p.poll() is None:
                try:
                    d.p.stdin.close()
                except OSError:
                    pass
        for d in self.drivers:
            try:
                codes.append(d.p.wait(timeout=self.limit))
            except subprocess.TimeoutExpired:
                d.p.kill()
                d.p.wait()
                codes.append("hung")
        try:
            self.ts.send("quit")
            self.ts.p.stdin.close()
        except OSError:
            pass
        try:
            self.ts.p.wait(timeout=self.limit)
        except subprocess.TimeoutExpired:
            self.ts.p.kill()
            self.ts.p.wait()
        self.save_logs(tag)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        return [c for c in codes if c != -9]
