"""A stop signal that comes while the program is still starting: as soon as
it has taken its stop signals in hand (once its configuration is read, before
it writes anything), once its engine
prints the configuration, while it connects to a server whose accept queue
is full, and while the server has the login line but has not answered. Each
time the run ends at once with exit 0 and the manager's "Aborting ...",
every radio FILE line lowered, and no PID file from a foreground run; in
log-file mode the same lines go to the log. The cause line "Aborted [...]"
names a stop that came once the run had started; a stop that came before
(the run clears the cause as it starts) leaves none. Then a daemon stopped
by the stop command as soon as it has started."""
import os
import select
import socket
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, has_line, run, write_config
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvearly-")
LINES = ("ptt", "cos", "light", "static")


def stop_signals_held(pid):
    """True once the process blocks SIGINT and SIGTERM: the first thing the
    program does after it has read its configuration."""
    want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & want == want
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def wait_held(prog, timeout=20):
    end = time.monotonic() + timeout
    while prog.p.poll() is None and time.monotonic() < end:
        if stop_signals_held(prog.p.pid):
            return True
        # /proc offers nothing to wait on: polled, the signal lands within
        # a millisecond of the cue
        time.sleep(0.001)
    return False


def wait_ended(pid, timeout=20):
    """True once the process (not a child of ours) has ended."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def cause_line_ok(out, signame, expected):
    """expected: True (the cause line last), False (no cause line), None
    (either: the stop and the start of the run race)."""
    has = any(": Aborted [" in l for l in out)
    last = bool(out[-1:]) and out[-1].endswith(": Aborted [%s]" % signame) and has_line(out[-1:], "^" + STAMP)
    if expected is None:
        return last or not has
    return last if expected else not has


# (name, command, signal, cue, cause line expected)
CASES = [
    # the stop is taken in before the run exists: the run starts stopped
    ("exec", "debug", signal.SIGINT, "held", False),
    ("exec-log", "nostdout", signal.SIGTERM, "held", False),
    # while the configuration is printed, just before the run starts
    ("config", "debug", signal.SIGTERM, "config", None),
    ("connecting", "debug", signal.SIGINT, "connecting", True),
    ("server-silent", "debug", signal.SIGINT, "login", True),
    ("server-silent-log", "nostdout", signal.SIGTERM, "login", True),
]

for name, command, sig, cue, cause in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    login_seen = threading.Event()
    # the server takes the login line and never answers
    srv = KyvTestServer([S.expect_login(), S.call(lambda conn: login_seen.set()), S.hold()])
    port = srv.start()
    if cue == "connecting":
        # a listener that never accepts, its queue filled: the program's
        # connection attempt gets no answer
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        fillers = []
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", port))
            fillers.append(f)
    log = os.path.join(d, "kyv.log")
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port))
    prog = Program(exe, [command, cfg], d)
    signame = signal.Signals(sig).name
    what = "%s (%s)" % (name, signame)
    if cue == "held":
        R.check(wait_held(prog), "%s: the program takes its stop signals in hand" % what)
    elif cue == "config":
        R.check(prog.wait_line(r"^" + STAMP + r"Check configuration \.\.\.$"), "%s: configuration printed" % what)
    elif cue == "connecting":
        R.check(prog.wait_line(r"^" + STAMP + r"Connecting to KYV Server: "), "%s: connecting" % what)
    else:
        R.check(login_seen.wait(20), "%s: the server got the login line" % what)
    code = prog.finish(sig)
    srv.stop()
    if cue == "connecting":
        for f in fillers + [full]:
            f.close()
    R.check(code == 0, "%s: exit 0, got %r; stderr %r" % (what, code, prog.err))
    if command == "nostdout":
        out = open(log, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(log) else []
        R.check(prog.out == [], "%s: nothing on the console: %r" % (what, prog.out))
    else:
        out = prog.out
    R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$"), "%s: the manager's stop line: %r" % (what, out[-5:]))
    R.check(cause_line_ok(out, signame, cause), "%s: the cause line (expected %r): %r" % (what, cause, out[-5:]))
    R.check(not any("Logged in" in l for l in out), "%s: never logged in: %r" % (what, out[-5:]))
    R.check([n for n in LINES if os.path.exists(os.path.join(d, n))] == [], "%s: radio lines lowered: %r" %
            (what, os.listdir(d)))
    R.check(not os.path.exists(os.path.join(d, "kyv.pid")), "%s: no PID file" % what)

# ---- a daemon stopped as soon as its parent has returned, while it starts
d = os.path.join(tmp, "daemon")
os.mkdir(d)
srv = KyvTestServer([S.expect_login(), S.hold()])
port = srv.start()
log = os.path.join(d, "kyv.log")
pidfile = os.path.join(d, "kyv.pid")
cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port))
r = run(exe, ["daemon", cfg], d)
R.check(r.returncode == 0, "daemon started: %d %r" % (r.returncode, r.stderr))
pid = int(open(pidfile).read()) if os.path.exists(pidfile) else 0
r = run(exe, ["stop", cfg], d)
R.check(r.returncode == 0 and r.stderr == b"", "stop: %d %r" % (r.returncode, r.stderr))
# stop returns once the daemon has ended (or says it has not)
R.check(pid > 0 and wait_ended(pid), "the daemon ended")
srv.stop()
out = open(log, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(log) else []
R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$"), "daemon: the manager's stop line: %r" % out[-5:])
R.check(cause_line_ok(out, "SIGTERM", None), "daemon: the cause line: %r" % out[-5:])
R.check(not os.path.exists(pidfile), "daemon: PID file removed")
R.check([n for n in LINES if os.path.exists(os.path.join(d, n))] == [], "daemon: radio lines lowered: %r" %
        os.listdir(d))

R.done()
