"""A seed peer serves scripted neighbours: one peer through the driver with the tracking and
P2P server doubles (40 packets/s, pieces of 200 to 500 bytes: about 120 kbit/s of media),
and two scripted neighbours (scripted_nbr.py) on the peer's TCP port.

Checked from what the neighbours receive:
  serving   A subscribes both sub-streams and gets the stream pushed: pulled bit clear, hop
            count the double's + 1, the packets the double sent; B injects a pulled packet
            and a pushed one (hop 5) in place of two packets the double never sent: A gets
            the pushed one with hop 6 and never the pulled one. B, not subscribed, asks for
            3 numbers of which the peer holds 2 and gets exactly those 2, pulled bit set;
            before that, requests that are short, of the wrong length, of count 0 or 600
            or with a bad check byte, and subscriptions of sub-stream 2, with a bad check
            byte or of the wrong length, bring B nothing; C asks for 60 packets and leaves
            at once (its send task must end with it: the driver exits clean under
            LeakSanitizer); A is still served afterwards.
  rate      with the driver's "rate" command (the client's PeerSetOutRateLimit): at 80
            kbit/s A gets at most 88 kbit/s of media over 10 s; at 8 kbit/s no media, yet
            notices still come; back at 160 pushes resume within 10 s.
            (A limit applies at the peer's next report tick, which traces it.)

Arguments: peer_driver, TavPeer.so, tracking_server.py [serving|rate] (default both)."""
import hashlib
import os
import re
import shutil
import struct
import sys
import tempfile
import time

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
parts = sys.argv[4:] or ["serving", "rate"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_proc import Proc, fields  # noqa: E402
import scripted_nbr as N  # noqa: E402

LIMIT = int(os.environ.get("SERVE_LIMIT", "90"))  # seconds for any one wait
KEY = 9
CHANNEL = "serve-room"
CHANNEL_ID = hashlib.md5(CHANNEL.encode()).digest()
A_ID, B_ID, C_ID = 0x5EED0A01, 0x5EED0B02, 0x5EED0C03


def events(lines, event, **match):
    return [f for f in (fields(l) for l in lines if l.startswith(event + " "))
            if all(f.get(k) == str(v) for k, v in match.items())]


def kbps(packets):
    return sum(p["bytes"] for p in packets) * 8 / 10.0 / 1000.0


class Setup:
    def __init__(self):
        self.d = tempfile.mkdtemp(prefix="serve")
        self.ts = Proc([sys.executable, "-u", server_script, "--p2p", "--pack-rate", "40"], LIMIT)
        self.ts.wait(lambda ls: [l for l in ls if l.startswith("listening ")], "the doubles")
        tcp = fields([l for l in self.ts.snapshot() if l.startswith("listening ")][0])["tcp"]
        shutil.copy(library, os.path.join(self.d, "TavPeer.so"))
        env = dict(os.environ, TAV_INSTALL_DIR=self.d, TAV_REGISTRY_DIR=os.path.join(self.d, "registry"))
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                  "TAV_PEER_TEST_PARAMS"):
            env.pop(v, None)
        self.drv = Proc([driver, "--copies", "1", "--channel", CHANNEL, "--tracker", "127.0.0.1:" + tcp,
                         "--key", str(KEY)], LIMIT, cwd=self.d, env=env)
        self.drv.wait(lambda ls: "ready" in ls, "the loaded peer")
        login = self.ts.wait(lambda ls: events(ls, "msg", name="login"), "the peer's login")[0]
        self.peer_tcp = int(login["tcp"])
        self.peer_id = int(login["assigned"])
        self.ts.wait(lambda ls: events(ls, "p2p-msg", name="come-in"), "the peer's come-in at the P2P server")
        self.ts.wait(lambda ls: events(ls, "dgram-reply", type=14), "the peer's stream time")
        self.ts.send("p2p-piece 200 500")
        self.ts.wait(lambda ls: events(ls, "ok", command="p2p-piece", done=1), "the piece sizes")
        self.ts.send("p2p-media %d 1000" % KEY)
        self.nbrs = []

    def neighbour(self, own_id):
        n = N.ScriptedNbr("127.0.0.1", self.peer_tcp, own_id, CHANNEL_ID)
        self.nbrs.append(n)
        reply = n.join(LIMIT)
        assert reply is not None, "the peer did not take neighbour %x" % own_id
        p = reply[2]
        assert len(p) == 54 and N.check_ok(p) and struct.unpack_from("<I", p, 1)[0] == self.peer_id, p.hex()
        assert p[38:54] == CHANNEL_ID, p.hex()
        return n

    def packets(self):
        """The double's packets: seq -> (frame, ts, sent)."""
        return {int(f["seq"]): f for f in events(self.ts.snapshot(), "p2p-packet")}

    def traced(self, pattern):
        rx = re.compile(r"\(thr \d+\): " + pattern)
        return [l for l in self.drv.snapshot() if rx.search(l)]

    def close(self, ok):
        for n in self.nbrs:
            n.close()
        code = None
        if ok:
            self.ts.send("p2p-media-stop")
            self.drv.finish()
            code = self.drv.p.returncode
            self.ts.send("quit")
            self.ts.finish()
        for p in (self.drv, self.ts):
            if p.p.poll() is None:
                p.p.kill()
        if os.environ.get("SERVE_LOGS"):
            for name, p in (("driver.log", self.drv), ("doubles.log", self.ts)):
                with open(os.path.join(self.d, name), "w") as f:
                    f.write("\n".join(p.snapshot()) + "\n")
            print("logs in", self.d)
        else:
            shutil.rmtree(self.d, ignore_errors=True)
        return code


