"""Init messages of the P2P server reach a seed peer's event handler: one peer through the
driver with the tracking and P2P server doubles.

The P2P double holds three pieces of version 1 before the peer comes; the peer asks for them
('x' 120) and the double answers each with its piece ('w' 119). Then the double switches to
version 2, sends its piece 0 unasked, and the peer asks for the rest. Checked from the
driver's init lines: a reset, pieces 0, 1, 2 of version 1 with the bytes the double holds,
then a reset and pieces 0, 1, 2 of version 2, each once and nothing else; every request the
double saw had a valid check byte.

Arguments: peer_driver, TavPeer.so, tracking_server.py."""
import os
import re
import shutil
import sys
import tempfile

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_proc import Proc, fields  # noqa: E402

LIMIT = int(os.environ.get("INIT_LIMIT", "90"))  # seconds for any one wait
PIECE = re.compile(r"msg=init version=(\d+) seq=(\d+) total=(\d+)")


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


def init_lines(lines):
    """(kind, version, seq, total, sha1) of copy 0's init lines, in order."""
    out = []
    for line in lines:
        if line.startswith("init copy=0 reset"):
            out.append(("reset", None, None, None, None))
        elif line.startswith("init copy=0 piece "):
            m = PIECE.search(line)
            f = fields(line.split(" msg=")[0])
            out.append(("piece",) + (tuple(int(x) for x in m.groups()) if m else (None, None, None)) + (f["sha1"],))
    return out


def main():
    d = tempfile.mkdtemp(prefix="initmsg")
    ts = drv = None
    try:
        ts = Proc([sys.executable, "-u", server_script, "--p2p"], LIMIT)
        ts.wait(lambda ls: [l for l in ls if l.startswith("listening ")], "the doubles")
        tcp = fields([l for l in ts.snapshot() if l.startswith("listening ")][0])["tcp"]
        ts.send("p2p-init 1 3")
        ts.wait(lambda ls: events(ls, "ok", command="p2p-init"), "version 1 held")
        shutil.copy(library, os.path.join(d, "TavPeer.so"))
        env = dict(os.environ, TAV_INSTALL_DIR=d, TAV_REGISTRY_DIR=os.path.join(d, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS"):
            env.pop(v, None)
        drv = Proc([driver, "--copies", "1", "--channel", "init-room", "--tracker", "127.0.0.1:" + tcp,
                    "--key", "7"], LIMIT, cwd=d, env=env)
        drv.wait(lambda ls: "ready" in ls, "the loaded peer")
        ts.wait(lambda ls: events(ls, "p2p-msg", name="come-in"), "the peer's come-in at the P2P server")

        def pieces_of(version):
            return lambda ls: [x for x in init_lines(ls) if x[0] == "piece" and x[1] == version][2:]

        drv.wait(pieces_of(1), "the three pieces of version 1", LIMIT)
        ts.send("p2p-init 2 3")
        drv.wait(pieces_of(2), "the three pieces of version 2", LIMIT)

        held = {int(f["version"]): f["sha1"].split(",") for f in events(ts.snapshot(), "p2p-init")}
        want = [("reset", None, None, None, None)]
        want += [("piece", 1, s, 3, held[1][s]) for s in range(3)]
        want += [("reset", None, None, None, None)]
        want += [("piece", 2, s, 3, held[2][s]) for s in range(3)]
        got = init_lines(drv.snapshot())
        assert got == want, "init lines:\n%s\nwanted:\n%s" % ("\n".join(map(str, got)), "\n".join(map(str, want)))
        reqs = events(ts.snapshot(), "p2p-msg", name="init-req")
        assert reqs and all(r["check"] == "ok" and r["size"] == "ok" for r in reqs), reqs
        assert not events(ts.snapshot(), "p2p-msg", name="init-piece"), "the peer sent pieces unasked"
        print("init lines %d, requests at the P2P server %d" % (len(got), len(reqs)))
        drv.finish()
        drv = None
        ts.send("quit")
        ts.finish()
        ts = None
        print("1 passed, 0 failed")
    finally:
        for p in (drv, ts):
            if p and p.p.poll() is None:
                p.p.kill()
        if os.environ.get("INIT_LOGS"):
            for name, p in (("driver.log", drv), ("doubles.log", ts)):
                if p:
                    with open(os.path.join(d, name), "w") as f:
                        f.write("\n".join(p.snapshot()) + "\n")
            print("logs in", d)
        else:
            shutil.rmtree(d, ignore_errors=True)


main()
