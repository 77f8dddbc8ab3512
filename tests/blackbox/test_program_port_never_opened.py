"""A COM port that opens but refuses its terminal settings from the start (a
failing adapter; a pseudo-terminal with the test library's modem lines,
tests/support/preload), tried at the start and every 3 s, then a stop. Each
attempt's open raises DTR and RTS; closing it again with the hang-up on
close drops them, which keys an INVERTED PTT: such a port is held open
instead, so that the PTT stays off through the attempts. At the stop the
program does not know the wire off (the port never took a setting, and its
close drops it): the PTT is named on "Output stays on after the stop" and
the exit code is 3. A NORMAL PTT on such a port is lowered by that drop:
every attempt leaves it off, and the stop is a clean one."""
import os
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, FakePort, Program, Results, base_config, env, has_line, run_parallel, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvneveropen-")


def run_case(mode):
    name = "%s PTT on RTS" % mode.lower()
    d = os.path.join(tmp, mode)
    os.mkdir(d)
    port = FakePort(d)
    port.refuse("settings")
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.hold(60000)])
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, srv.start(), Radio={"PTT": "COM:%s:RTS:%s" % (port.path, mode)}))
    prog = Program(exe, ["debug", cfg], d, env=port.env(env(d)))
    tried = prog.wait_line("OPEN DEVICE: " + port.path + ": ")
    R.check(tried, "%s: the open fails: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    # across the next attempt, 3 s later
    samples = []
    for _ in range(40):
        samples.append(port.high("RTS"))
        time.sleep(0.1)
    # (a NORMAL wire is raised by an attempt's open itself, for the moment
    # until its close: a sample may meet that moment)
    keyed = [h == (mode == "NORMAL") for h in samples]
    R.check(sum(keyed) <= (0 if mode == "INVERTED" else 1), "%s: the PTT off through the attempts: %r" % (
        name, samples))
    code = prog.finish(signal.SIGTERM, timeout=60)
    srv.stop()
    out = prog.out
    named = mode == "INVERTED"
    R.check(code == (3 if named else 0), "%s: exit %d, got %r; %r" % (name, 3 if named else 0, code, out[-6:]))
    want = "^%sERROR: RADIO: Output stays on after the stop: PTT: COM:%s:RTS:%s$" % (STAMP, port.path, mode)
    R.check(has_line(out, want) == named, "%s: the PTT %s: %r" % (name, "named" if named else "not named", out[-6:]))
    R.check(has_line(out[-1:], r": Aborted \[SIGTERM\]$"), "%s: the cause line last: %r" % (name, out[-3:]))
    # what the stop says holds: the PTT on (INVERTED: the drop at the last
    # close keys it) or off
    keyed = port.high_after_end("RTS") == (mode == "NORMAL")
    R.check(keyed == named, "%s: the PTT %s after the end: %r" % (name, "on" if named else "off", port.read()))
    port.close()


run_parallel(run_case, [("INVERTED",), ("NORMAL",)])
R.done()
