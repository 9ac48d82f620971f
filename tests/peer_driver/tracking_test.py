"""TavPeer.so talking to the tracking-server double through the client's loader: four copies
in one driver process, then four driver processes with one copy each. Each copy logs in,
syncs its clock about 1 s after the login, keeps the login alive every period, asks for
peers 10 s after the login and not again within the interval, and logs out at once when it
is uninitialised; no thread of a copy is left afterwards.

Arguments: peer_driver, TavPeer.so, tracking_server.py."""
import os
import queue
import shutil
import sys
import tempfile
import time

driver, library, server_script = sys.argv[1], sys.argv[2], sys.argv[3]
COPIES = 4
LIMIT = 120  # seconds for any one wait; each wait ends at once if its process dies

from line_proc import Proc as LineProc, fields  # noqa: E402


def Proc(args, env=None, cwd=None):
    return LineProc(args, LIMIT, env=env, cwd=cwd)
# Alive every 500 ms; time sync and get-peers as by default (600 s, 120 s).
PARAMS = "tsAliveSpan=10500"


def events(lines, event, **match):
    found = []
    for line in lines:
        if not line.startswith(event + " "):
            continue
        f = fields(line)
        if all(f.get(k) == str(v) for k, v in match.items()):
            found.append(f)
    return found


def containing(lines, text):
    return [l for l in lines if text in l]


def run(layout):
    ts = Proc([sys.executable, "-u", server_script])
    port = int(ts.wait(lambda ls: events(ls, "listening"), "the double")[0]["tcp"])
    dirs, drivers = [], []
    try:
        groups = [COPIES] if layout == "one process" else [1] * COPIES
        for i, copies in enumerate(groups):
            install = tempfile.mkdtemp(prefix="peertrack")
            dirs.append(install)
            shutil.copy(library, os.path.join(install, "TavPeer.so"))
            env = dict(os.environ, TAV_INSTALL_DIR=install, TAV_PEER_TEST_PARAMS=PARAMS,
                       TAV_REGISTRY_DIR=os.path.join(install, "registry"))
            for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"):
                env.pop(v, None)
            channels = ",".join("room-%d" % (i * COPIES + c) for c in range(copies))
            drivers.append(Proc([driver, "--copies", str(copies), "--channel", channels, "--tracker",
                                 "127.0.0.1:%d" % port, "--key", "1"], env=env, cwd=install))
        for d in drivers:
            d.wait(lambda ls: containing(ls, "ready"), "ready")

        # Every copy asks for peers once 10 s after its login; then 2 s more for a second
        # request that must not come.
        ts.wait(lambda ls: len(events(ls, "msg", name="get-peers")) >= COPIES, "get-peers of every copy")
        time.sleep(2)
        for d in drivers:
            d.p.stdin.close()
        results = [d.wait(lambda ls: containing(ls, "threads before="), "the thread count") for d in drivers]
        for d in drivers:
            assert d.p.wait(timeout=LIMIT) == 0
        for lines, copies in zip(results, groups):
            counts = containing(lines, "threads before=")[-1]
            at = counts.find("threads before=")
            before, after = (int(x.split("=")[1]) for x in counts[at:].split()[1:3])
            # Each copy had its peer thread, its engine clock and its packet delivery thread.
            assert before - after == 3 * copies, counts
        ts.wait(lambda ls: len(events(ls, "msg", name="logout")) >= COPIES, "every logout")
        lines = ts.snapshot()
    finally:
        ts.p.stdin.close()
        ts.p.wait(timeout=LIMIT)
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)

    logins = events(lines, "msg", name="login")
    assert len(logins) == COPIES, logins
    ids = set()
    for login in logins:
        assert login["check"] == "ok" and login["length"] == "35", login
        pid, key = login["assigned"], login["assigned_key"]
        ids.add(pid)
        replied = events(lines, "replied", conn=login["conn"], type=8)
        assert len(replied) == 1, login
        t0 = int(replied[0]["t"])
        syncs = [d for d in events(lines, "dgram", type=13) if d.get("id") == pid]
        assert syncs and syncs[0]["sock"] == "U1" and syncs[0]["first"] == "0", (pid, syncs)
        assert 800 <= int(syncs[0]["t"]) - t0 <= 10000, (t0, syncs[0])
        gets = events(lines, "msg", name="get-peers", id=pid)
        assert len(gets) == 1, (pid, gets)
        assert int(gets[0]["t"]) - t0 >= 9500, (t0, gets[0])
        assert gets[0]["key"] == key and gets[0]["check"] == "ok"
        alives = events(lines, "msg", name="alive", id=pid, key=key, check="ok")
        assert len(alives) >= 10, (pid, len(alives))
        logouts = events(lines, "msg", name="logout", id=pid, key=key, check="ok", count=0, length=51)
        assert len(logouts) == 1, (pid, logouts)
        # Nothing after the logout but the last alive that may already have been under way.
        later = [a for a in alives if int(a["t"]) > int(logouts[0]["t"]) + 1000]
        assert not later, later
    assert len(ids) == COPIES
    print("%s: ok" % layout)


run("one process")
run("four processes")
