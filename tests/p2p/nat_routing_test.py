"""A listener reaches a member behind a port-restricted NAT through the NAT connector, with
the connect request routed through the tracking double.

The double answers access probes from its primary and secondary sockets only, so both
peers find themselves behind a port-restricted NAT (access byte 0x0D) and neither can
connect to the other directly. Peer A logs in and reports; peer B's login reply lists A
alone (no P2P server). B's NAT connector routes its connect request to A: it leaves B as
one 0x00 'h' datagram to the double's primary port, the double relays it unchanged to A's
UDP port, and A and B become neighbours over reliable UDP. Every address is 127.0.0.1. (The
P2P double runs too, but no login reply names it.)

Arguments: peer_driver, TavPeer.so, tracking_server.py."""
import os
import sys

driver, library, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p2p_net as N  # noqa: E402


def main():
    # Probes answered from the primary and secondary sockets only; no login is told of the
    # P2P double.
    net = N.Net(driver, library, server_script, withhold=range(1, 40),
                extra=["--relay-routed", "--answer", "U1>U1,U2>U2"])
    try:
        a = net.process_peer("nat-room")
        rep = net.ts.wait(lambda ls: N.events(ls, "msg", name="report", id=a["id"]), "A's report")[0]
        assert rep["access"] == str(0x0D), rep
        b = net.process_peer("nat-room")
        assert b["login"]["p2p_record"] == "0"

        # B's request: one routed datagram from B's UDP port to the primary port ...
        def routed_from_b(ls):
            return N.events(ls, "dgram", sock="U1", type=104, src="127.0.0.1:%d" % b["udp"])
        got = net.ts.wait(routed_from_b, "B's routed connect request")[0]
        assert "zero" not in got, got
        # ... relayed unchanged to A's UDP port.
        relay = net.ts.wait(lambda ls: [r for r in N.events(ls, "dgram-relay", id=a["id"])
                                        if r.get("crc") == got["crc"]], "the relayed request")[0]
        assert relay["dst"] == "127.0.0.1:%d" % a["udp"] and relay["length"] == got["length"], (relay, got)

        # The two become neighbours; the link runs over reliable UDP between their UDP ports.
        b["proc"].wait(lambda ls: N.traces(ls, r"Member id %d (connected|accepted)$" % a["id"]), "A as B's neighbour")
        a["proc"].wait(lambda ls: N.traces(ls, r"Member id %d (connected|accepted)$" % b["id"]), "B as A's neighbour")
        # Neither side had another way: nothing but the NAT connector ran between them.
        for p, other in ((a, b), (b, a)):
            direct = N.traces(p["proc"].snapshot(), r"MIXED connector: successfully connected 127\.0\.0\.1:%d$"
                              % other["tcp"])
            assert not direct, direct
        # One request, one datagram: B asked once, and nothing else of B's went the routed way.
        assert len(routed_from_b(net.ts.snapshot())) == 1, routed_from_b(net.ts.snapshot())
        asked = N.traces(b["proc"].snapshot(), r"connect member id %d$" % a["id"])
        assert len(asked) == 1, asked
        print("routed request %s bytes, relayed to %s; neighbours" % (got["length"], relay["dst"]))
    finally:
        codes = net.close()
    assert codes and all(c == 0 for c in codes), codes
    print("1 passed, 0 failed")


main()
