"""Locks that a user who may only read takes (`flock -s` or `flock -x` of
another local user, kyv48mate, a member of the group that may read the
service user's folder and files) delay and stop nothing of the program's:
- the saves of `dynpass` and `setauthpass`, by root and by the service
  user, with such a lock on the saved file or on its folder (before the
  file exists): they end at once, save the value and leave no lock file;
- root's shared lock on the service user's 0600 configuration or password
  store: the save waits for it within its bound, or fails saying that
  another program holds a lock on the file;
- the save of an announced backup server in the login: "Login phase 2"
  follows "Login phase 1" without the lock's wait and the backup server
  is stored; the save waits beside the login for a program of the
  service user's that holds the file's own lock;
- the daemon's start and `deletepidfile` after a daemon was killed with
  SIGKILL: the PID file it left is stale whoever holds a lock on it; the
  daemon started then keeps another from starting, and deletepidfile
  leaves its file."""
import datetime
import os
import re
import signal
import subprocess
import sys
import time

from kyv_program import (STAMP, Program, Results, alive, as_user, base_config, lines, local_users, other_user_base,
                         pid_in, program_for_any_user, wait_for, wait_gone, write_config, output_tail, run_as_user)
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvreaders-", "hold locks as another user and run the program as a service user")
USERS = local_users()
CREW, SVC, MATE = USERS["kyv48crew"], USERS["kyv48svc"], USERS["kyv48mate"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
WHO = {0: "root", SVC: "the service user"}
count = [0]
# Well below the save's lock bound (5 s), which a reader's lock made every
# save wait before it failed; far above a save's own time.
NO_WAIT = 4.0
SAVE_WAIT = 5.0


def folder():
    """The service user's folder, which the group (and so kyv48mate) may read."""
    count[0] += 1
    d = os.path.join(base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, SVC, CREW)
    os.chmod(d, 0o750)
    return d


def svc_file(path, mode):
    os.chown(path, SVC, CREW)
    os.chmod(path, mode)


out_of = output_tail


def run_as(uid, args, d, timeout=40):
    t0 = time.monotonic()
    r = run_as_user(program, env_of, uid, args, d, timeout)
    return r, time.monotonic() - t0


class Reader:
    """uid (kyv48mate) holding `flock <kind> path` for seconds or until
    released (its command, which keeps the lock too, ends with it: a
    session of its own)."""

    def __init__(self, path, kind, uid=MATE, seconds=120):
        self.p = subprocess.Popen(["flock", kind, path, "-c", "echo held; exec sleep %d" % seconds],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                  **as_user(uid))
        self.held = self.p.stdout.readline().strip() == b"held"

    def release(self):
        try:
            os.killpg(self.p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.p.wait()


# ---- saves with a reader's lock on the file or its folder. (saver, command,
# what the reader locks: the file saved, or "." its folder while the file
# does not exist yet, flock kind)
SAVES = [
    (SVC, ["dynpass"], "dynpass1.dat", "-s"),
    (0, ["dynpass"], "dynpass1.dat", "-x"),
    (SVC, ["dynpass"], ".", "-s"),
    (0, ["dynpass"], ".", "-x"),
    (SVC, ["setauthpass", "NewSecret7"], "k.cfg", "-s"),
    (0, ["setauthpass", "NewSecret7"], "k.cfg", "-x"),
]
with KyvSysMgrServer({"DP": ["Pass%d" % i for i in range(20)]}) as mgr:
    for saver, args, held, kind in SAVES:
        d = folder()
        cfg = write_config(os.path.join(d, "k.cfg"), base_config(
            d, 1, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0}))
        store = os.path.join(d, "dynpass1.dat")
        svc_file(cfg, 0o640)
        if held != "." and args[0] == "dynpass":
            r, _ = run_as(SVC, ["dynpass", cfg], d)
            R.check(r is not None and r.returncode == 0 and os.path.exists(store), "the first store: %r" % out_of(r))
            svc_file(store, 0o640)
        target = d if held == "." else os.path.join(d, held)
        saved = store if args[0] == "dynpass" else cfg
        before = open(saved, "rb").read() if os.path.exists(saved) else b""
        label = "%s's %s, kyv48mate's flock %s on the %s" % (WHO[saver], args[0], kind,
                                                            "folder" if held == "." else "file")
        reader = Reader(target, kind)
        R.check(reader.held, "%s: the reader holds the lock" % label)
        r, took = run_as(saver, args + [cfg], d)
        reader.release()
        out = out_of(r)
        R.check(r is not None and r.returncode == 0, "%s: exit 0: %r" % (label, out[-3:]))
        R.check(took < NO_WAIT, "%s: ends without waiting on the reader (%.1f s)" % (label, took))
        after = open(saved, "rb").read() if os.path.exists(saved) else b""
        if args[0] == "dynpass":
            R.check(after != before and b"Pass" in after, "%s: the new password stored" % label)
        else:
            R.check(b"Password=NewSecret7" in after, "%s: the password saved" % label)
        R.check(not any("lock file" in l for l in out), "%s: no lock-file message: %r" % (label, out))
        left = [n for n in os.listdir(d) if n.startswith(".")]
        R.check(left == [], "%s: no lock or helper file stays: %r" % (label, left))


# ---- root's shared lock (a backup or sync tool, an administrator's flock
# around a copy) on the service user's files that only it may read, which
# the saves lock as well: held for less than the save's wait, the save waits
# and goes through; held for longer, it fails and says that another program
# holds a lock on the file, never that the file is a stale lock file to
# remove. (command, the file locked, seconds held)
OWNER_ONLY = [
    (["setauthpass", "NewSecret7"], "k.cfg", 1.5),
    (["setauthpass", "NewSecret7"], "k.cfg", 30),
    (["dynpass"], "dynpass1.dat", 1.5),
    (["dynpass"], "dynpass1.dat", 30),
]
with KyvSysMgrServer({"DP": ["Pass%d" % i for i in range(20)]}) as mgr:
    for args, held, seconds in OWNER_ONLY:
        d = folder()
        cfg = write_config(os.path.join(d, "k.cfg"), base_config(
            d, 1, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0}))
        svc_file(cfg, 0o600)
        target = os.path.join(d, held)
        if args[0] == "dynpass":
            r, _ = run_as(SVC, ["dynpass", cfg], d)
            R.check(r is not None and r.returncode == 0 and os.path.exists(target), "the first store: %r" % out_of(r))
            svc_file(target, 0o600)
        before = open(target, "rb").read()
        label = "the service user's %s, root's flock -s on its 0600 %s for %g s" % (args[0], held, seconds)
        reader = Reader(target, "-s", 0, seconds)
        R.check(reader.held, "%s: root holds the lock" % label)
        r, took = run_as(SVC, args + [cfg], d)
        reader.release()
        out = out_of(r)
        after = open(target, "rb").read()
        R.check(not any("stale lock file" in l or "remove" in l for l in out),
                "%s: no advice to remove the file: %r" % (label, out))
        if seconds < SAVE_WAIT:
            R.check(r is not None and r.returncode == 0 and after != before and took >= seconds - 0.5,
                    "%s: waits and saves (%.1f s): %r" % (label, took, out[-3:]))
        else:
            R.check(after == before and any(held in l and "is locked by another program" in l for l in out),
                    "%s: fails after the wait, naming the lock on the file (%.1f s): %r" % (label, took, out))
            if args[0] == "setauthpass":
                R.check(r is not None and r.returncode == 3, "%s: exit 3" % label)


