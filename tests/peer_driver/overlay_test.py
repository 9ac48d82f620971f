"""Five peers form an overlay on loopback with the tracking and P2P server doubles, as five
copies in one driver process and as five driver processes.

The tracking double lists every peer at its login (access 0x05, with the ports of its
login) and names the P2P double as the server member in the replies of logins 1 and 2 only:
peers 0 and 1 become seeds; peers 2 to 4 learn of the server later from their neighbours.
Both layouts check, from the doubles' records and from a test connection to peer 0:
  - each seed's first message at the server is a 51-byte come-in with the channel id and
    hand-over byte 0;
  - a vacancy sent to a seed brings exactly one peer whose login reply left the server out;
  - a peer-info of another channel gets a bye and the connection closed;
  - a 12-byte ping gets no reply, a 20-byte one a 13-byte reply echoing bytes 5-12;
  - uninitialising a seed brings such a peer with hand-over byte 1;
  - after the server's bye, a later connect-to-server request makes that peer a seed again.
The process layout also checks, from each process's trace lines: every peer gets a neighbour;
the port-443 acceptor, given a port the test holds, says "unable to bind https 443 port"
and the peer works on; a sixth peer on a full peer gives "judge accept as neighbor" and then
an eviction or "reject neighbor"; and a peer killed with SIGKILL is reported as a neighbour
failure (59 bytes, its id and key) by a supervisor.

Arguments: peer_driver, TavPeer.so, tracking_server.py [one|processes]."""
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
layouts = sys.argv[4:] or ["one", "processes"]
sys.path.insert(0, os.path.dirname(os.path.abspath(server_script)))
import p2p_server as P  # noqa: E402
from line_proc import Proc as LineProc, fields  # noqa: E402


def Proc(args, **kw):
    return LineProc(args, LIMIT, **kw)

LIMIT = int(os.environ.get("OVERLAY_LIMIT", "90"))  # seconds for any one wait; each wait ends at once if its process dies
COPIES = 5
CHANNEL = "overlay-room"
CHANNEL_ID = hashlib.md5(CHANNEL.encode()).hexdigest()
SERVER = P.SERVER_ID
FAKE_ID = 0x5EED0001


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


def traces(lines, pattern):
    """Matches of a trace text (after the "(thr N): " prefix) in order."""
    rx = re.compile(r"\(thr \d+\): " + pattern)
    return [m for m in (rx.search(l) for l in lines) if m]


