"""The program started with some of its standard handles closed, as
supervisors and init scripts start daemons: `daemon` with each combination
of closed standard input, output and error starts (exit 0), runs with its
log, its PID file names it, descriptors 0, 1 and 2 lead to the null device
(no file of the program sits on them), and `stop` ends it; `nostdout` with
closed handles runs with the same three descriptors."""
import os
import re
import subprocess
import sys
import tempfile

from kyv_program import STAMP, Results, alive, base_config, env, pid_in, run, wait_for, wait_gone, write_config

exe = os.path.abspath(sys.argv[1])
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvclosed-")

# the shell's redirections that close the handles of each combination
CLOSED = {0: "<&-", 1: ">&-", 2: "2>&-"}
COMBINATIONS = [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)]


def start(args, closed, d):
    """Runs the program through the shell with the handles closed; the
    shell's own output goes to a file, so nothing waits for a pipe that the
    program holds."""
    redirect = " ".join(CLOSED[h] for h in closed)
    with open(os.path.join(d, "shell.out"), "wb") as sink:
        return subprocess.Popen(["/bin/sh", "-c", 'exec "$@" ' + redirect, "sh", exe] + args, cwd=d, env=env(d),
                                stdin=subprocess.DEVNULL, stdout=sink, stderr=sink)


def std_targets(pid):
    """Where descriptors 0, 1 and 2 of the process lead."""
    found = []
    for fd in (0, 1, 2):
        try:
            found.append(os.readlink("/proc/%d/fd/%d" % (pid, fd)))
        except OSError:
            found.append(None)
    return found


def unstamped(text):
    """The lines after the banner that are not the run's stamped lines."""
    ls = text.splitlines()
    first = next((i for i, l in enumerate(ls) if re.match(STAMP, l)), len(ls))
    return [l for l in ls[first:] if not re.match(STAMP, l)]


def log_text(path):
    try:
        return open(path, "rb").read().decode("utf-8", "replace")
    except OSError:
        return ""


for closed in COMBINATIONS:
    name = "".join(str(h) for h in closed)
    d = os.path.join(tmp, "daemon-" + name)
    os.mkdir(d)
    cfg = write_config(os.path.join(d, "d.cfg"), base_config(d, 1))
    pidfile, log = os.path.join(d, "kyv.pid"), os.path.join(d, "kyv.log")
    p = start(["daemon", cfg], closed, d)
    try:
        code = p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    R.check(code == 0, "daemon, closed %s: exit 0, got %r; log %r" % (name, code, log_text(log)[-300:]))
    pid = pid_in(pidfile)
    R.check(pid > 0 and alive(pid) and os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(exe),
            "daemon, closed %s: the PID file names the running program: %r" % (name, pid))
    R.check(wait_for(lambda: "Connecting to KYV Server" in log_text(log), timeout=20),
            "daemon, closed %s: it runs and logs: %r" % (name, log_text(log)[-300:]))
    if pid > 0 and alive(pid):
        R.check(std_targets(pid) == ["/dev/null"] * 3,
                "daemon, closed %s: 0, 1 and 2 lead to the null device: %r" % (name, std_targets(pid)))
    r = run(exe, ["stop", cfg], d)
    R.check(r.returncode == 0 and r.stderr == b"", "daemon, closed %s: stop: %d %r" % (name, r.returncode, r.stderr))
    R.check(pid > 0 and wait_gone(pid), "daemon, closed %s: stop ended it" % name)
    R.check(not os.path.exists(pidfile), "daemon, closed %s: its PID file is gone" % name)
    text = log_text(log)
    R.check(unstamped(text) == [] and text.rstrip("\n").endswith("Aborted [SIGTERM]"),
            "daemon, closed %s: the log holds the run's lines only: %r %r" % (name, unstamped(text)[:5], text[-300:]))

# nostdout: the log, opened after the handles were closed, is not one of them
for closed in [(1, 2), (0, 1, 2)]:
    name = "".join(str(h) for h in closed)
    d = os.path.join(tmp, "nostdout-" + name)
    os.mkdir(d)
    cfg = write_config(os.path.join(d, "n.cfg"), base_config(d, 1))
    log = os.path.join(d, "kyv.log")
    p = start(["nostdout", cfg], closed, d)
    R.check(wait_for(lambda: "Connecting to KYV Server" in log_text(log), timeout=20),
            "nostdout, closed %s: it runs and logs: %r" % (name, log_text(log)[-300:]))
    R.check(std_targets(p.pid) == ["/dev/null"] * 3,
            "nostdout, closed %s: 0, 1 and 2 lead to the null device: %r" % (name, std_targets(p.pid)))
    p.terminate()
    try:
        code = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    R.check(code == 0, "nostdout, closed %s: SIGTERM ends it with 0, got %r" % (name, code))
    text = log_text(log)
    R.check(text.splitlines()[-1:] and text.splitlines()[-1].endswith("Aborted [SIGTERM]"),
            "nostdout, closed %s: the log ends with the cause: %r" % (name, text[-300:]))
    R.check(unstamped(text) == [], "nostdout, closed %s: every log line is the run's own: %r" % (name, unstamped(text)[:5]))

R.done()
