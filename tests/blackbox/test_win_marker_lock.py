"""The Windows program's output markers are locked by a file beside each,
which it opens with no sharing. Run under Wine with the program's path;
kyv_win_files (KYV_WIN_FILES) holds the PTT marker's lock as another program
of ours would, with no sharing.

- While another program holds it, `down` refuses the PTT's marker as busy
  (naming it), fails, and leaves the keyed marker where it is.
- A holder that is killed lets it go: `down` then turns the PTT off (its
  marker removed) and exits 0, and its own lock goes with it."""
import os
import signal
import subprocess
import sys
import tempfile

from kyv_program import Results, wait_for, win_files_tool, win_path, write_config

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
tool = win_files_tool(exe)
R = Results()
d = tempfile.mkdtemp(prefix="kyvwinmarker-")


def field(p):
    """A marker as a FILE field names it: the drive's ':' written as ';'."""
    return "FILE:" + win_path(p).replace(":", ";", 1)


def down():
    r = subprocess.run(prefix + [exe, "down", win_path(cfg)], capture_output=True, timeout=120, cwd=d)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


ptt, lock = os.path.join(d, "ptt"), os.path.join(d, "ptt.lock")
cfg = os.path.join(d, "run.cfg")
write_config(cfg, {"Radio": {"PTT": field(ptt), "LIGHT": field(os.path.join(d, "light")), "PTTEnabled": "YES"},
                   "System": {"WriteDir": win_path(d), "LogFile": win_path(os.path.join(d, "kyv.log"))}})
open(ptt, "w").close()  # the other program's PTT is keyed
open(lock, "w").close()
holder = subprocess.Popen(prefix + [tool, "hold", win_path(lock), "", win_path(os.path.join(d, "never"))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
try:
    held = holder.stdout.readline().strip() == b"held"
    R.check(held, "the other program holds the lock")
    code, out = down()
    busy = "OPEN DEVICE: %s: " % field(ptt)[len("FILE:"):]
    R.check(code != 0 and any("ERROR" in l and busy in l for l in out),
            "down refused the held marker as busy: %r %r" % (code, out[-6:]))
    R.check(os.path.exists(ptt), "the other program's keyed marker stays")
finally:
    holder.send_signal(signal.SIGKILL)
    holder.wait(timeout=60)
# The killed holder's handle is closed by the system.
code, out = None, []
for _ in range(10):
    code, out = down()
    if code == 0:
        break
R.check(code == 0 and not any("OPEN DEVICE" in l for l in out),
        "down opened the marker once its holder was killed: %r %r" % (code, out[-6:]))
R.check(not os.path.exists(ptt), "down turned the PTT off")
R.check(wait_for(lambda: not os.path.exists(lock), timeout=10), "down's lock went with it")
R.done()
