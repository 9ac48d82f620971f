"""Frames of the P2P server reach a peer's frame callback: one peer through the driver with
the tracking and P2P server doubles (one stream clock, 40 packets/s).

The P2P double cuts frames of 1 to 3 pieces into media packets, numbered across the 16-bit
wrap, pushes them to the seed and announces every number in plain notices; one chosen packet
is never sent. Checked from the two processes' lines:
  - every frame is delivered once, in frame order, with the bytes the double sent (SHA-1 per
    frame id); only the frame that lost a packet may be missing or short;
  - each frame arrives after about the guaranteed delay of 4 s (a generous bound, since the
    figure is not what this test measures);
  - malformed bodies (short packet, bad check byte, coded group claiming 2000 numbers, base
    timestamp 70 s old) leave it delivering;
  - PeerRemoveStream stops delivery and PeerAddStream again restarts it with no frame older
    than the last one delivered before;
  - delivery begins with frame 1: the packet that starts the peer's play side is delivered.

Arguments: peer_driver, TavPeer.so, tracking_server.py."""
import os
import shutil
import sys
import tempfile

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_proc import Proc, fields  # noqa: E402

LIMIT = int(os.environ.get("STREAM_LIMIT", "90"))  # seconds for any one wait
KEY = 7
FIRST_SEQ = 65000  # the numbering wraps about 13 s in
DELAY_MIN, DELAY_MAX = 2000, 12000  # ms around the guaranteed 4 s


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


def frames_of(lines):
    return [f for f in events(lines, "frame") if f.get("key") == str(KEY)]


