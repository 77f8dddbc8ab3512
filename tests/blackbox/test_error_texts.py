"""An error line gives the error's number and the text of that number of its
own kind: the system's text for the system's codes, the C runtime's for the
C runtime's numbers (on Windows the same number is another error of the
system's). Cases: the help written to a full disk, a log that cannot be
opened (a folder of that name), the help written to a pipe whose reader is
gone, and on Windows a log on the console when there is none. Run with the
program's path; the Windows program runs under the emulator given in
KYV_RUN_PREFIX (words joined by '|')."""
import os
import re
import subprocess
import sys
import tempfile

from kyv_program import Results, base_config, env, run_parallel, wine_env, write_config

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
windows = exe.lower().endswith(".exe")
R = Results()
tmp = tempfile.mkdtemp(prefix="kyverrtexts-")


def sys_path(p):
    return "Z:" + p.replace("/", "\\") if windows else p


# What each case must say: the number and its text. On Linux the system's
# codes are the C runtime's numbers. On Windows the output's errors are the
# system's codes (its own texts, as Wine gives them), and what the C runtime
# answers keeps the C runtime's number and text.
if windows:
    WANT = {
        "full disk": (112, "Disk full."),
        "log is a folder": (13, "Permission denied"),
        "closed pipe": (233, "Pipe not connected."),  # Windows itself: 232
        "no console": (9, "Bad file descriptor"),
    }
else:
    WANT = {
        "full disk": (28, os.strerror(28)),
        "log is a folder": (21, os.strerror(21)),
        "closed pipe": (32, os.strerror(32)),
    }


def error_line(text):
    m = re.search(r"error \[(\d+)\] of [^\"]*\"[^\"]*\": ([^\r\n]*)", text)
    return (int(m.group(1)), m.group(2)) if m else None


def config(path, d, log):
    """A configuration that passes the checks before the log is opened."""
    write_config(path, base_config(d, System={"WriteDir": sys_path(d), "LogFile": log, "PidFile": None},
                                   Radio={w: "FILE:" + sys_path(d + "/" + w.lower())
                                          for w in ("PTT", "COS", "LIGHT", "STATIC")}))


def case(n, name):
    d = os.path.join(tmp, "case%d" % n)
    os.mkdir(d)
    cfg = os.path.join(d, "k.cfg")
    e = wine_env(d) if windows else env(d)
    stdout = subprocess.PIPE
    args = ["help"]
    if name == "full disk":
        stdout = open("/dev/full", "wb")
    elif name == "log is a folder":
        os.mkdir(os.path.join(d, "k.log"))
        config(cfg, d, sys_path(d + "/k.log"))
        args = ["nostdout", sys_path(cfg)]
    elif name == "closed pipe":
        r_end, w_end = os.pipe()
        os.close(r_end)
        stdout = w_end
    elif name == "no console":
        config(cfg, d, "CON")
        args = ["nostdout", sys_path(cfg)]
    try:
        r = subprocess.run(prefix + [exe] + args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                           timeout=60, cwd=d, env=e)
    except subprocess.TimeoutExpired as t:
        R.check(False, "%s: the program ends at the error: %r" % (name, t.stderr))
        return
    finally:
        if not isinstance(stdout, int):
            stdout.close()
        elif stdout != subprocess.PIPE:
            os.close(stdout)
    said = (r.stderr or b"").decode("utf-8", "replace") + (r.stdout or b"").decode("utf-8", "replace")
    got = error_line(said)
    R.check(r.returncode != 0, "%s: a non-zero exit: %d %r" % (name, r.returncode, said[-300:]))
    R.check(got == WANT[name], "%s: the error line gives %r, got %r in %r" % (name, WANT[name], got, said[-300:]))


run_parallel(case, list(enumerate(WANT)))
R.done()
