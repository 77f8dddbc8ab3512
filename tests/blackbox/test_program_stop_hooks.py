"""The program stopped in the middle of a reception or of its own
transmission, by SIGINT, by SIGTERM and by the daemon's stop command: the
run ends as a lost link ends it, with its end line ("RX is stopped", "TX is
stopped") after "Aborting ..." and its stop hook, so that the hook's calls
come in pairs (RXSTART then RXSTOP, TXSTART then TXSTOP) and a display or
relay that the hook drives does not stay in "receiving" or "transmitting";
the radio lines go down and the program ends with 0."""
import os
import re
import signal
import sys
import tempfile
import time

from kyv_program import (STAMP, Program, Results, alive, base_config, file_lines, has_line, logging_hook, run, wait_for,
                         write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstophook-")
LINES = ("ptt", "cos", "light", "static")
ALICE = P.client_line_tags(ID="5", ON="Alice")


def session(tx):
    """A reception that lasts as long as the test, or our transmission,
    approved and then held."""
    login = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
             S.send(P.networks(["Net1"]) + P.clients_tags([ALICE]))]
    if tx:
        return login + [S.expect(rb"TX0\r\n", timeout_ms=20000), S.send(P.tx_approve(2)),
                        S.expect(rb"TX1\r\n", timeout_ms=10000), S.hold(60000)]
    return login + [S.repeat(300, [S.send(P.voice(1)), S.wait(200)])]


# (name, what runs, how the program is stopped)
CASES = [(how + ("-tx" if tx else "-rx"), tx, how) for how in ("sigint", "sigterm", "daemon-stop")
         for tx in (False, True)]

for name, tx, how in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    hook = logging_hook(d, '"$1 $9"')
    srv = KyvTestServer(session(tx))
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Server={"RxTxHookScript": hook},
                                                                System={"LogTiming": "YES"}))
    log = os.path.join(d, "kyv.log")
    if how == "daemon-stop":
        r = run(exe, ["daemon", cfg], d)
        R.check(r.returncode == 0, "%s: the daemon starts: %r" % (name, r.stderr))
        pid = int(open(os.path.join(d, "kyv.pid")).read())
        out = lambda: file_lines(log)  # noqa: E731
    else:
        prog = Program(exe, ["debug", cfg], d)
        pid = prog.p.pid
        out = lambda: prog.out  # noqa: E731
    start = "TXSTART" if tx else "RXSTART"
    cue = r"TX is approved and started$" if tx else r"RX is started: Alice"
    if tx:
        wait_for(lambda: has_line(out(), "^" + STAMP + r"Logged in at phase 3$"))
        open(os.path.join(d, "cos"), "w").close()
    started = wait_for(lambda: has_line(out(), "^" + STAMP + cue) and
                       any(l.startswith(start + " ") for l in file_lines(hook + ".log")))
    R.check(started, "%s: running: %r %r" % (name, out()[-6:], file_lines(hook + ".log")))
    time.sleep(1.5)  # the run lasts a while before the stop
    if how == "daemon-stop":
        r = run(exe, ["stop", cfg], d)
        R.check(r.returncode == 0, "%s: stop: %d %r" % (name, r.returncode, r.stderr))
        code = 0 if wait_for(lambda: not alive(pid), timeout=20) else None
        if code is None:
            os.kill(pid, signal.SIGKILL)
    else:
        code = prog.finish(signal.SIGINT if how == "sigint" else signal.SIGTERM, timeout=20)
    srv.stop()
    lines = out()
    R.check(code == 0, "%s: exit 0, got %r: %r" % (name, code, lines[-6:]))
    end = "TX is stopped" if tx else "RX is stopped"
    ends = [i for i, l in enumerate(lines) if has_line([l], "^" + STAMP + end + "(: |$)")]
    aborting = [i for i, l in enumerate(lines) if has_line([l], "^" + STAMP + r"Aborting \.\.\.$")]
    R.check(len(ends) == 1 and aborting and ends[0] > aborting[0],
            "%s: one end line after the stop line: %r" % (name, lines[-8:]))
    # its statistic is the run's own, counted up to the stop: the run went on
    # for the 1.5 s before it, and the received voice (none is sent) counts
    pt = re.search(r"; PT=([0-9.]+); ST=([0-9.]+)$", lines[ends[0]]) if ends else None
    R.check(pt is not None and 1.2 <= float(pt.group(1)) <= 60 and (tx or float(pt.group(2)) > 0),
            "%s: the run's statistic: %r" % (name, lines[ends[0]] if ends else None))
    # the stop hook may still be starting as the program ends
    wait_for(lambda: len(file_lines(hook + ".log")) >= 2, timeout=5)
    time.sleep(0.3)
    stop = "TXSTOP" if tx else "RXSTOP"
    calls = [l.split(" ")[0] for l in file_lines(hook + ".log")]
    R.check(calls == [start, stop], "%s: the hook's calls in a pair: %r" % (name, file_lines(hook + ".log")))
    R.check([n for n in LINES if n != "cos" and os.path.exists(os.path.join(d, n))] == [],
            "%s: radio lines lowered: %r" % (name, os.listdir(d)))

R.done()
