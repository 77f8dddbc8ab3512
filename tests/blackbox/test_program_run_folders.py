"""The daemon's files where a service user's system keeps them, as root and
as the service user "kyv48svc" beside another local user "kyv48mate":
- LogFile=/dev/null keeps no log: `daemon` runs for root and for the
  service user; /dev/null as the PID file is still refused;
- root's `stop` and `reopenlog` reach the service user's daemon whose PID
  file lies in a run folder that only root and the service user's own group
  may write (root:kyv48svc 0775, kyv48svc:kyv48svc 2775, or root's 0755
  whose ACL names the service user); in a run folder that a group with
  another member, or another user, may write too (by its mode or its ACL),
  the PID file is refused with a line naming it, and the daemon runs on;
- in a sticky folder (1777), a link of the running user's own (or root's)
  is followed, on the way and at the last step, for the data folder, the
  PID file, the log and the configuration; the same link made by another
  user is refused with a line naming it, and nothing is made through it."""
import os
import subprocess
import sys
import time

from kyv_program import (Results, alive, as_user, base_config, lines, local_users, other_user_base, pid_in,
                         program_for_any_user, wait_for, wait_gone, write_config, output_tail, run_as_user)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvrun-", "run the program as a service user beside another user")
users = local_users()
SVC, MATE, CREW, SVCGRP = users["kyv48svc"], users["kyv48mate"], users["kyv48crew"], users["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
count = [0]


def folder(mode, owner=0, group=None, parent=None):
    count[0] += 1
    d = os.path.join(parent or base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, owner if group is None else group)
    os.chmod(d, mode)
    return d


def run_as(uid, args, d, timeout=30):
    return run_as_user(program, env_of, uid, args, d, timeout)


def out_of(r):
    return output_tail(r, 4)


def config(d, uid, name="k.cfg", **over):
    c = write_config(os.path.join(d, name), base_config(d, 1, **over), mode=0o600)
    os.chown(c, uid, uid)
    return c


def end(pid):
    if pid > 0 and alive(pid):
        os.kill(pid, 9)
        wait_gone(pid)


# ---- LogFile=/dev/null: no log, for root and for the service user; the PID
# file keeps the regular-file rule
for who, uid in (("root", 0), ("the service user", SVC)):
    work = folder(0o755, uid)
    cfg = config(work, uid, System={"LogFile": "/dev/null"})
    r = run_as(uid, ["daemon", cfg], work)
    pid = pid_in(os.path.join(work, "kyv.pid"))
    R.check(r is not None and r.returncode == 0 and pid > 0 and alive(pid),
            "%s: the daemon runs with LogFile=/dev/null: %r" % (who, out_of(r)))
    r = run_as(uid, ["stop", cfg], work)
    R.check(r is not None and r.returncode == 0 and wait_gone(pid), "%s: and stops: %r" % (who, out_of(r)))
    R.check(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"), "/dev/null is left a device")
    end(pid)
    cfg = config(work, uid, "pid.cfg", System={"PidFile": "/dev/null"})
    r = run_as(uid, ["daemon", cfg], work)
    R.check(r is not None and r.returncode == 3 and any("/dev/null" in l for l in out_of(r)),
            "%s: /dev/null as the PID file is refused: %r" % (who, out_of(r)))

# ---- root's stop and reopenlog of the service user's daemon, its PID file
# in a run folder. (case, folder owner, folder group, mode, its ACL entries, accepted)
RUN_FOLDERS = [
    ("root:kyv48svc 0775", 0, SVCGRP, 0o775, (), True),
    ("kyv48svc:kyv48svc 2775", SVC, SVCGRP, 0o2775, (), True),
    ("root:kyv48crew 0775, a group with another member", 0, CREW, 0o775, (), False),
    ("root:root 0755, its ACL naming the service user", 0, 0, 0o755, ("u:kyv48svc:rwx",), True),
    ("root:root 0755, its ACL naming a group with another member", 0, 0, 0o755, ("g:kyv48crew:rwx",), False),
    ("root:root 0755, its ACL naming the service user and another user", 0, 0, 0o755,
     ("u:kyv48svc:rwx", "u:kyv48mate:rwx"), False),
]
for what, owner, group, mode, entries, accepted in RUN_FOLDERS:
    run = folder(mode, owner, group)
    for e in entries:
        subprocess.run(["setfacl", "-m", e, run], check=True)
    work = folder(0o755, SVC)
    pidfile = os.path.join(run, "kyv.pid")
    log = os.path.join(work, "kyv.log")
    cfg = config(work, SVC, System={"PidFile": pidfile})
    os.chmod(cfg, 0o644)
    r = run_as(SVC, ["daemon", cfg], work)
    pid = pid_in(pidfile)
    R.check(r is not None and r.returncode == 0 and pid > 0, "%s: the service user's daemon: %r" % (what, out_of(r)))
    os.rename(log, log + ".1")
    r = run_as(0, ["reopenlog", cfg], work)
    out = out_of(r)
    R.check(r is not None and r.returncode == 0, "%s: root's reopenlog ends with 0: %r" % (what, out))
    if accepted:
        R.check(wait_for(lambda: os.path.exists(log), 10), "%s: the daemon reopened its log: %r" % (what, out))
    else:
        R.check(any(pidfile in l and "kyv48svc" in l for l in out),
                "%s: reopenlog: a line naming the PID file and its owner: %r" % (what, out))
        time.sleep(0.5)
        R.check(not os.path.exists(log), "%s: no signal reached the daemon" % what)
    r = run_as(0, ["stop", cfg], work)
    out = out_of(r)
    R.check(r is not None and r.returncode == 0, "%s: root's stop ends with 0: %r" % (what, out))
    if accepted:
        R.check(wait_gone(pid), "%s: root's stop ended the daemon" % what)
    else:
        R.check(any(pidfile in l and "kyv48svc" in l for l in out),
                "%s: stop: a line naming the PID file and its owner: %r" % (what, out))
        R.check(alive(pid), "%s: the daemon runs on" % what)
    end(pid)

# ---- links in a sticky folder. Each run's files lie in its own folder and
# are named through a sticky folder: the data folder and the PID file's
# folder through a link on the way, the log and the configuration through a
# link at the last step. (case, the link of another user's)
LINKED = [None, "WriteDir", "PidFile", "LogFile", "configuration"]
for who, uid in (("root", 0), ("the service user", SVC)):
    sticky = folder(0o1777)
    for foreign in LINKED:
        label = "%s, %s" % (who, "own links" if foreign is None else "another user's link for the " + foreign)
        own = folder(0o755, uid)
        data = folder(0o755, uid, parent=own)
        tag = "l%d" % count[0]

        def link(target, name, kind):
            path = os.path.join(sticky, "%s-%s" % (tag, name))
            os.symlink(target, path)
            link_owner = MATE if kind == foreign else uid
            os.lchown(path, link_owner, link_owner)
            return path

        log = os.path.join(own, "kyv.log")
        cfg = config(own, uid, System={"WriteDir": link(data, "data", "WriteDir"),
                                       "PidFile": os.path.join(link(own, "run", "PidFile"), "kyv.pid"),
                                       "LogFile": link(log, "log", "LogFile")})
        cfg_link = link(cfg, "cfg", "configuration")
        r = run_as(uid, ["daemon", cfg_link], own)
        out = out_of(r)
        pid = pid_in(os.path.join(own, "kyv.pid"))
        if foreign is None:
            R.check(r is not None and r.returncode == 0 and pid > 0 and alive(pid),
                    "%s: the daemon runs: %r" % (label, out))
            R.check(os.path.exists(log), "%s: its log is written through the link" % label)
            r = run_as(uid, ["setauthpass", "n3w", cfg_link], own)
            R.check(r is not None and r.returncode == 0 and b"Password=n3w" in open(cfg, "rb").read(),
                    "%s: setauthpass saves the configuration through the link: %r" % (label, out_of(r)))
            R.check(os.path.islink(cfg_link), "%s: the link stays a link" % label)
            r = run_as(uid, ["stop", cfg_link], own)
            R.check(r is not None and r.returncode == 0 and wait_gone(pid), "%s: stop: %r" % (label, out_of(r)))
        else:
            R.check(r is not None and r.returncode == 3 and pid == 0, "%s: refused, exit 3: %r" % (label, out))
            R.check(any(os.path.join(sticky, tag) in l for l in out), "%s: a line naming the link: %r" % (label, out))
            R.check(os.listdir(data) == [] and not os.path.exists(os.path.join(own, "kyv.pid")),
                    "%s: nothing made through the links" % label)
            if foreign == "configuration":
                r = run_as(uid, ["setauthpass", "n3w", cfg_link], own)
                R.check(r is not None and r.returncode == 3 and b"Password=n3w" not in open(cfg, "rb").read(),
                        "%s: setauthpass refuses it too: %r" % (label, out_of(r)))
        end(pid)

R.done()
