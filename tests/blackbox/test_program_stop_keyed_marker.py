"""A stop that cannot lower a FILE marker (its folder made immutable while
the radio is keyed by a reception): the marker stays, so the radio stays
keyed after the program; the stop names each output line left on and ends
with exit code 3, not as a clean stop. The lines whose markers could be
lowered are lowered and not named."""
import os
import re
import signal
import subprocess
import sys
import tempfile

from kyv_program import STAMP, Program, Results, base_config, has_line, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstopkeyed-")


def immutable(path, on):
    r = subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True)
    return r.returncode == 0


# (name, PTT mode, whether the PTT marker is there while keyed)
CASES = [("normal PTT", "NORMAL", True), ("inverted PTT", "INVERTED", False)]

for name, mode, present_when_keyed in CASES:
    d = os.path.join(tmp, mode.lower())
    radio = os.path.join(d, "radio")
    os.makedirs(radio)
    ptt, static = os.path.join(radio, "ptt"), os.path.join(radio, "static")
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, port, Radio={"PTT": "FILE:%s:ptt:%s" % (ptt, mode), "STATIC": "FILE:" + static}))
    prog = Program(exe, ["debug", cfg], d)
    keyed = prog.wait_line("^" + STAMP + r"PTT: ON$") and \
        wait_for(lambda: os.path.exists(ptt) == present_when_keyed and os.path.exists(static))
    R.check(keyed, "%s: keyed by the reception: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    locked = immutable(radio, True)
    try:
        R.check(locked, "%s: the marker folder made immutable (chattr +i)" % name)
        code = prog.finish(signal.SIGTERM, timeout=60)
        ptt_left = os.path.exists(ptt) == present_when_keyed
        static_left = os.path.exists(static)
    finally:
        if locked:
            immutable(radio, False)
    srv.stop()
    out = prog.out
    R.check(ptt_left and static_left, "%s: both markers stayed on: %r" % (name, os.listdir(radio)))
    R.check(code == 3, "%s: exit 3, got %r; %r %r" % (name, code, out[-6:], prog.err[-300:]))
    for line, path, m in (("PTT", ptt, mode), (r"STATIC\[1\]", static, "NORMAL")):
        # a FILE wire is named by its marker
        want = "^%sERROR: RADIO: Output stays on after the stop: %s: FILE:%s:%s:%s$" % (
            STAMP, line, re.escape(path), re.escape(path), m)
        R.check(has_line(out, want), "%s: the line naming %s: %r" % (name, line, out[-8:]))
    R.check(not has_line(out, "stays on after the stop: (LIGHT|COS)"), "%s: only the lines left on: %r" % (name, out[-8:]))
    R.check(not os.path.exists(os.path.join(d, "light")), "%s: LIGHT lowered: %r" % (name, os.listdir(d)))
    R.check(has_line(out[-1:], r": Aborted \[SIGTERM\]$"), "%s: the cause line last: %r" % (name, out[-3:]))

R.done()
