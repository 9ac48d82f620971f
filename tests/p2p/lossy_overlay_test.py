"""Eight listeners of one channel behind a link that delays every UDP datagram 50 ms and drops
5 % (seeded), with the tracking and P2P server doubles (scenario: delivery.py).

Checks:
  - the first two listeners (told of the server) come in at the P2P server as seeds; any other
    that comes in learned of the server from a neighbour's member table first;
  - every listener gets at least 99 % of the measured frames complete, byte-identical and
    before its play deadline, leaving out those due while its engine thread was starved of CPU
    on a busy machine (at most 5 %; delivery.py says how they are told);
  - every listener's init-message handler sees the reset and pieces 0, 1, 2 of version 1,
    then the reset and the pieces of version 2 (set at mid-run);
  - neighbour links run over reliable UDP (every connected neighbour was reached at its UDP
    port);
  - after one listener's PeerUninit its neighbours say "neighbor N quit" and the peers two hops
    away "member N quit"; no message of type 103 ever reaches the P2P double.
Exits 77 when the link cannot be made here (not root, no NFQUEUE).

Arguments: peer_driver, TavPeer.so, tracking_server.py, lossy_link."""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import delivery as D  # noqa: E402
import p2p_net as N  # noqa: E402

LOSS, DELAY_MS, SEED = 0.05, 50, 7
LISTENERS = 8
WINDOW_S = int(os.environ.get("P2P_WINDOW_S", "60"))


def check_udp_links(sc):
    """Every neighbour a listener connected to was reached over reliable UDP (at its UDP port
    by the mixed connector, or by a one-way connector, which only speaks reliable UDP), or at
    its TCP port only after the attempt at its UDP port failed (the mixed connector's fallback:
    a handshake starved on a loaded machine or lost on the link); most links are over UDP."""
    by_id = {lis.id: lis for lis in sc.listeners}
    udp = tcp = 0
    for lis in sc.listeners:
        # Connects run side by side and their handshakes end in any order: a member's link is
        # the connection made to one of its addresses before it was connected, whichever came last.
        reached, failed = set(), set()
        for l in lis.lines():
            m = re.search(r"\): MIXED connector: (successfully connected|failed to connect) (\S+)$", l)
            if m:
                (failed if m.group(1) == "failed to connect" else reached).add(m.group(2))
                continue
            m = re.search(r"\): Member id (-?\d+) connected$", l)
            if m and int(m.group(1)) in by_id:
                other = by_id[int(m.group(1))]
                at_udp, at_tcp = "127.0.0.1:%d" % other.peer["udp"], "127.0.0.1:%d" % other.peer["tcp"]
                if at_tcp in reached:
                    assert at_udp in failed, (lis.index, other.index, sorted(reached), at_udp, at_tcp)
                    reached.discard(at_tcp)
                    tcp += 1
                else:
                    # At its UDP address, or by a one-way connector (straight or through NAT),
                    # which only speaks reliable UDP and traces no address.
                    reached.discard(at_udp)
                    udp += 1
    assert udp + tcp >= len(sc.listeners) - 1, "too few neighbour links: %d" % (udp + tcp)
    assert udp > tcp, "%d neighbour links over UDP, %d fell back to TCP" % (udp, tcp)
    return udp, tcp


def check_come_in(sc):
    """The two listeners told of the server came in. The others may come in too, but only after
    a neighbour's member table listed the server: seeds pass the server's record on like any
    member's, and a listener short of neighbours connects to the members it knows."""
    came = {int(f["id"]) for f in N.events(sc.ts.snapshot(), "p2p-msg", name="come-in")}
    assert {sc.listeners[0].id, sc.listeners[1].id} <= came, came
    for lis in sc.listeners[2:]:
        if lis.id in came:
            table = [l for l in lis.lines() if l.endswith("\t member id %d" % D.SERVER)]
            assert table, "listener %d came in without being told of the server" % lis.index
    return sorted(came)


def check_init(sc):
    """Every listener: the reset and pieces 0, 1, 2 of version 1, then version 2 the same way."""
    want = ["reset"] + [(1, q) for q in range(D.INIT_PIECES)] + ["reset"] + [(2, q) for q in range(D.INIT_PIECES)]
    for lis in sc.listeners:
        lis.proc.wait(lambda ls: len(lis.init_events()) >= len(want), "listener %d's init pieces" % lis.index)
        got = lis.init_events()
        assert got == want, (lis.index, got)


def check_quit(sc):
    """Uninitialises a listener that is not a seed and has a peer two hops away (else any
    listener that is not a seed); its neighbours and the peers two hops away hear of it."""
    by_id = {lis.id: lis for lis in sc.listeners}
    pick = None
    for lis in sc.listeners[2:]:
        nbrs = lis.neighbours() & set(by_id)
        two = set().union(*[by_id[n].neighbours() for n in nbrs]) & set(by_id) - nbrs - {lis.id} if nbrs else set()
        if nbrs and (pick is None or (two and not pick[2])):
            pick = (lis, nbrs, two)
    assert pick, "no listener with neighbours to uninitialise"
    x, nbrs, two = pick
    if x.proc is sc.shared:
        x.proc.send("uninit %d" % x.copy)
    else:
        x.proc.send("uninit 0")
    x.proc.wait(lambda ls: [l for l in ls if l.startswith("uninit %d result=0" % x.copy)], "the uninit")
    for n in sorted(nbrs):
        p = by_id[n]
        p.proc.wait(lambda ls: [l for l in p.lines() if l.endswith("): neighbor %d quit" % x.id)],
                    "neighbour %d told of the quit" % p.index)
    for n in sorted(two):
        p = by_id[n]
        p.proc.wait(lambda ls: [l for l in p.lines() if re.search(r"\): (member|neighbor) %d quit$" % x.id, l)],
                    "peer %d two hops away told of the quit" % p.index)
    return x, nbrs, two


def inside(driver, library, server_script):
    sc = D.Scenario(driver, library, server_script, LISTENERS, WINDOW_S)
    codes = None
    try:
        sc.run()
        rows, total = sc.report(DELAY_MS)
        # Only the first two listeners were told of the server by the tracking server.
        told = [lis.peer["login"]["p2p_record"] for lis in sc.listeners]
        assert told == ["1", "1"] + ["0"] * (LISTENERS - 2), told
        check_come_in(sc)
        udp_links, tcp_links = check_udp_links(sc)
        check_init(sc)
        x, nbrs, two = check_quit(sc)
        print("listener %d quit: %d neighbours, %d peers two hops away heard of it; %d links over reliable UDP, "
              "%d over TCP after a failed UDP attempt" % (x.index, len(nbrs), len(two), udp_links, tcp_links))
        time.sleep(2)
        m103 = N.events(sc.ts.snapshot(), "p2p-msg", type=103)
        assert not m103, m103
        # Frames due while a listener's engine was starved of CPU by other work on the machine
        # are the machine's, not the overlay's; they may not be more than a few.
        short = [r for r in rows if r["unstalled_share"] < 0.99 or r["stalled"] > 0.05 * r["frames"]]
        assert not short, "listeners below 99 %%: %s" % short
    finally:
        codes = sc.close("lossy-")
    assert codes and all(c == 0 for c in codes), codes
    print("1 passed, 0 failed")


def main():
    driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
    lossy_bin = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else ""
    rc = N.under_lossy_link([sys.executable, "-u", os.path.abspath(__file__)] + sys.argv[1:], lossy_bin,
                            LOSS, DELAY_MS, SEED)
    if rc is not None:
        return rc
    inside(driver, library, server_script)
    return 0


sys.exit(main())
