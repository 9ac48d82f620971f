"""TavPeer.so's access-type detection, NAT keep-alive and capacity report against the
tracking-server double, one peer per driver process, each in a fresh working folder (copies
sharing a folder share "Tav.cache" and with it the cached access type).

  access_test.py DRIVER TAVPEER_SO TRACKING_SERVER table|keepalive|noicmp

table: the double chooses who answers the probes; the access byte of the local-info report
  follows the answers, and a peer with a valid cached connectivity probes no secondary port.
keepalive: a peer behind a NAT sends 00 0C every period with time-to-live 4 while its other
  datagrams go with 60; a public peer sends none.
noicmp (root): in a network namespace of its own where no ICMP socket can be opened by the
  peer's user, the peer reports capacity 0 within a few seconds.
uninit (root): PeerUninit while a measurement waits for replies leaves no thread."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
mode = sys.argv[4]
LIMIT = 120  # seconds for any one wait; each wait ends at once if its process dies

from line_proc import Proc as LineProc, fields  # noqa: E402


def Proc(args, env=None, cwd=None):
    return LineProc(args, LIMIT, env=env, cwd=cwd)


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


class Peer:
    """A tracking double and one driver with one copy, in a working folder of its own."""

    def __init__(self, double_args, folder=None, params="tsAliveSpan=600000", prefix=None, user_env=None,
                 program=None):
        self.ts = Proc([sys.executable, "-u", server_script] + double_args)
        self.port = int(self.ts.wait(lambda ls: events(ls, "listening"), "the double")[0]["tcp"])
        self.folder = folder or tempfile.mkdtemp(prefix="peeraccess")
        shutil.copy(library, os.path.join(self.folder, "TavPeer.so"))
        env = dict(os.environ, TAV_INSTALL_DIR=self.folder, TAV_PEER_TEST_PARAMS=params,
                   TAV_REGISTRY_DIR=os.path.join(self.folder, "registry"))
        env.update(user_env or {})
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"):
            env.pop(v, None)
        self.driver = Proc((prefix or []) + [program or driver, "--copies", "1", "--channel", "room", "--tracker",
                                             "127.0.0.1:%d" % self.port, "--key", "1"], env=env, cwd=self.folder)
        self.driver.wait(lambda ls: [l for l in ls if "ready" in l], "the driver")

    def login_time(self):
        return int(self.ts.wait(lambda ls: events(ls, "replied", type=8), "the login reply")[0]["t"])

    def report(self):
        return self.ts.wait(lambda ls: events(ls, "msg", name="report"), "the local-info report")[0]

    def stop(self):
        self.driver.finish()
        self.ts.finish()


def stop_all(peers):
    # Each copy takes five seconds to stop: all at once.
    for p in peers:
        for proc in (p.driver, p.ts):
            try:
                proc.p.stdin.close()
            except OSError:
                pass
    for p in peers:
        p.stop()


def table():
    rows = [
        # what, double arguments, access byte, reported before 5 s
        ("all four", ["--answer", "U1>U1,U1>U1p,U2>U2,U2>U2p"], 0x05, True),
        ("P1 S1 P2", ["--answer", "U1>U1,U1>U1p,U2>U2"], 0x09, False),
        ("P1 S1", ["--answer", "U1>U1,U2>U2"], 0x0D, False),
        ("S1 on port + 1", ["--answer", "U1>U1,U2>U2", "--mapped-plus", "U2"], 0x11, False),
        ("only P1", ["--answer", "U1>U1"], 0x15, False),
        ("none", ["--answer", ""], 0x15, False),
    ]
    peers = [Peer(args) for _, args, _, _ in rows]
    try:
        for (what, _, access, early), peer in zip(rows, peers):
            report = peer.report()
            took = int(report["t"]) - peer.login_time()
            assert int(report["access"]) == access, (what, report)
            assert report["check"] == "ok" and report["length"] == "30", (what, report)
            if early:
                assert took < 5000, (what, took)
            else:
                assert took >= 4500, (what, took)
            lines = peer.ts.snapshot()
            login = events(lines, "msg", name="login")[0]
            probes = events(lines, "dgram", type=10)
            if login["udp"] != "0":
                # The probes leave from the peer's own UDP port.
                assert probes and {p["src"] for p in probes} == {"127.0.0.1:" + login["udp"]}, (login, probes)
            print("%s: access 0x%02x after %d ms" % (what, access, took))
        # The "P1 S1" peer's folder now holds its status: a new peer there starts with the
        # cached connectivity and sends no probe to the secondary address.
        cached_folder = peers[2].folder
        stop_all(peers)
        again = Peer(["--answer", "U1>U1,U2>U2"], folder=cached_folder)
        try:
            report = again.report()
            login = events(again.ts.snapshot(), "msg", name="login")[0]
            assert int(login["length"]) > 35 and login["cached_access"] == "13", login
            assert int(report["access"]) == 0x0D, report
            time.sleep(3)
            lines = again.ts.snapshot()
            assert events(lines, "dgram", sock="U1", type=10), "no primary probe"
            assert not events(lines, "dgram", sock="U2", type=10), events(lines, "dgram", sock="U2")
        finally:
            again.stop()
        print("cached: no secondary probe")
    finally:
        stop_all(peers)
        for p in peers:
            shutil.rmtree(p.folder, ignore_errors=True)


def keepalive():
    params = "tsAliveSpan=600000,natKeepAlivePeriod=400,timeSyncPeriod=700"
    nat = Peer(["--external-ip", "127.0.0.9"], params=params)
    public = Peer([], params=params)
    try:
        login = nat.ts.wait(lambda ls: events(ls, "msg", name="login"), "the login")[0]
        if login.get("udp") == "0":
            print("skipped: the peer has no UDP port of its own to keep open")
            sys.exit(77)
        ka = nat.ts.wait(lambda ls: len(events(ls, "dgram", type=12)) >= 3 and events(ls, "dgram", type=12), "keep-alives")
        for d in ka:
            assert d["sock"] == "U1" and d["ttl"] == "4" and d["length"] == "2", d
        first = int(ka[0]["t"])
        nat.ts.wait(lambda ls: [d for d in events(ls, "dgram", type=13) if int(d["t"]) > first + 100], "a time sync")
        time.sleep(1.5)
        lines = nat.ts.snapshot()
        kas = events(lines, "dgram", type=12)
        gaps = [int(b["t"]) - int(a["t"]) for a, b in zip(kas, kas[1:])]
        assert all(g >= 250 for g in gaps), gaps
        # The keep-alive leaves from the peer's own port, the one it logged in with and the
        # time sync uses.
        syncs = events(lines, "dgram", type=13)
        assert {d["src"] for d in kas} == {"127.0.0.1:" + login["udp"]}, (login, kas)
        assert {d["src"] for d in kas} <= {d["src"] for d in syncs}, (kas, syncs)
        later = [d for d in syncs if int(d["t"]) > first + 100]
        assert later and all(d["ttl"] == "60" for d in later), later
        report = nat.report()
        assert int(report["access"]) == 0x0E, report
        assert int(public.report()["access"]) == 0x0D
        assert not events(public.ts.snapshot(), "dgram", type=12)
        print("keep-alive: %d datagrams with ttl 4, time syncs after them with ttl 60" % len(kas))
    finally:
        stop_all([nat, public])
        for p in (nat, public):
            shutil.rmtree(p.folder, ignore_errors=True)


def noicmp():
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    if "--inside" not in sys.argv:
        if subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            print("skipped: no network namespaces")
            sys.exit(77)
        sys.exit(subprocess.run(["unshare", "-n", sys.executable] + sys.argv + ["--inside"]).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=False)
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("1 0")
    # The checkout may lie under a private home: the peer runs from world-readable copies.
    folder = tempfile.mkdtemp(prefix="peernoicmp")
    os.chmod(folder, 0o777)
    program = os.path.join(folder, "peer_driver")
    shutil.copy(driver, program)
    os.chmod(program, 0o755)
    peer = Peer([], folder=folder, prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"],
                user_env={"HOME": folder}, program=program)
    try:
        report = peer.report()
        took = int(report["t"]) - peer.login_time()
        assert report["cap"] == "0", report
        assert took < 15000, took
        out = peer.driver.snapshot()
        assert any("Unable to open ping service." in l for l in out)
        print("no ICMP socket: capacity 0 reported after %d ms" % took)
    finally:
        peer.stop()
        shutil.rmtree(folder, ignore_errors=True)


def enter_namespace():
    """Runs this script again in a network namespace of its own; True inside it."""
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    if "--inside" in sys.argv:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    if subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        print("skipped: no network namespaces")
        sys.exit(77)
    sys.exit(subprocess.run(["unshare", "-n", sys.executable] + sys.argv + ["--inside"]).returncode)


def uninit():
    """PeerUninit while the capacity is being measured: the target is behind a link that
    never answers, so each measurement waits out its time-out; no thread is left."""
    enter_namespace()
    subprocess.run(["ip", "link", "add", "pcv0", "type", "veth", "peer", "name", "pcv1"], check=True)
    subprocess.run(["ip", "addr", "add", "10.99.0.1/24", "dev", "pcv0"], check=True)
    subprocess.run(["ip", "link", "set", "pcv0", "up"], check=True)
    folder = tempfile.mkdtemp(prefix="peeruninit")
    with open(os.path.join(folder, "TavMusic.ini"), "w") as f:
        f.write("[Peer]\r\nMeasureHost=10.99.0.2\r\n")
    peer = Peer([], folder=folder)
    try:
        start = int(fields(peer.driver.wait(lambda ls: [l for l in ls if l.startswith("threads start=")],
                                            "the first thread count")[0])["start"])
        peer.driver.wait(lambda ls: [l for l in ls if "unknown nat access type" in l], "the measurement")
        time.sleep(0.3)
        peer.driver.p.stdin.write("uninit 0\n")
        peer.driver.p.stdin.flush()
        peer.driver.wait(lambda ls: [l for l in ls if "uninit 0 result=0" in l], "the uninit")
        peer.driver.p.stdin.close()
        line = peer.driver.wait(lambda ls: [l[l.find("threads before="):] for l in ls if "threads before=" in l],
                                "the thread count")[0]
        after = int(line.split()[2].split("=")[1])
        assert after == start, (start, line)
        out = peer.driver.snapshot()
        assert any("sent 10 packets and received 0 packets" in l for l in out), "no measurement ended"
        print("uninit during a measurement: %d threads before the copy, %d after" % (start, after))
    finally:
        peer.stop()
        shutil.rmtree(folder, ignore_errors=True)


{"table": table, "keepalive": keepalive, "noicmp": noicmp, "uninit": uninit}[mode]()
