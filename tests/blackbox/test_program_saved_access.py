"""Who may read and write the files that the program saves, as root and as
the service user "kyv48svc" beside another local user "kyv48mate":
- a save of each kind (`setauthpass` and `setmanager` of the configuration,
  `dynpass` of the dynamic-password store, a login's new backup server in
  the backup-servers file) gives the new file exactly the owner, group,
  mode and access ACL of the old one, whatever the folder's default ACL and
  its setgid group: read back with getfacl, it is the file before the save;
- where the saver cannot give the old group (a group it is not in), the
  new file's group reads and writes nothing, the rest as before, and the
  next run of the file's owner takes the saved configuration;
- a file that a save makes in a folder whose default ACL lets others write
  is writable by no other user, and the next save takes it;
- a file that root makes for the service user's configuration in that
  user's own folder (the first store of `dynpass`, the log of `nostdout`,
  the PID file of `daemon`) is that user's, and that user's own `dynpass`
  and `daemon` then work."""
import os
import signal
import subprocess
import sys

from kyv_program import (Program, Results, alive, as_user, base_config, lines, local_users, other_user_base,
                         pid_in, program_for_any_user, run_parallel, wait_for, wait_gone, write_config,
                         output_tail, run_as_user)
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvaccess-", "run the program as a service user beside another user")
users = local_users()
SVC, MATE, CREW, SVCGRP = users["kyv48svc"], users["kyv48mate"], users["kyv48crew"], users["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
count = [0]


def folder(owner, group, mode, parent=None):
    count[0] += 1
    d = os.path.join(parent or base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, group)
    os.chmod(d, mode)
    return d


def run_as(uid, args, d, timeout=30):
    return run_as_user(program, env_of, uid, args, d, timeout)


def out_of(r):
    return output_tail(r, 4)


def setfacl(*args):
    subprocess.run(["setfacl"] + list(args), check=True)


def access(path):
    """Owner, group, mode bits and access ACL, as getfacl shows them."""
    text = subprocess.run(["getfacl", "-n", "-p", path], capture_output=True, check=True).stdout.decode()
    return [l for l in text.splitlines() if l and not l.startswith("# file:")]


def narrowed(before, group):
    """The access before, the file's group another one that gets nothing."""
    return ["# group: %d" % group if l.startswith("# group:") else "group::---" if l.startswith("group::") else l
            for l in before if not l.startswith("# flags:")]


def login_announcing(uid, cfg, d, name):
    """A login of uid whose server announces the backup server name; the
    run ends once the backup-servers file holds it."""
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1", BN=name, BP="5300"),
                         S.expect_line(b"RX0"), S.hold(30000)])
    port = srv.start()
    text = open(cfg).read().replace("ServerPort=1\n", "ServerPort=%d\n" % port)
    with open(cfg, "w") as f:  # rewritten in place: the file keeps its access
        f.write(text)
    p = Program(program, ["debug", cfg], d, env=env_of(d), cwd=d, **as_user(uid))
    stored = os.path.join(d, "backupserver1.dat")
    ok = wait_for(lambda: os.path.exists(stored) and name.encode() in open(stored, "rb").read(), timeout=20)
    code = p.finish(signal.SIGINT)
    srv.stop()
    with open(cfg, "w") as f:
        f.write(text.replace("ServerPort=%d\n" % port, "ServerPort=1\n"))
    return ok and code == 0, p.out[-6:] + lines(p.err)[-4:]


# The kinds of save: (name, the saved file in the folder d ("cfg": the
# configuration), the save run by uid: returns (success, output)).
def save_cfg(args):
    def save(uid, cfg, d, n):
        r = run_as(uid, [a.replace("VALUE", "v%d" % n) for a in args] + [cfg], d)
        return r is not None and r.returncode == 0, out_of(r)
    return save


def save_store(uid, cfg, d, n):
    r = run_as(uid, ["dynpass", cfg], d)
    return r is not None and r.returncode == 0, out_of(r)


def save_backup(uid, cfg, d, n):
    return login_announcing(uid, cfg, d, "backup%d.example" % n)


KINDS = [
    ("setauthpass", "cfg", save_cfg(["setauthpass", "VALUE"])),
    ("setmanager", "cfg", save_cfg(["setmanager", "VALUE.example", "5300"])),
    ("dynpass", "dynpass1.dat", save_store),
    ("backup list", "backupserver1.dat", save_backup),
]

# (case, saver, folder owner, group, mode, the folder's default ACL, the
# file's owner, group, mode, its access ACL, the group the saved file has
# where the saver cannot give the old one (None: the same access as before))
CASES = [
    ("root, a folder whose default ACL names another user", 0, 0, 0, 0o755, "u:%d:r" % MATE,
     0, SVCGRP, 0o640, None, None),
    ("root, a 0600 file whose ACL lets the service user read", 0, 0, 0, 0o755, None,
     0, CREW, 0o600, "u:%d:r" % SVC, None),
    ("root, the service user's file whose ACL names a group, default ACL beside", 0, SVC, SVCGRP, 0o750,
     "u:%d:rw,g:%d:rwx" % (MATE, CREW), SVC, SVCGRP, 0o640, "g:%d:r" % CREW, None),
    ("the service user, its folder's default ACL names another user", SVC, SVC, SVCGRP, 0o750,
     "u:%d:rw" % MATE, SVC, SVCGRP, 0o640, None, None),
    ("the service user, a 0600 file, its folder's default ACL names a group", SVC, SVC, SVCGRP, 0o750,
     "g:%d:rwx" % CREW, SVC, SVCGRP, 0o600, None, None),
    ("the service user, a group it is not in, setgid folder of a shared group", SVC, SVC, CREW, 0o2750,
     "u:%d:rw" % MATE, SVC, 0, 0o640, None, CREW),
    ("the service user, a group it is not in, an ACL naming another user", SVC, SVC, CREW, 0o2750,
     "u:%d:rw" % MATE, SVC, 0, 0o640, "u:%d:r" % MATE, CREW),
]


