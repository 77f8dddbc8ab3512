"""What every end of the program leaves in a COM port for the next program
that opens it. The next open of a serial port raises DTR and RTS, and its
close drops them only while the port's hang-up on close is set; so that
no later open and close, by any program, keys the PTT, the port keeps the
hang-up on close its open gave it: set where the drop keys no PTT (a
NORMAL PTT, or no INVERTED wire), off otherwise. Each layout of NORMAL and
INVERTED wires on RTS and DTR, ended by SIGTERM, `down`, an interrupted
`checkinput` and SIGKILL (the system's close of a killed program's port is
applied after its end), then another program opens and closes the port; the wires
are read after. An INVERTED LIGHT or STATIC beside a NORMAL PTT goes on
at that drop: the lesser evil. (A pseudo-terminal with the test library's
modem lines, tests/support/preload.)"""
import os
import signal
import subprocess
import sys
import tempfile

from kyv_program import (STAMP, TIOCM_DTR, TIOCM_RTS, WIRE_BITS, FakePort, Program, Results, base_config, env,
                         run_parallel, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvnextopen-")

# layout: {line: (wire, mode)} on the port (the lines not named are marker
# files), and whether the port keeps its hang-up on close.
LAYOUTS = {
    "normal PTT, inverted LIGHT": ({"PTT": ("RTS", "NORMAL"), "LIGHT": ("DTR", "INVERTED")}, True),
    "normal PTT, inverted STATIC": ({"PTT": ("RTS", "NORMAL"), "STATIC": ("DTR", "INVERTED")}, True),
    "normal PTT, normal LIGHT": ({"PTT": ("RTS", "NORMAL"), "LIGHT": ("DTR", "NORMAL")}, True),
    "normal PTT alone": ({"PTT": ("RTS", "NORMAL")}, True),
    "inverted PTT, normal LIGHT": ({"PTT": ("RTS", "INVERTED"), "LIGHT": ("DTR", "NORMAL")}, False),
    "inverted PTT, inverted STATIC": ({"PTT": ("DTR", "INVERTED"), "STATIC": ("RTS", "INVERTED")}, False),
    "inverted LIGHT, no PTT on the port": ({"LIGHT": ("DTR", "INVERTED")}, False),
}
ENDS = ["SIGTERM", "down", "checkinput", "SIGKILL"]
# Opens and closes the port as a terminal program does.
NEXT_PROGRAM = "import os, sys; os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY))"


def keyed(bits, wire, mode):
    return bool(bits & WIRE_BITS[wire]) == (mode == "NORMAL")


def config(d, port, lines, server_port=1):
    radio = {"PTT": "FILE:%s/ptt" % d, "LIGHT": "FILE:%s/light" % d, "STATIC": "FILE:%s/static" % d}
    for line, (wire, mode) in lines.items():
        radio[line] = "COM:%s:%s:%s" % (port.path, wire, mode)
    return write_config(os.path.join(d, "run.cfg"), base_config(d, server_port, Radio=radio))


def end_of(label, end, d, port, lines):
    """Runs the program and ends it as end says; True when it ran as meant."""
    e = port.env(env(d))
    if end == "down":
        r = subprocess.run([exe, "down", config(d, port, lines)], capture_output=True, env=e, timeout=30)
        R.check(r.returncode == 0, "%s: exit 0, got %r %r" % (label, r.returncode, r.stdout[-300:]))
        return True
    if end == "checkinput":
        prog = Program(exe, ["checkinput:COM:%s:CTS" % port.path, config(d, port, lines)], d, env=e)
        ok = prog.wait_line("^" + STAMP + r"cts$", timeout=60)
        code = prog.finish(signal.SIGINT, timeout=60)
        R.check(ok and code == 0, "%s: read the port and ended, exit %r: %r" % (label, code, prog.out[-4:]))
        return ok
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"])), S.hold(60000)])
    prog = Program(exe, ["debug", config(d, port, lines, srv.start())], d, env=e)
    ok = prog.wait_line("^" + STAMP + r"Logged in at phase 3$", timeout=60)
    sig = signal.SIGTERM if end == "SIGTERM" else signal.SIGKILL
    code = prog.finish(sig, timeout=60)
    srv.stop()
    R.check(ok and code == (0 if end == "SIGTERM" else -signal.SIGKILL),
            "%s: logged in and ended, exit %r: %r %r" % (label, code, prog.out[-4:], prog.err[-300:]))
    if end == "SIGKILL":
        # The system closes the killed program's port: the drop, under the
        # hang-up on close it was left with.
        bits, hupcl = port.read()
        if hupcl:
            port._write(bits & ~(TIOCM_DTR | TIOCM_RTS), hupcl)
    return ok


def run_case(name, end):
    lines, hangup = LAYOUTS[name]
    label = "%s, ended by %s" % (name, end)
    d = os.path.join(tmp, label.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    port = FakePort(d)
    if not end_of(label, end, d, port, lines):
        port.close()
        return
    bits, hupcl = port.read()
    R.check(hupcl == (1 if hangup else 0), "%s: hang-up on close %s after the end: %r" % (
        label, "set" if hangup else "off", (bits, hupcl)))
    if "PTT" in lines:
        R.check(not keyed(bits, *lines["PTT"]), "%s: PTT off after the end: %r" % (label, (bits, hupcl)))
    # Another program opens and closes the port.
    r = subprocess.run([sys.executable, "-c", NEXT_PROGRAM, port.path], capture_output=True,
                       env=port.env(dict(os.environ)))
    R.check(r.returncode == 0, "%s: the next program opened the port: %r" % (label, r.stderr))
    bits, hupcl = port.read()
    if "PTT" in lines:
        R.check(not keyed(bits, *lines["PTT"]), "%s: PTT off after the next open and close: %r" % (
            label, (bits, hupcl)))
    # The other lines: dropped with the PTT, or left raised by the next open.
    for line, (wire, mode) in lines.items():
        R.check(bool(bits & WIRE_BITS[wire]) == (not hangup), "%s: %s %s after the next open and close: %r" % (
            label, line, "dropped" if hangup else "raised", (bits, hupcl)))
    port.close()


run_parallel(run_case, [(n, e) for n in LAYOUTS for e in ENDS])
R.done()