# ---- a backup server announced in the login while a reader holds a lock on
# the backup-servers file (0644) or on the data folder (0755) before the
# file exists; and while another program of the service user's holds the
# file's own lock for a few seconds, which the save waits for, beside the
# login. (who runs, who holds, what is locked, flock kind, seconds held)
def stamp_of(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")


def login_run(uid, d, backup):
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1", BN=backup, BP="5300"),
                         S.expect_line(b"RX0"), S.wait(1500)])
    port = srv.start()
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, port))
    svc_file(cfg, 0o640)
    c = Program(program, ["debug", cfg], d, env=env_of(d), cwd=d, **as_user(uid))
    c.wait_line(r"New Backup server: |saving backup server info", timeout=30)
    code = c.finish(signal.SIGINT)
    srv.stop()
    return code, c.out


LOGINS = [
    (SVC, MATE, "backupserver1.dat", "-s", 120),
    (0, MATE, "backupserver1.dat", "-x", 120),
    (SVC, MATE, ".", "-s", 120),
    (SVC, SVC, ".backupserver1.dat.$lock", "-x", 4),
]
for uid, holder, held, kind, seconds in LOGINS:
    d = folder()
    os.chmod(d, 0o755)
    backup_file = os.path.join(d, "backupserver1.dat")
    label = "%s's login, %s's flock %s on the %s" % (
        WHO[uid], "kyv48mate" if holder == MATE else "the service user", kind,
        "folder" if held == "." else "lock file" if held.startswith(".") else "file")
    if held != ".":
        code, out = login_run(SVC, d, "old.example")
        R.check(os.path.exists(backup_file) and b"old.example" in open(backup_file, "rb").read(),
                "%s: the first backup server stored: %r" % (label, out[-5:]))
        svc_file(backup_file, 0o644)
    reader = Reader(os.path.join(d, held) if held != "." else d, kind, holder, seconds)
    R.check(reader.held, "%s: the holder holds the lock" % label)
    code, out = login_run(uid, d, "backup.example")
    reader.release()
    phases = [l for l in out if re.match(STAMP + r"Login phase [12] \.\.\.$", l)]
    R.check(len(phases) >= 2, "%s: both login phases logged: %r" % (label, out[-10:]))
    if len(phases) >= 2:
        gap = (stamp_of(phases[1]) - stamp_of(phases[0])).total_seconds()
        R.check(gap < min(NO_WAIT, seconds / 2), "%s: phase 2 follows phase 1 without the lock's wait (%.2f s)"
                % (label, gap))
    R.check(any(re.match(STAMP + r"New Backup server: backup\.example:5300$", l) for l in out) and
            not any("saving backup server info" in l for l in out), "%s: saved: %r" % (label, out[-8:]))
    R.check(os.path.exists(backup_file) and b"backup.example" in open(backup_file, "rb").read(),
            "%s: the announced backup server is in the file" % label)
    R.check(code == 0, "%s: ends with 0 on SIGINT, got %r" % (label, code))


