"""Listeners of one channel behind an impaired link: the scenario of the lossy overlay test
and of bench/p2p_delivery.

Run behind tests/tools/lossy_link/run.sh (a private network namespace whose UDP goes through
lossy_link; p2p_net.under_lossy_link re-runs a command there). The tracking double and its P2P double
run in one process on one clock; the source sends about 64 kbit/s in frames of 1 to 3 pieces
(frame ids from 1, sub-stream 9, pieces of 50 to 350 bytes) at 40 packets/s. Only the first two listeners to log in see
the server's record (the seeds); the others hear the stream through peers. The server holds
an init message of 3 pieces, version 1 from the start and version 2 from mid-run. Half the listeners
are copies in one driver process, the others driver processes with one copy each, every
driver with its own installation and working folder.

Figures, per listener, over the frames emitted from its PeerStart + 10 s to the end - 6 s:
  delivered: share of the frames whose callback came complete, byte-identical (SHA-1) and by
      emission + 4 s (guaranteed delay) + 1 s;
  stalled: frames that did not come so and whose play time (emission + 4 s) fell while the
      listener's engine thread did not run on a machine short of CPU (tests/peer_driver/
      starvation.py says how that is told): the peer drops a frame whose play time has passed,
      and a starved thread cannot be on time;
  start-up: PeerStart to its first complete frame;
  upload (its own count): the mean of its traced outgoing rates over the stream's rate;
and in total, over the common window (last start + 10 s to the end - 6 s): upload = UDP bytes
entering the link (counters of the link's NFQUEUE rule)
(UDP payload, dropped ones too) plus the source's TCP bytes, per listener and frame byte
emitted in that window."""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import p2p_net as N  # noqa: E402
import starvation as S  # noqa: E402

CHANNEL = "p2p-lossy-room"
KEY = 21
SUB = 9
PIECE = 350  # pieces of 50 to 350 bytes, 1 to 3 a frame, 40 a second: about 64 kbit/s
PACK_RATE = 40
GUARANTEED_MS = S.GUARANTEED_MS
GRACE_MS = 1000
SETTLE_S = 10  # from a listener's start to the first frame it is measured on
TAIL_S = 6  # frames of the last seconds are not measured
SERVER = 0x7FFFFFFF
INIT_PIECES = 3  # of init-message version 1 from the start, and of version 2 from mid-run


