"""The saves and the daemon's PID file where flock has an NFS client's rule
(tests/support/interpose/kyv_nfs_flock.c, preloaded: an exclusive lock only
through a descriptor open for writing, EBADF otherwise), by the service user
(kyv48svc) and by root:
- `setauthpass` and `setmanager` of the service user's 0600 configuration,
  and `dynpass` making and then rewriting the 0600 password store: each
  saves, and the file keeps its owner and mode;
- a daemon killed with SIGKILL: `deletepidfile` removes its PID file, and a
  daemon started then is seen by `daemon` (4) and `deletepidfile` (its file
  stays) and ended by `stop`;
- the service user's 0400 configuration, which it may not open for writing:
  `setauthpass` fails and says that the file system grants the lock only to
  a file open for writing, not "Bad file descriptor" alone."""
import os
import shutil
import signal
import subprocess
import sys

from kyv_program import (Results, alive, as_user, base_config, lines, local_users, other_user_base, pid_in,
                         program_for_any_user, wait_gone, write_config)
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvnfs-", "save as the service user where flock has NFS's rule")
shim = os.environ.get("KYV_NFS_FLOCK_LIB", "")
if not shim:
    print("SKIP: no KYV_NFS_FLOCK_LIB (run through ctest)")
    sys.exit(1 if os.environ.get("CI") == "true" else 0)
USERS = local_users()
SVC, SVC_GROUP = USERS["kyv48svc"], USERS["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
os.chmod(bindir, 0o755)
program, env_of = program_for_any_user(exe, bindir)
shim = shutil.copy(shim, bindir)
os.chmod(shim, 0o755)
WHO = {0: "root", SVC: "the service user"}
count = [0]


def run_as(uid, args, d):
    e = env_of(d)
    e["LD_PRELOAD"] = shim
    try:
        return subprocess.run([program] + args, capture_output=True, timeout=40, env=e, cwd=d, **as_user(uid))
    except subprocess.TimeoutExpired:
        return None


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else ["(did not end)"]


def folder(port):
    count[0] += 1
    d = os.path.join(base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, SVC, SVC_GROUP)
    os.chmod(d, 0o755)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(
        d, 1, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": port, "Latency": 0}))
    os.chown(cfg, SVC, SVC_GROUP)
    os.chmod(cfg, 0o600)
    return d, cfg


def owner_and_mode(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_uid, st.st_mode & 0o7777


with KyvSysMgrServer({"DP": ["Pass%d" % i for i in range(40)]}) as mgr:
    for uid in (SVC, 0):
        d, cfg = folder(mgr.port)
        store = os.path.join(d, "dynpass1.dat")
        # (command line, the file saved, what it then holds)
        SAVES = [
            (["setauthpass", "NewSecret7"], cfg, b"Password=NewSecret7"),
            (["dynpass"], store, b"Pass"),
            (["dynpass"], store, b"Pass"),
            (["setmanager", "mgr.example.net", "5300"], cfg, b"mgr.example.net"),
        ]
        for args, saved, want in SAVES:
            label = "%s's %s of %s" % (WHO[uid], args[0], os.path.basename(saved))
            before = open(saved, "rb").read() if os.path.exists(saved) else b""
            r = run_as(uid, args + [cfg], d)
            R.check(r is not None and r.returncode == 0 and not any("rror" in l for l in out_of(r)),
                    "%s: exit 0: %r" % (label, out_of(r)[-3:]))
            after = open(saved, "rb").read() if os.path.exists(saved) else b""
            R.check(want in after and after != before, "%s: saved" % label)
            R.check(owner_and_mode(saved) == (SVC, 0o600), "%s: the service user's, 0600: %r"
                    % (label, owner_and_mode(saved)))

        # ---- the daemon's PID file
        pidfile = os.path.join(d, "kyv.pid")
        label = "%s's daemon commands" % WHO[uid]
        r = run_as(uid, ["daemon", cfg], d)
        first = pid_in(pidfile)
        R.check(r is not None and r.returncode == 0 and first > 0, "%s: a daemon starts: %r" % (label, out_of(r)))
        if first > 0:
            os.kill(first, signal.SIGKILL)
            wait_gone(first)
        r = run_as(uid, ["deletepidfile", cfg], d)
        R.check(r is not None and r.returncode == 0 and out_of(r) == [] and not os.path.exists(pidfile),
                "%s: deletepidfile removes a killed daemon's file: %r" % (label, out_of(r)))
        r = run_as(uid, ["daemon", cfg], d)
        second = pid_in(pidfile)
        R.check(r is not None and r.returncode == 0 and second > 0 and alive(second),
                "%s: a new daemon starts: %r" % (label, out_of(r)))
        for again, code in (("daemon", 4), ("deletepidfile", 0)):
            r = run_as(uid, [again, cfg], d)
            R.check(r is not None and r.returncode == code and pid_in(pidfile) == second and alive(second),
                    "%s: %s beside it leaves it and its file: %r" % (label, again, out_of(r)))
        r = run_as(uid, ["stop", cfg], d)
        R.check(r is not None and r.returncode == 0 and wait_gone(second, 5) and not os.path.exists(pidfile),
                "%s: stop ends it: %r" % (label, out_of(r)))
        if alive(second):
            os.kill(second, signal.SIGKILL)

    # ---- a configuration that its owner may not open for writing
    d, cfg = folder(mgr.port)
    os.chmod(cfg, 0o400)
    before = open(cfg, "rb").read()
    r = run_as(SVC, ["setauthpass", "NewSecret7", cfg], d)
    out = out_of(r)
    R.check(r is not None and r.returncode == 3 and
            any("only through a file open for writing" in l and cfg in l for l in out),
            "the service user's 0400 configuration: the error names the lock's rule: %r" % out)
    R.check(open(cfg, "rb").read() == before, "the 0400 configuration is unchanged")
R.done()
