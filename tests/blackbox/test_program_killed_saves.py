"""A save killed at any step leaves nothing that stops the next run. The
program is killed (SIGKILL) just before each of its calls that change a file
or a folder during `setauthpass` (the configuration) and `dynpass` (the
dynamic-password store), one run per call; after each kill the next save
must end with 0 and store its value, the run after it must read the files,
and the folder must hold only what the program keeps there. In the
program's own folder as root, in a 2775 folder of a group that another user
is a member of as the service user, and in a 1777 folder as root: where
others may write, a file with a second hard link is refused, and a save
killed between keeping the old file and putting the new one in place left
its own file with two. Root saving the service user's files (in that
user's own folder, and in a 1775 folder of root's whose group is that
user's own) is killed the same way, and the next save is the service
user's: what root's killed save left must neither stop it nor stay
behind. In the service user's own folder (0755), root's `pidfilename`,
`logfilename` and `stop` after each of that user's killed saves take its
leftover as its own: they end with 0 and the stop ends the user's daemon."""
import os
import shutil
import subprocess
import sys
import threading

from kyv_program import (Results, alive, as_user, base_config, lines, local_users, other_user_base, pid_in,
                         program_for_any_user, wait_gone, write_config)
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvkilled-", "run the program as a service user beside another user")
kill_lib = os.environ.get("KYV_KILL_LIB", "")
if not os.path.exists(kill_lib):
    print("FAIL: the preloaded library that kills the program (KYV_KILL_LIB) is missing: %r" % kill_lib)
    sys.exit(1)