# ---- the PID file of a daemon killed with SIGKILL, with a reader's lock on
# it. (who runs, the command, flock kind) The daemon that starts then still
# keeps another from starting, and deletepidfile leaves its file, while the
# reader holds the old file's lock.
PIDS = [
    (SVC, "daemon", "-s"),
    (0, "daemon", "-x"),
    (SVC, "deletepidfile", "-x"),
    (0, "deletepidfile", "-s"),
]
for uid, command, kind in PIDS:
    d = folder()
    os.chmod(d, 0o755)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1))
    svc_file(cfg, 0o640)
    pidfile = os.path.join(d, "kyv.pid")
    label = "%s's %s, kyv48mate's flock %s on a killed daemon's PID file" % (WHO[uid], command, kind)
    r, _ = run_as(SVC, ["daemon", cfg], d)
    first = pid_in(pidfile)
    R.check(r is not None and r.returncode == 0 and first > 0, "%s: the first daemon starts: %r" % (label, out_of(r)))
    if first > 0:
        os.kill(first, signal.SIGKILL)
        R.check(wait_gone(first), "%s: the first daemon is gone" % label)
    os.chmod(pidfile, 0o644)
    reader = Reader(pidfile, kind)
    R.check(reader.held, "%s: the reader holds the lock" % label)
    r, _ = run_as(uid, [command, cfg], d)
    out = out_of(r)
    if command == "daemon":
        R.check(r is not None and r.returncode == 0, "%s: starts: %r" % (label, out))
        second = pid_in(pidfile)
        R.check(second > 0 and second != first and alive(second), "%s: a new daemon runs, named by the PID file"
                % label)
        for again, code in (("daemon", 4), ("deletepidfile", 0)):
            r, _ = run_as(uid, [again, cfg], d)
            R.check(r is not None and r.returncode == code and pid_in(pidfile) == second and alive(second),
                    "%s, %s again: the running daemon and its file stay: %r" % (label, again, out_of(r)))
        R.check(r is not None and any("is running" in l for l in out_of(r)),
                "%s: deletepidfile says that the daemon runs: %r" % (label, out_of(r)))
        run_as(0, ["stop", cfg], d)
        if not wait_gone(second, 10):
            os.kill(second, signal.SIGKILL)
        R.check(wait_gone(second), "%s: the new daemon ends on stop" % label)
    else:
        R.check(r is not None and r.returncode == 0 and not os.path.exists(pidfile) and
                not any("ERROR" in l for l in out), "%s: the stale file goes: %r" % (label, out))
    reader.release()

R.done()
