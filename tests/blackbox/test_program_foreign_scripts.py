"""What the program runs and the configuration it reads are its own files:
- a script named in the configuration (here the reception hook and the
  recorder's script) that another user ("kyv48mate") made in a folder others
  may write (1777, or 0775 of a group that user is a member of), or reached
  through that user's link in a sticky folder, is not run: root's `debug`
  logs a line that names it and says why, and nothing of it runs; root's own
  script in a root folder, and a service user's own script in its own
  folder, run as before;
- a configuration that another user made in such a folder is not read:
  `debug` ends with 3 and a line naming it, before it connects anywhere;
  root's own configuration in a sticky folder is read."""
import os
import re
import signal
import subprocess
import sys

from kyv_program import (STAMP, Program, Results, as_user, base_config, lines, local_users, other_user_base,
                         program_for_any_user, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvforeign-", "make files of another user and run the program as a service user")
users = local_users()
SVC, MATE, CREW = users["kyv48svc"], users["kyv48mate"], users["kyv48crew"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
count = [0]
ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")


def folder(mode, owner=0, group=None):
    count[0] += 1
    d = os.path.join(base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, owner if group is None else group)
    os.chmod(d, mode)
    return d


def script_in(d, owner, marker):
    path = os.path.join(d, "hook%d.sh" % count[0])
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "%s"\n' % marker)
    os.chown(path, owner, owner)
    os.chmod(path, 0o755)
    return path


def server():
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(20, [S.send(P.voice(1)), S.wait(100)]), S.send(P.keepalive()), S.hold(20000)])
    return srv, srv.start()


# ---- scripts. (case, runner, how the script is reached, whether it runs)
def mates_in_sticky(work):
    return script_in(folder(0o1777), MATE, os.path.join(work, "ran"))


def mates_in_group(work):
    return script_in(folder(0o775, 0, CREW), MATE, os.path.join(work, "ran"))


def mates_link_in_sticky(work):
    own = script_in(folder(0o755), 0, os.path.join(work, "ran"))
    link = os.path.join(folder(0o1777), "hook-link.sh")
    os.symlink(own, link)
    os.lchown(link, MATE, MATE)
    return link


def roots_own(work):
    return script_in(folder(0o755), 0, os.path.join(work, "ran"))


def service_users_own(work):
    return script_in(work, SVC, os.path.join(work, "ran"))


SCRIPTS = [
    ("another user's script in a sticky folder", 0, mates_in_sticky, False, "kyv48mate"),
    ("another user's script in a group folder", 0, mates_in_group, False, "kyv48mate"),
    ("another user's link in a sticky folder", 0, mates_link_in_sticky, False, "symbolic link"),
    ("root's own script", 0, roots_own, True, None),
    ("the service user's own script", SVC, service_users_own, True, None),
]
for what, uid, make, runs, why in SCRIPTS:
    work = folder(0o755, uid)
    script = make(work)
    srv, port = server()
    cfg = write_config(os.path.join(work, "run.cfg"), base_config(
        work, port, Server={"RxTxHookScript": script},
        Recorder={"Enabled": "YES", "Dir": os.path.join(work, "rec"), "Script": script}), mode=0o600)
    os.chown(cfg, uid, uid)
    prog = Program(program, ["debug", cfg], work, env=env_of(work), cwd=work, **as_user(uid))
    marker = os.path.join(work, "ran")
    if runs:
        R.check(prog.wait_line(r"RX is stopped|RX stop", 20) and
                prog.wait_line("^" + STAMP + "RXTX hook exec: ") or os.path.exists(marker),
                "%s: the hook runs: %r" % (what, prog.out[-5:]))
    else:
        hook = "^" + STAMP + r"ERROR: RXTX hook exec: error of execute \"%s RXSTART[^\n]*\": .*%s" % (
            re.escape(script), re.escape(why))
        rec = "^" + STAMP + r"ERROR: RECORDER: EXEC: error of execute \"%s [^\n]*\": .*%s" % (
            re.escape(script), re.escape(why))
        R.check(prog.wait_line(hook), "%s: the hook is refused with a line naming it and why: %r" % (what, prog.out))
        R.check(prog.wait_line(rec), "%s: the recorder's script is refused so too: %r" % (what, prog.out))
    code = prog.finish(signal.SIGINT)
    srv.stop()
    R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (what, code))
    ran = open(marker).read().split() if os.path.exists(marker) else []
    if runs:
        R.check("RXSTART" in ran, "%s: the script ran: %r" % (what, ran))
    else:
        R.check(ran == [], "%s: nothing of it ran: %r" % (what, ran))

# ---- the configuration. (case, folder, its owner, read)
CONFIGS = [
    ("another user's configuration in a sticky folder", lambda: folder(0o1777), MATE, False),
    ("another user's configuration in a group folder", lambda: folder(0o775, 0, CREW), MATE, False),
    ("root's own configuration in a sticky folder", lambda: folder(0o1777), 0, True),
]
for what, where, owner, read in CONFIGS:
    work = folder(0o755)
    d = where()
    srv, port = server()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(work, port), mode=0o644)
    os.chown(cfg, owner, owner)
    prog = Program(program, ["debug", cfg], work, env=env_of(work), cwd=work)
    if read:
        R.check(prog.wait_line("Login|logged|Connected", 20), "%s: read, and the login made: %r" % (what, prog.out))
        code = prog.finish(signal.SIGINT)
        R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (what, code))
    else:
        code = prog.finish(timeout=20)
        out = prog.out + lines(prog.err)
        R.check(code == 3, "%s: exit 3, got %r: %r" % (what, code, out[-3:]))
        R.check(any(cfg in l and "kyv48mate" in l for l in out), "%s: a line naming it and its owner: %r" % (what, out))
        R.check(srv.connections == [], "%s: no connection to the server" % what)
    srv.stop()

R.done()
