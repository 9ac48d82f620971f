"""Frames a peer could not deliver because the machine starved it of CPU, told apart from
the peer's own faults; shared by the tests of peers on an impaired link.

A peer drops a frame whose play time has passed, as it must, and a peer whose engine thread
does not run cannot be on time. A frame counts as stalled when its play time fell inside one
of that peer's own engine stalls (its watchdog's "FREEZING LAST FOR" trace) and the machine
was short of CPU: some task waited for a CPU at least STARVED_SHARE of the window measured
(/proc/pressure/cpu). Anything else that goes missing counts against the peer."""
import re
import time

STARVED_SHARE = 0.2  # of the window with some task waiting for a CPU: a machine short of CPU
STALL_SLACK_MS = 100  # the traces' and the engine clock's granularity around a stall
GUARANTEED_MS = 4000  # a frame's play time after its emission: the peer's guaranteed delay


def now_ms():
    return int(time.monotonic() * 1000)


def cpu_wait_us():
    """Microseconds in which some task waited for a CPU, since boot (pressure stall
    information); None where the kernel does not give it."""
    try:
        with open("/proc/pressure/cpu") as f:
            for line in f:
                if line.startswith("some "):
                    return int(re.search(r"total=(\d+)", line).group(1))
    except (OSError, AttributeError):
        pass
    return None


def mark():
    """The monotonic time, the time of day (seconds) and the CPU wait, taken together."""
    lt = time.localtime()
    day_s = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (time.time() % 1)
    return dict(mono=now_ms(), day_s=day_s, cpu_wait=cpu_wait_us())


def starved_share(m0, m1):
    """The share of the time between two marks in which some task waited for a CPU; None
    where unknown."""
    if m0["cpu_wait"] is None or m1["cpu_wait"] is None:
        return None
    return (m1["cpu_wait"] - m0["cpu_wait"]) / 1000.0 / max(1, m1["mono"] - m0["mono"])


def stalls(lines):
    """The times an engine thread did not run, as (from, to) seconds of the day, from the
    watchdog's traces among the lines."""
    out = []
    for l in lines:
        m = re.match(r"(\d+):(\d+):(\d+):(\d+) \(thr \d+\): \*  FREEZING LAST FOR +(\d+) msec", l)
        if m:
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1000.0
            out.append((t - int(m.group(5)) / 1000.0, t))
    return out


class Clock:
    """Day times of the source's monotonic milliseconds (one machine, one clock), and the
    stall test, from a mark taken at the start and one at the end of the window."""

    def __init__(self, m0, m1):
        self.m0 = m0
        self.starved = starved_share(m0, m1)

    def day_at(self, mono):
        return self.m0["day_s"] + (mono - self.m0["mono"]) / 1000.0

    def stalled(self, emitted_mono, peer_stalls):
        """True when a frame emitted then was due while the peer stalled on a starved machine."""
        if self.starved is None or self.starved < STARVED_SHARE:
            return False
        play = self.day_at(emitted_mono + GUARANTEED_MS)
        slack = STALL_SLACK_MS / 1000.0
        return any(a - slack <= play <= b + slack for a, b in peer_stalls)
