"""The program killed (SIGKILL: nothing of it runs on) while it holds a COM
port: the system's close of the port drops DTR and RTS where the port has
its hang-up on close, so the port must never hold one that keys an output
(a pseudo-terminal with the test library's modem lines, tests/support/preload;
the drop is applied after the end). A port whose outputs are INVERTED has
none, one whose outputs are NORMAL keeps it (the drop lowers them), one that
mixes the two follows its PTT. So after the kill an output that was off
stays off, a NORMAL one that was on goes off where the port keeps its
hang-up, and only an output the program had keyed itself, or an INVERTED
LIGHT beside a NORMAL PTT, is on. The same for a killed run idle, in a
reception and in its own transmission, a killed checkinput, and a `down`
killed between its open and its close."""
import os
import signal
import sys
import tempfile

from kyv_program import (STAMP, FakePort, Program, Results, base_config, env, run_parallel, wait_for,
                         write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvkilledport-")
ALICE = P.client_line_tags(ID="5", ON="Alice")

# port: (PTT mode on RTS, LIGHT mode on DTR, whether the port keeps its
# hang-up on close)
PORTS = {
    "inverted": ("INVERTED", "INVERTED", False),
    "normal": ("NORMAL", "NORMAL", True),
    "inverted PTT, normal LIGHT": ("INVERTED", "NORMAL", False),
    "normal PTT, inverted LIGHT": ("NORMAL", "INVERTED", True),
}
# (port, moment, the outputs on after the kill)
RUN_CASES = [
    ("inverted", "idle", []), ("inverted", "rx", ["PTT"]), ("inverted", "tx", ["LIGHT"]),
    ("normal", "idle", []), ("normal", "rx", []), ("normal", "tx", []),
    ("inverted PTT, normal LIGHT", "idle", []), ("inverted PTT, normal LIGHT", "rx", ["PTT"]),
    ("inverted PTT, normal LIGHT", "tx", ["LIGHT"]),
    # the drop lowers the PTT and keys the INVERTED LIGHT
    ("normal PTT, inverted LIGHT", "idle", ["LIGHT"]), ("normal PTT, inverted LIGHT", "rx", ["LIGHT"]),
    ("normal PTT, inverted LIGHT", "tx", ["LIGHT"]),
]
WIRES = {"PTT": "RTS", "LIGHT": "DTR"}


def keyed(port, line, mode, after_end=False):
    high = port.high_after_end(WIRES[line]) if after_end else port.high(WIRES[line])
    return high == (mode == "NORMAL")


def radio_of(port, name):
    ptt, light, _ = PORTS[name]
    return {"PTT": "COM:%s:RTS:%s" % (port.path, ptt), "LIGHT": "COM:%s:DTR:%s" % (port.path, light)}


def check_after(label, port, name, on):
    ptt, light, hangup = PORTS[name]
    modes = {"PTT": ptt, "LIGHT": light}
    R.check(port.read()[1] == (1 if hangup else 0),
            "%s: hang-up on close %s: %r" % (label, "kept" if hangup else "off", port.read()))
    for line in ("PTT", "LIGHT"):
        R.check(keyed(port, line, modes[line], after_end=True) == (line in on),
                "%s: %s %s after the kill: %r" % (label, line, "on" if line in on else "off", port.read()))


def run_case(name, moment, on):
    label = "%s, killed %s" % (name, moment)
    d = os.path.join(tmp, label.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    port = FakePort(d)
    login = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
             S.send(P.networks(["Net1"]) + P.clients_tags([ALICE]))]
    if moment == "rx":
        script = login + [S.repeat(300, [S.send(P.voice(1)), S.wait(200)])]
    elif moment == "tx":
        script = login + [S.expect(rb"TX0\r\n", timeout_ms=20000), S.send(P.tx_approve(2)), S.hold(60000)]
    else:
        script = login + [S.hold(60000)]
    srv = KyvTestServer(script)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start(), Radio=radio_of(port, name)))
    prog = Program(exe, ["debug", cfg], d, env=port.env(env(d)))
    ptt, light, _ = PORTS[name]
    logged = prog.wait_line("^" + STAMP + r"Logged in at phase 3$")
    if moment == "rx":
        ok = prog.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(lambda: keyed(port, "PTT", ptt), timeout=10)
    elif moment == "tx":
        open(os.path.join(d, "cos"), "w").close()
        ok = prog.wait_line("^" + STAMP + r"TX is approved and started$") and \
            wait_for(lambda: keyed(port, "LIGHT", light), timeout=10)
    else:
        ok = logged and wait_for(lambda: not keyed(port, "PTT", ptt) and not keyed(port, "LIGHT", light), timeout=10)
    R.check(logged and ok, "%s: the moment came: %r %r %r" % (label, port.read(), prog.out[-5:], prog.err[-300:]))
    code = prog.finish(signal.SIGKILL, timeout=20)
    srv.stop()
    R.check(code == -signal.SIGKILL, "%s: killed, got %r" % (label, code))
    check_after(label, port, name, on)
    port.close()


def checkinput_case(name):
    label = "checkinput on the %s port, killed" % name
    d = os.path.join(tmp, label.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    port = FakePort(d)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, Radio=radio_of(port, name)))
    prog = Program(exe, ["checkinput:COM:%s:CTS" % port.path, cfg], d, env=port.env(env(d)))
    ok = prog.wait_line("^" + STAMP + r"cts$")
    R.check(ok, "%s: the check reads the port: %r %r" % (label, prog.out[-5:], prog.err[-300:]))
    code = prog.finish(signal.SIGKILL, timeout=20)
    R.check(code == -signal.SIGKILL, "%s: killed, got %r" % (label, code))
    check_after(label, port, name, ["LIGHT"] if PORTS[name][2] and PORTS[name][1] == "INVERTED" else [])
    port.close()


def down_case(name):
    """`down` stopped at its first write of the port's lines (the port
    open, its settings written) and killed there."""
    label = "down on the %s port, killed" % name
    d = os.path.join(tmp, label.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    port = FakePort(d)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, Radio=radio_of(port, name)))
    e = port.env(env(d))
    e["KYV_FAKE_MODEM_PAUSE"] = "TIOCMSET"
    prog = Program(exe, ["down", cfg], d, env=e)
    ok = wait_for(lambda: os.path.exists(port.state + ".paused"), timeout=20)
    R.check(ok, "%s: paused at the write: %r %r" % (label, prog.out[-5:], prog.err[-300:]))
    code = prog.finish(signal.SIGKILL, timeout=20)
    R.check(code == -signal.SIGKILL, "%s: killed, got %r" % (label, code))
    check_after(label, port, name, ["LIGHT"] if PORTS[name][2] and PORTS[name][1] == "INVERTED" else [])
    port.close()


CASES = [(run_case, c) for c in RUN_CASES] + [(checkinput_case, (n,)) for n in PORTS] + \
    [(down_case, (n,)) for n in PORTS]
run_parallel(lambda fn, args: fn(*args), CASES)
R.done()
