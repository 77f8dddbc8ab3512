"""Daemon mode and its control commands: the PID file and its contents, exit
4 for a live daemon, two starts at the same moment (one runs, the other ends
with 4), a stale PID file, reopenlog after the log was moved, stop that
returns once the daemon has ended, deletepidfile, and start-ups that fail: before the fork, and after it
in the run's own checks (the parent ends with the child's code and line)."""
import os
import re
import subprocess
import sys
import tempfile
import time

from kyv_program import Results, alive, base_config, env, lines, run, wait_gone, write_config

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvdmn-")
pidfile = os.path.join(tmp, "kyv.pid")
log = os.path.join(tmp, "kyv.log")
cfg = write_config(os.path.join(tmp, "d.cfg"), base_config(tmp, 1))


def daemons_of(config):
    """The live processes of this program running "daemon" on config."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % d, "rb").read().split(b"\0")
        except OSError:
            continue
        if cmd[1:3] == [b"daemon", config.encode()] and alive(int(d)):
            found.append(int(d))
    return found


def start_daemon():
    r = run(exe, ["daemon", cfg], tmp, timeout=30)
    return r


# ---- start: the parent returns once the child runs and wrote its PID file
r = start_daemon()
R.check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", "daemon: %d %r %r" % (r.returncode, r.stdout, r.stderr))
data = open(pidfile, "rb").read() if os.path.exists(pidfile) else b""
R.check(data.endswith(b"\n") and data[:-1].isdigit(), "PID file holds the number and a line feed: %r" % data)
pid = int(data) if data.strip().isdigit() else 0
R.check(pid > 0 and alive(pid), "the daemon runs")
R.check(os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(exe), "the PID is the program's")
end = time.monotonic() + 15
text = ""
while time.monotonic() < end and "Connecting to KYV Server" not in text:
    time.sleep(0.1)
    text = open(log, "rb").read().decode("utf-8", "replace")
R.check("Started" in text and "Connecting to KYV Server: 127.0.0.1:1 ..." in text, "daemon logs to its file: %r" % text)

# ---- a second daemon: exit 4, no fork
r = start_daemon()
R.check(r.returncode == 4 and lines(r.stderr) == ["KYV client daemon already running? (check %s)" % pidfile],
        "second daemon: %d %r" % (r.returncode, r.stderr))

# ---- reopenlog after the log file was moved away
os.rename(log, log + ".1")
t0 = time.monotonic()
r = run(exe, ["reopenlog", cfg], tmp)
R.check(r.returncode == 0, "reopenlog: %d %r" % (r.returncode, r.stderr))
R.check(os.path.exists(log), "reopenlog: a new log file")
took = time.monotonic() - t0
R.check(took < 3, "reopenlog returned once the file was there (took %.2f s)" % took)
time.sleep(0.3)

# ---- stop: returns once the daemon has ended
t0 = time.monotonic()
r = run(exe, ["stop", cfg], tmp)
took = time.monotonic() - t0
R.check(r.returncode == 0, "stop: %d %r" % (r.returncode, r.stderr))
R.check(took < 3.0, "stop returned soon (took %.2f s)" % took)
R.check(not alive(pid), "the daemon had ended when stop returned")
R.check(wait_gone(pid), "daemon ended")
R.check(not os.path.exists(pidfile), "PID file removed by the daemon")
text = open(log, "rb").read().decode("utf-8", "replace")
R.check("Aborted [SIGTERM]" in text, "stop cause in the new log: %r" % text[-200:])

# ---- stop without a PID file
r = run(exe, ["stop", cfg], tmp)
R.check(r.returncode == 0 and len(lines(r.stderr)) == 1 and
        lines(r.stderr)[0].startswith("ERROR: read PID-file [%s]: " % pidfile) and "No such file" in lines(r.stderr)[0],
        "stop without PID file: %d %r" % (r.returncode, r.stderr))

# ---- a PID file that holds no valid number, or another program's number:
# stop signals nothing; daemon treats it as stale
other = subprocess.Popen(["sleep", "60"])
for content in (b"0\n", b"-5\n", b"abc\n", b"", (b"%d\n" % other.pid)):
    with open(pidfile, "wb") as f:
        f.write(content)
    r = run(exe, ["stop", cfg], tmp)
    R.check(r.returncode == 0, "stop with %r: %d" % (content, r.returncode))
R.check(other.poll() is None, "another program named by a stale PID file was not signalled")
r = start_daemon()
R.check(r.returncode == 0, "daemon over a stale PID file: %d %r" % (r.returncode, r.stderr))
data = open(pidfile, "rb").read()
pid2 = int(data) if data.strip().isdigit() else 0
R.check(pid2 > 0 and pid2 != other.pid and alive(pid2), "the new daemon wrote its own PID: %r" % data)
r = run(exe, ["stop", cfg], tmp)
R.check(wait_gone(pid2) and other.poll() is None, "stop ends the daemon and only it")
other.kill()
other.wait()

# ---- deletepidfile
open(pidfile, "w").write("123\n")
r = run(exe, ["deletepidfile", cfg], tmp)
R.check(r.returncode == 0 and not os.path.exists(pidfile), "deletepidfile: %d" % r.returncode)
r = run(exe, ["deletepidfile", cfg], tmp)
R.check(r.returncode == 0 and lines(r.stderr)[:1] and lines(r.stderr)[0].startswith("ERROR: delete PID-file [%s]: " % pidfile),
        "deletepidfile without file: %d %r" % (r.returncode, r.stderr))

# ---- SIGHUP to a foreground run changes nothing
# Unbuffered, so that communicate() later misses nothing readline() read ahead.
p = subprocess.Popen([exe, "debug", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp), bufsize=0)
head = b""
while b"Radio interface status:" not in head:
    line = p.stdout.readline()
    if not line:
        break
    head += line
p.send_signal(1)
time.sleep(0.5)
R.check(p.poll() is None, "SIGHUP leaves a foreground run running")
p.send_signal(15)
so, _ = p.communicate(timeout=20)
R.check(p.returncode == 0 and b"Aborted [SIGTERM]" in head + so, "then SIGTERM ends it: %d" % p.returncode)

# ---- two starts at the same moment: one daemon runs, the other ends with 4
# and its line, however close the two are (repeated: the race is in the
# timing)
for attempt in range(8):
    starts = [subprocess.Popen([exe, "daemon", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp))
              for _ in range(2)]
    results = [(p.wait(timeout=30), p.stdout.read(), p.stderr.read()) for p in starts]
    for p in starts:
        p.stdout.close()
        p.stderr.close()
    codes = sorted(c for c, _, _ in results)
    R.check(codes == [0, 4], "race %d: one runs, one ends with 4: %r" % (attempt, results))
    R.check([lines(e) for c, _, e in results if c == 4] ==
            [["KYV client daemon already running? (check %s)" % pidfile]], "race %d: the line of 4: %r" % (attempt, results))
    data = open(pidfile, "rb").read() if os.path.exists(pidfile) else b""
    running = [int(data)] if data.strip().isdigit() and alive(int(data)) else []
    R.check(len(running) == 1, "race %d: the PID file names the daemon: %r" % (attempt, data))
    # every daemon of this program with this configuration: only one
    ours = daemons_of(cfg)
    R.check(ours == running, "race %d: one daemon process: %r, PID file %r" % (attempt, ours, data))
    r = run(exe, ["stop", cfg], tmp)
    for pid_ in ours:
        R.check(wait_gone(pid_), "race %d: daemon %d ended" % (attempt, pid_))
    if R.failed:
        for pid_ in ours:
            if alive(pid_):
                os.kill(pid_, 9)
        break

# ---- start-ups that fail: the parent ends with the code of the failure and
# its line on its error output. (name, config, exit code, line pattern)
FAILS = [
    # the PID file cannot be created: before the fork
    ("pidfile-dir", cfg, 3, None),
    # the run's own check: a radio line that cannot be set up
    ("bogus-ptt", write_config(os.path.join(tmp, "bogus.cfg"), base_config(tmp, 1, Radio={"PTT": "BOGUS:x"})), 7,
     r"^Error: Radio: PTT: .+"),
]
for name, c, code, pattern in FAILS:
    if name == "pidfile-dir":
        os.mkdir(pidfile)
    r = run(exe, ["daemon", c], tmp)
    err = lines(r.stderr)
    R.check(r.returncode == code, "%s: parent ends with %d, got %d %r %r" % (name, code, r.returncode, r.stdout, err))
    if pattern is not None:
        R.check(len(err) == 1 and re.match(pattern, err[0]), "%s: the child's line: %r" % (name, err))
        logged = open(log, "rb").read().decode("utf-8", "replace")
        R.check(err[:1] and err[0] in logged, "%s: the line is in the log too" % name)
    if name == "pidfile-dir":
        os.rmdir(pidfile)
    else:
        R.check(not os.path.exists(pidfile), "%s: no PID file left" % name)
    R.check(daemons_of(c) == [], "%s: no daemon left running" % name)
# a PID file directory where no file can be created: 3 before the fork
blocker = os.path.join(tmp, "afile")
open(blocker, "w").close()
c2 = write_config(os.path.join(tmp, "d2.cfg"), base_config(tmp, 1, System={"PidFile": blocker + "/k.pid"}))
r = run(exe, ["daemon", c2], tmp)
R.check(r.returncode == 3 and lines(r.stdout)[:1] and lines(r.stdout)[0].startswith("ERROR: "),
        "PID directory unusable: %d %r" % (r.returncode, r.stdout))

R.done()
