"""The daemon, its control commands and the radio markers beside another
user (`nobody`), as root and as a service user:
- an existing marker of another user is the wanted state of an INVERTED
  output: `down` run by a user who may not write it passes;
- stop and reopenlog by a user who may not signal the daemon say so, name
  the PID and the daemon's user, and end with 0; the daemon runs on;
- a PID file that root prepared in a root folder for the service user is
  used as it is, and nothing else is made in that folder;
- in a folder every user may write (1777), another user's PID file or log
  is refused with a line that names its owner, and is left as it was; the
  lines of these refusals carry no internal number;
- in such a folder, another local user's file or FIFO at the name that
  earlier versions locked beside a saved file (".<name>.$lock"), put there
  before each save, stops no save of root's or of the service user's, and
  stays as it was."""
import fcntl
import os
import subprocess
import sys

from kyv_program import (NOBODY, Results, alive, as_user, base_config, lines, local_users, other_user_base,
                         program_for_any_user, wait_gone, write_config)
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvusers-", "run the program as another user and to give files to one")
NOBODY_TEXT = 'user "nobody" (uid 65534)'
# A group that others are members of: its folders are open to them.
USERS = local_users()
CREW, SVC, MATE = USERS["kyv48crew"], USERS["kyv48svc"], USERS["kyv48mate"]
ROOT_TEXT = 'user "root" (uid 0)'
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
count = [0]


def folder(mode, owner=0):
    count[0] += 1
    d = os.path.join(base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, owner)
    os.chmod(d, mode)
    return d


def config(d, name="k.cfg", **over):
    c = write_config(os.path.join(d, name), base_config(d, 1, **over))
    os.chmod(c, 0o644)
    return c


def run_as(uid, args, d, timeout=30):
    """The program run by uid (0: root) with its working folder d; None when
    it did not end in time."""
    e = env_of(d)
    kw = {} if uid == 0 else {"user": uid, "group": uid, "extra_groups": []}
    try:
        return subprocess.run([program] + args, capture_output=True, timeout=timeout, env=e, cwd=d, **kw)
    except subprocess.TimeoutExpired:
        return None


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else ["(did not end)"]


def file_of(path, uid, mode=0o644, data=b""):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, uid)
    os.chmod(path, mode)


