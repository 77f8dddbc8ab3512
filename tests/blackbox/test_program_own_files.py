"""The program's own files in a folder every user may write (mode 1777), with
`nobody` as the other user. At each name the program writes, reads as its own
or deletes (PID file, log, data files, radio marker) a thing that user
planted (a link to a root file, a link to nobody's file, a dangling link, a
FIFO) is never written through, never emptied and never waited on: the
command ends with its error line, and the planted thing and its target stay
as they were. At the names that earlier versions locked beside a saved file
(".<name>.$lock") the plant stops nothing: the save ends with 0 and the
plant stays as it was. Besides: deletepidfile leaves a running daemon's PID
file; the daemon's log reopened after SIGHUP is not followed through a
planted link; a save waits for the lock that another program of this
account holds on the saved file (its lock file) at most a few seconds and gives up at once on SIGINT; a service
user's log in a root folder is used as it is."""
import fcntl
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time

from kyv_program import (STAMP, Results, base_config, env, has_line, interrupt_once, lines, program_for_any_user,
                         run, write_config)
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
NOBODY = 65534
base = tempfile.mkdtemp(prefix="kyvown-")
os.chmod(base, 0o755)
victims = os.path.join(base, "victims")
os.mkdir(victims)
VICTIM = b"".join(b"line %d of somebody's data\n" % i for i in range(10))
KINDS = ("root-link", "nobody-link", "dangling-link", "fifo")
count = [0]


def shared_dir():
    count[0] += 1
    d = os.path.join(base, "shared%d" % count[0])
    os.mkdir(d)
    os.chmod(d, 0o1777)
    return d


def plant(kind, path):
    """Puts what nobody could plant at path; returns a check that it and what
    it leads to are untouched."""
    if kind == "fifo":
        os.mkfifo(path)
        os.chown(path, NOBODY, NOBODY)
        return lambda: os.path.lexists(path) and stat.S_ISFIFO(os.lstat(path).st_mode)
    target = os.path.join(victims, "%d-%s" % (count[0], kind))
    count[0] += 1
    uid, mode = (0, 0o600) if kind == "root-link" else (NOBODY, 0o644)
    if kind != "dangling-link":
        with open(target, "wb") as f:
            f.write(VICTIM)
        os.chown(target, uid, uid)
        os.chmod(target, mode)
    os.symlink(target, path)
    os.lchown(path, NOBODY, NOBODY)

    def intact():
        if not os.path.islink(path) or os.readlink(path) != target:
            return False
        if kind == "dangling-link":
            return not os.path.exists(target)
        st = os.stat(target)
        return open(target, "rb").read() == VICTIM and st.st_uid == uid and stat.S_IMODE(st.st_mode) == mode
    return intact


