"""What the program runs and the configuration it reads are its own files:
- a script named in the configuration (here the reception hook and the
  recorder's script) that another user ("kyv48mate") made in a folder others
  may write (1777, or 0775 of a group that user is a member of, or a folder
  whose ACL lets that user or such a group write), reached through that
  user's link in a sticky folder, or found through PATH, is not run, nor is
  root's script that the ACL lets another user write: root's `debug` logs a
  line that names the file by its full name and its owner, says why and how
  to mend it, and nothing of it runs; root's own script in a root folder,
  and a service user's own script in its own folder or where only its ACL
  lets it write, run as before;
- a configuration that another user made in such a folder is not read:
  `debug` ends with 3 and a line naming it, before it connects anywhere; so
  is root's configuration that a group with another member may write by its
  ACL; root's own configuration in a sticky folder, or one whose ACL names
  only root, is read."""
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


def acl(path, *entries):
    """ACL entries on path (setfacl, from the acl package)."""
    for e in entries:
        r = subprocess.run(["setfacl", "-m", e, path], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("setfacl -m %s %s: %r" % (e, path, r.stderr))
    return path


def mates_in_group_acl(work):
    return script_in(acl(folder(0o755), "g:kyv48crew:rwx"), MATE, os.path.join(work, "ran"))


def service_users_in_mates_acl(work):
    return script_in(acl(folder(0o755), "u:kyv48mate:rwx"), SVC, os.path.join(work, "ran"))


def roots_others_may_write(work):
    return acl(script_in(folder(0o755), 0, os.path.join(work, "ran")), "u:kyv48mate:rwx")


def service_users_only_by_acl(work):
    # the folder's group has another member, but its ACL lets that group read only: the mask that the
    # service user's entry needs shows as the group's write bit
    return script_in(acl(folder(0o755, 0, CREW), "u:kyv48svc:rwx", "g::r-x"), SVC, os.path.join(work, "ran"))


def service_users_own_acl(work):
    return script_in(acl(work, "u:kyv48svc:rwx", "g:kyv48svc:rwx", "u:root:rwx"), SVC, os.path.join(work, "ran"))


def mates_found_through_path(work):
    return script_in(folder(0o1777), MATE, os.path.join(work, "ran"))


# ---- scripts. (case, runner, how the script is reached, whether it runs, the owner a refusal names, named
# by its base name and found through PATH)
SCRIPTS = [
    ("another user's script in a sticky folder", 0, mates_in_sticky, False, "kyv48mate", False),
    ("another user's script in a group folder", 0, mates_in_group, False, "kyv48mate", False),
    ("another user's link in a sticky folder", 0, mates_link_in_sticky, False, "kyv48mate", False),
    ("another user's script where a group with another member may write by the folder's ACL", 0,
     mates_in_group_acl, False, "kyv48mate", False),
    ("the service user's script where another user may write by the folder's ACL", 0,
     service_users_in_mates_acl, False, "kyv48svc", False),
    ("root's script that another user may write by its ACL", 0, roots_others_may_write, False, "root", False),
    ("another user's script in a sticky folder, found through PATH", 0, mates_found_through_path, False,
     "kyv48mate", True),
    ("root's own script", 0, roots_own, True, None, False),
    ("the service user's own script", SVC, service_users_own, True, None, False),
    ("the service user's script where only it may write by the folder's ACL", 0, service_users_only_by_acl,
     True, None, False),
    ("the service user's own script, its folder's ACL naming it, its own group and root", SVC,
     service_users_own_acl, True, None, False),
]
for what, uid, make, runs, owner, by_path in SCRIPTS:
    work = folder(0o755, uid)
    script = make(work)
    named = os.path.basename(script) if by_path else script
    env = env_of(work)
    if by_path:
        env["PATH"] = os.path.dirname(script) + ":" + env.get("PATH", "/usr/bin:/bin")
    srv, port = server()
    cfg = write_config(os.path.join(work, "run.cfg"), base_config(
        work, port, Server={"RxTxHookScript": named},
        Recorder={"Enabled": "YES", "Dir": os.path.join(work, "rec"), "Script": named}), mode=0o600)
    os.chown(cfg, uid, uid)
    prog = Program(program, ["debug", cfg], work, env=env, cwd=work, **as_user(uid))
    marker = os.path.join(work, "ran")
    if runs:
        R.check(prog.wait_line(r"RX is stopped|RX stop", 20) and
                prog.wait_line("^" + STAMP + "RXTX hook exec: ") or os.path.exists(marker),
                "%s: the hook runs: %r" % (what, prog.out[-5:]))
    else:
        # the line names the file refused by its full name and its owner, and a safe remedy
        why = r'[^\n]*"%s" of user "%s"[^\n]*; remove it, or (move it into a folder that only its owner and root ' \
              r'may write|keep the program\'s files in a folder that only this user may write)' % (
                  re.escape(script), re.escape(owner))
        hook = "^" + STAMP + r"ERROR: RXTX hook exec: error of execute \"%s RXSTART[^\n]*\": %s" % (
            re.escape(named), why)
        rec = "^" + STAMP + r"ERROR: RECORDER: EXEC: error of execute \"%s [^\n]*\": %s" % (re.escape(named), why)
        R.check(prog.wait_line(hook), "%s: the hook is refused with a line naming it and why: %r" % (what, prog.out))
        # the recorder takes a name without a folder from the program's folder, not from PATH
        R.check(by_path or prog.wait_line(rec), "%s: the recorder's script is refused so too: %r" % (what, prog.out))
        R.check(not any("run the program as" in l for l in prog.out), "%s: no advice to run as another" % what)
    code = prog.finish(signal.SIGINT)
    srv.stop()
    R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (what, code))
    ran = open(marker).read().split() if os.path.exists(marker) else []
    if runs:
        R.check("RXSTART" in ran, "%s: the script ran: %r" % (what, ran))
    else:
        R.check(ran == [], "%s: nothing of it ran: %r" % (what, ran))

