"""Whether a daemon runs is told by the write lock it holds on its PID file,
never by who a process under the file's number is:
- two gateways of the service user (kyv48svc) and two of root's, one of
  each running: a stale PID file of a gateway that does not run (no
  process holds it) with the running daemon's number planted, as after a
  crash once the number is reused; `stop` and `reopenlog` of that gateway,
  by its owner and by root, signal nothing (the running daemon goes on and
  does not reopen its log), `deletepidfile` removes the stale file and
  `daemon` starts; `stop` from another PID namespace, where the daemon has
  no number, signals nothing and says so;
- a killed daemon's PID file whose number another process has by now:
  root's process or another user's (kyv48mate), holding a shared lock on the
  file (a flock, or a process lock as a file server makes of a reader's
  flock) or none, under the ordinary /proc and hidepid=2 (a private mount
  namespace): the service user's `deletepidfile` removes the file, its
  `daemon` starts, and its `stop` ends that daemon and nothing else."""
import os
import signal
import subprocess
import sys
import time

from kyv_program import (Results, alive, as_user, base_config, lines, local_users, other_user_base, pid_in,
                         program_for_any_user, run_as_user, wait_for, wait_gone, write_config)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvdlocks-", "run daemons of the service user's and root's beside each other")
USERS = local_users()
SVC, MATE = USERS["kyv48svc"], USERS["kyv48mate"]
SVC_GROUP = USERS["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
os.chmod(bindir, 0o755)
program, env_of = program_for_any_user(exe, bindir)
WHO = {0: "root", SVC: "the service user", MATE: "kyv48mate"}


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else ["(did not end)"]


class Gateway:
    def __init__(self, name, owner):
        self.name = name
        self.owner = owner
        group = SVC_GROUP if owner == SVC else 0
        self.d = os.path.join(base, name)
        os.mkdir(self.d)
        os.chown(self.d, owner, group)
        os.chmod(self.d, 0o755)
        self.cfg = write_config(os.path.join(self.d, "k.cfg"), base_config(self.d, 1))
        os.chown(self.cfg, owner, group)
        self.pidfile = os.path.join(self.d, "kyv.pid")
        self.log = os.path.join(self.d, "kyv.log")
        self.group = group

    def run(self, uid, command, timeout=30):
        return run_as_user(program, env_of, uid, [command, self.cfg], self.d, timeout)

    def start(self):
        r = self.run(self.owner, "daemon")
        pid = pid_in(self.pidfile)
        ok = r is not None and r.returncode == 0 and pid > 0 and alive(pid)
        R.check(ok, "%s: its daemon starts: %r" % (self.name, out_of(r)))
        return pid if ok else 0

    def plant(self, number):
        """A stale PID file of the owner's (0644) that names number."""
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % number)
        os.chown(self.pidfile, self.owner, self.group)
        os.chmod(self.pidfile, 0o644)


def stop_pid(pid):
    if pid > 0 and alive(pid):
        os.kill(pid, signal.SIGTERM)
        if not wait_gone(pid, 15):
            os.kill(pid, signal.SIGKILL)


# ---- each other's numbers in stale PID files
A, B = Gateway("svc-a", SVC), Gateway("svc-b", SVC)
Q, P = Gateway("root-q", 0), Gateway("root-p", 0)
running = {B.name: B.start(), P.name: P.start()}
# (who runs the command, the gateway whose PID file is stale, the running
# gateway whose number is planted in it)
CASES = [(SVC, A, B), (0, A, B), (SVC, A, P), (0, A, P), (0, Q, P), (0, Q, B)]
for uid, stale, live in CASES:
    daemon = running[live.name]
    label = "%s's commands of %s, its stale PID file naming %s's daemon" % (WHO[uid], stale.name, live.name)
    for command in ("stop", "reopenlog"):
        stale.plant(daemon)
        if os.path.exists(live.log):
            os.rename(live.log, live.log + ".moved")
        r = stale.run(uid, command)
        R.check(r is not None and r.returncode == 0, "%s: %s exits 0: %r" % (label, command, out_of(r)))
        time.sleep(0.3)
        R.check(alive(daemon), "%s: %s leaves %s's daemon running" % (label, command, live.name))
        R.check(not os.path.exists(live.log), "%s: %s does not make %s's daemon reopen its log"
                % (label, command, live.name))
    stale.plant(daemon)
    r = stale.run(uid, "deletepidfile")
    R.check(r is not None and r.returncode == 0 and out_of(r) == [] and not os.path.exists(stale.pidfile),
            "%s: deletepidfile removes the stale file: %r" % (label, out_of(r)))
    stale.plant(daemon)
    if uid == stale.owner:
        r = stale.run(uid, "daemon")
        own = pid_in(stale.pidfile)
        R.check(r is not None and r.returncode == 0 and own not in (0, daemon) and alive(own),
                "%s: daemon starts: %r" % (label, out_of(r)))
        r = stale.run(uid, "stop")
        R.check(r is not None and r.returncode == 0 and wait_gone(own, 5) and alive(daemon),
                "%s: stop ends that daemon alone: %r" % (label, out_of(r)))
    R.check(alive(daemon), "%s: %s's daemon still runs" % (label, live.name))