def link_udp_bytes():
    """UDP payload bytes through the link's queue rule so far, as lossy_link counts them (the
    rule's counters less 28 header bytes a datagram); None when no counter can be read."""
    for tool in ("iptables", "iptables-legacy"):
        try:
            out = subprocess.run([tool, "-w", "-L", "INPUT", "-v", "-x", "-n"], capture_output=True, text=True,
                                 timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        for line in out.splitlines():
            if "NFQUEUE" in line:
                pkts, octets = (int(x) for x in line.split()[:2])
                return octets - 28 * pkts
    return None


def thread_of(line):
    m = re.search(r"\(thr (\d+)\): ", line)
    return m.group(1) if m else None


class Listener:
    def __init__(self, peer, index):
        self.peer, self.index = peer, index
        self.id = peer["id"]
        self.proc, self.copy = peer["proc"], peer["copy"]
        self.start_mono = None
        self.thread = None  # engine thread id of its copy in its process's trace lines

    def lines(self):
        """This copy's trace lines."""
        if self.thread is None:
            rx = re.compile(r"\(thr (\d+)\): Logging in, connected to Tracking Server, .* udp pt %d," % self.peer["udp"])
            for l in self.proc.snapshot():
                m = rx.search(l)
                if m:
                    self.thread = m.group(1)
                    break
        return [l for l in self.proc.snapshot() if self.thread is not None and thread_of(l) == self.thread]

    def frames(self):
        return [f for f in N.events(self.proc.snapshot(), "frame", copy=self.copy) if f.get("key") == str(KEY)]

    def init_events(self):
        """Its init-message callbacks in order: "reset" or (version, seq)."""
        out = []
        for l in self.proc.snapshot():
            if not l.startswith("init copy=%d " % self.copy):
                continue
            if " reset " in l + " ":
                out.append("reset")
            else:
                m = re.search(r" msg=init version=(\d+) seq=(\d+) ", l)
                out.append((int(m.group(1)), int(m.group(2))) if m else l)
        return out

    def stalls(self):
        """The times its engine thread did not run, as (from, to) seconds of the day."""
        return S.stalls(self.lines())

    def neighbours(self):
        """Its neighbours now, from its own trace lines."""
        now = set()
        for l in self.lines():
            m = re.search(r"\): Member id (-?\d+) (connected|accepted)$", l)
            if m:
                now.add(int(m.group(1)))
            m = re.search(r"\): remove neighbor (-?\d+)$", l)
            if m:
                now.discard(int(m.group(1)))
        return now - {SERVER}


class Scenario:
    def __init__(self, driver, library, server_script, listeners=8, window_s=60, say=print):
        self.listeners_wanted = listeners
        self.window_s = window_s
        self.say = say
        # Every probe answered: the listeners find themselves open and reach each other over
        # reliable UDP; each is listed from its login on.
        self.net = N.Net(driver, library, server_script, withhold=range(3, listeners + 40),
                         extra=["--list-at-login", "5"])
        self.ts = self.net.ts
        self.listeners = []
        self.shared = None
        self.marks = {}

    # --- setting up ------------------------------------------------------------------
    def join(self, i, nshared):
        """Listener i: even ones (while copies last) are copies of the shared driver."""
        copy = len([x for x in self.listeners if x.proc is self.shared])
        procs = len(self.listeners) - copy
        if (i % 2 == 0 and copy < nshared) or procs >= self.listeners_wanted - nshared:
            peer = self.net.start_copy(self.shared, copy)
        else:
            peer = self.net.process_peer(CHANNEL, KEY)
        lis = Listener(peer, i)
        started = lis.proc.wait(lambda ls: N.events(ls, "started", copy=lis.copy), "listener %d started" % i)
        lis.start_mono = int(started[-1]["mono"])
        self.listeners.append(lis)
        return lis

    def run(self):
        n = self.listeners_wanted
        nshared = n // 2
        if nshared:
            self.shared = self.net.shared_driver(nshared, CHANNEL, KEY)
        self.ts.send("p2p-init 1 %d" % INIT_PIECES)
        # The seeds first, then the source, then the others one a second.
        for i in range(min(2, n)):
            lis = self.join(i, nshared)
            self.ts.wait(lambda ls: N.events(ls, "p2p-msg", name="come-in", id=lis.id), "seed %d at the server" % i)
        self.ts.send("p2p-piece 50 %d" % PIECE)
        self.ts.wait(lambda ls: N.events(ls, "ok", command="p2p-piece", done=1), "the piece sizes")
        self.ts.send("p2p-media %d 0 %d" % (KEY, SUB))
        for i in range(2, n):
            time.sleep(1)
            self.join(i, nshared)
        last_start = max(x.start_mono for x in self.listeners)
        self.sleep_until(last_start + SETTLE_S * 1000)
        self.marks["w0"] = self.counters()
        self.sleep_until(self.marks["w0"]["mono"] + self.window_s * 500)
        # Mid-run: the init message's next version.
        self.ts.send("p2p-init 2 %d" % INIT_PIECES)
        self.sleep_until(self.marks["w0"]["mono"] + self.window_s * 1000)
        self.marks["w1"] = self.counters()
        self.sleep_until(self.marks["w1"]["mono"] + TAIL_S * 1000)
        self.ts.send("p2p-media-stop")
        self.ts.wait(lambda ls: N.events(ls, "ok", command="p2p-media-stop"), "the source's stop")
        self.end_mono = now_ms()
        time.sleep(1)

    @staticmethod
    def sleep_until(mono_ms):
        left = mono_ms - now_ms()
        if left > 0:
            time.sleep(left / 1000.0)

    def counters(self):
        before = len(N.events(self.ts.snapshot(), "p2p-count"))
        self.ts.send("p2p-count")
        tcp = self.ts.wait(lambda ls: N.events(ls, "p2p-count")[before:], "the source's count")[0]
        return dict(S.mark(), udp=link_udp_bytes(), tcp=int(tcp["bytes"]))

    def own_upload(self, lis):
        """Its own count of what it sent: the mean of the outgoing rates it traced (kbit/s
        over 5 s, every 10 s) within the common window; None without one."""
        lo, hi = self.marks["w0"]["day_s"], self.marks["w1"]["day_s"]
        rates = []
        for l in lis.lines():
            m = re.match(r"(\d+):(\d+):(\d+):(\d+) \(thr \d+\): ~~Outgoing rate: ([\d.]+) kbps", l)
            if m:
                t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1000.0
                if lo + 5 <= t <= hi:
                    rates.append(float(m.group(5)))
        return sum(rates) / len(rates) if rates else None

    # --- figures -----------------------------------------------------------------------
    def emitted(self):
        return [f for f in N.events(self.ts.snapshot(), "p2p-frame") if f.get("key") == str(KEY)]

    def figures(self, delay_ms):
        sent = self.emitted()
        end = self.end_mono
        out = []
        clock = S.Clock(self.marks["w0"], self.marks["w1"])
        # Seconds of the day at a monotonic time, from the first mark (taken together).
        for lis in self.listeners:
            got = {}
            first_ok = None
            for f in lis.frames():
                fid = int(f["id"])
                if f["received"] == f["length"] and fid not in got:
                    got[fid] = f
                    if first_ok is None:
                        first_ok = int(f["mono"])
            lo, hi = lis.start_mono + SETTLE_S * 1000, end - TAIL_S * 1000
            window = [s for s in sent if lo <= int(s["mono"]) <= hi]
            stalls = lis.stalls()
            ok = late = bad = stalled = 0
            for s in window:
                g = got.get(int(s["id"]))
                if g is not None and (g["sha1"] != s["sha1"] or g["length"] != s["length"] or g.get("sub") != str(SUB)):
                    bad += 1
                elif g is not None and int(g["mono"]) <= int(s["mono"]) + GUARANTEED_MS + GRACE_MS:
                    ok += 1
                else:
                    if clock.stalled(int(s["mono"]), stalls):
                        stalled += 1
                    elif g is not None:
                        late += 1
            share = ok / len(window) if window else 0.0
            measured = len(window) - stalled
            startup = (first_ok - lis.start_mono) if first_ok is not None else None
            own = self.own_upload(lis)
            out.append(dict(listener=lis.index, id=lis.id, frames=len(window), delivered=ok, late=late, corrupt=bad,
                            stalled=stalled, own_upload_kbps=own,
                            share=share, unstalled_share=ok / measured if measured else 0.0, startup_ms=startup,
                            startup_ratio=(startup / (GUARANTEED_MS + delay_ms)) if startup is not None else None))
        w0, w1 = self.marks["w0"], self.marks["w1"]
        frame_bytes = sum(int(s["length"]) for s in sent if w0["mono"] <= int(s["mono"]) <= w1["mono"])
        source_kbps = frame_bytes * 8.0 / max(1, w1["mono"] - w0["mono"])
        for r in out:
            r["own_upload_ratio"] = r["own_upload_kbps"] / source_kbps if r["own_upload_kbps"] is not None else None
        total = None
        if w0["udp"] is not None and w1["udp"] is not None and frame_bytes:
            up = (w1["udp"] - w0["udp"]) + (w1["tcp"] - w0["tcp"])
            total = dict(udp_bytes=w1["udp"] - w0["udp"], tcp_bytes=w1["tcp"] - w0["tcp"], frame_bytes=frame_bytes,
                         upload_ratio=up / (len(self.listeners) * frame_bytes))
        self.starved_share = clock.starved
        return out, total

    def report(self, delay_ms):
        rows, total = self.figures(delay_ms)
        self.say("%-8s %10s %7s %5s %7s %7s %9s %12s %14s %13s" % (
            "listener", "id", "frames", "late", "corrupt", "stalled", "delivered", "start-up ms", "start-up/ideal",
            "upload/frames"))
        for r in rows:
            self.say("%-8d %10d %7d %5d %7d %7d %9.4f %12s %14s %13s" % (
                r["listener"], r["id"], r["frames"], r["late"], r["corrupt"], r["stalled"], r["share"],
                "-" if r["startup_ms"] is None else r["startup_ms"],
                "-" if r["startup_ratio"] is None else "%.2f" % r["startup_ratio"],
                "-" if r["own_upload_ratio"] is None else "%.2f" % r["own_upload_ratio"]))
        self.say("(upload/frames: the listener's own count of its sending rate over the stream's rate; the "
                 "total below is the link's count)")
        shares = [r["share"] for r in rows]
        ups = [r["startup_ratio"] for r in rows if r["startup_ratio"] is not None]
        self.say("total: delivered min %.4f mean %.4f / 1.0 (target >= 0.99); start-up max %s / (%d + %d ms) "
                 "(target <= 2.0); upload %s (target <= 1.5)" % (
                     min(shares), sum(shares) / len(shares), "%.2f" % max(ups) if ups else "-", GUARANTEED_MS,
                     delay_ms, "-" if total is None else "%.3f / (%d listeners x %d frame bytes)" % (
                         total["upload_ratio"], len(rows), total["frame_bytes"])))
        if total:
            self.say("upload: udp %d bytes, source tcp %d bytes" % (total["udp_bytes"], total["tcp_bytes"]))
        self.say("machine: tasks waited for a CPU %s of the window; frames due while a starved listener's engine "
                 "did not run are counted as stalled when that share is at least %d %%" % (
                     "(unknown)" if self.starved_share is None else "%.0f %%" % (100 * self.starved_share),
                     100 * S.STARVED_SHARE))
        return rows, total

    def close(self, tag=""):
        return self.net.close(tag)


now_ms = S.now_ms