# ---- the configuration. (case, folder, its owner, read, ACL entries of the file)
CONFIGS = [
    ("another user's configuration in a sticky folder", lambda: folder(0o1777), MATE, False, ()),
    ("another user's configuration in a group folder", lambda: folder(0o775, 0, CREW), MATE, False, ()),
    ("root's own configuration in a sticky folder", lambda: folder(0o1777), 0, True, ()),
    ("another user's configuration where a group with another member may write by the folder's ACL",
     lambda: acl(folder(0o755), "g:kyv48crew:rwx"), MATE, False, ()),
    ("root's configuration that a group with another member may write by its ACL", lambda: folder(0o755), 0, False,
     ("g:kyv48crew:rw-",)),
    ("root's configuration whose ACL names root and lets the group of root's alone write", lambda: folder(0o755), 0,
     True, ("u:root:rw-", "g:root:rw-")),
]
for what, where, owner, read, file_acl in CONFIGS:
    work = folder(0o755)
    d = where()
    srv, port = server()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(work, port), mode=0o644)
    os.chown(cfg, owner, owner)
    acl(cfg, *file_acl)
    prog = Program(program, ["debug", cfg], work, env=env_of(work), cwd=work)
    if read:
        R.check(prog.wait_line("Login|logged|Connected", 20), "%s: read, and the login made: %r" % (what, prog.out))
        code = prog.finish(signal.SIGINT)
        R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (what, code))
    else:
        code = prog.finish(timeout=20)
        out = prog.out + lines(prog.err)
        name = "kyv48mate" if owner == MATE else "root"
        R.check(code == 3, "%s: exit 3, got %r: %r" % (what, code, out[-3:]))
        R.check(any(cfg in l and '"%s"' % name in l for l in out),
                "%s: a line naming it and its owner: %r" % (what, out))
        R.check(srv.connections == [], "%s: no connection to the server" % what)
    srv.stop()

R.done()
