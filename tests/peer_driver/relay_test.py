"""A peer that hears the singer only through another peer, over a lossy link.

The whole run lives in a private network namespace whose incoming UDP is delayed and loses a
seeded share (tests/tools/lossy_link/run.sh); TCP is untouched. The tracking double runs the
P2P server double (TCP) and lists each peer to the others once it has reported itself. Seed A
is told of the server at its login and comes in at it; peer B is not (its login reply leaves
the server out), so it finds A and reaches it over reliable UDP, the lossy path. The P2P
double pushes about 30 s of frames of 1 to 3 pieces at 40 packets a second, numbered across
the 16-bit wrap, and never pushes a few chosen packets, which A must ask it for. Checked:
  - B delivers at least 99 % of the frames from its first one on, each byte-identical (SHA-1
    and length per frame id), in frame order, and begins early; A delivers every frame;
    frames due while a peer's engine was starved of CPU by other work on the machine are
    left out of both, at most 10 % (starvation.py says how they are told);
  - every request the P2P double received is well-formed (right check byte, 7 + 2n bytes,
    1 <= n <= 512), and A's requests brought the packets the double never pushed;
  - the link really lost datagrams, and both drivers end cleanly.
Exits 77 when this machine cannot provide the link (not root, no namespace, no NFQUEUE).

The functions above main() are the harness for other tests of peers on an impaired link:
under_lossy_link, Doubles, start_peer, frames_of, delivery.

Arguments: peer_driver TavPeer.so tracking_server.py [lossy_link program]."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from line_proc import Proc, fields  # noqa: E402
import starvation as S  # noqa: E402

RUN_SH = os.path.join(HERE, "..", "tools", "lossy_link", "run.sh")
SKIP = 77
UNAVAILABLE = 3  # run.sh: the machine cannot provide the link
INSIDE = "TAV_LOSSY_INSIDE"
LIMIT = int(os.environ.get("RELAY_LIMIT", "90"))  # seconds for any one wait

KEY = 11
CHANNEL = "relay-room"
FIRST_SEQ = 65200  # the numbering wraps about 8 s in
FRAMES = 600  # about 30 s at 40 packets a second (two packets a frame on average)
# Issued and announced but never pushed: A must ask the P2P double for them.
NEVER_PUSHED = [FIRST_SEQ + 80, FIRST_SEQ + 81, (FIRST_SEQ + 500) & 0xFFFF, (FIRST_SEQ + 900) & 0xFFFF]
SHARE = 0.99
# Pieces of 50 to 600 bytes: about 110 kbit/s, within the peers' default 160 kbit/s limit.
PIECE = 600
# Every probe answered: each peer finds itself open, so the other reaches it over UDP.
OPEN = "U1>U1,U1>U1p,U2>U2,U2>U2p"


# --- harness -------------------------------------------------------------------------------
def under_lossy_link(argv, program, loss=0.05, delay_ms=30, seed=1):
    """Runs argv inside a lossy namespace unless already there. Returns None inside (go on),
    else the exit status to end with: the command's, or 77 when the link cannot be had. The
    link's counts are printed; a run through which the link dropped nothing fails."""
    if os.environ.get(INSIDE):
        return None
    if os.geteuid() != 0:
        print("SKIPPED: the lossy link needs root")
        return SKIP
    if not program or not os.access(program, os.X_OK):
        print("SKIPPED: no lossy_link program (libnetfilter-queue missing at build time)")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="lossy")
    stats = os.path.join(tmp, "stats.json")
    try:
        env = dict(os.environ, LOSSY_LINK_BIN=program, **{INSIDE: "1"})
        cmd = ["bash", RUN_SH, "--loss", str(loss), "--delay-ms", str(delay_ms), "--seed", str(seed),
               "--stats", stats, "--"] + argv
        rc = subprocess.call(cmd, env=env)
        if rc == UNAVAILABLE:
            print("SKIPPED: this machine cannot provide the lossy link")
            return SKIP
        if not os.path.exists(stats):
            print("no counts from the lossy link")
            return rc or 1
        with open(stats) as f:
            counts = json.load(f)
        print("lossy link: %s" % json.dumps(counts))
        if rc == 0 and counts["dropped"] == 0:
            print("the link dropped nothing: the run did not test a lossy path")
            return 1
        return rc
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