def save_case(kind, case):
    kname, target, save = kind
    what, saver, downer, dgroup, dmode, dacl, owner, group, mode, acl, newgroup = case
    label = "%s, %s" % (kname, what)
    d = folder(downer, dgroup, dmode)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1, Manager={
        "ManagerAddress": "127.0.0.1", "ManagerPort": MGR.port, "DynamicPasswordMode": "NO", "Latency": 0}), mode=0o600)
    if target == "cfg":
        path = cfg
    else:
        # the saver's own configuration; the first save by the saver makes the file
        os.chown(cfg, saver, SVCGRP if saver else 0)
        path = os.path.join(d, target)
        ok, out = save(saver, cfg, d, 0)
        R.check(ok and os.path.exists(path), "%s: the first save: %r" % (label, out))
    if dacl:
        setfacl("-d", "-m", dacl, d)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    setfacl("-b", path)
    if acl:
        setfacl("-m", acl, path)
    before = access(path)
    ino = os.stat(path).st_ino
    ok, out = save(saver, cfg, d, 1)
    R.check(ok, "%s: the save ends with 0: %r" % (label, out))
    after = access(path)
    R.check(os.stat(path).st_ino != ino, "%s: the file was replaced" % label)
    expected = before if newgroup is None else narrowed(before, newgroup)
    R.check(after == expected, "%s: the saved file's access %r, expected %r" % (label, after, expected))
    if target == "cfg":
        r = run_as(owner, ["logfilename", cfg], d)
        R.check(r is not None and r.returncode == 0, "%s: its owner's next run takes it: %r" % (label, out_of(r)))


def first_save_case(kind):
    """A file that the service user's save makes in its folder whose default
    ACL lets another user and a group write: nobody else may write it, and
    the next save takes it as the program's own."""
    kname, target, save = kind
    label = "%s, made under a default ACL" % kname
    d = folder(SVC, SVCGRP, 0o755)  # another user may pass
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1, Manager={
        "ManagerAddress": "127.0.0.1", "ManagerPort": MGR.port, "DynamicPasswordMode": "NO", "Latency": 0}), mode=0o600)
    os.chown(cfg, SVC, SVCGRP)
    setfacl("-d", "-m", "u:%d:rw,g:%d:rw,o::rw" % (MATE, CREW), d)
    path = os.path.join(d, target)
    for n in (0, 1):
        ok, out = save(SVC, cfg, d, n)
        R.check(ok and os.path.exists(path), "%s: save %d ends with 0: %r" % (label, n, out))
        R.check(subprocess.run(["test", "-w", path], **as_user(MATE)).returncode != 0,
                "%s: another user may not write it: %r" % (label, access(path) if os.path.exists(path) else None))


with KyvSysMgrServer({"DP": ["Pass123"]}) as MGR:
    run_parallel(save_case, [(k, c) for k in KINDS for c in CASES], width=4)
    run_parallel(first_save_case, [(k,) for k in KINDS if k[1] != "cfg"], width=4)

    # ---- root's first files for the service user's configuration, in that
    # user's own folder: that user's, and that user's next runs work
    etc = folder(0, 0, 0o755)
    data = folder(SVC, SVCGRP, 0o750)
    cfg = write_config(os.path.join(etc, "k.cfg"), base_config(data, 1, Manager={
        "ManagerAddress": "127.0.0.1", "ManagerPort": MGR.port, "DynamicPasswordMode": "NO", "Latency": 0}),
        mode=0o640)
    os.chown(cfg, 0, SVCGRP)
    store, log, pidfile = (os.path.join(data, n) for n in ("dynpass1.dat", "kyv.log", "kyv.pid"))
    r = run_as(0, ["dynpass", cfg], data)
    R.check(r is not None and r.returncode == 0, "root's first dynpass: %r" % out_of(r))
    R.check(os.path.exists(store) and os.stat(store).st_uid == SVC, "root's first store is the service user's: %r" %
            (access(store) if os.path.exists(store) else None,))
    r = run_as(SVC, ["dynpass", cfg], data)
    R.check(r is not None and r.returncode == 0, "the service user's dynpass after root's: %r" % out_of(r))
    p = Program(program, ["nostdout", cfg], data, env=env_of(data), cwd=data)
    R.check(wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0, timeout=20),
            "root's nostdout writes the log")
    R.check(p.finish(signal.SIGINT) is not None, "root's nostdout ends")
    R.check(os.path.exists(log) and os.stat(log).st_uid == SVC, "root's log is the service user's: %r" %
            (access(log) if os.path.exists(log) else None,))
    for who, uid in (("root", 0), ("the service user", SVC)):
        r = run_as(uid, ["daemon", cfg], data)
        pid = pid_in(pidfile)
        R.check(r is not None and r.returncode == 0 and pid > 0 and alive(pid),
                "%s's daemon starts: %r" % (who, out_of(r)))
        R.check(os.path.exists(pidfile) and os.stat(pidfile).st_uid == SVC,
                "%s's PID file is the service user's" % who)
        r = run_as(uid, ["stop", cfg], data)
        R.check(r is not None and r.returncode == 0 and wait_gone(pid), "%s's daemon stops: %r" % (who, out_of(r)))
        if alive(pid):
            os.kill(pid, 9)

R.done()