def serving(s):
    a = s.neighbour(A_ID)
    b = s.neighbour(B_ID)
    a.subscribe(0)
    a.subscribe(1)
    a.wait(lambda: len(a.media()) >= 80, "80 pushed packets at A", LIMIT)

    # Two numbers the double will never send: B brings one pulled, one pushed with hop 5.
    newest = max(s.packets())
    x, y = (newest + 80) & 0xFFFF, (newest + 81) & 0xFFFF
    s.ts.send("p2p-drop %d,%d" % (x, y))
    s.ts.wait(lambda ls: events(ls, "p2p-packet", seq=y), "the two dropped numbers", LIMIT)
    pk = s.packets()
    assert pk[x]["sent"] == pk[y]["sent"] == "dropped", (pk[x], pk[y])
    for seq, flags in ((x, 0x80 | 5), (y, 5)):
        f = pk[seq]
        packet = struct.pack("<HIBIIHB", seq, int(f["ts"]), 0, KEY, int(f["frame"]), 0, 0) + b"injected" * 30
        b.send(N.MEDIA, N.with_check(bytes([0, flags]) + packet))
    a.wait(lambda: [p for p in a.media() if p["seq"] == y], "the injected pushed packet at A", LIMIT)
    # Later pushes show the peer went on past both.
    a.wait(lambda: [p for p in a.media() if N.notice_codec.compare(p["seq"], (y + 20) & 0xFFFF) > 0],
           "pushes after the injected ones", LIMIT)

    pushes = a.media()
    # The double's line for a packet may come after the packet went round through the peer.
    last = max(p["seq"] for p in pushes)
    s.ts.wait(lambda ls: events(ls, "p2p-packet", seq=last), "the double's line of packet %d" % last)
    assert not [p for p in pushes if p["seq"] == x], "the pulled packet was pushed on"
    (inj,) = [p for p in pushes if p["seq"] == y]
    assert (inj["hop"], inj["pulled"], inj["check"]) == (6, False, True), inj
    assert inj["packet"].endswith(b"injected"), inj
    pk = s.packets()
    for p in pushes:
        assert p["check"] and not p["pulled"], p
        assert p["key"] == KEY and p["layer"] == 0, p
        if p["seq"] != y:
            f = pk[p["seq"]]
            assert f["sent"] != "dropped" and p["hop"] == 2, (p, f)
            assert (p["ts"], p["frame"]) == (int(f["ts"]), int(f["frame"])), (p, f)
    seqs = [p["seq"] for p in pushes]
    assert len(seqs) == len(set(seqs)), "a packet pushed twice"

    # Malformed requests and subscriptions from B: B gets nothing.
    held = [p["seq"] for p in pushes[10:70]]  # pushed to A a while ago: the peer holds them
    missing = (newest + 20000) & 0xFFFF
    bad_check = bytearray(N.request(B_ID, held[:3]))
    bad_check[0] ^= 0x5A
    bad_sub = bytearray(N.subscription(B_ID, 0))
    bad_sub[0] ^= 0x5A
    bodies = [
        (N.REQ_PACKET, N.request(B_ID, held[:3])[:5]),        # short
        (N.REQ_PACKET, N.request(B_ID, held[:2], count=3)),   # wrong length
        (N.REQ_PACKET, N.request(B_ID, [], count=0)),         # count 0
        (N.REQ_PACKET, N.request(B_ID, (held * 10)[:600])),   # count 600
        (N.REQ_PACKET, bytes(bad_check)),                     # bad check byte
        (N.REQ_SUB, N.subscription(B_ID, 2)),                 # sub-stream 2 of 2
        (N.REQ_SUB, bytes(bad_sub)),                          # bad check byte
        (N.REQ_SUB, N.subscription(B_ID, 1) + b"\0"),         # 7 bytes
        (N.REQ_SUB, N.subscription(B_ID, 1)[:5]),             # 5 bytes
    ]
    for mtype, body in bodies:
        b.send(mtype, body)
    # A marker after them: the ping reply shows the peer read everything before it.
    b.send(N.PING, N.with_check(b"\0" + struct.pack("<III", 0xFFFFFFFF, 1, 2)))
    b.wait(lambda: b.of(N.PING_REPLY), "the ping reply after the malformed bodies", LIMIT)
    time.sleep(3)  # a whole pump pass and more: nothing is on its way to B
    assert not b.media(), "malformed bodies brought B %d packets" % len(b.media())

    # 3 asked, 2 held: exactly those 2, pulled, in request order.
    asked = [held[0], missing, held[1]]
    b.request(asked)
    got = b.wait(lambda: len(b.media()) >= 2 and b.media(), "the answer to the request", LIMIT)
    time.sleep(3)
    got = b.media()
    assert [p["seq"] for p in got] == [held[0], held[1]], [p["seq"] for p in got]
    for p in got:
        assert p["pulled"] and p["hop"] == 2 and p["check"], p
    # A neighbour that asks for 60 packets and goes at once: the peer's task for it ends
    # with the connection (a leak would fail the driver's exit under LeakSanitizer).
    c = s.neighbour(C_ID)
    c.request((held * 2)[:60])
    c.close()
    s.drv.wait(lambda ls: [l for l in ls if re.search(r"remove neighbor %d$" % C_ID, l)], "C's removal", LIMIT)
    # A is still served.
    t = time.monotonic()
    a.wait(lambda: len(a.media(t)) >= 20, "pushes to A after the malformed bodies", LIMIT)
    print("serving: %d pushes to A, pulled %s withheld, injected %s pushed with hop %d, B got %s" % (
        len(pushes), x, y, inj["hop"], [p["seq"] for p in got]))