class Overlay:
    def __init__(self, layout):
        self.layout = layout
        self.dirs = []
        self.drivers = []
        self.peers = []  # per peer: id, key, tcp, proc, copy, withheld
        # A port the peers' port-443 acceptor is given and cannot have.
        self.holder = socket.socket()
        self.holder.bind(("127.0.0.1", 0))
        self.holder.listen(1)
        self.https_port = self.holder.getsockname()[1]
        # Every probe answered: each peer finds itself open and reports so, as it is listed.
        self.ts = Proc([sys.executable, "-u", server_script, "--p2p", "--list-at-login", "5",
                        "--answer", "U1>U1,U1>U1p,U2>U2,U2>U2p",
                        "--p2p-withhold", ",".join(str(n) for n in range(3, 40))])
        f = fields(self.ts.wait(lambda ls: [l for l in ls if l.startswith("listening ")], "the doubles")[0])
        self.tcp = int(f["tcp"])

    def folder(self):
        d = tempfile.mkdtemp(prefix="overlay")
        self.dirs.append(d)
        shutil.copy(library, os.path.join(d, "TavPeer.so"))
        with open(os.path.join(d, "TavMusic.ini"), "w") as ini:
            ini.write("[Peer]\nHttpsPort=%d\n" % self.https_port)
        env = dict(os.environ, TAV_INSTALL_DIR=d, TAV_REGISTRY_DIR=os.path.join(d, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS"):
            env.pop(v, None)
        return d, env

    def driver(self, copies, hold):
        d, env = self.folder()
        proc = Proc([driver, "--copies", str(copies), "--channel", CHANNEL, "--tracker", "127.0.0.1:%d" % self.tcp,
                     "--key", "1", "--hold", "1" if hold else "0"], cwd=d, env=env)
        self.drivers.append(proc)
        return proc

    def add_peer(self, proc, copy):
        n = len(self.peers) + 1
        if proc is None:
            proc = self.driver(1, False)
        else:
            proc.send("start %d" % copy)
        login = self.ts.wait(lambda ls: events(ls, "msg", name="login", login=n), "login %d" % n)[0]
        assert login["check"] == "ok" and login["length"] == "35", login
        self.peers.append(dict(id=int(login["assigned"]), key=login["assigned_key"], tcp=int(login["tcp"]),
                               udp=int(login["udp"]),
                               proc=proc, copy=copy, withheld=login["p2p_record"] == "0"))
        return self.peers[-1]

    def come_ins(self):
        return events(self.ts.snapshot(), "p2p-msg", name="come-in")

    def wait_come_in(self, pred, what):
        return self.ts.wait(lambda ls: [f for f in events(ls, "p2p-msg", name="come-in") if pred(f)], what)

    def save_logs(self):
        """With OVERLAY_LOGS set, every output goes to that folder (for a failed run)."""
        logs = os.environ.get("OVERLAY_LOGS")
        if not logs:
            return
        os.makedirs(logs, exist_ok=True)
        for name, proc in [("doubles", self.ts)] + [("driver%d" % i, d) for i, d in enumerate(self.drivers)]:
            with open(os.path.join(logs, "%s-%s.log" % (self.layout, name)), "w") as f:
                f.write("\n".join(proc.snapshot()) + "\n")

    def close(self):
        """Ends every driver and the doubles; the exit codes of the drivers not killed."""
        codes = []
        for d in self.drivers:
            if d.p.poll() is None:
                try:
                    d.p.stdin.close()
                except OSError:
                    pass
        for d in self.drivers:
            try:
                codes.append(d.p.wait(timeout=LIMIT))
            except subprocess.TimeoutExpired:
                d.p.kill()
                codes.append("hung")
        self.save_logs()
        self.ts.p.stdin.close()
        self.ts.p.wait(timeout=LIMIT)
        self.holder.close()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        return [c for c in codes if c != -9]


def check_server_records(ts):
    """What the seeds sent the server: each connection opens with a 51-byte come-in of the
    channel and announces the seed state 1; every check byte and fixed size is right."""
    msgs = events(ts.snapshot(), "p2p-msg")
    for conn in sorted({f["conn"] for f in msgs}):
        first = [f for f in msgs if f["conn"] == conn][0]
        assert first["name"] == "come-in", first
        assert (first["length"], first["check"], first["channel"]) == ("51", "ok", CHANNEL_ID), first
        ts.wait(lambda ls: events(ls, "p2p-msg", conn=conn, name="seed-state", state=1), "seed state of " + conn)
    msgs = events(ts.snapshot(), "p2p-msg")
    bad = [f for f in msgs if f["check"] == "bad" or f.get("size") == "bad"]
    assert not bad, bad


def probe(peer):
    return P.MsgClient("127.0.0.1", peer["tcp"])


def run(layout):
    o = Overlay(layout)
    try:
        one = layout == "one"
        shared = o.driver(COPIES, True) if one else None
        if shared:
            shared.wait(lambda ls: [l for l in ls if l == "ready"], "the loaded copies")
        for c in range(COPIES):
            o.add_peer(shared, c)
        p0, p1 = o.peers[0], o.peers[1]
        ids = [p["id"] for p in o.peers]
        withheld = {p["id"] for p in o.peers if p["withheld"]}
        assert not p0["withheld"] and not p1["withheld"] and len(withheld) == 3

        # The two peers that were told of the server become seeds, with hand-over byte 0.
        o.wait_come_in(lambda f: f["id"] == str(p0["id"]), "peer 0 at the server")
        o.wait_come_in(lambda f: f["id"] == str(p1["id"]), "peer 1 at the server")
        for f in o.come_ins():
            assert f["handover"] == "0" and f["channel"] == CHANNEL_ID and f["check"] == "ok", f

        if not one:
            for i, p in enumerate(o.peers):
                p["proc"].wait(lambda ls: [m for m in traces(ls, r"Member id (\d+) (connected|accepted)")
                                           if int(m.group(1)) != SERVER], "a neighbour of peer %d" % i)
                p["proc"].wait(lambda ls: traces(ls, "unable to bind https 443 port"), "the port-443 trace")

        # A vacancy at a seed: one withheld peer comes in. The withheld peers learn of the
        # server from their neighbours' member tables, so the vacancy is repeated until one
        # of them could act on it.
        before = len(o.come_ins())
        seeds = {p0["id"], p1["id"]}
        new = []
        for _attempt in range(12):
            o.ts.send("p2p-vacant %d" % p0["id"])
            end = time.time() + 10
            while time.time() < end and not new:
                new = [f for f in o.come_ins()[before:] if int(f["id"]) not in seeds]
                time.sleep(0.2)
            if new:
                break
        assert new, "no peer came in after the vacancies"
        w1 = int(new[0]["id"])
        assert w1 in withheld and new[0]["handover"] == "0", new[0]
        seeds.add(w1)

        if not one:
            # A sixth peer on full peers: judged, then an eviction or a refusal.
            sixth = o.add_peer(None, 0)
            assert sixth["withheld"]
            withheld.add(sixth["id"])

            def judged(ls):
                lines = [l for l in ls if re.search(r"\(thr \d+\): ", l)]
                for i, l in enumerate(lines):
                    if "judge accept as neighbor" in l:
                        for later in lines[i + 1:]:
                            m = re.search(r"drop nbr id (-?\d+)|reject neighbor", later)
                            if m:
                                return [m]
                return []
            verdicts = []
            end = time.time() + LIMIT
            while not verdicts and time.time() < end:
                verdicts = [v for p in o.peers[:COPIES] for v in judged(p["proc"].snapshot())]
                time.sleep(0.2)
            assert verdicts, "no full peer judged the sixth peer"
            for v in verdicts:
                assert v.group(1) is None or int(v.group(1)) != SERVER, v.group(0)

        # Another channel: bye and closed.
        c = probe(p0)
        other = hashlib.md5(b"another-room").digest()
        rec = P.member_record(5, FAKE_ID, P.ip_value("127.0.0.1"))
        c.send(100, P.peer_info(FAKE_ID, rec, other))
        m = c.recv(LIMIT)
        assert m is not None, "no bye for another channel"
        t, p = m
        assert (t, len(p), P.check_text(p), struct.unpack_from("<I", p, 1)[0]) == (105, 5, "ok", p0["id"]), m
        assert c.recv(LIMIT) is None
        c.close()

        # Pings: 12 bytes get nothing; 20 bytes get 13 echoing bytes 5-12.
        c = probe(p0)
        c.send(108, P.ping(12, 111, 1))
        c.send(108, P.ping(20, 222, 333))
        m = c.recv(LIMIT)
        assert m is not None, "no ping reply"
        t, p = m
        assert (t, len(p), P.check_text(p)) == (109, 13, "ok"), m
        assert p[1:] == struct.pack("<III", p0["id"], 222, 333), p.hex()
        c.close()

        # A seed that leaves hands its place to a withheld peer, which says so (byte 1). The
        # peer it picks must know the server's record by then: here every peer has heard of
        # it (the sixth one only shortly before).
        if not one:
            for i, p in enumerate(o.peers):
                p["proc"].wait(lambda ls: traces(ls, r".*(member|peer) id %d$" % SERVER), "peer %d told of the server" % i)
        before = len(o.come_ins())
        if one:
            shared.send("uninit %d" % p1["copy"])
            shared.wait(lambda ls: [l for l in ls if l.startswith("uninit %d result=0" % p1["copy"])], "the uninit")
        else:
            p1["proc"].send("uninit 0")
            p1["proc"].wait(lambda ls: [l for l in ls if "uninit 0 result=0" in l], "the uninit")
        handed = o.wait_come_in(lambda f: int(f["id"]) not in seeds and f["handover"] == "1",
                                "the peer the seed handed over to")
        assert int(handed[0]["id"]) in withheld, handed[0]
        # Only that one: the vacancy brought w1 alone, the hand-over one more.
        newcomers = [f for f in o.come_ins() if int(f["id"]) not in (p0["id"], p1["id"])]
        assert len({f["id"] for f in newcomers}) == 2, newcomers
        seeds.add(int(handed[0]["id"]))

        # The server says bye to peer 0; a later connect request makes it a seed again.
        conn0 = [f for f in o.come_ins() if f["id"] == str(p0["id"])][-1]["conn"]
        o.ts.send("p2p-bye %d" % p0["id"])
        o.ts.wait(lambda ls: events(ls, "p2p-closed", conn=conn0), "peer 0 closing the server connection")
        count0 = len([f for f in o.come_ins() if f["id"] == str(p0["id"])])
        c = probe(p0)
        c.send(116, P.connect_server(FAKE_ID, SERVER, 0))
        again = o.wait_come_in(lambda f: f["id"] == str(p0["id"]) and f["conn"] != conn0, "peer 0 back at the server")
        assert len(again) == 1 and again[0]["handover"] == "0" and again[0]["length"] == "51", again
        assert count0 == 1
        c.close()

        if not one:
            # A peer killed outright is reported by a supervisor: 59 bytes, its id and key.
            victim = [p for p in o.peers[2:COPIES] if p["id"] != w1][-1]
            victim["proc"].p.kill()
            entry = "%d:%s" % (victim["id"], victim["key"])
            rep = o.ts.wait(lambda ls: events(ls, "msg", name="failure", entries=entry), "the failure report")[0]
            assert (rep["length"], rep["check"], rep["count"]) == ("59", "ok", "1"), rep
            assert int(rep["id"]) in ids and int(rep["id"]) != victim["id"], rep
            # Peers reach each other over reliable UDP: the connection between the victim
            # and its reporter was made to the UDP port of one of them.
            reporter = [p for p in o.peers if p["id"] == int(rep["id"])][0]
            made = [m for a, b in ((victim, reporter), (reporter, victim))
                    for m in traces(a["proc"].snapshot(), r"MIXED connector: successfully connected 127\.0\.0\.1:%d$"
                                    % b["udp"])]
            assert made, (victim["id"], reporter["id"])
        check_server_records(o.ts)
    except BaseException:
        o.close()
        raise
    codes = o.close()
    # Each driver uninitialised its copies and ended cleanly (a sanitizer would say otherwise).
    assert codes and all(c == 0 for c in codes), codes
    print("%s: ok" % layout)


for layout in layouts:
    run(layout)
