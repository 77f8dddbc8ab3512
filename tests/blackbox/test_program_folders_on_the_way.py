"""The daemon's PID file and log in a subfolder `run/` of a folder every user
may write (mode 1777), where `nobody` put a link to a folder of root's
elsewhere, or a folder of its own, in the place of `run`: root's daemon does
not start, says which folder it refused, and makes nothing where the link
leads or in nobody's folder."""
import os
import signal
import subprocess
import sys
import tempfile
import time

from kyv_program import NOBODY, Results, base_config, lines, other_user_base, run, write_config

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvway-", "act as another user's folder owner")


def plant_link(run_dir):
    target = os.path.join(base, "root-folder-%d" % len(os.listdir(base)))
    os.mkdir(target, 0o755)
    os.symlink(target, run_dir)
    os.lchown(run_dir, NOBODY, NOBODY)
    return target


def plant_folder(run_dir):
    os.mkdir(run_dir, 0o755)
    os.chown(run_dir, NOBODY, NOBODY)
    return run_dir


CASES = [(kind, plant, files) for kind, plant in (("nobody's link to a root folder", plant_link),
                                                  ("nobody's folder", plant_folder))
         for files in (("PidFile", "LogFile"), ("PidFile",), ("LogFile",))]
for kind, plant, files in CASES:
    what = "%s, %s in it" % (kind, " and ".join(files))
    shared = tempfile.mkdtemp(dir=base)
    os.chmod(shared, 0o1777)
    run_dir = os.path.join(shared, "run")
    where = plant(run_dir)
    system = {"WriteDir": shared, "PidFile": os.path.join(shared, "kyv.pid"), "LogFile": os.path.join(shared, "kyv.log")}
    for key in files:
        system[key] = os.path.join(run_dir, os.path.basename(system[key]))
    cfg = write_config(os.path.join(shared, "k.cfg"), base_config(shared, 5555, System=system))
    try:
        r = run(exe, ["daemon", cfg], shared, timeout=30)
    except subprocess.TimeoutExpired:
        r = None
    out = lines(r.stdout) + lines(r.stderr) if r is not None else []
    R.check(r is not None and r.returncode != 0, "%s: the daemon does not start: %r" % (what, out[-3:]))
    R.check(any('"%s"' % run_dir in line for line in out),
            "%s: an error line names %s: %r" % (what, run_dir, out[-3:]))
    made = os.listdir(where)
    R.check(made == [], "%s: nothing made there: %r" % (what, made))
    # A daemon that started anyway is ended.
    for pidfile in {system["PidFile"], os.path.join(where, "kyv.pid")}:
        try:
            os.kill(int(open(pidfile).read().strip()), signal.SIGTERM)
            time.sleep(1)
        except (OSError, ValueError):
            pass

R.done()
