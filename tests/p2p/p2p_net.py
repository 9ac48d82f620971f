"""Peers of TavPeer.so with the tracking double (and its P2P double) for the tests under
tests/p2p/ and bench/p2p_delivery, on the harness of tests/peer_driver/relay_test.py (the
doubles, one-copy driver processes, the lossy link) plus drivers holding several copies.

Every driver has an installation and working folder of its own ("TavMusic.ini" with
MeasureHost=127.0.0.1 and HttpsPort=0 in [Peer]). With P2P_LOGS set to a folder, every
process's output is written there at the end."""
import os
import re
import sys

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


class SharedDriver(RT.DriverProc):
    """One driver process holding several copies, each started by start(C)."""

    def __init__(self, driver, library, doubles, copies, channel, key):
        super().__init__(driver, library, ["--copies", str(copies), "--channel", channel, "--tracker",
                                           "127.0.0.1:%d" % doubles.tcp, "--key", str(key), "--hold", "1"],
                         "p2pcopies")
        self.proc.wait(lambda ls: "ready" in ls, "the loaded copies")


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
