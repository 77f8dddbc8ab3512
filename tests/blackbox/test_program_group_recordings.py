"""A recordings folder that a group of gateways' users shares (root's, the
group's, setgid 2775): three users of the group record in turn. Under
umask 002 the day folders and recordings that the first makes keep the
group's write (the others record beside them, into the same day folder,
made by a user of the group); under umask 022 the umask takes it away. Under both, nothing that the program
makes is writable by others, and the group is the folder's."""
import os
import signal
import sys
import tempfile

import grp
import pwd

from kyv_program import (Program, Results, _ensure, as_user, base_config, local_users, other_user_base,
                         program_for_any_user, run_parallel, wait_for, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvgrouprec-", "record as two users of one group")
USERS = local_users()
SVC, MATE = USERS["kyv48svc"], USERS["kyv48mate"]
# A group of three gateways' users of this test's own: a day folder that one
# makes is one that two others may write.
try:
    pwd.getpwnam("kyv67third")
except KeyError:
    _ensure(["useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", "kyv67third"])
try:
    grp.getgrnam("kyv67band")
except KeyError:
    _ensure(["groupadd", "-f", "kyv67band"])
for name in ("kyv48svc", "kyv48mate", "kyv67third"):
    if name not in grp.getgrnam("kyv67band").gr_mem:
        _ensure(["usermod", "-a", "-G", "kyv67band", name])
THIRD, CREW = pwd.getpwnam("kyv67third").pw_uid, grp.getgrnam("kyv67band").gr_gid
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
os.chmod(bindir, 0o755)
program, env_of = program_for_any_user(exe, bindir)
ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")


def record(uid, rec, umask):
    """One reception recorded by uid into rec; returns (exit code, the
    recordings it made)."""
    d = tempfile.mkdtemp(prefix="u%d-" % uid, dir=base)
    os.chown(d, uid, as_user(uid)["group"])
    os.chmod(d, 0o755)
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(10, [S.send(P.voice(1)), S.wait(100)]), S.hold(30000)])
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Recorder={"Enabled": "YES", "Dir": rec}))
    os.chmod(cfg, 0o644)

    def mine():
        return [os.path.join(r, f) for r, _, fs in os.walk(rec) for f in fs
                if f.endswith(".wav") and os.stat(os.path.join(r, f)).st_uid == uid]
    prog = Program(program, ["nostdout", cfg], d, env=env_of(d), cwd=d, umask=umask, **as_user(uid))
    wait_for(lambda: mine() != [], timeout=30)
    code = prog.finish(signal.SIGINT)
    srv.stop()
    return code, mine(), prog


def one_umask(umask):
    label = "umask %03o" % umask
    rec = os.path.join(base, "rec%03o" % umask)
    os.mkdir(rec)
    os.chown(rec, 0, CREW)
    os.chmod(rec, 0o2775)
    code1, first, _ = record(SVC, rec, umask)
    R.check(code1 == 0 and first, "%s: the first user records: %r %r" % (label, code1, first))
    for uid in (MATE, THIRD):
        code2, second, prog = record(uid, rec, umask)
        if umask == 0o002:
            R.check(code2 == 0 and second, "%s: user %d records beside the first: %r %r %r" %
                    (label, uid, code2, second, prog.out[-5:]))
            R.check(first and second and os.path.dirname(first[0]) == os.path.dirname(second[0]),
                    "%s: user %d records into the same day folder" % (label, uid))
    for r, ds, fs in os.walk(rec):
        for n in ds + fs:
            path = os.path.join(r, n)
            st = os.lstat(path)
            folder = os.path.isdir(path)
            want = ((0o2775 if folder else 0o664) & ~umask)
            R.check(st.st_mode & 0o7777 == want and st.st_gid == CREW,
                    "%s: %s has mode %04o and group %d, expected %04o and the shared group" %
                    (label, os.path.relpath(path, rec), st.st_mode & 0o7777, st.st_gid, want))
            R.check(st.st_mode & 0o002 == 0, "%s: %s is not writable by others" % (label, path))


run_parallel(one_umask, [(0o002,), (0o022,)])
R.done()
