"""Every signal that another process can send and whose default action ends
a program, sent by kill during a keyed reception, stops the run as SIGTERM
does: "Aborting ...", every radio line lowered (the markers gone), "Aborted
[<signal>]", exit 0. That includes the signals the system also raises for a
fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) when another
process sends them. The signals whose default is to do nothing (SIGWINCH,
SIGURG, SIGCHLD) leave the run as it is."""
import os
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, has_line, run_parallel, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvendsig-")
LINES = ("ptt", "light", "static")


def name_of(sig):
    if sig == signal.SIGRTMIN:
        return "SIGRTMIN"
    if sig == signal.SIGRTMAX:
        return "SIGRTMAX"
    if signal.SIGRTMIN < sig < signal.SIGRTMAX:
        return "SIGRTMIN+%d" % (sig - signal.SIGRTMIN)
    return signal.Signals(sig).name


STOPS = [signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGIO, signal.SIGSYS,
         signal.SIGTRAP, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGRTMIN,
         signal.SIGRTMIN + 3, signal.SIGRTMAX]
IGNORED = [signal.SIGWINCH, signal.SIGURG, signal.SIGCHLD]


def run_case(sig, stops):
    name = name_of(sig)
    d = os.path.join(tmp, name)
    os.mkdir(d)
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    # An INVERTED LIGHT: its marker is there while it is off, and must stay.
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, srv.start(), Radio={"LIGHT": "FILE:%s/light:light:INVERTED" % d}))
    prog = Program(exe, ["debug", cfg], d)
    keyed = prog.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(
        lambda: os.path.exists(os.path.join(d, "ptt")) and os.path.exists(os.path.join(d, "static")))
    R.check(keyed, "%s: keyed by the reception: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    os.kill(prog.p.pid, sig)
    if not stops:
        time.sleep(1)
        R.check(prog.p.poll() is None and os.path.exists(os.path.join(d, "ptt")),
                "%s: the run goes on, still keyed: %r" % (name, prog.out[-3:]))
        sig = signal.SIGTERM
        name = "SIGTERM"
        prog.p.send_signal(sig)
    code = prog.finish(timeout=60)
    srv.stop()
    out = prog.out
    R.check(code == 0, "%s: exit 0, got %r; %r %r" % (name, code, out[-5:], prog.err[-300:]))
    R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$"), "%s: the stop line: %r" % (name, out[-5:]))
    R.check(out[-1:] and out[-1].endswith(": Aborted [%s]" % name), "%s: the cause line: %r" % (name, out[-3:]))
    left = sorted(n for n in ("ptt", "static") if os.path.exists(os.path.join(d, n)))
    R.check(left == [] and os.path.exists(os.path.join(d, "light")),
            "%s: radio lines lowered: %r" % (name, sorted(os.listdir(d))))


run_parallel(run_case, [(s, True) for s in STOPS] + [(s, False) for s in IGNORED])
R.done()
