"""A script that cannot be started is reported with the system's reason, so
that the operator can mend it: a reception runs the reception hooks
(RXSTART, RXSTOP) and, once its recording is finished, the recorder script;
each of them names a script that is missing, not executable, a directory or
a file without an interpreter line, and each error line names the error
number and the reason, never "-1"."""
import os
import re
import signal
import sys
import tempfile

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvexec-")


def missing(path):
    pass


def not_executable(path):
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o644)


def directory(path):
    os.mkdir(path)


def no_interpreter_line(path):
    with open(path, "w") as f:
        f.write("exit 0\n")
    os.chmod(path, 0o755)


# (name, how the script is made, error number, the system's text)
CASES = [
    ("missing", missing, 2, "No such file or directory"),
    ("not-executable", not_executable, 13, "Permission denied"),
    ("directory", directory, 13, "Permission denied"),
    ("no-interpreter-line", no_interpreter_line, 8, "Exec format error"),
]

ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")

for name, make, code, reason in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    script = os.path.join(d, "hook.sh")
    make(script)
    # voice comes until the engine has switched reception on after the
    # login, then the reception ends
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(20, [S.send(P.voice(1)), S.wait(100)]), S.send(P.keepalive()), S.hold(20000)])
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, port, Server={"RxTxHookScript": script},
        Recorder={"Enabled": "YES", "Dir": os.path.join(d, "rec"), "Script": script}))
    prog = Program(exe, ["debug", cfg], d)
    err = r"error \[%d\] of execute \"%s " % (code, re.escape(script))
    hook = "^" + STAMP + r"ERROR: RXTX hook exec: " + err + r"%s [^\n]*\": " + re.escape(reason) + "$"
    rec = "^" + STAMP + r"ERROR: RECORDER: EXEC: " + err + r"[^\n]*\": " + re.escape(reason) + "$"
    R.check(prog.wait_line(hook % "RXSTART"), "%s: RXSTART hook error with its reason: %r" % (name, prog.out))
    R.check(prog.wait_line(hook % "RXSTOP"), "%s: RXSTOP hook error with its reason: %r" % (name, prog.out))
    R.check(prog.wait_line(rec), "%s: recorder script error with its reason: %r" % (name, prog.out))
    exit_code = prog.finish(signal.SIGINT)
    srv.stop()
    R.check(exit_code == 0, "%s: exit 0 on SIGINT, got %r" % (name, exit_code))
    R.check(not any("Unknown error" in l or "error [-1]" in l for l in prog.out),
            "%s: no error line without its reason: %r" % (name, [l for l in prog.out if "error [" in l]))

R.done()