def main():
    d = tempfile.mkdtemp(prefix="stream")
    ts = drv = None
    logged = []  # (file name, process) kept for STREAM_LOGS, also after a clean end
    try:
        ts = Proc([sys.executable, "-u", server_script, "--p2p", "--pack-rate", "40"], LIMIT)
        logged.append(("doubles.log", ts))
        ts.wait(lambda ls: [l for l in ls if l.startswith("listening ")], "the doubles")
        tcp = fields([l for l in ts.snapshot() if l.startswith("listening ")][0])["tcp"]
        shutil.copy(library, os.path.join(d, "TavPeer.so"))
        env = dict(os.environ, TAV_INSTALL_DIR=d, TAV_REGISTRY_DIR=os.path.join(d, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS"):
            env.pop(v, None)
        drv = Proc([driver, "--copies", "1", "--channel", "stream-room", "--tracker", "127.0.0.1:" + tcp,
                    "--key", str(KEY)], LIMIT, cwd=d, env=env)
        logged.append(("driver.log", drv))
        drv.wait(lambda ls: "ready" in ls, "the loaded peer")
        ts.wait(lambda ls: events(ls, "p2p-msg", name="come-in"), "the peer's come-in at the P2P server")
        ts.wait(lambda ls: events(ls, "dgram-reply", type=14), "the peer's stream time")
        # Until the peer has applied that reply it stores no packet: the first frame would go.
        drv.wait(lambda ls: [l for l in ls if "Timestamp updated " in l], "the peer's stream clock")

        ts.send("p2p-drop %d" % (FIRST_SEQ + 100))
        ts.send("p2p-media %d %d" % (KEY, FIRST_SEQ))

        # Part 1: frames across the wrap and the dropped packet; malformed bodies midway.
        def emitted(n):
            return lambda ls: [f for f in events(ls, "p2p-frame") if int(f["id"]) >= n]

        ts.wait(emitted(200), "200 frames emitted", LIMIT)
        for kind in ("short", "badcheck", "coded2000", "oldbase"):
            ts.send("p2p-malformed " + kind)
        ts.wait(lambda ls: len(events(ls, "ok", command="p2p-malformed", done=1)) == 4, "the malformed bodies")
        ts.wait(emitted(330), "330 frames emitted", LIMIT)
        drv.wait(lambda ls: [f for f in frames_of(ls) if int(f["id"]) >= 320], "frame 320 delivered", LIMIT)

        # Part 2: a singer switch.
        drv.send("remove 0 %d" % KEY)
        drv.wait(lambda ls: [l for l in ls if l.startswith("remove 0 result=")], "the removal")
        before = len(frames_of(drv.snapshot()))
        last_before = int(frames_of(drv.snapshot())[-1]["id"])
        at_remove = int(events(ts.snapshot(), "p2p-frame")[-1]["id"])
        ts.wait(emitted(at_remove + 40), "40 frames emitted while removed", LIMIT)
        after_removed = len(frames_of(drv.snapshot()))
        drv.send("add 0 %d" % KEY)
        add = drv.wait(lambda ls: [l for l in ls if l.startswith("add 0 result=")], "the second add")[0]
        assert add == "add 0 result=1", add
        at_add = int(events(ts.snapshot(), "p2p-frame")[-1]["id"])
        drv.wait(lambda ls: [f for f in frames_of(ls)[after_removed:] if int(f["id"]) >= at_add + 20],
                 "delivery after the second add", LIMIT)
        ts.send("p2p-media-stop")

        lines = drv.snapshot()
        sent = {int(f["id"]): f for f in events(ts.snapshot(), "p2p-frame")}
        lossy = {int(p["frame"]) for p in events(ts.snapshot(), "p2p-packet", sent="dropped")}
        got = frames_of(lines)
        first_part, second_part = got[:before], got[after_removed:]
        # Frames that arrived between the removal's result and the count are in flight, not stale.
        stray = got[before:after_removed]

        ids = [int(f["id"]) for f in got]
        assert ids == sorted(set(ids)), "frames out of order or repeated: %s" % ids
        delays = []
        for f in got:
            i = int(f["id"])
            s = sent[i]
            if i not in lossy:
                assert f["sha1"] == s["sha1"] and f["received"] == s["length"] == f["length"], (f, s)
            delays.append(int(f["mono"]) - int(s["mono"]))
        assert all(DELAY_MIN <= x <= DELAY_MAX for x in delays), "delays out of bounds: %s" % delays

        # Nothing lost in part 1 but what the drop took, from the very first frame on.
        first = int(first_part[0]["id"])
        missing = sorted(set(range(1, last_before + 1)) - set(ids) - lossy)
        assert not missing, "frames not delivered: %s" % missing
        assert first == 1, "delivery began late, at frame %d" % first
        assert not [f for f in stray if int(f["id"]) > at_remove], "delivered while removed: %s" % stray
        # After the switch: newer frames only, then none missing from the restart on. The
        # restart takes effect at the first packet stored after the add, which is one of
        # the frames emitted then; frames that fell due in between may still be delivered
        # to the new subscription first (a real switch changes the key, so they are not).
        assert second_part and int(second_part[0]["id"]) > last_before, second_part[:1]
        restarted = [f for f in second_part if int(f["id"]) >= at_add - 20]
        early = second_part[:len(second_part) - len(restarted)]
        assert restarted and len(early) <= 10, "no clean restart after the add: %s" % [f["id"] for f in second_part]
        second_part = restarted
        first2 = int(second_part[0]["id"])
        missing2 = sorted(set(range(first2, int(second_part[-1]["id"]) + 1)) - set(ids) - lossy)
        assert not missing2, "frames not delivered after the switch: %s" % missing2
        print("frames delivered %d (part 1 from %d to %d, part 2 from %d to %d), delay ms min %d max %d" % (
            len(got), first, last_before, first2, int(second_part[-1]["id"]), min(delays), max(delays)))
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
        if os.environ.get("STREAM_LOGS"):
            for name, p in logged:
                with open(os.path.join(d, name), "w") as f:
                    f.write("\n".join(p.snapshot()) + "\n")
            print("logs in", d)
        else:
            shutil.rmtree(d, ignore_errors=True)


main()
