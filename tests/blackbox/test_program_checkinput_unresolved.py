"""checkinput by an operator account with a configuration that names the
checked port by a name this account cannot follow (a link in a folder only
root may enter, as a daemon run by root reads it): the configured output is
held off on the checked port, and a WARNING line says it could not be
identified; it is never keyed with nothing said. Beside it: root, who can
follow the link, and the operator with the kernel's name, hold it with no
warning; a name that leads nowhere (an adapter unplugged) is another port:
no warning, not held. The port is a pseudo-terminal with the test
library's modem lines; the open of a port raises its DTR and RTS."""
import os
import re
import shutil
import signal
import sys

from kyv_program import (NOBODY, STAMP, FakePort, Program, Results, base_config, has_line, other_user_base,
                         program_for_any_user, wait_for, write_config)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvchkname-", "run checkinput as an operator account")
program, env_of = program_for_any_user(exe, base)
lib = shutil.copy(os.environ.get("KYV_TEST_PRELOAD") or sys.exit("no KYV_TEST_PRELOAD"), base)
os.chmod(lib, 0o755)
secret = os.path.join(base, "root-only")
os.mkdir(secret, 0o700)

# (name, user, the configured PTT port: "link", "kernel" or "missing",
#  warning expected, RTS held off)
CASES = [
    ("operator, link in root's folder", NOBODY, "link", True, True),
    ("root, link in root's folder", 0, "link", False, True),
    ("operator, kernel name", NOBODY, "kernel", False, True),
    ("operator, a name that leads nowhere", NOBODY, "missing", False, False),
]

for i, (name, user, named_as, warned, held) in enumerate(CASES):
    d = os.path.join(base, "case%d" % i)
    os.mkdir(d)
    port = FakePort(d)
    link = os.path.join(secret, "radio%d" % i)
    os.symlink(port.path, link)
    device = {"link": link, "kernel": port.path, "missing": os.path.join(d, "by-id", "gone")}[named_as]
    cfg = write_config(os.path.join(d, "check.cfg"), base_config(
        d, Radio={"PTT": "COM:%s:RTS:NORMAL" % device, "STATIC": "FILE:%s/static; COM:%s:DTR" % (d, device)}))
    for path in (d, cfg, port.state, port.path):
        os.chown(path, user, user)
    e = env_of(d)
    e["LD_PRELOAD"] = lib
    e["KYV_FAKE_MODEM_DIR"] = d
    prog = Program(program, ["checkinput:COM:%s" % port.path, cfg], d, env=e, user=user, group=user)
    checking = prog.wait_line(r"(?i)^%s(st|ST) (sr|SR) (cts|CTS)" % STAMP, timeout=30)
    R.check(checking, "%s: the check runs: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    if held:
        R.check(wait_for(lambda: not port.high("RTS") and not port.high("DTR"), timeout=5),
                "%s: RTS and DTR held off: %r" % (name, port.read()))
    else:
        R.check(port.high("RTS") and port.high("DTR"), "%s: the wires of another port left as they are: %r"
                % (name, port.read()))
    code = prog.finish(signal.SIGINT, timeout=30)
    R.check(code == 0, "%s: exit 0 after Ctrl-C, got %r: %r" % (name, code, prog.out[-3:]))
    for line, cfg_text in (("PTT", "COM:%s:RTS:NORMAL" % link), (r"STATIC\[2\]", "COM:%s:DTR" % link)):
        want = r"^%sWARNING: RADIO: %s \"%s\" could not be identified \(Serial port error \[13\]: " \
            r"Permission denied\); held off on %s in case it is this port$" % (
                STAMP, line, re.escape(cfg_text), re.escape(port.path))
        R.check(has_line(prog.out, want) == warned, "%s: %s %s: %r" % (
            name, line, "warned of" if warned else "no warning", [l for l in prog.out if "WARNING" in l]))
    R.check(not has_line(prog.out, "WARNING") or warned, "%s: no other warning: %r" % (name, prog.out[-5:]))
    if held:
        R.check(not port.high_after_end("RTS") and not port.high_after_end("DTR"),
                "%s: RTS and DTR off after the end: %r" % (name, port.read()))
    port.close()

R.done()
