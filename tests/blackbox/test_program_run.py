"""A foreground run against the test server: banner, configuration printout,
connection and login lines with time stamps, messages from other users with
their control characters escaped, one automatic reply per sender, SIGINT
ending with "Aborted [SIGINT]" and exit 0, and every radio line lowered."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Results, base_config, env, has_line, lines, run, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvrun-")
AUTO = "Gateway unattended"


class Client:
    def __init__(self, cfg, program=exe):
        self.p = subprocess.Popen([program, "debug", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp))
        self.out = []
        self.t = threading.Thread(target=self._pump, daemon=True)
        self.t.start()

    def _pump(self):
        for raw in self.p.stdout:
            self.out.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_line(self, pattern, timeout=15):
        r = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(r.search(l) for l in list(self.out)):
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGINT):
        self.p.send_signal(sig)
        code = self.p.wait(timeout=20)
        self.t.join(timeout=5)
        return code


done = threading.Event()
eve = P.client_line_tags(ID="101", ON="Eve\x1b[2J", BC="PC Only", CL="Town\x07", NN="Land",
                         S=P.status_pair(client_type=2))
script = [
    S.expect_login(),
    S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
    S.expect_line(b"RX0"),
    S.send(P.networks(["Net1"]) + P.clients_tags([eve])),
    S.wait(300),
    S.send(P.message("101", ["hello\x1b[1Aforged\rline", "two"], private=True)),
    S.wait(500),
    S.send(P.message("101", ["again"], private=True)),
    S.wait(500),
    S.send(P.message("101", [AUTO], private=False)),
    S.wait(500),
    S.call(lambda conn: done.set()),
]
srv = KyvTestServer(script)
port = srv.start()
for n in ("ptt", "light", "static", "cos"):
    p = os.path.join(tmp, n)
    if os.path.exists(p):
        os.remove(p)
# DTMF commands: one contained in an earlier one and one with an invalid port
# are left out of the list the engine works with, and of its printout
DTMF = "*21:NET:Second; *2:N:Other; 9:r; #5:CONNECT:kyv.example:5200:Net2; 7:C:kyv.example:0:Net2; 55:e:/bin/true"
cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(tmp, port, Message={"PrivateAutoResponse": AUTO},
                                                             Radio={"DtmfCommands": DTMF}))
c = Client(cfg)
R.check(c.wait_line(r"^" + STAMP + r"KYV protocol is initiated: MAIN SERVER: 127\.0\.0\.1:%d:Net1$" % port),
        "protocol initiated line: %r" % c.out)
R.check(done.wait(20), "server script ran to its end: %r" % c.out[-15:])
time.sleep(0.5)
# the station keys nothing by itself: every output line is up while it runs
R.check(os.path.exists(os.path.join(tmp, "static")), "STATIC line up while running")
code = c.stop()
out = c.out
R.check(code == 0, "SIGINT ends with 0, got %d" % code)
R.check(out[0] == "KyvClient-console (Linux-%s) revision 5563r" % ("amd64" if os.uname().machine == "x86_64" else
                                                                   os.uname().machine) or
        out[0].startswith("KyvClient-console (Linux-"), "banner: %r" % out[:1])
R.check([l.split(":")[0] for l in out[1:4]] == ["Site", "Origin", "E-Mail"], "banner lines: %r" % out[1:4])
for pat in [r"Check configuration \.\.\.$", r"PTT wire: config OK$", r"COS wire: config OK$", r"LIGHT wire: config OK$",
            r"STATIC\[1\]: config OK$", r'Private messages auto response: "%s"$' % AUTO, r"Visible status: AVAILABLE$",
            r"Input audio device name: ALSA:kyvnull$", r"Input audio sample rate \(Hz\): 8000$",
            r"Output audio device name: ALSA:kyvnull$", r"Radio interface status:$",
            r"  PTT: FILE:%s/ptt:%s/ptt:NORMAL: ON$" % (tmp, tmp), r"  STATIC\[1\]: FILE:",
            r"Started$", r"Connecting to KYV Server: 127\.0\.0\.1:%d \.\.\.$" % port, r"Connected to KYV Server: OK$",
            r"Handshake request as 2014004 client version$",
            r"Handshaked: client last version 2014004; server version 2014000$",
            r"Login phase 1 \.\.\.$", r"Logged in at phase 1 as USER$", r"Logged in at phase 3$",
            r"KYV protocol extensions: ID=7$", r"Networks: 1$", r"Aborting \.\.\.$", r"Aborted \[SIGINT\]$"]:
    R.check(has_line(out, "^" + STAMP + pat), "line %r" % pat)
R.check(not any("Input audio sample rate conversion" in l for l in out), "no conversion line at 8000 Hz")
dtmf = [i for i, l in enumerate(out) if re.match("^" + STAMP + "DTMF commands:$", l)]
R.check(len(dtmf) == 1, "one DTMF commands line: %r" % out)
if dtmf:
    i = dtmf[0]
    R.check([l[25:] for l in out[i + 1:i + 5]] == [" *21:NETWORK:Second", " 9:RESET", " #5:CONNECT:kyv.example:5200:Net2",
                                                   " 55:EXECUTE:/bin/true"], "DTMF command lines: %r" % out[i:i + 6])
    R.check(not out[i + 5][25:].startswith(" "), "four commands in the list: %r" % out[i + 5:i + 6])
    R.check(any(l.endswith("STATIC: not used") or "STATIC[1]: FILE:" in l for l in out[:i]),
            "the list follows the radio line status")
# messages: escaped, never raw control characters
R.check(all("\x1b" not in l and "\r" not in l and "\x07" not in l for l in out), "no raw control character")
R.check(has_line(out, "^" + STAMP + r"Private message from: Eve\\x001B\[2J; "),
        "sender escaped: %r" % [l for l in out if "message from" in l])
R.check(has_line(out, "^" + STAMP + r"> hello\\x001B\[1Aforged\\x000Dline$"), "message line escaped")
R.check(has_line(out, "^" + STAMP + r"> two$"), "second message line")
R.check(has_line(out, "^" + STAMP + r"Clients: 1$"), "client count line")
R.check(has_line(out, "^" + STAMP + r"Client: .*;Eve\\x001B\[2J;.*;Land$"),
        "client line, escaped: %r" % [l for l in out if "Client:" in l])
R.check(sum("Automatic private reply is sent" in l for l in out) == 1,
        "one automatic reply for two messages of one sender: %r" % out)
R.check(sum(1 for l in out if "Public message from" in l) == 1, "public message logged")
rec = srv.connections[0].received
R.check(rec.count(AUTO.encode()) == 1, "one reply on the wire: %r" % rec)
# every radio line down after the stop
for n in ("ptt", "light", "static"):
    R.check(not os.path.exists(os.path.join(tmp, n)), "%s lowered at the end" % n)
srv.stop()
R.check(srv.errors == [], "server script: %r" % srv.errors)

R.check(not any(l.startswith("Handshake request as 2014004 client version:") for l in out),
        "no debug details without the .debug marker")

# ---- a ".debug" file beside the program adds the details to the log lines,
# the password still masked
bindir = os.path.join(tmp, "bin")
os.mkdir(bindir)
dbg_exe = os.path.join(bindir, os.path.basename(exe))
shutil.copy2(exe, dbg_exe)
open(os.path.join(bindir, ".debug"), "w").close()
srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0")])
port = srv.start()
c = Client(write_config(os.path.join(tmp, "dbg.cfg"), base_config(tmp, port)), dbg_exe)
R.check(c.wait_line(r"^" + STAMP + r"Login phase 3 \.\.\.$"), "debug run logs in: %r" % c.out[-5:])
code = c.stop()
hs = [l[25:] for l in c.out if "Handshake request as" in l]
R.check(len(hs) == 1 and hs[0].startswith("Handshake request as 2014004 client version: ") and len(hs[0]) > 50,
        "handshake line with the login line: %r" % hs)
R.check(has_line(c.out, "^" + STAMP + r"Handshaked: client last version 2014004; server version 2014000; "),
        "handshaked line with the answer: %r" % [l for l in c.out if "Handshaked" in l])
R.check(all("s3cret" not in l for l in c.out), "the password stays out of the debug lines")
R.check(code == 0, "debug run ends with 0 on SIGINT, got %d" % code)
srv.stop()

# ---- list counts, a new backup server and an unknown marker
srv = KyvTestServer([S.expect_login(),
                     S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1", BN="backup.example", BP="5300"),
                     S.expect_line(b"RX0"),
                     S.send(P.blocks([P.ban_line_tags(ON="Bad", ID="9")]) + P.mutes([]) + P.networks(["Net1", "Net2"])
                            + P.clients_tags([P.client_line_tags(ID="101", ON="Eve", NN="Land")])),
                     S.wait(300), S.send(P.marker(200)), S.wait(500)])
port = srv.start()
bdir = os.path.join(tmp, "backup")
os.mkdir(bdir)
c = Client(write_config(os.path.join(tmp, "lists.cfg"), base_config(bdir, port, System={"LogClientList": "ID"})))
R.check(c.wait_line(r"^" + STAMP + r"Marker 200$"), "marker line: %r" % c.out[-8:])
code = c.stop()
for pat in [r"New Backup server: backup\.example:5300$", r"Blocked clients: 1$", r"Muted clients: 0$",
            r"Networks: 2$", r"Clients: 1$", r"Client: .*;Eve;.*;Land;101$"]:
    R.check(has_line(c.out, "^" + STAMP + pat), "line %r: %r" % (pat, c.out[-15:]))
stored = [f for f in os.listdir(bdir) if f.startswith("backupserver") and f.endswith(".dat")]
R.check(stored and b"backup.example" in open(os.path.join(bdir, stored[0]), "rb").read(),
        "backup server stored: %r" % os.listdir(bdir))
R.check(not [f for f in os.listdir(bdir) if f.startswith(".")], "no lock or helper file stays: %r" % os.listdir(bdir))
R.check(code == 0, "ends with 0 on SIGINT, got %d" % code)
srv.stop()

# ---- a radio line that cannot be parsed stops the run: exit 7
cfg = write_config(os.path.join(tmp, "bad.cfg"), base_config(tmp, 1, Radio={"PTT": "XYZ:1"}))
r = run(exe, ["debug", cfg], tmp, timeout=30)
out = lines(r.stdout)
R.check(r.returncode == 7, "bad PTT: exit 7, got %d" % r.returncode)
R.check(has_line(out, "^" + STAMP + r"Error: Radio: PTT: "), "bad PTT line: %r" % out)
R.check(not has_line(out, r"Aborted \["), "no abort line")

# ---- nostdout: nothing on the console, everything in the log
srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
                     S.send(P.networks(["Net1"]))])
port = srv.start()
log = os.path.join(tmp, "ns.log")
cfg = write_config(os.path.join(tmp, "ns.cfg"), base_config(tmp, port, System={"LogFile": log}))
p = subprocess.Popen([exe, "nostdout", cfg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp))
end = time.monotonic() + 15
while time.monotonic() < end and not (os.path.exists(log) and b"Logged in at phase 3" in open(log, "rb").read()):
    time.sleep(0.05)
p.send_signal(signal.SIGTERM)
so, se = p.communicate(timeout=20)
R.check(p.returncode == 0 and so == b"", "nostdout: %d %r" % (p.returncode, so))
text = open(log, "rb").read().decode()
R.check("Logged in at phase 3" in text and "Aborted [SIGTERM]" in text, "log file: %r" % text[-300:])
R.check("DTMF commands:" not in text, "no DTMF commands configured: no list")
srv.stop()

R.done()
