"""A stop signal that comes while the program is still starting: as soon as
it has taken its stop signals in hand (right after exec), once its engine
prints the configuration, and while the server has the login line but has
not answered. Each time the run ends at once with exit 0, the manager's
"Aborting ..." and the cause line naming the signal, every radio FILE line
lowered, and no PID file from a foreground run; in log-file mode the same
lines go to the log."""
import os
import signal
import sys
import tempfile
import threading

from kyv_program import STAMP, Program, Results, base_config, has_line, write_config
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvearly-")
LINES = ("ptt", "cos", "light", "static")


def stop_signals_held(pid):
    """True once the process blocks SIGINT and SIGTERM: the first thing the
    program does, before it reads its configuration."""
    want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & want == want
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def wait_held(prog):
    while prog.p.poll() is None:
        if stop_signals_held(prog.p.pid):
            return True
        # /proc has no event to wait on; the window is a few milliseconds
        threading.Event().wait(0.001)
    return False


# (name, command, signal, cue)
CASES = [
    ("exec", "debug", signal.SIGINT, "held"),
    ("exec-log", "nostdout", signal.SIGTERM, "held"),
    ("config", "debug", signal.SIGTERM, "config"),
    ("server-silent", "debug", signal.SIGINT, "login"),
    ("server-silent-log", "nostdout", signal.SIGTERM, "login"),
]

for name, command, sig, cue in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    login_seen = threading.Event()
    # the server takes the login line and never answers
    srv = KyvTestServer([S.expect_login(), S.call(lambda conn: login_seen.set()), S.hold()])
    port = srv.start()
    log = os.path.join(d, "kyv.log")
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port))
    prog = Program(exe, [command, cfg], d)
    signame = signal.Signals(sig).name
    what = "%s (%s)" % (name, signame)
    if cue == "held":
        R.check(wait_held(prog), "%s: the program takes its stop signals in hand" % what)
    elif cue == "config":
        R.check(prog.wait_line(r"^" + STAMP + r"Check configuration \.\.\.$"), "%s: configuration printed" % what)
    else:
        R.check(login_seen.wait(20), "%s: the server got the login line" % what)
    code = prog.finish(sig)
    srv.stop()
    R.check(code == 0, "%s: exit 0, got %r; stderr %r" % (what, code, prog.err))
    if command == "nostdout":
        out = open(log, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(log) else []
        R.check(prog.out == [], "%s: nothing on the console: %r" % (what, prog.out))
    else:
        out = prog.out
    R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$"), "%s: the manager's stop line: %r" % (what, out[-5:]))
    R.check(out[-1:] and out[-1].endswith(": Aborted [%s]" % signame) and has_line(out[-1:], "^" + STAMP),
            "%s: the cause line last: %r" % (what, out[-5:]))
    R.check(not any("Logged in" in l for l in out), "%s: never logged in: %r" % (what, out[-5:]))
    R.check([n for n in LINES if os.path.exists(os.path.join(d, n))] == [], "%s: radio lines lowered: %r" %
            (what, os.listdir(d)))
    R.check(not os.path.exists(os.path.join(d, "kyv.pid")), "%s: no PID file" % what)

R.done()