def state(path):
    """Owner, mode and content; None when nothing is there."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    return (st.st_uid, st.st_mode, open(path, "rb").read())


def end_daemons_of(cfg):
    """Kills what a failing program left running on cfg (a daemon that took
    another user's file as its own)."""
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and cfg.encode() in open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0"):
                os.kill(int(entry), 9)
        except OSError:
            pass


def no_internal_number(label, out):
    R.check(not any("[5368" in l for l in out), "%s: no internal error number: %r" % (label, out))


# ---- an existing marker of another user: an INVERTED output's off state.
# (case, folder mode, folder owner, marker mode); the marker is root's and
# `down` runs as nobody, who may not write it.
MARKERS = [
    ("in a shared folder", 0o1777, 0, 0o644),
    ("in a shared folder, unreadable", 0o1777, 0, 0o600),
    ("in the radio user's own folder", 0o755, 0, 0o644),
]
for what, mode, owner, mmode in MARKERS:
    d = folder(mode, owner)
    marker = os.path.join(d, "ptt")
    file_of(marker, 0, mmode)
    work = folder(0o755, NOBODY)
    cfg = config(work, Radio={"PTT": "FILE:%s:w:inv" % marker, "COS": None, "LIGHT": None, "STATIC": None})
    r = run_as(NOBODY, ["down", cfg], work)
    out = out_of(r)
    R.check(r is not None and r.returncode == 0 and not any("ERROR" in l for l in out),
            "down with root's marker %s: exit 0, no error: %r" % (what, out[-3:]))
    R.check(state(marker) == (0, 0o100000 | mmode, b""), "%s: the marker stays as it was" % what)

# ---- stop and reopenlog by a user who may not signal the daemon
d = folder(0o755)
cfg = config(d)
pidfile = os.path.join(d, "kyv.pid")
r = run_as(0, ["daemon", cfg], d)
R.check(r is not None and r.returncode == 0, "root's daemon starts: %r" % (out_of(r),))
pid = int(open(pidfile).read()) if os.path.exists(pidfile) else 0
log = os.path.join(d, "kyv.log")
os.rename(log, log + ".1")
for command in ("stop", "reopenlog"):
    r = run_as(NOBODY, [command, cfg], d)
    err = lines(r.stderr) if r is not None else []
    R.check(r is not None and r.returncode == 0, "%s as nobody: exit 0: %r" % (command, out_of(r)))
    R.check(err == ["ERROR: the KYV client daemon [PID %d] was not signalled: it is a process of %s, which this "
                    "user is not permitted to signal (Operation not permitted); run %s as that user or as root"
                    % (pid, ROOT_TEXT, command)],
            "%s as nobody: the line that says why: %r" % (command, err))
    R.check(pid > 0 and alive(pid), "%s as nobody: the daemon runs on" % command)
R.check(not os.path.exists(log), "the daemon got no SIGHUP: no new log")
r = run_as(0, ["stop", cfg], d)
R.check(r is not None and r.returncode == 0 and r.stderr == b"" and wait_gone(pid),
        "stop as root ends it: %r" % (out_of(r),))

# ---- a PID file that root prepared in its own folder for the service user
rundir = folder(0o755)
pidfile = os.path.join(rundir, "kyv.pid")
file_of(pidfile, NOBODY)
work = folder(0o755, NOBODY)
cfg = config(work, System={"PidFile": pidfile})
r = run_as(NOBODY, ["daemon", cfg], work)
R.check(r is not None and r.returncode == 0, "the service user's daemon starts: %r" % (out_of(r),))
data = open(pidfile, "rb").read()
pid = int(data) if data.strip().isdigit() else 0
R.check(pid > 0 and alive(pid) and os.stat("/proc/%d" % pid).st_uid == NOBODY,
        "its PID is in the prepared file: %r" % data)
R.check(os.listdir(rundir) == ["kyv.pid"], "nothing else made in root's folder: %r" % os.listdir(rundir))
r = run_as(NOBODY, ["stop", cfg], work)
R.check(r is not None and r.returncode == 0 and (pid == 0 or wait_gone(pid)),
        "the service user stops it: %r" % (out_of(r),))
R.check(os.listdir(rundir) == ["kyv.pid"], "root's folder after the stop: %r" % os.listdir(rundir))

# ---- root on the service user's files in the service user's own folder:
# they are that user's to give, and root stops its daemon
work = folder(0o755, NOBODY)
cfg = config(work)
r = run_as(NOBODY, ["daemon", cfg], work)
data = open(os.path.join(work, "kyv.pid"), "rb").read() if r is not None and r.returncode == 0 else b""
pid = int(data) if data.strip().isdigit() else 0
R.check(pid > 0 and alive(pid), "the service user's daemon in its own folder: %r %r" % (out_of(r), data))
r = run_as(0, ["stop", cfg], work)
R.check(r is not None and r.returncode == 0 and r.stderr == b"" and (pid == 0 or wait_gone(pid)),
        "root stops it: %r" % (out_of(r),))

# ---- another user's PID file or log in a folder others may write (1777, or
# a 2775 folder of a group with two members besides nobody, whatever the
# system's own groups hold): refused, and left as it was. (case,
# folder mode, file name, content, held locked, commands with their exit
# codes)
FOREIGN = [
    ("PID file", 0o1777, "kyv.pid", b"", False, [(["daemon"], 3)]),
    ("PID file in a group folder", 0o2775, "kyv.pid", b"", False, [(["daemon"], 3)]),
    ("locked PID file", 0o1777, "kyv.pid", b"", True, [(["daemon"], 3)]),
    ("PID file naming a daemon", 0o1777, "kyv.pid", None, False,
     [(["stop"], 0), (["reopenlog"], 0), (["deletepidfile"], 0)]),
    ("log", 0o1777, "kyv.log", b"their line\n", False, [(["nostdout"], 3), (["daemon"], 3)]),
    ("log in a group folder", 0o2775, "kyv.log", b"their line\n", False, [(["nostdout"], 3)]),
]
for what, mode, name, content, locked, commands in FOREIGN:
    d = folder(mode)
    os.chown(d, 0, CREW)
    os.chmod(d, mode)
    cfg = config(d)
    victim = None
    if content is None:
        # a daemon of this account's, named by nobody's PID file
        own = folder(0o755)
        ocfg = config(own)
        r = run_as(0, ["daemon", ocfg], own)
        victim = int(open(os.path.join(own, "kyv.pid")).read())
        content = b"%d\n" % victim
    path = os.path.join(d, name)
    file_of(path, NOBODY, 0o644, content)
    before = state(path)
    holder = None
    if locked:
        holder = os.open(path, os.O_RDONLY)
        fcntl.flock(holder, fcntl.LOCK_EX)
    for args, code in commands:
        label = "nobody's %s, %s" % (what, args[0])
        r = run_as(0, args + [cfg], d)
        out = out_of(r)
        R.check(r is not None and r.returncode == code, "%s: exit %d: %r" % (label, code, out))
        R.check(any(path in l and NOBODY_TEXT in l for l in out), "%s: a line naming the file and its owner: %r"
                % (label, out))
        no_internal_number(label, out)
        R.check(state(path) == before, "%s: the file stays as it was" % label)
        R.check(victim is None or alive(victim), "%s: the daemon it names was not signalled" % label)
    end_daemons_of(cfg)
    if holder is not None:
        os.close(holder)
    if victim is not None:
        run_as(0, ["stop", ocfg], own)
        if alive(victim):
            os.kill(victim, 9)
        R.check(wait_gone(victim), "%s: the daemon stopped by its own PID file" % what)

# ---- another user's thing at the lock names of earlier versions in a
# sticky folder, put there before each save: the saves of root and of the
# service user go on, and the thing stays as it was. (saver, the thing)
LOCK_NAMES = (".k.cfg.$lock", ".dynpass1.dat.$lock")
with KyvSysMgrServer({"DP": ["Pass%d" % i for i in range(40)]}) as mgr:
    for saver, thing in ((0, "file"), (0, "fifo"), (SVC, "file"), (SVC, "fifo")):
        d = folder(0o1777)
        cfg = config(d, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0})
        os.chown(cfg, saver, saver)
        os.chmod(cfg, 0o600)
        for n, args in enumerate((["setauthpass", "Secret1"], ["dynpass"], ["setauthpass", "Secret2"], ["dynpass"])):
            label = "%s, %s of kyv48mate at the lock names, %s #%d" % (
                "root" if saver == 0 else "the service user", thing, args[0], n)
            for name in LOCK_NAMES:
                path = os.path.join(d, name)
                if not os.path.lexists(path):
                    if thing == "fifo":
                        os.mkfifo(path, 0o644)
                        os.chown(path, MATE, MATE)
                    else:
                        file_of(path, MATE, 0o644, b"their lock\n")
            before = {name: state(os.path.join(d, name)) if thing == "file" else os.lstat(os.path.join(d, name)).st_ino
                      for name in LOCK_NAMES}
            r = subprocess.run([program] + args + [cfg], capture_output=True, timeout=30, env=env_of(d), cwd=d,
                               **as_user(saver))
            R.check(r.returncode == 0, "%s: exit 0: %r" % (label, out_of(r)))
            if args[0] == "setauthpass":
                R.check(("Password=%s" % args[1]).encode() in open(cfg, "rb").read(), "%s: the value saved" % label)
            else:
                store = os.path.join(d, "dynpass1.dat")
                R.check(os.path.exists(store) and b"Pass" in open(store, "rb").read() and
                        os.stat(store).st_uid == saver, "%s: the store saved, the saver's" % label)
            after = {name: state(os.path.join(d, name)) if thing == "file" else os.lstat(os.path.join(d, name)).st_ino
                     for name in LOCK_NAMES if os.path.lexists(os.path.join(d, name))}
            R.check(after == before, "%s: the things at the lock names stay as they were" % label)
        R.check(sorted(os.listdir(d)) == sorted(("k.cfg", "dynpass1.dat") + LOCK_NAMES),
                "%s: nothing else in the folder: %r" % (label, sorted(os.listdir(d))))

R.done()