def run_guarded(args, workdir, timeout=20):
    """run(), with a hang reported as None instead of an exception."""
    try:
        return run(exe, args, workdir, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else []


def config(d, **over):
    return write_config(os.path.join(d, "k.cfg"), base_config(d, 5555, **over))


# ---- a planted thing at each name. (what, name in the folder, config
# changes, [(arguments, expected exit code or None for any, error-line
# pattern)])
PID_ERR = r"^ERROR: read PID-file \["
# the store is read before the request, and saved after it
STORE_ERR = "^(Error: |%ssaving dynamic password: error )" % STAMP
CASES = [
    ("PID file", "kyv.pid", {}, [
        (["daemon"], 3, "^ERROR: "),
        (["stop"], 0, PID_ERR),
        (["reopenlog"], 0, PID_ERR),
        (["deletepidfile"], 0, r"^ERROR: delete PID-file \["),
    ]),
    ("log file", "kyv.log", {}, [(["nostdout"], 3, "^ERROR: "), (["daemon"], 3, "^ERROR: ")]),
    ("PTT marker", "ptt", {"Radio": {"PTT": "FILE:{d}/ptt:w:inv", "COS": None, "LIGHT": None, "STATIC": None}},
     [(["down"], None, None)]),
    ("configuration lock", ".k.cfg.$lock", {}, [(["setauthpass", "NewSecret99"], 0, None)]),
    ("backup-servers file", "backupserver1.dat", {}, [(["logfilename"], 0, None)]),
    ("dynamic-password store", "dynpass1.dat", {}, [(["dynpass"], 3, STORE_ERR)]),
    ("dynamic-password lock", ".dynpass1.dat.$lock", {}, [(["dynpass"], 0, None)]),
]
with KyvSysMgrServer({"DP": ["Pass123"] * 40}) as mgr:
    for what, name, over, commands in CASES:
        for kind in KINDS:
            d = shared_dir()
            o = {sec: {k: (v.format(d=d) if isinstance(v, str) else v) for k, v in keys.items()}
                 for sec, keys in over.items()}
            o.setdefault("Manager", {}).update(
                {"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0})
            cfg = config(d, **o)
            if name == "backupserver1.dat":
                # an old file of this account's, that the start-up moves into the new one
                with open(os.path.join(d, "backupserver.dat"), "w") as f:
                    f.write("127.0.0.1:5555\n192.0.2.7\n5556\n")
            intact = plant(kind, os.path.join(d, name))
            for args, code, pattern in commands:
                label = "%s, %s: %s" % (what, kind, args[0])
                t0 = time.monotonic()
                r = run_guarded(args + [cfg], d)
                took = time.monotonic() - t0
                R.check(r is not None and took < 10, "%s: ends without waiting (%.1f s)" % (label, took))
                if r is None:
                    continue
                R.check(code is None or r.returncode == code,
                        "%s: exit %s, got %d: %r" % (label, code, r.returncode, out_of(r)[-3:]))
                R.check(pattern is None or has_line(out_of(r), pattern),
                        "%s: an error line %r: %r" % (label, pattern, out_of(r)[-3:]))
                R.check(intact(), "%s: the planted thing and its target untouched" % label)
            secret = [f for f in os.listdir(victims) if b"Pass123" in open(os.path.join(victims, f), "rb").read()]
            R.check(not secret, "%s, %s: no secret written elsewhere: %r" % (what, kind, secret))
            saved = any(args[0] == "setauthpass" and code == 0 for args, code, _ in commands)
            R.check((b"NewSecret99" in open(cfg, "rb").read()) == saved,
                    "%s, %s: configuration %s" % (what, kind, "saved" if saved else "unchanged"))

# ---- deletepidfile leaves a running daemon's PID file; a stale one goes
d = shared_dir()
cfg = config(d)
pidfile = os.path.join(d, "kyv.pid")
r = run_guarded(["daemon", cfg], d, 30)
R.check(r is not None and r.returncode == 0, "daemon starts: %r" % (out_of(r),))
r = run_guarded(["deletepidfile", cfg], d)
R.check(r is not None and r.returncode == 0 and os.path.exists(pidfile) and
        lines(r.stderr) == ["ERROR: delete PID-file [%s]: the KYV client daemon that holds it is running" % pidfile],
        "deletepidfile with a live daemon: the file stays, an error line: %r" % (out_of(r),))
r = run_guarded(["daemon", cfg], d, 30)
R.check(r is not None and r.returncode == 4, "a second daemon still ends with 4: %r" % (out_of(r),))

# ---- the log reopened after SIGHUP: not through a link planted at its name
log = os.path.join(d, "kyv.log")
os.rename(log, log + ".1")
intact = plant("root-link", log)
r = run_guarded(["reopenlog", cfg], d)
R.check(r is not None and r.returncode == 0, "reopenlog: %r" % (out_of(r),))
pid = int(open(pidfile).read())
r = run_guarded(["stop", cfg], d)
end = time.monotonic() + 10
while time.monotonic() < end and os.path.exists(pidfile):
    time.sleep(0.05)
R.check(not os.path.exists(pidfile), "the daemon ended and removed its PID file")
R.check(intact(), "the daemon wrote nothing through the link at its log's name")
os.unlink(log)
open(pidfile, "w").write("%d\n" % pid)
r = run_guarded(["deletepidfile", cfg], d)
R.check(r is not None and r.returncode == 0 and not os.path.exists(pidfile) and r.stderr == b"",
        "deletepidfile of a stale file: %r" % (out_of(r),))


# ---- the lock of the saved file held by another program of this account
# (on the lock file beside it, where the saves take it): given up after
# a few seconds, or at once on SIGINT; nothing saved
def held_lock_run(args, lockname, sigint_after, d, cfg):
    lock = os.open(os.path.join(d, lockname), os.O_RDONLY | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    p = subprocess.Popen([exe] + args + [cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(d))
    t0 = time.monotonic()
    if sigint_after is not None:
        time.sleep(sigint_after)
        p.send_signal(signal.SIGINT)
    try:
        so, se = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        so, se = p.communicate()
    took = time.monotonic() - t0
    os.close(lock)
    return p.returncode, took, lines(so) + lines(se)


with KyvSysMgrServer({"DP": ["Pass123"] * 4}) as mgr:
    for args, lockname, sigint_after in ((["setauthpass", "NewSecret99"], ".k.cfg.$lock", None),
                                         (["setauthpass", "NewSecret99"], ".k.cfg.$lock", 1.0),
                                         (["dynpass"], ".dynpass1.dat.$lock", 1.5)):
        d = shared_dir()
        cfg = config(d, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0})
        code, took, out = held_lock_run(args, lockname, sigint_after, d, cfg)
        label = "%s, lock held%s" % (args[0], ", SIGINT" if sigint_after else "")
        limit = 12 if sigint_after is None else sigint_after + 3
        R.check(took < limit, "%s: ends within %.0f s, took %.1f s" % (label, limit, took))
        R.check(code not in (0, None, -9), "%s: a failure's exit code, got %r" % (label, code))
        R.check(has_line(out, STORE_ERR) and has_line(out, re.escape(lockname)),
                "%s: an error line: %r" % (label, out[-3:]))
        R.check(b"NewSecret99" not in open(cfg, "rb").read(), "%s: configuration unchanged" % label)
        R.check(not os.path.exists(os.path.join(d, "dynpass1.dat")) or
                os.path.getsize(os.path.join(d, "dynpass1.dat")) == 0, "%s: no store written" % label)

# ---- a service user's log in a root folder it may not write: used as it is
logdir = os.path.join(base, "log")
os.mkdir(logdir)
os.chmod(logdir, 0o755)
log = os.path.join(logdir, "kyvclient.log")
open(log, "w").close()
os.chown(log, NOBODY, NOBODY)
d = shared_dir()
own = os.path.join(base, "bin")
os.mkdir(own)
program, env_of = program_for_any_user(exe, own)
e = env_of(d)
cfg = config(d, System={"LogFile": log})
os.chmod(cfg, 0o644)
p = subprocess.Popen([program, "nostdout", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e,
                     user=NOBODY, group=NOBODY, extra_groups=[])
so, se = interrupt_once(p, lambda: b"Connecting to KYV Server" in open(log, "rb").read())
text = open(log, "rb").read().decode("utf-8", "replace")
R.check(p.returncode == 0 and "Connecting to KYV Server" in text,
        "nostdout as a service user with its log in a root folder: %r %r %r" % (p.returncode, so[-300:], text[-300:]))
R.check(os.listdir(logdir) == ["kyvclient.log"], "nothing made in the log folder: %r" % os.listdir(logdir))

R.done()