users = local_users()
SVC = users["kyv48svc"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
kill_lib = shutil.copy(kill_lib, bindir)
os.chmod(kill_lib, 0o755)

# (layout, the killed run's user, the next run's user (the files' owner),
# folder owner, folder group, folder mode, root stops the owner's daemon after each kill)
LAYOUTS = [
    ("own folder", 0, 0, 0, 0, 0o755, False),
    ("group folder", SVC, SVC, SVC, users["kyv48crew"], 0o2775, False),
    ("sticky folder", 0, 0, 0, 0, 0o1777, False),
    ("the service user's own folder", SVC, SVC, SVC, users["kyv48svc.group"], 0o755, True),
    ("root in the service user's folder", 0, SVC, SVC, SVC, 0o755, False),
    ("root in a sticky folder of the service user's group", 0, SVC, 0, users["kyv48svc.group"], 0o1775, False),
]


def run_as(uid, args, d, kill_at=None, log=None):
    e = env_of(d)
    if kill_at is not None or log is not None:
        e["LD_PRELOAD"] = kill_lib
        e["KYV_KILL_AT"] = str(kill_at or 0)
        if log is not None:
            e["KYV_KILL_LOG"] = log
    try:
        return subprocess.run([program] + args, capture_output=True, timeout=60, env=e, cwd=d, **as_user(uid))
    except subprocess.TimeoutExpired:
        return None


def out_of(r):
    return lines(r.stdout)[-4:] + lines(r.stderr)[-4:] if r is not None else ["(did not end)"]


def steps_of(uid, args, d):
    """The file calls of one whole run, counted by the preloaded library."""
    log = os.path.join(base, "steps-%s.log" % os.path.basename(d))
    open(log, "w").close()
    os.chown(log, uid, 0)
    r = run_as(uid, args, d, log=log)
    R.check(r is not None and r.returncode == 0, "the counted run ends with 0: %r" % (out_of(r),))
    with open(log) as f:
        return [l.split(" ", 1)[1].strip() for l in f]


def links_of(path):
    return os.lstat(path).st_nlink if os.path.lexists(path) else 0


def roots_stop(label, uid, cfg, d, run):
    """Root's calls of an init script on the runner's daemon, started before the kill."""
    for args, name in ((["pidfilename", cfg], "kyv.pid"), (["logfilename", cfg], "kyv.log")):
        r = run_as(0, args, d)
        R.check(r is not None and r.returncode == 0 and any(os.path.join(run, name) in l for l in out_of(r)),
                "%s: root's %s: %r" % (label, args[0], out_of(r)))
    pid = pid_in(os.path.join(run, "kyv.pid"))
    r = run_as(0, ["stop", cfg], d)
    R.check(r is not None and r.returncode == 0 and pid > 0 and wait_gone(pid),
            "%s: root's stop ends the daemon: %r" % (label, out_of(r)))
    if pid > 0 and alive(pid):
        os.kill(pid, 9)
        wait_gone(pid)


def layout_run(n, layout, killed, uid, owner, group, mode, root_stops, mgr):
    d = os.path.join(base, "d%d" % n)
    os.mkdir(d)
    os.chown(d, owner, group)
    os.chmod(d, mode)
    # the daemon's files beside the folder: the folder holds only the saved files
    run = d + "-run"
    os.mkdir(run)
    os.chown(run, owner, group)
    cfg = write_config(os.path.join(d, "kyv.cfg"), base_config(
        d, 5555, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "DynamicPasswordMode": "NO",
                          "Latency": 0},
        System={"PidFile": os.path.join(run, "kyv.pid"), "LogFile": os.path.join(run, "kyv.log")},
        Radio={line: "FILE:%s/%s" % (run, line.lower()) for line in ("PTT", "COS", "LIGHT", "STATIC")}), mode=0o600)
    os.chown(cfg, uid, os.stat(d).st_gid)
    # a first save makes each file: every later one replaces it
    for args in (["setauthpass", "pw0", cfg], ["dynpass", cfg]):
        r = run_as(uid, args, d)
        R.check(r is not None and r.returncode == 0, "%s, %s: the first save: %r" % (layout, args[0], out_of(r)))
    kept = set(os.listdir(d))
    for command, args in (("setauthpass", ["setauthpass", "pw0", cfg]), ("dynpass", ["dynpass", cfg])):
        steps = steps_of(killed, args, d)
        R.check(len(steps) > 5, "%s, %s: the file calls of a save are counted: %r" % (layout, command, steps))
        print("%s, %s: %d steps: %s" % (layout, command, len(steps), " ".join(steps)), flush=True)
        for k in range(1, len(steps) + 1):
            label = "%s, %s killed before call %d (%s)" % (layout, command, k, steps[k - 1])
            value = "pw%d" % k
            if command == "setauthpass":
                args = ["setauthpass", value, cfg]
            if root_stops:
                r = run_as(uid, ["daemon", cfg], d)
                R.check(r is not None and r.returncode == 0, "%s: the daemon starts: %r" % (label, out_of(r)))
            r = run_as(killed, args, d, kill_at=k)
            R.check(r is not None and r.returncode == -9, "%s: killed: %r" % (label, out_of(r)))
            if root_stops:
                roots_stop(label, uid, cfg, d, run)
            # the next save
            if command == "setauthpass":
                args = ["setauthpass", value + "n", cfg]
            r = run_as(uid, args, d)
            R.check(r is not None and r.returncode == 0, "%s: the next save ends with 0: %r" % (label, out_of(r)))
            if command == "setauthpass":
                text = open(cfg, "rb").read().decode("utf-8-sig")
                R.check("Password=%sn\n" % value in text, "%s: the next save stored its value" % label)
                R.check(links_of(cfg) == 1, "%s: the configuration has one name" % label)
            else:
                store = [os.path.join(d, x) for x in kept if x.startswith("dynpass")]
                R.check(len(store) == 1 and b"Pass123" in open(store[0], "rb").read() and
                        links_of(store[0]) == 1, "%s: the store holds the password, one name: %r" % (label, store))
            # the run after it reads the configuration
            r = run_as(uid, ["logfilename", cfg], d)
            R.check(r is not None and r.returncode == 0, "%s: the run after it: %r" % (label, out_of(r)))
            R.check(set(os.listdir(d)) == kept,
                    "%s: nothing else is left in the folder: %r" % (label, sorted(os.listdir(d))))
            R.check(all(os.lstat(os.path.join(d, x)).st_uid == uid for x in kept),
                    "%s: the files stay their owner's" % label)


def guarded(*args):
    try:
        layout_run(*args)
    except Exception as e:  # a broken rig fails the test, it does not pass it
        R.check(False, "%s: %r" % (args[1], e))


# The layouts run side by side, each in a folder of its own.
with KyvSysMgrServer({"DP": ["Pass123"]}) as mgr:
    threads = [threading.Thread(target=guarded, args=(n,) + layout + (mgr,)) for n, layout in enumerate(LAYOUTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

R.done()