class Doubles:
    """The tracking double with the P2P double inside, at 40 packets a second. Logins named
    in withhold (numbered from 1) are not told of the server."""

    def __init__(self, script, withhold=(), extra=()):
        args = [sys.executable, "-u", script, "--p2p", "--pack-rate", "40", "--answer", OPEN]
        if withhold:
            args += ["--p2p-withhold", ",".join(str(n) for n in withhold)]
        self.proc = Proc(args + list(extra), LIMIT)
        f = fields(self.proc.wait(lambda ls: [l for l in ls if l.startswith("listening ")], "the doubles")[0])
        self.tcp = int(f["tcp"])

    def events(self, event, **match):
        return events(self.proc.snapshot(), event, **match)

    def wait(self, event, what, n=1, **match):
        return self.proc.wait(lambda ls: (lambda found: found if len(found) >= n else None)(
            events(ls, event, **match)), what)

    def send(self, line):
        self.proc.send(line)

    def close(self):
        if self.proc.p.poll() is None:
            try:
                self.proc.send("quit")
                self.proc.p.stdin.close()
            except OSError:
                pass
            try:
                self.proc.p.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.p.kill()


class DriverProc:
    """One driver process in an installation and working folder of its own ("TavMusic.ini"
    with HttpsPort=0 and MeasureHost=127.0.0.1 in [Peer])."""

    def __init__(self, driver, library, args, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        shutil.copy(library, os.path.join(self.dir, "TavPeer.so"))
        with open(os.path.join(self.dir, "TavMusic.ini"), "w") as ini:
            ini.write("[Peer]\nHttpsPort=0\nMeasureHost=127.0.0.1\n")
        env = dict(os.environ, TAV_INSTALL_DIR=self.dir, TAV_REGISTRY_DIR=os.path.join(self.dir, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS", INSIDE):
            env.pop(v, None)
        self.proc = Proc([driver] + args, LIMIT, cwd=self.dir, env=env)

    def finish(self):
        """Ends the driver (its copies uninitialised); its exit status."""
        try:
            self.proc.p.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.p.wait(timeout=LIMIT)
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


class Peer(DriverProc):
    """One driver process with one copy of the peer."""

    def __init__(self, driver, library, doubles, login, key=KEY, channel=CHANNEL):
        super().__init__(driver, library, ["--copies", "1", "--channel", channel, "--tracker",
                                           "127.0.0.1:%d" % doubles.tcp, "--key", str(key)], "relay")
        self.key = key
        f = doubles.wait("msg", "login %d" % login, name="login", login=login)[0]
        self.id = int(f["assigned"])
        self.told_of_server = f["p2p_record"] == "1"

    def frames(self):
        return frames_of(self.proc.snapshot(), self.key)


def start_peer(driver, library, doubles, login, **kw):
    return Peer(driver, library, doubles, login, **kw)


def frames_of(lines, key):
    return [f for f in events(lines, "frame") if f.get("key") == str(key)]


def delivery(sent, got, last):
    """What a peer delivered of the frames sent (id -> p2p-frame fields) from its first
    delivered frame up to frame last: counts, the ids missing or damaged, and whether the
    order held."""
    ids = [int(f["id"]) for f in got]
    first = ids[0] if ids else None
    good = {int(f["id"]) for f in got if int(f["id"]) in sent and f["sha1"] == sent[int(f["id"])]["sha1"] and
            f["received"] == f["length"] == sent[int(f["id"])]["length"]}
    span = list(range(first, last + 1)) if first is not None else []
    return dict(first=first, expected=len(span), good=len([i for i in span if i in good]),
                missing=[i for i in span if i not in ids], damaged=sorted(set(ids) - good),
                ordered=ids == sorted(set(ids)))


# --- the test -------------------------------------------------------------------------------
def main(driver, library, server_script):
    keep = os.environ.get("RELAY_LOGS")
    doubles = Doubles(server_script, withhold=range(2, 40))
    peers = []
    try:
        a = start_peer(driver, library, doubles, 1)
        peers.append(a)
        assert a.told_of_server
        doubles.wait("p2p-msg", "A's come-in at the P2P server", name="come-in", id=a.id)
        # B logs in after A reported itself, so that its login reply lists A.
        doubles.wait("msg", "A's report", name="report", id=a.id)
        b = start_peer(driver, library, doubles, 2)
        peers.append(b)
        assert not b.told_of_server
        b.proc.wait(lambda ls: [l for l in ls if "Member id %d connected" % a.id in l or
                                "Member id %d accepted" % a.id in l], "B's connection to A")

        doubles.send("p2p-drop " + ",".join(str(s) for s in NEVER_PUSHED))
        doubles.send("p2p-piece 50 %d" % PIECE)
        m0 = S.mark()
        doubles.send("p2p-media %d %d" % (KEY, FIRST_SEQ))
        # The source runs on until both have delivered beyond the frames counted, so that
        # every counted frame was followed by others.
        for p, name in ((a, "A"), (b, "B")):
            p.proc.wait(lambda ls: [f for f in frames_of(ls, KEY) if int(f["id"]) > FRAMES],
                        "%s delivering beyond frame %d" % (name, FRAMES))
        doubles.send("p2p-media-stop")
        doubles.wait("ok", "the source's stop", command="p2p-media-stop")
        clock = S.Clock(m0, S.mark())
        # All that while A was the only peer at the server.
        assert {f["id"] for f in doubles.events("p2p-msg", name="come-in")} == {str(a.id)}, \
            doubles.events("p2p-msg", name="come-in")
        sent = {int(f["id"]): f for f in doubles.events("p2p-frame")}
        last = FRAMES

        da, db = delivery(sent, a.frames(), last), delivery(sent, b.frames(), last)
        # Frames due while A stalled reach neither; B may stall on its own too.
        stalled = lambda p, d: {i for i in d["missing"] if i in sent and clock.stalled(
            int(sent[i]["mono"]), S.stalls(p.proc.snapshot()))}
        da["stalled"] = stalled(a, da)
        db["stalled"] = stalled(b, db) | (da["stalled"] & set(db["missing"]))
        for name, d in (("A", da), ("B", db)):
            print("%s: frames %d of %d from frame %s, missing %d %s, stalled %d, damaged %s" % (
                name, d["good"], d["expected"], d["first"], len(d["missing"]), d["missing"][:20], len(d["stalled"]),
                d["damaged"][:20]))
        print("machine: tasks waited for a CPU %s of the run" % (
            "(unknown)" if clock.starved is None else "%.0f %%" % (100 * clock.starved)))
        requests = doubles.events("p2p-msg", name="req-packet")
        answers = doubles.events("p2p-answer")
        print("requests at the P2P server: %d, numbers %d, answered %d" % (
            len(requests), sum(int(r.get("count", 0)) for r in requests), sum(int(x["sent"]) for x in answers)))

        bad = [r for r in requests if r["check"] != "ok" or r["form"] != "ok" or
               int(r["length"]) != 7 + 2 * int(r["count"]) or not 1 <= int(r["count"]) <= 512]
        assert not bad, "malformed requests at the P2P server: %s" % bad[:5]
        asked = {int(q) for r in requests for q in r["seqs"].split(",") if q != "-"}
        assert set(NEVER_PUSHED) <= asked, "A never asked for %s" % sorted(set(NEVER_PUSHED) - asked)
        for name, d in (("A", da), ("B", db)):
            assert d["ordered"], "%s delivered frames out of order or twice" % name
            assert not d["damaged"], "%s delivered damaged frames %s" % (name, d["damaged"][:20])
            assert d["first"] is not None and d["first"] <= 40, "%s began late, at frame %s" % (name, d["first"])
        # At most 3 s of the 30 s: more and the run measured too little.
        for name, d in (("A", da), ("B", db)):
            assert len(d["stalled"]) <= 0.1 * d["expected"], "%s stalled on %d frames" % (name, len(d["stalled"]))
        missed = [i for i in da["missing"] if i not in da["stalled"]]
        assert not missed, "A missed frames %s" % missed[:20]
        measured = db["expected"] - len(db["stalled"])
        assert db["good"] >= SHARE * measured, "B delivered %d of %d frames" % (db["good"], measured)

        codes = [p.finish() for p in peers]
        assert codes == [0, 0], "drivers ended with %s" % codes
        print("1 passed, 0 failed")
    finally:
        if keep:
            os.makedirs(keep, exist_ok=True)
            for p, name in zip(peers, ("peerA", "peerB")):
                p.save(keep, name)
            with open(os.path.join(keep, "doubles.log"), "w") as f:
                f.write("\n".join(doubles.proc.snapshot()) + "\n")
        for p in peers:
            p.remove()
        doubles.close()


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: relay_test.py peer_driver TavPeer.so tracking_server.py [lossy_link]")
    args = [os.path.abspath(a) for a in sys.argv[1:4]]
    lossy = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else ""
    rc = under_lossy_link([sys.executable, "-u", os.path.abspath(__file__)] + sys.argv[1:], lossy)
    if rc is not None:
        sys.exit(rc)
    main(*args)
