"""The P2P server double inside the tracking double, driven by a Python client: the login
replies name it as the server member (or leave it out when withheld), it records what a
seed sends with the check byte verified, answers pings of 13 bytes or more and well-formed
packet requests (with the held packets, pulled bit set), and sends
's', 'v' and a bye to a seed, or closes it, on command.

Arguments: tracking_server.py (p2p_server.py beside it)."""
import os
import socket
import struct
import sys

server_script = sys.argv[1]
sys.path.insert(0, os.path.dirname(os.path.abspath(server_script)))
import p2p_server as P  # noqa: E402

LIMIT = 60

from line_proc import Proc as LineProc, fields  # noqa: E402


class Proc(LineProc):
    """The doubles, waited on by event name and fields."""

    def __init__(self, args):
        super().__init__(args, LIMIT)

    def events(self, event, **match):
        return [f for f in (fields(l) for l in self.snapshot() if l.startswith(event + " "))
                if all(f.get(k) == str(v) for k, v in match.items())]

    def wait(self, event, n=1, **match):
        return super().wait(lambda _: (lambda found: found if len(found) >= n else None)(self.events(event, **match)),
                            "%s %s" % (event, match))

    def command(self, line):
        self.send(line)
CHANNEL = bytes(range(16))


def ts_exchange(port, mtype, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
        s.sendall(P.frame(mtype, P.with_check(payload)))
        return P.read_frame(s)


def login(port):
    t, p = ts_exchange(port, 0, b"\0" + CHANNEL + bytes(8) + struct.pack("<IHHH", P.ip_value("127.0.0.1"), 1, 2, 3))
    assert t == 8 and len(p) >= 53, (t, len(p))
    n = p[52]
    recs = [p[53 + 27 * i:80 + 27 * i] for i in range(n)]
    return struct.unpack_from("<I", p, 0)[0], struct.unpack_from("<IH", p, 38), recs


ts = Proc([sys.executable, "-u", server_script, "--p2p", "--p2p-withhold", "2", "--list-at-login", "5"])
try:
    listening = ts.wait("listening")[0]
    tcp, p2p_port = int(listening["tcp"]), int(listening["p2p"])
    assert ts.events("p2p-listening", port=p2p_port, id=P.SERVER_ID)

    # Login 1 sees the server member; login 2 does not, but sees login 1 with its ports.
    id1, addr1, recs1 = login(tcp)
    id2, addr2, recs2 = login(tcp)
    assert addr1 == (P.ip_value("127.0.0.3"), p2p_port) == addr2
    assert len(recs1) == 1 and len(recs2) == 1, (recs1, recs2)
    access, sid, ip, _cap, _pos, _join, udp, tport, hport = struct.unpack_from("<BIIHfIHHH", recs1[0])
    assert (access, sid, ip, udp, tport, hport) == (4, P.SERVER_ID, P.ip_value("127.0.0.3"), 0, p2p_port, p2p_port)
    access, pid, _ip, _cap, _pos, _join, udp, tport, hport = struct.unpack_from("<BIIHfIHHH", recs2[0])
    assert (access, pid, udp, tport, hport) == (5, id1, 1, 2, 3)
    assert [f["p2p_record"] for f in ts.wait("msg", 2, name="login")] == ["1", "0"]
    # Get-peers always lists the server.
    t, p = ts_exchange(tcp, 7, b"\0" + CHANNEL + struct.pack("<II", id2, 0))
    assert t == 9 and p[0] == 3 and struct.unpack_from("<I", p, 2)[0] == P.SERVER_ID, p.hex()

    c = P.MsgClient("127.0.0.3", p2p_port)
    rec = P.member_record(5, id1, P.ip_value("127.0.0.1"), 900, 0.5, 7, 1, 2, 3)
    c.send(200, P.with_check(b"\0" + rec + CHANNEL + P.status(3, 120, 0, 20) + b"\1"))
    c.send(200, b"\x55" + rec + CHANNEL + P.status() + b"\0")  # wrong check byte
    c.send(100, P.peer_info(id1, rec, CHANNEL))
    c.send(114, P.with_check(b"\0" + struct.pack("<I", id1) + P.status(2, 300, 900, 10)))
    c.send(117, P.with_check(b"\0" + struct.pack("<IB", id1, 1)))
    c.send(102, P.with_check(b"\0" + struct.pack("<II", id1, 1) + rec))
    c.send(102, P.with_check(b"\0" + struct.pack("<II", id1, 3) + rec * 2))
    c.send(105, P.bye(id1))
    c.send(108, P.ping(12))
    c.send(108, P.ping(20, 1234, 5678))
    t, p = c.recv(LIMIT)
    assert (t, len(p), p[0] == P.check_byte(p)) == (109, 13, True), (t, p.hex())
    assert p[1:] == struct.pack("<IIIB", P.SERVER_ID, 1234, 5678, 7)[:12], p.hex()
    # One reply only: the 12-byte ping got none.
    assert len(ts.wait("p2p-sent", type=109)) == 1

    come = ts.wait("p2p-msg", 2, name="come-in")
    assert come[0]["check"] == "ok" and come[0]["length"] == "51" and come[0]["size"] == "ok", come
    assert (come[0]["id"], come[0]["channel"], come[0]["handover"]) == (str(id1), CHANNEL.hex(), "1")
    assert (come[0]["hop"], come[0]["rate"], come[0]["pct"], come[0]["record"]) == ("3", "120", "20", rec.hex())
    assert come[1]["check"] == "bad" and come[1]["handover"] == "0"
    assert ts.events("p2p-msg", name="peer-info", check="ok", size="ok", id=id1, channel=CHANNEL.hex())
    assert ts.events("p2p-msg", name="status", check="ok", hop=2, rate=300, cap=900, pct=10)
    assert ts.events("p2p-msg", name="seed-state", check="ok", state=1)
    tables = ts.events("p2p-msg", name="member-table")
    assert [(f["size"], f["members"]) for f in tables] == [("ok", str(id1)), ("bad", "%d,%d" % (id1, id1))]
    assert ts.events("p2p-msg", name="bye", check="ok", size="ok", id=id1)
    assert ts.events("p2p-msg", name="ping", length=12, size="bad")

    # Commands name the seed by the id of its 200.
    ts.command("p2p-vacant %d" % id1)
    t, p = c.recv(LIMIT)
    assert t == 115 and p == P.bye(P.SERVER_ID), (t, p.hex())
    ts.command("p2p-app %d 0a0b0c" % id1)
    assert c.recv(LIMIT) == (118, b"\x0a\x0b\x0c")
    ts.command("p2p-bye %d" % id1)
    t, p = c.recv(LIMIT)
    assert (t, len(p), p[0] == P.check_byte(p), struct.unpack_from("<I", p, 1)[0]) == (105, 5, True, P.SERVER_ID)
    ts.command("p2p-vacant 999")
    assert ts.wait("ok", command="p2p-vacant", seed=999)[0]["done"] == "0"
    ts.command("p2p-close %d" % id1)
    assert c.recv(LIMIT) is None
    ts.wait("p2p-closed", conn=come[0]["conn"])
    c.close()

    # Requests: a seed gets pushes, asks again for some numbers (one dropped, one never
    # issued) and for malformed ones; only the well-formed request is answered, in its order,
    # with the pulled bit and the same packet bytes.
    c = P.MsgClient("127.0.0.3", p2p_port)
    c.send(200, P.with_check(b"\0" + rec + CHANNEL + P.status() + b"\0"))
    ts.wait("p2p-msg", 3, name="come-in")
    first = 65534
    ts.command("p2p-drop %d" % (first + 1))
    ts.command("p2p-media 9 %d" % first)
    pushed = {}
    while len(pushed) < 5:
        t, p = c.recv(LIMIT)
        if t == 110:
            assert p[0] == P.check_byte(p) and p[1] == 0x01, p[:4].hex()
            pushed[struct.unpack_from("<H", p, 2)[0]] = p[2:]
    ts.command("p2p-media-stop")
    dropped = (first + 1) & 0xFFFF
    assert dropped not in pushed and first in pushed and 2 in pushed, sorted(pushed)
    want = [2, 4000, dropped, first]
    bad = [P.req_packet(id1, [first])[:-1],  # one byte short
           bytes([P.req_packet(id1, [first])[0] ^ 1]) + P.req_packet(id1, [first])[1:],  # check byte
           P.with_check(b"\0" + struct.pack("<IH", id1, 0)),  # count 0
           P.req_packet(id1, [first] * 600),  # count 600
           P.with_check(b"\0" + struct.pack("<IHH", id1, 2, first)),  # count 2, one number
           b"\0\1"]  # shorter than the head
    for body in bad + [P.req_packet(id1, want)]:
        c.send(111, body)
    pulled = []
    while len(pulled) < 3:
        t, p = c.recv(LIMIT)
        if t == 110 and p[1] != 0x01:
            assert (p[0], p[1]) == (P.check_byte(p), 0x81), p[:4].hex()
            pulled.append(p[2:])
    assert [struct.unpack_from("<H", x, 0)[0] for x in pulled] == [2, dropped, first]
    assert pulled[0] == pushed[2] and pulled[2] == pushed[first]
    reqs = ts.wait("p2p-msg", 7, name="req-packet")
    assert [(f["check"], f["form"]) for f in reqs] == [("bad", "bad"), ("bad", "ok"), ("ok", "bad"), ("ok", "bad"),
                                                      ("ok", "bad"), ("ok", "bad"), ("ok", "ok")], reqs
    assert reqs[-1]["seqs"] == ",".join(map(str, want)) and reqs[-1]["count"] == "4", reqs[-1]
    answers = ts.wait("p2p-answer")
    assert [(f["count"], f["held"], f["sent"]) for f in answers] == [("4", "3", "3")], answers
    c.close()
    print("p2p double: ok")
finally:
    ts.p.stdin.close()
    ts.p.wait(timeout=LIMIT)

# Without listing at login: a peer is listed to later logins once it has reported itself,
# with the access byte, capacity and external UDP port of its report; a withheld login gets
# that peer and not the server.
ts = Proc([sys.executable, "-u", server_script, "--p2p", "--p2p-withhold", "2,3"])
try:
    tcp = int(ts.wait("listening")[0]["tcp"])
    id1, _addr, recs1 = login(tcp)
    _id2, _addr, recs2 = login(tcp)
    assert len(recs1) == 1 and recs2 == [], (recs1, recs2)
    report = b"\0" + CHANNEL + struct.pack("<IIHBH", id1, 0, 4567, 0x0D, 900)
    with socket.create_connection(("127.0.0.1", tcp), timeout=LIMIT) as s:
        s.sendall(P.frame(3, P.with_check(report)))
        s.shutdown(socket.SHUT_WR)
        assert P.read_frame(s) is None  # no reply
    ts.wait("msg", name="report", id=id1, access=0x0D, ext_udp=4567, cap=900)
    _id3, _addr, recs3 = login(tcp)
    assert len(recs3) == 1, recs3
    access, pid, ip, cap, _pos, _join, udp = struct.unpack_from("<BIIHfIH", recs3[0])
    assert (access, pid, ip, cap, udp) == (0x0D, id1, P.ip_value("127.0.0.1"), 900, 4567), recs3[0].hex()
    print("listing after the report: ok")
finally:
    ts.p.stdin.close()
    ts.p.wait(timeout=LIMIT)