# From another PID namespace (a container beside the host's gateway) the
# daemon has no number: it is not signalled, and the operator is told so.
r = subprocess.run(["unshare", "-p", "-f", "--mount-proc", program, "stop", P.cfg], capture_output=True,
                   timeout=30, env=env_of(P.d), cwd=P.d)
R.check(r.returncode == 0 and any("out of this system's sight" in l for l in out_of(r)) and
        alive(running[P.name]), "stop from another PID namespace signals nothing and says why: %r" % out_of(r))
# The running daemons themselves are reached.
for g in (B, P):
    r = g.run(g.owner, "reopenlog")
    R.check(r is not None and r.returncode == 0 and wait_for(lambda: os.path.exists(g.log), timeout=5),
            "%s: its own reopenlog makes its daemon reopen its log: %r" % (g.name, out_of(r)))
    r = g.run(0, "stop")
    R.check(r is not None and r.returncode == 0 and wait_gone(running[g.name], 5) and
            not os.path.exists(g.pidfile), "%s: root's stop ends its daemon: %r" % (g.name, out_of(r)))
for pid in running.values():
    stop_pid(pid)


# ---- a killed daemon's number now another process's
def holder_of(uid, path, shared):
    """uid's process, until killed, with a shared lock on path: "flock", a
    process lock ("posix", the form a file server gives a reader's flock),
    or none."""
    line = "echo held; exec sleep 120"
    cmd = {"flock": ["flock", "-s", path, "-c", line], None: ["sh", "-c", line],
           "posix": ["python3", "-c", "import fcntl, sys, time\nf = open(sys.argv[1])\n"
                     "fcntl.lockf(f, fcntl.LOCK_SH)\nprint('held', flush=True)\ntime.sleep(120)\n", path]}[shared]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                         **as_user(uid))
    held = p.stdout.readline().strip() == b"held"
    return p, held


def in_hidepid2(g, uid, command):
    """g's command run by uid in a private mount namespace whose /proc is
    mounted with hidepid=2."""
    gid = as_user(uid)["group"]
    line = ("mount -t proc -o hidepid=2 proc /proc && exec setpriv --reuid=%d --regid=%d --init-groups %s %s %s"
            % (uid, gid, program, command, g.cfg))
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", line], capture_output=True,
                              timeout=30, env=env_of(g.d), cwd=g.d)
    except subprocess.TimeoutExpired:
        return None


S = Gateway("svc-killed", SVC)
# (the process's user, the shared lock it holds, how /proc shows it)
HOLDERS = [(0, "flock", "ordinary"), (0, None, "ordinary"), (MATE, "flock", "hidepid=2"), (0, "flock", "hidepid=2"),
           (MATE, None, "hidepid=2"), (MATE, "posix", "ordinary"), (0, "posix", "hidepid=2")]
for uid, shared, proc in HOLDERS:
    label = "a killed daemon's PID file, its number %s's process%s, /proc %s" % (
        WHO[uid], " with a shared %s lock on it" % shared if shared else "", proc)
    first = S.start()
    if first:
        os.kill(first, signal.SIGKILL)
        R.check(wait_gone(first), "%s: the killed daemon is gone" % label)
    os.chmod(S.pidfile, 0o644)
    holder, held = holder_of(uid, S.pidfile, shared)
    R.check(held, "%s: the process runs" % label)
    run = (lambda c: in_hidepid2(S, SVC, c)) if proc == "hidepid=2" else (lambda c: S.run(SVC, c))
    S.plant(holder.pid)
    r = run("deletepidfile")
    R.check(r is not None and r.returncode == 0 and out_of(r) == [] and not os.path.exists(S.pidfile),
            "%s: deletepidfile removes it: %r" % (label, out_of(r)))
    S.plant(holder.pid)
    r = run("daemon")
    second = pid_in(S.pidfile)
    R.check(r is not None and r.returncode == 0 and second not in (0, holder.pid) and alive(second),
            "%s: daemon starts: %r" % (label, out_of(r)))
    r = run("stop")
    R.check(r is not None and r.returncode == 0 and wait_gone(second, 5),
            "%s: stop ends the new daemon: %r" % (label, out_of(r)))
    R.check(holder.poll() is None, "%s: the process under the old number still runs" % label)
    stop_pid(second)
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
R.done()
