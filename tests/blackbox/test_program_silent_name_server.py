"""Name lookups that the name server never answers hold neither a stop nor a
connect beyond its time-out. The test runs in a private network and mount
namespace whose resolver asks a UDP socket of the test's own, which takes
every query and answers none, with the options timeout:15 attempts:2 (the C
library alone would wait half a minute). A SIGTERM 1.5 s after the program
began to look up the server, the forced backup server, the system manager,
or (while logged in to the backup) the main server that the checker probes
ends the run within a few seconds, with its stop lines and the radio lines
lowered. The server's lookup gives up at the connect time-out the operator
set. A daemon that looks up its server is ended by "stop", which returns
once the daemon is gone, so that "daemon" right after it starts; a daemon
that cannot end (it is suspended) makes "stop" say so, with exit 3."""
import os
import re
import signal
import sys
import tempfile
import time

from kyv_private_net import NameServer, enter, loopback_up, mount_resolv, question, reply, stamp_of

enter("KYV_SILENT_NS_INNER")

from kyv_program import (STAMP, Program, Results, alive, base_config, has_line, pid_in, run, wait_for, wait_gone,
                         write_config)
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvsilent-")
SILENT = "kyv-silent.example"
LINES = ("ptt", "light")


class SilentNameServer(NameServer):
    """Takes every query on 127.0.0.1:53 and counts it; answers none while
    silent, else says the name does not exist."""

    def __init__(self):
        self.queries = 0
        self.silent = True
        super().__init__()

    def answer(self, query, peer):
        self.queries += 1
        asked = question(query)
        if not self.silent and asked:
            self.send(reply(query, 3, asked[1]), peer)


loopback_up()
names = SilentNameServer()
resolv = os.path.join(tmp, "resolv.conf")
with open(resolv, "w") as f:
    f.write("nameserver 127.0.0.1\noptions timeout:15 attempts:2\n")
mount_resolv(resolv)


def login_script():
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"), S.hold()]


def lowered(d):
    return [n for n in LINES if os.path.exists(os.path.join(d, n))] == []


# ---- SIGTERM while a lookup runs: (name, command, configuration sections,
# cue). ConnectTimeout is the largest the program takes: what ends the run
# early is the stop, not the lookup's own bound. The test server fills in
# for BACKUP where a case logs in to a backup server.
SERVER_CUE = r"Connecting to KYV Server: %s:5300 \.\.\.$" % re.escape(SILENT)
CASES = [
    ("server", "debug", {"Server": {"ServerAddress": SILENT, "ServerPort": 5300}}, SERVER_CUE),
    ("backup", "debug", {"Server": {"BackupServerMode": "FORCED", "ForcedBackupServerAddress": SILENT,
                                    "ForcedBackupServerPort": 5300}}, SERVER_CUE),
    ("manager", "dynpass", {"Manager": {"DynamicPasswordMode": "YES", "ManagerAddress": SILENT, "ManagerPort": 5300}},
     r"Connecting to KYV System Manager: %s:5300 \.\.\.$" % re.escape(SILENT)),
    # The main server's name does not exist while the program looks for it
    # and falls back to the backup; logged in there, the name server goes
    # silent, and the checker's next probe of the main server looks it up.
    ("checker", "debug", {"Server": {"ServerAddress": SILENT, "ServerPort": 5300, "BackupServerMode": "FORCED",
                                     "ForcedBackupServerAddress": "127.0.0.1", "ForcedBackupServerPort": "BACKUP"}},
     r"Logged in at phase 1 as "),
]
for name, command, over, cue in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    srv = KyvTestServer(login_script())
    port = srv.start()
    sections = base_config(d, 1, Internet={"ConnectTimeout": 30, "ActivityTimeout": 30})
    for sec, keys in over.items():
        sections.setdefault(sec, {}).update({k: (port if v == "BACKUP" else v) for k, v in keys.items()})
    cfg = write_config(os.path.join(d, "run.cfg"), sections)
    names.silent = name != "checker"
    asked = names.queries
    prog = Program(exe, [command, cfg], d)
    R.check(prog.wait_line(cue, timeout=30), "%s: the cue %r: %r" % (name, cue, prog.out[-5:]))
    if not names.silent:
        names.silent = True
        asked = names.queries
        R.check(wait_for(lambda: names.queries > asked, 15), "%s: the checker looks up the main server" % name)
    time.sleep(1.5)
    R.check(names.queries > asked, "%s: the name server was asked" % name)
    t0 = time.monotonic()
    code = prog.finish(signal.SIGTERM, timeout=60)
    took = time.monotonic() - t0
    srv.stop()
    # a request to the system manager that a stop ended has no answer: 11
    want = 11 if command == "dynpass" else 0
    R.check(code == want, "%s: exit %d, got %r; stderr %r; %r" % (name, want, code, prog.err[-300:], prog.out[-8:]))
    R.check(took < 8, "%s: the run ended %.1f s after SIGTERM (the lookup would hold it ~30 s)" % (name, took))
    R.check((command == "dynpass" or has_line(prog.out, "^" + STAMP + r"Aborting \.\.\.$")) and
            has_line(prog.out[-1:], "^" + STAMP + r"Aborted \[SIGTERM\]$"), "%s: the stop lines: %r" % (name, prog.out[-4:]))
    R.check(lowered(d), "%s: radio lines lowered: %r" % (name, os.listdir(d)))

