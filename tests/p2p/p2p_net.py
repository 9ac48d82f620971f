"""Peers of TavPeer.so with the tracking double (and its P2P double) for the tests under
tests/p2p/ and bench/p2p_delivery, on the harness of tests/peer_driver/relay_test.py (the
doubles, one-copy driver processes, the lossy link) plus drivers holding several copies.

Every driver has an installation and working folder of its own ("TavMusic.ini" with
MeasureHost=127.0.0.1 and HttpsPort=0 in [Peer]). With P2P_LOGS set to a folder, every
process's output is written there at the end."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer_driver"))
import relay_test as RT  # noqa: E402
from line_proc import Proc, fields  # noqa: E402,F401

events = RT.events
under_lossy_link = RT.under_lossy_link
OPEN = RT.OPEN


def traces(lines, pattern):
    """Matches of a trace text (after the "(thr N): " prefix) in order."""
    rx = re.compile(r"\(thr \d+\): " + pattern)
    return [m for m in (rx.search(l) for l in lines) if m]


class SharedDriver:
    """One driver process holding several copies, each started by start(C)."""

    def __init__(self, driver, library, doubles, copies, channel, key):
        self.dir = tempfile.mkdtemp(prefix="p2pcopies")
        shutil.copy(library, os.path.join(self.dir, "TavPeer.so"))
        with open(os.path.join(self.dir, "TavMusic.ini"), "w") as ini:
            ini.write("[Peer]\nHttpsPort=0\nMeasureHost=127.0.0.1\n")
        env = dict(os.environ, TAV_INSTALL_DIR=self.dir, TAV_REGISTRY_DIR=os.path.join(self.dir, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS", RT.INSIDE):
            env.pop(v, None)
        self.proc = Proc([driver, "--copies", str(copies), "--channel", channel, "--tracker",
                          "127.0.0.1:%d" % doubles.tcp, "--key", str(key), "--hold", "1"], RT.LIMIT, cwd=self.dir,
                         env=env)
        self.proc.wait(lambda ls: "ready" in ls, "the loaded copies")

    def finish(self):
        try:
            self.proc.p.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.p.wait(timeout=RT.LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.p.kill()
            return "hung"

    def save(self, folder, name):
        with open(os.path.join(folder, name + ".log"), "w") as f:
            f.write("\n".join(self.proc.snapshot()) + "\n")

    def remove(self):
        if self.proc.p.poll() is None:
            self.proc.p.kill()
            self.proc.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Net:
    """The doubles and the peers started so far, each a dict: id, key, udp, tcp (ports of its
    login), login (the login event), proc, copy, number (login number)."""

    def __init__(self, driver, library, server_script, withhold=(), extra=()):
        self.driver_bin, self.library = driver, library
        self.doubles = RT.Doubles(server_script, withhold=withhold, extra=extra)
        self.ts = self.doubles.proc
        self.tcp = self.doubles.tcp
        self.drivers = []  # RT.Peer and SharedDriver objects
        self.peers = []
        self.logins = 0

    def _logged_in(self, proc, copy):
        n = self.logins
        login = self.doubles.wait("msg", "login %d" % n, name="login", login=n)[0]
        assert login["check"] == "ok", login
        peer = dict(id=int(login["assigned"]), key=login["assigned_key"], tcp=int(login["tcp"]),
                    udp=int(login["udp"]), proc=proc, copy=copy, login=login, number=n)
        self.peers.append(peer)
        return peer

    def process_peer(self, channel, key=1):
        """A driver process with one copy, started at once; returns it once logged in."""
        self.logins += 1
        p = RT.Peer(self.driver_bin, self.library, self.doubles, self.logins, key=key, channel=channel)
        self.drivers.append(p)
        return self._logged_in(p.proc, 0)

    def shared_driver(self, copies, channel, key):
        d = SharedDriver(self.driver_bin, self.library, self.doubles, copies, channel, key)
        self.drivers.append(d)
        return d.proc

    def start_copy(self, proc, copy):
        """Starts a held copy of a shared driver; returns it once logged in."""
        self.logins += 1
        proc.send("start %d" % copy)
        return self._logged_in(proc, copy)

    def close(self, tag=""):
        """Ends every driver (their copies uninitialised) and the doubles; the exit codes of
        the drivers."""
        codes = [d.finish() for d in self.drivers]
        logs = os.environ.get("P2P_LOGS")
        if logs:
            os.makedirs(logs, exist_ok=True)
            for i, d in enumerate(self.drivers):
                d.save(logs, "%sdriver%d" % (tag, i))
            with open(os.path.join(logs, "%sdoubles.log" % tag), "w") as f:
                f.write("\n".join(self.ts.snapshot()) + "\n")
        for d in self.drivers:
            d.remove()
        self.doubles.close()
        return codes
