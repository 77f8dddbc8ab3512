"""A start of the daemon judges the process that its PID file names by what
can be known of it, whatever /proc shows, and as root and a service user
(kyv48svc) beside another user (kyv48mate):
- root's daemon of the service user's configuration (the PID file the
  service user's): the service user's `daemon` ends with 4 ("already
  running?") under the ordinary /proc, hidepid=1 and hidepid=2 (a private
  mount namespace), and no second daemon starts;
- root's daemon with its own 0644 PID file in a sticky 1777 folder: the
  service user's start ends with 4 the same way, not with an error of
  opening the file;
- a stale PID file of the service user's that names another user's process,
  which holds a shared lock on it (as after a crash, the number reused): it
  names no daemon of this account's; `deletepidfile` removes it and
  `daemon` starts."""
import fcntl
import os
import signal
import subprocess
import sys

from kyv_program import (Results, as_user, base_config, lines, local_users, other_user_base, pid_in,
                         program_for_any_user, run_as_user, wait_for, wait_gone, write_config)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvdprocs-", "run the program as other users beside root's daemon")
USERS = local_users()
SVC, MATE = USERS["kyv48svc"], USERS["kyv48mate"]
SVC_GROUP = USERS["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
os.chmod(bindir, 0o755)
program, env_of = program_for_any_user(exe, bindir)
ALREADY = "KYV client daemon already running? (check %s)"


def folder(name, mode, owner, group):
    d = os.path.join(base, name)
    os.mkdir(d)
    os.chown(d, owner, group)
    os.chmod(d, mode)
    return d


def config_in(d, owner, group, name="k.cfg"):
    c = write_config(os.path.join(d, name), base_config(d, 1))
    os.chown(c, owner, group)
    os.chmod(c, 0o644)
    return c


def in_namespace(uid, args, d, hidepid):
    """The program run by uid in a private mount namespace whose /proc is
    mounted with hidepid."""
    gid = as_user(uid)["group"]
    line = ("mount -t proc -o hidepid=%d proc /proc && exec setpriv --reuid=%d --regid=%d --init-groups %s %s"
            % (hidepid, uid, gid, program, " ".join(args)))
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", line], capture_output=True,
                              timeout=60, env=env_of(d), cwd=d)
    except subprocess.TimeoutExpired:
        return None


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else ["(did not end)"]


def stop_daemon(pidfile):
    pid = pid_in(pidfile)
    if pid > 0:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
        wait_gone(pid, 15)


# ---- root's daemon of the service user's configuration
d = folder("svc", 0o755, SVC, SVC_GROUP)
cfg = config_in(d, SVC, SVC_GROUP)
pidfile = os.path.join(d, "kyv.pid")
r = run_as_user(program, env_of, 0, ["daemon", cfg], d)
first = pid_in(pidfile)
R.check(r is not None and r.returncode == 0 and first > 0, "root's daemon starts: %r" % out_of(r))
R.check(os.stat(pidfile).st_uid == SVC, "its PID file is the service user's")
for how in ("ordinary", 1, 2):
    r = run_as_user(program, env_of, SVC, ["daemon", cfg], d) if how == "ordinary" else \
        in_namespace(SVC, ["daemon", cfg], d, how)
    label = "/proc %s" % (how if how == "ordinary" else "hidepid=%d" % how)
    R.check(r is not None and r.returncode == 4 and out_of(r) == [ALREADY % pidfile],
            "%s: the service user's start beside root's daemon ends with 4: %r" % (label, out_of(r)))
    R.check(pid_in(pidfile) == first, "%s: the PID file still names root's daemon" % label)
stop_daemon(pidfile)

# ---- root's daemon, its own PID file in a sticky folder
d = folder("sticky", 0o1777, 0, 0)
cfg = config_in(d, 0, 0)
pidfile = os.path.join(d, "kyv.pid")
r = run_as_user(program, env_of, 0, ["daemon", cfg], d)
first = pid_in(pidfile)
R.check(r is not None and r.returncode == 0 and first > 0, "root's daemon in a sticky folder: %r" % out_of(r))
st = os.stat(pidfile)
R.check(st.st_uid == 0 and st.st_mode & 0o777 == 0o644, "its PID file is root's, 0644: %o" % st.st_mode)
r = run_as_user(program, env_of, SVC, ["daemon", cfg], d)
R.check(r is not None and r.returncode == 4 and out_of(r) == [ALREADY % pidfile],
        "the service user's start beside it ends with 4: %r" % out_of(r))
R.check(pid_in(pidfile) == first, "the PID file still names root's daemon")
stop_daemon(pidfile)

# ---- a stale PID file that names another user's process holding its lock
d = folder("stale", 0o755, SVC, SVC_GROUP)
cfg = config_in(d, SVC, SVC_GROUP)
pidfile = os.path.join(d, "kyv.pid")
with open(pidfile, "w") as f:
    f.write("1\n")
os.chown(pidfile, SVC, SVC_GROUP)
os.chmod(pidfile, 0o644)
holder = subprocess.Popen(["/usr/bin/python3", "-c", "import fcntl, sys, time\n"
                           "f = open(sys.argv[1])\nfcntl.flock(f, fcntl.LOCK_SH)\nprint('held', flush=True)\n"
                           "time.sleep(120)\n", pidfile], stdout=subprocess.PIPE, **as_user(MATE))
R.check(holder.stdout.readline().strip() == b"held", "another user's process holds a shared lock on the file")
# As after a crash: the daemon's number is now that process's.
with open(pidfile, "w") as f:
    f.write("%d\n" % holder.pid)
for args, want in ((["deletepidfile", cfg], 0), (["daemon", cfg], 0)):
    r = run_as_user(program, env_of, SVC, args, d)
    R.check(r is not None and r.returncode == want and not any("ERROR" in l or "running" in l for l in out_of(r)),
            "%s beside another user's process under the stale number: %r" % (args[0], out_of(r)))
    if args[0] == "deletepidfile":
        R.check(not os.path.exists(pidfile), "deletepidfile removed the stale file")
daemon = pid_in(pidfile)
R.check(daemon not in (0, holder.pid) and wait_for(lambda: os.path.exists("/proc/%d" % daemon), timeout=5),
        "the service user's daemon runs: %d" % daemon)
stop_daemon(pidfile)
holder.kill()
holder.wait()
R.done()
