"""The terminal's stop signals (SIGTSTP: Ctrl-Z in `debug`; SIGTTOU and
SIGTTIN: a background run that writes to or reads from its terminal) during
a keyed reception never suspend the program: a suspended program cannot
lower the PTT, and the radio would send a dead carrier for as long as nobody
continues it. The process is sampled for 2 s after the signal: it never
stands stopped, let alone stopped with the PTT marker in place; the
reception goes on, and a SIGTERM then stops it at once, the lines lowered,
exit 0. The program runs in a process group of its own inside the test's
session, where the system does deliver these signals."""
import os
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, has_line, run_parallel, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvtermstop-")
ALICE = P.client_line_tags(ID="5", ON="Alice")


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


def run_case(sig):
    name = signal.Signals(sig).name
    d = os.path.join(tmp, name)
    os.mkdir(d)
    login = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
             S.send(P.networks(["Net1"]) + P.clients_tags([ALICE]))]
    srv = KyvTestServer(login + [S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start()))
    prog = Program(exe, ["debug", cfg], d, process_group=0)
    ptt = os.path.join(d, "ptt")
    keyed = prog.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(lambda: os.path.exists(ptt))
    R.check(keyed, "%s: keyed by the reception: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    os.kill(prog.p.pid, sig)
    samples = []
    for _ in range(21):
        samples.append((state(prog.p.pid), os.path.exists(ptt)))
        time.sleep(0.1)
    R.check(not any(s == "T" for s, _ in samples),
            "%s: never stopped (process state, PTT marker): %r" % (name, samples))
    R.check(not any(s == "T" and marker for s, marker in samples),
            "%s: never stopped keyed: %r" % (name, samples))
    R.check(all(marker for _, marker in samples), "%s: the reception goes on, keyed: %r" % (name, samples))
    lines_before = len(prog.out)
    code = prog.finish(signal.SIGTERM, timeout=20)
    srv.stop()
    out = prog.out
    R.check(code == 0, "%s: SIGTERM ends it, exit 0, got %r; %r" % (name, code, out[-5:]))
    R.check(has_line(out[lines_before - 1:], r": Aborted \[SIGTERM\]$"), "%s: the cause line: %r" % (name, out[-3:]))
    R.check(not any(os.path.exists(os.path.join(d, n)) for n in ("ptt", "light", "static")),
            "%s: the lines lowered: %r" % (name, sorted(os.listdir(d))))


run_parallel(run_case, [(signal.SIGTSTP,), (signal.SIGTTOU,), (signal.SIGTTIN,)])
R.done()
