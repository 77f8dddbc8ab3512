"""A stop while a reception keys a COM line and the port refuses its
modem-line settings (a failing adapter; a pseudo-terminal with the test
library's modem lines): the lines that could not be lowered are named on
"Output stays on after the stop" and the exit code is 3, for NORMAL and
INVERTED wires, alone and beside another line on the same port. Where the
port's hang-up on close can still bring a NORMAL line down, it is left on
(and an INVERTED line keyed by that drop is named too). A port that takes
its settings stops clean: exit 0, nothing named, every wire at its off
level after the end, but an INVERTED LIGHT beside a NORMAL PTT: the port
keeps its hang-up on close for the PTT (so that the next program's open
and close of the port does not key it), and its drop turns that LIGHT on."""
import os
import signal
import sys
import tempfile

from kyv_program import (STAMP, FakePort, Program, Results, base_config, env, has_line, run_parallel,
                         wait_for, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstopport-")

# (name, {signal: (wire, mode)} on the port, refusal or None, stop signal,
#  lines expected named, whether the hang-up on close is to stay)
CASES = [
    ("inverted PTT on RTS", {"PTT": ("RTS", "INVERTED")}, "lines", signal.SIGTERM, ["PTT"], None),
    ("inverted PTT on DTR", {"PTT": ("DTR", "INVERTED")}, "lines", signal.SIGINT, ["PTT"], None),
    ("normal PTT on RTS", {"PTT": ("RTS", "NORMAL")}, "lines", signal.SIGTERM, ["PTT"], True),
    ("normal PTT on RTS, port refusing its terminal settings too", {"PTT": ("RTS", "NORMAL")}, "settings",
     signal.SIGINT, ["PTT"], True),
    ("normal PTT on RTS beside inverted LIGHT on DTR", {"PTT": ("RTS", "NORMAL"), "LIGHT": ("DTR", "INVERTED")},
     "lines", signal.SIGTERM, ["PTT", "LIGHT"], True),
    ("inverted PTT on RTS beside normal LIGHT on DTR", {"PTT": ("RTS", "INVERTED"), "LIGHT": ("DTR", "NORMAL")},
     "lines", signal.SIGINT, ["PTT"], None),
    ("normal STATIC on DTR beside inverted PTT on RTS", {"PTT": ("RTS", "INVERTED"), "STATIC": ("DTR", "NORMAL")},
     "lines", signal.SIGTERM, ["PTT", r"STATIC\[1\]"], None),
    # The port that takes its settings: a clean stop.
    ("clean: normal PTT on RTS beside inverted LIGHT on DTR",
     {"PTT": ("RTS", "NORMAL"), "LIGHT": ("DTR", "INVERTED")}, None, signal.SIGTERM, [], True),
    ("clean: inverted PTT on RTS", {"PTT": ("RTS", "INVERTED")}, None, signal.SIGINT, [], None),
]


def keyed(port, wire, mode):
    return port.high(wire) == (mode == "NORMAL")


def run_case(name, lines, refusal, sig, named, hangup):
    d = os.path.join(tmp, name.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    port = FakePort(d)
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    radio = {"LIGHT": "FILE:%s/light" % d, "STATIC": "FILE:%s/static" % d}
    for line, (wire, mode) in lines.items():
        radio[line] = "COM:%s:%s:%s" % (port.path, wire, mode)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start(), Radio=radio))
    prog = Program(exe, ["debug", cfg], d, env=port.env(env(d)))
    wire, mode = lines["PTT"]
    ok = prog.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(lambda: keyed(port, wire, mode), timeout=10)
    R.check(ok, "%s: keyed by the reception: %r %r %r" % (name, port.read(), prog.out[-5:], prog.err[-300:]))
    if refusal:
        port.refuse(refusal)
    code = prog.finish(sig, timeout=60)
    srv.stop()
    out = prog.out
    signame = signal.Signals(sig).name
    R.check(code == (3 if named else 0), "%s: exit %d, got %r; %r" % (name, 3 if named else 0, code, out[-6:]))
    for line in ("PTT", "LIGHT", r"STATIC\[1\]"):
        key = line.split("\\")[0]
        if key in lines:
            w, m = lines[key]
            want = "^%sERROR: RADIO: Output stays on after the stop: %s: COM:%s:%s:%s$" % (
                STAMP, line, port.path, w, m)
        else:
            want = "^%sERROR: RADIO: Output stays on after the stop: %s: " % (STAMP, line)
        R.check(has_line(out, want) == (line in named), "%s: %s %s: %r" % (
            name, line, "named" if line in named else "not named", out[-8:]))
    if hangup is not None:
        R.check(port.read()[1] == (1 if hangup else 0),
                "%s: the hang-up on close %s: %r" % (name, "kept" if hangup else "off", port.read()))
    if refusal is None:
        for line, (w, m) in lines.items():
            dropped_on = m == "INVERTED" and hangup
            R.check(port.high_after_end(w) == (m == "INVERTED" and not hangup), "%s: %s %s after the end: %r" % (
                name, line, "on by the drop" if dropped_on else "off", port.read()))
    R.check(has_line(out[-1:], r": Aborted \[%s\]$" % signame), "%s: the cause line last: %r" % (name, out[-3:]))
    port.close()


run_parallel(run_case, CASES)
R.done()
