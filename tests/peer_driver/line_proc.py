"""A child process whose output lines are gathered as they come, and the key=value fields of
such a line; shared by the peer tests."""
import subprocess
import sys
import threading
import time


class Proc:
    def __init__(self, args, limit, **kw):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
        self.limit = limit
        self.lines = []
        self.cond = threading.Condition()
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return list(self.lines)

    def wait(self, pred, what, limit=None):
        """pred's first true result over the lines so far; ends the test when the process
        ends first or the limit passes."""
        end = time.time() + (limit or self.limit)
        with self.cond:
            while True:
                found = pred(list(self.lines))
                if found:
                    return found
                if self.ended:
                    sys.exit("process ended before " + what)
                if time.time() > end:
                    sys.exit("timed out waiting for " + what)
                self.cond.wait(0.5)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def finish(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        self.p.wait(timeout=self.limit)


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
