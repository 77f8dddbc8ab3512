"""`daemon` waits for its child's word that the run started, but not for
ever, and a child that ends while starting is reported by the parent:
- a sound device whose open never returns (the paced capture pipe without
  its pacer): the parent ends with 3 within its bound and says what it
  waited for; the child is gone, and no PID file names it;
- the same with a stop signal to the parent meanwhile: the parent ends
  soon after it, and so does the child;
- a child killed by a signal while starting: the parent names the signal,
  ends with 3, and no PID file names the dead child."""
import os
import signal
import subprocess
import sys
import tempfile
import time

from kyv_program import Results, alive, base_config, env, lines, pid_in, run_parallel, wait_for, write_config

exe = sys.argv[1]
R = Results()


def child_of(parent):
    """The forked daemon of the parent process, 0 while there is none."""
    try:
        with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
            kids = f.read().split()
    except OSError:
        return 0
    return int(kids[0]) if kids else 0


def case(name, act):
    d = tempfile.mkdtemp(prefix="kyvdstart-")
    # Opening the capture pipe for reading waits for a writer that never comes.
    os.mkfifo(os.path.join(d, "paced_capt.raw"))
    cfg = write_config(os.path.join(d, "d.cfg"),
                       base_config(d, 1, Audio={"InDevice": "ALSA:kyvpacedin", "OutDevice": "ALSA:kyvnull"}))
    pidfile = os.path.join(d, "kyv.pid")
    start = time.monotonic()
    p = subprocess.Popen([exe, "daemon", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(d))
    child = [0]
    wait_for(lambda: child_of(p.pid) != 0 and pid_in(pidfile) == child_of(p.pid), timeout=20)
    child[0] = child_of(p.pid)
    act(p, child[0])
    try:
        out, err = p.communicate(timeout=70)
        code = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        code = None
    took = time.monotonic() - start
    text = lines(out) + lines(err)
    gone = child[0] == 0 or wait_for(lambda: not alive(child[0]), timeout=10)
    if not gone:
        os.kill(child[0], signal.SIGKILL)
    R.check(child[0] != 0, "%s: the child was forked and wrote its PID file" % name)
    R.check(code == 3, "%s: the parent ends with 3: %r after %.1f s, %r" % (name, code, took, text))
    R.check(gone, "%s: the child is gone" % name)
    R.check(pid_in(pidfile) != child[0] or child[0] == 0,
            "%s: no PID file names the child: %r" % (name, os.listdir(d)))
    return text


results = {}


def blocked(p, child):
    pass


def stopped(p, child):
    time.sleep(1)
    p.send_signal(signal.SIGTERM)


def killed(p, child):
    time.sleep(1)
    os.kill(child, signal.SIGKILL)


def one(name, act, want):
    text = case(name, act)
    R.check(any(want in l for l in text), "%s: the parent says %r: %r" % (name, want, text))


run_parallel(one, [
    ("a device whose open never returns", blocked, "did not report within 30 s that its run had started"),
    ("a stop signal to the parent meanwhile", stopped, "was stopped while starting"),
    ("a child killed by a signal", killed, "ended by signal SIGKILL"),
])
R.done()