def wait_limit(s, kbps_value, before):
    """Waits for the peer's trace of the new limit; the moment it was seen."""
    s.drv.send("rate 0 %d" % kbps_value)
    s.drv.wait(lambda ls: len([l for l in ls if "Out rate limit is set to %d kbps" % kbps_value in l]) > before,
               "the %d kbit/s limit applied" % kbps_value, LIMIT)
    return time.monotonic()


def rate(s):
    a = s.neighbour(A_ID)
    a.subscribe(0)
    a.subscribe(1)
    a.wait(lambda: len(a.media()) >= 40, "40 pushed packets at A", LIMIT)
    t = time.monotonic()
    time.sleep(10)
    full = kbps(a.media(t))
    # The stream must exceed the bound below for that check to mean anything.
    assert full > 100, "the stream reached A at %.1f kbit/s only" % full

    def applied(v):
        return len([l for l in s.drv.snapshot() if "Out rate limit is set to %d kbps" % v in l])

    t = wait_limit(s, 80, applied(80))
    time.sleep(10)
    at80 = kbps([p for p in a.media(t) if p["at"] < t + 10])
    assert at80 <= 88, "%.1f kbit/s of media at a limit of 80" % at80
    assert at80 > 0, "no media at all at a limit of 80"

    t = wait_limit(s, 8, applied(8))
    time.sleep(1)  # what was on the way when the limit changed
    t += 1
    time.sleep(10)
    at8 = [p for p in a.media(t)]
    notices = a.notices(t)
    assert not at8, "%d packets at a limit of 8 kbit/s" % len(at8)
    assert len(notices) >= 10, "only %d notices in 10 s at 8 kbit/s" % len(notices)
    for n in notices:
        assert n["check"] and n["sender"] == s.peer_id and n["seqs"], n

    t = wait_limit(s, 160, applied(160))
    a.wait(lambda: a.media(t), "pushes after the limit went back to 160", 10)
    print("rate: %.1f kbit/s at 160, %.1f at 80, none at 8 (%d notices), pushes again at 160" % (
        full, at80, len(notices)))


def main():
    for part in parts:
        s = Setup()
        ok = False
        try:
            {"serving": serving, "rate": rate}[part](s)
            ok = True
        finally:
            code = s.close(ok)
        assert code == 0, "the driver ended with %s" % code
    print("%d passed, 0 failed" % len(parts))


main()
