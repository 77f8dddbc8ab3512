"""The log on an output the program was given, as a supervisor, a container
or the journal gives it: `nostdout` with LogFile=/dev/stdout or /dev/stderr
writes its lines to that output, whatever it is (a pipe, a socket, a file
whose full name is long), as root and as the service user "kyv48svc", and
makes nothing beside it; a link of the system's own whose size the system
reports wrongly (/proc/self/cwd, size 0, before a folder name longer than
that) is followed to its whole target; `daemon` with its log on
/dev/stdout starts, is reopened and stops (its outputs lead to /dev/null)."""
import os
import socket
import subprocess
import sys
import threading
import time

from kyv_program import (Results, alive, as_user, base_config, interrupt_once, local_users, other_user_base,
                         program_for_any_user, wait_gone, write_config)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvstreams-", "run the program as a service user")
SVC = local_users()["kyv48svc"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
program, env_of = program_for_any_user(exe, bindir)
count = [0]
BANNER = b"KyvClient-console ("
CONNECTING = b"Connecting to KYV Server"


def folder(owner, parent=None, name=None):
    count[0] += 1
    d = os.path.join(parent or base, name or "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, owner)
    os.chmod(d, 0o755)
    return d


def config(d, uid, log):
    c = write_config(os.path.join(d, "k.cfg"), base_config(d, 1, System={"LogFile": log}))
    os.chown(c, uid, uid)
    os.chmod(c, 0o600)
    return c


class Sink:
    """Where the program's output goes: a pipe or a socket read by a thread,
    or a file; text() is what arrived so far."""

    def __init__(self, kind, d):
        self.kind = kind
        self.data = b""
        self.path = None
        if kind == "file":
            # a full name longer than the 64 bytes a /proc link reports
            self.path = os.path.join(d, "a-log-file-whose-name-is-longer-than-sixty-four-bytes-" + "x" * 40)
            self.give = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            self.keep = None
            return
        if kind == "pipe":
            self.keep, self.give = os.pipe()
        else:
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.keep, self.give = a.detach(), b.detach()
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self):
        while True:
            b = os.read(self.keep, 65536)
            if not b:
                return
            self.data += b

    def handed_over(self):
        os.close(self.give)

    def text(self):
        if self.path is not None:
            return open(self.path, "rb").read()
        return self.data

    def close(self):
        if self.keep is not None:
            self.reader.join(timeout=10)
            os.close(self.keep)


def nostdout_into(uid, log, kind):
    """Runs nostdout with its log on `log`, the output named there being a
    sink of `kind`; stops it once its log shows the connection attempt.
    Returns (exit code, the sink's text, the program's other output)."""
    d = folder(uid)
    cfg = config(d, uid, log)
    sink = Sink(kind, d)
    other = subprocess.PIPE
    out, err = (sink.give, other) if log in ("/dev/stdout", "/dev/fd/1") else (other, sink.give)
    p = subprocess.Popen([program, "nostdout", cfg], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                         env=env_of(d), cwd=d, **as_user(uid))
    sink.handed_over()
    rest = interrupt_once(p, lambda: CONNECTING in sink.text())
    sink.close()
    made = sorted(x for x in os.listdir(d) if x not in ("k.cfg", os.path.basename(sink.path or "")))
    return p.returncode, sink.text(), b"".join(x for x in rest if x), made


# (log name, the sink's kind)
CASES = [("/dev/stdout", "pipe"), ("/dev/stdout", "socket"), ("/dev/stdout", "file"),
         ("/dev/stderr", "pipe"), ("/dev/stderr", "socket"), ("/dev/stderr", "file"), ("/dev/fd/1", "socket")]
for uid, who in ((0, "root"), (SVC, "the service user")):
    for log, kind in CASES:
        label = "%s, log %s into a %s" % (who, log, kind)
        code, text, other, made = nostdout_into(uid, log, kind)
        R.check(code == 0, "%s: exit 0, got %r: %r %r" % (label, code, text[-300:], other[-300:]))
        R.check(BANNER in text and CONNECTING in text, "%s: the log's lines arrive: %r" % (label, text[-300:]))
        R.check(other == b"", "%s: nothing on the other output: %r" % (label, other[-300:]))
        R.check(made == [], "%s: nothing made in the working folder: %r" % (label, made))
R.check(not [x for x in os.listdir("/dev") if x.startswith(("stdout.", "stderr."))],
        "nothing made beside /dev/stdout")

# ---- a link whose reported size is shorter than its target: the log in a
# working folder whose full name is longer than 256 bytes, named through
# /proc/self/cwd
for uid, who in ((0, "root"), (SVC, "the service user")):
    d = folder(uid)
    deep = d
    for i in range(4):
        deep = folder(uid, deep, "a-folder-of-a-deep-tree-%d-" % i + "y" * 50)
    cfg = config(deep, uid, "/proc/self/cwd/kyv.log")
    r = subprocess.run([program, "logfilename", cfg], capture_output=True, env=env_of(deep), cwd=deep,
                       timeout=30, **as_user(uid))
    R.check(r.returncode == 0, "%s, log through /proc/self/cwd: logfilename: %r" % (who, r))
    p = subprocess.Popen([program, "nostdout", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env_of(deep), cwd=deep, **as_user(uid))
    log = os.path.join(deep, "kyv.log")
    so, se = interrupt_once(p, lambda: os.path.exists(log) and CONNECTING in open(log, "rb").read())
    R.check(p.returncode == 0 and os.path.exists(log) and CONNECTING in open(log, "rb").read(),
            "%s, log through /proc/self/cwd in a folder of %d bytes: %r %r %r"
            % (who, len(deep), p.returncode, so[-300:], se[-300:]))

# ---- the daemon with its log on /dev/stdout: started, reopened, stopped
for uid, who in ((0, "root"), (SVC, "the service user")):
    d = folder(uid)
    cfg = config(d, uid, "/dev/stdout")
    pidfile = os.path.join(d, "kyv.pid")
    r = subprocess.run([program, "daemon", cfg], capture_output=True, env=env_of(d), cwd=d, timeout=30,
                       **as_user(uid))
    R.check(r.returncode == 0, "%s, daemon with its log on /dev/stdout starts: %r" % (who, r))
    pid = int(open(pidfile).read()) if os.path.exists(pidfile) else 0
    r = subprocess.run([program, "reopenlog", cfg], capture_output=True, env=env_of(d), cwd=d, timeout=30,
                       **as_user(uid))
    time.sleep(0.3)
    R.check(r.returncode == 0 and r.stderr == b"" and pid > 0 and alive(pid),
            "%s, reopenlog: the daemon runs on: %r" % (who, r))
    r = subprocess.run([program, "stop", cfg], capture_output=True, env=env_of(d), cwd=d, timeout=30,
                       **as_user(uid))
    R.check(r.returncode == 0 and pid > 0 and wait_gone(pid), "%s, stop: %r" % (who, r))
    if pid > 0 and alive(pid):
        os.kill(pid, 9)
    R.check(sorted(os.listdir(d)) == ["k.cfg"], "%s, daemon: nothing else in its folder: %r" % (who, os.listdir(d)))

R.done()
