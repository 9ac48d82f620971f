"""Two copies in one driver: one is uninitialised on command, the other at the end;
every peer thread is gone afterwards."""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

driver, library = sys.argv[1], sys.argv[2]
install = tempfile.mkdtemp(prefix="peerdriver")
try:
    shutil.copy(library, os.path.join(install, "TavPeer.so"))
    env = dict(os.environ, TAV_INSTALL_DIR=install)
    proc = subprocess.Popen([driver, "--copies", "2", "--channel", "room-a,room-b", "--tracker",
                             "127.0.0.1:8000", "--key", "11,12"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env, cwd=install)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in proc.stdout] + [lines.put(None)],
                     daemon=True).start()

    def wait_for(prefix, limit=60):
        end = time.time() + limit
        while time.time() < end:
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                sys.exit("driver ended before " + prefix)
            # A trace line's prefix and text are two writes; ours may land between them.
            at = line.find(prefix)
            if at >= 0:
                return line[at:]
        sys.exit("no line " + prefix)

    assert wait_for("copy 0") == "copy 0 init=0 start=0 add=1 key=11 channel=room-a"
    assert wait_for("copy 1") == "copy 1 init=0 start=0 add=1 key=12 channel=room-b"
    wait_for("ready")
    proc.stdin.write("count 0\nuninit 1\nadd 1 5\n")
    proc.stdin.flush()
    assert wait_for("count 0") == "count 0 packets=0"
    assert wait_for("uninit 1") == "uninit 1 result=0"
    assert wait_for("add 1") == "add 1 result=0"
    proc.stdin.close()
    line = wait_for("threads")
    before, after = (int(x.split("=")[1]) for x in line.split()[1:])
    # The copy still running had two threads (its peer thread and its engine's clock).
    assert before - after == 2, line
    assert proc.wait(timeout=60) == 0
finally:
    shutil.rmtree(install, ignore_errors=True)