# ---- the lookup of the server ends at the connect time-out (3 s), not at the
# resolver's half minute, and the next attempt comes as usual
d = os.path.join(tmp, "bound")
os.mkdir(d)
cfg = write_config(os.path.join(d, "run.cfg"),
                   base_config(d, 5300, Server={"ServerAddress": SILENT}, Internet={"ConnectTimeout": 3}))
prog = Program(exe, ["debug", cfg], d)
failed = prog.wait_line(r"Error of connecting to KYV Server: ", timeout=40)
code = prog.finish(signal.SIGINT, timeout=30)
start = [stamp_of(l) for l in prog.out if re.search(SERVER_CUE, l)][:1]
fail = [stamp_of(l) for l in prog.out if "Error of connecting to KYV Server: " in l][:1]
R.check(failed and start and fail, "bound: the connect failed: %r" % prog.out[-5:])
if start and fail:
    R.check(2.5 <= fail[0] - start[0] <= 5.5, "bound: the connect gave up %.2f s after it began (time-out 3 s)" %
            (fail[0] - start[0]))
R.check(code == 0, "bound: the run ends on SIGINT: %r" % code)

# ---- a daemon looking up its server: stop returns once it is gone, and a
# daemon started right after runs
d = os.path.join(tmp, "daemon")
os.mkdir(d)
pidfile = os.path.join(d, "kyv.pid")
log = os.path.join(d, "kyv.log")
cfg = write_config(os.path.join(d, "run.cfg"),
                   base_config(d, 5300, Server={"ServerAddress": SILENT}, Internet={"ConnectTimeout": 30}))


def logged(pattern, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        if re.search(pattern, text, re.M):
            return True
        time.sleep(0.05)
    return False


r = run(exe, ["daemon", cfg], d)
pid = pid_in(pidfile)
R.check(r.returncode == 0 and pid > 0, "daemon: started: %d %r" % (r.returncode, r.stderr))
R.check(logged(SERVER_CUE), "daemon: looks up its server")
time.sleep(1.5)
t0 = time.monotonic()
r = run(exe, ["stop", cfg], d, timeout=60)
took = time.monotonic() - t0
gone = not alive(pid)
R.check(r.returncode == 0 and r.stderr == b"", "daemon: stop: %d %r" % (r.returncode, r.stderr))
R.check(gone, "daemon: gone when stop returned (%.1f s)" % took)
R.check(took < 8, "daemon: stop took %.1f s" % took)
R.check(logged(r"Aborted \[SIGTERM\]$", 1), "daemon: its stop lines")
r = run(exe, ["daemon", cfg], d)
pid2 = pid_in(pidfile)
R.check(r.returncode == 0 and r.stderr == b"" and pid2 > 0 and pid2 != pid and alive(pid2),
        "daemon: starts again right after the stop: %d %r" % (r.returncode, r.stderr))

# ---- a daemon that cannot end: stop waits its bound, then says so
if pid2 > 0 and alive(pid2):
    os.kill(pid2, signal.SIGSTOP)
    t0 = time.monotonic()
    r = run(exe, ["stop", cfg], d, timeout=60)
    took = time.monotonic() - t0
    os.kill(pid2, signal.SIGCONT)
    err = r.stderr.decode("utf-8", "replace").splitlines()
    R.check(r.returncode == 3 and err == ["ERROR: the KYV client daemon [PID %d] has not ended within 10 s of the "
                                          "stop signal" % pid2], "suspended: stop says so: %d %r" % (r.returncode, err))
    R.check(9 <= took < 20, "suspended: stop waited its bound (%.1f s)" % took)
    # continued, the daemon takes the stop signal it was sent
    R.check(wait_gone(pid2, 15), "suspended: ends once continued")
    R.check(not os.path.exists(pidfile), "suspended: PID file removed")
    if alive(pid2):
        os.kill(pid2, signal.SIGKILL)

R.done()
