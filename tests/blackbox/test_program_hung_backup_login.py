"""The checker's word takes the gateway off a backup server whose login
hangs. The main server refuses the first logins (it closes the link), so the
gateway moves to the backup server that the backup-servers file names; the
backup accepts the connection and never answers the login (a hung server
process). The checker's probes of the main server are answered, and after
its "Backup server mode: OFF" the gateway leaves the backup's login at once:
the main server is tried after the reconnect pause, not after the login's
read time-out (the activity time-out), and the left login is no failed
attempt: it ends without "Read timed out", and the gateway logs in to the
main server and stays there. With ActivityTimeout 3 and 30."""
import os
import re
import signal
import sys
import tempfile
import threading

from kyv_private_net import stamp_of
from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvhungbackup-")
OFF = "^" + STAMP + r"Backup server mode: OFF$"
LOGIN = "^" + STAMP + r"Logged in at phase 3$"


class MainServer(KyvTestServer):
    """Answers every probe of the checker (a login without password); the
    gateway's first `refused` logins are closed at once, later ones logged
    in and held."""

    def __init__(self, refused):
        super().__init__([])
        self.refused = refused
        self.gateway = 0
        self.count_lock = threading.Lock()

    def handle(self, conn):
        if self.answered_probe(conn):
            return
        with self.count_lock:
            self.gateway += 1
            n = self.gateway
        if n <= self.refused:
            conn.close()
            return
        self._run(conn, [S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"])), S.hold()])


class Case:
    def __init__(self, activity, count):
        self.name = "ActivityTimeout %d" % activity
        self.activity = activity
        self.d = os.path.join(tmp, "at%d" % activity)
        os.mkdir(self.d)
        self.main = MainServer(count)
        self.main_port = self.main.start()
        self.backup = KyvTestServer([S.hold()])
        self.backup_port = self.backup.start()
        with open(os.path.join(self.d, "backupserver1.dat"), "w") as f:
            f.write("127.0.0.1|%d|127.0.0.1|%d|20261201000000\n" % (self.main_port, self.backup_port))
        cfg = write_config(os.path.join(self.d, "run.cfg"), base_config(
            self.d, self.main_port, Internet={"ConnectTimeout": 5, "ActivityTimeout": activity},
            Server={"ServerReconnectInterval": 1000, "ServerReconnectCount": count, "BackupServerMode": "YES"}))
        self.prog = Program(exe, ["debug", cfg], self.d)

    def connects(self, out, port):
        return [stamp_of(l) for l in out if re.search("Connecting to KYV Server: 127.0.0.1:%d( |$)" % port, l)]


# ActivityTimeout 3 with more attempts per side: the gateway stays on the
# hung backup until the checker's word (three probes, 3 s apart).
cases = [Case(30, 2), Case(3, 4)]
for c in cases:
    c.prog.wait_line(OFF, 40)
for c in cases:
    off_line = c.prog.wait_line(OFF, 1) and [l for l in c.prog.out if re.search(OFF, l)]
    if off_line:
        off = stamp_of(off_line[0])
        c.prog.wait_line(LOGIN, 15)
        # a moment for a late failure of the left login to show
        threading.Event().wait(c.activity + 1 if c.activity < 10 else 2)
    code = c.prog.finish(signal.SIGINT)
    c.main.stop()
    c.backup.stop()
    out = list(c.prog.out)
    R.check(code == 0, "%s: exit 0 on SIGINT: %r" % (c.name, code))
    R.check(bool(off_line), "%s: the checker's word: %r" % (c.name, out[-10:]))
    if not off_line:
        continue
    R.check(any(t < off for t in c.connects(out, c.backup_port)),
            "%s: the gateway was on the backup before: %r" % (c.name, out[-12:]))
    after = [l for l in out if stamp_of(l) is not None and stamp_of(l) >= off]
    to_main = [t for t in c.connects(out, c.main_port) if t >= off]
    R.check(to_main and to_main[0] - off <= 3.0,
            "%s: the main server tried %r s after the word (pause 1 s): %r" %
            (c.name, to_main and round(to_main[0] - off, 2), after[:8]))
    logins = [stamp_of(l) for l in after if re.search(LOGIN, l)]
    R.check(logins and to_main and logins[0] >= to_main[0], "%s: logged in to the main server: %r" % (c.name, after[:10]))
    R.check(not [l for l in after if "Read timed out" in l],
            "%s: the left login does not end by its time-out: %r" % (c.name, [l for l in after if "rror" in l]))
    R.check(not [t for t in c.connects(out, c.backup_port) if t >= off],
            "%s: no return to the hung backup: %r" % (c.name, after[:12]))
R.done()
