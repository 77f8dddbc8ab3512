"""Text that other users and the server choose never reaches the log raw: a
session whose talker carries ESC, BEL and NUL in its callsign, country, band,
city and description, with a reception hook and a recorder script logged as
they run, a backup server name and a message carrying control characters
(one of them the one-character CSI U+009B), and at the end a client list
the program cannot read. Not one line of the output holds a control
character; the texts appear escaped in the hook, recorder, backup-server and
protocol-error lines; the scripts still get the texts as they came."""
import glob
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
d = tempfile.mkdtemp(prefix="kyvforeign-")

CALL = b"Ev\x1b[2J\x07il\x00"
COUNTRY = b"La\x1b]0;owned\x07nd\x00"
hostile = P.client_line_tags(S="0", ID="201", ON=CALL, NN=COUNTRY, BC=b"14\x1b[5m5", CT=b"To\x07wn",
                             DS=b"De\x00sc\x7f")
BAD_LIST = b"<S>1</S\x1b]0;x\x07\x00"
BACKUP = b"bk\x1b]2;t\x07.example"


def esc(raw):
    """The text as the log shows it: each control character as \\x and four hex digits."""
    return "".join("\\x%04X" % ord(c) if ord(c) < 32 or 0x7F <= ord(c) <= 0x9F else c
                   for c in raw.decode("latin-1"))


# Each script start leaves its arguments, NUL-separated, in a file of its own.
script = os.path.join(d, "hook.sh")
with open(script, "w") as f:
    f.write('#!/bin/sh\nprintf "%%s\\0" "$@" > "%s/part.$$" && mv "%s/part.$$" "%s/args.$$"\n' % (d, d, d))
os.chmod(script, 0o755)

recorded = threading.Event()
srv = KyvTestServer([S.expect_login(),
                     S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1", BN=BACKUP, BP="5300"),
                     S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([hostile])),
                     S.repeat(20, [S.send(P.voice(1)), S.wait(100)]), S.send(P.keepalive()),
                     S.send(P.message("201", ["csi\u009b2J here", "bell\x07"], private=False, utf8=True)),
                     S.call(lambda conn: recorded.wait(20) and None),
                     S.send(P.clients_tags([BAD_LIST])), S.hold(20000)])
port = srv.start()
cfg = write_config(os.path.join(d, "run.cfg"), base_config(
    d, port, Server={"RxTxHookScript": script},
    Recorder={"Enabled": "YES", "Dir": os.path.join(d, "rec"), "Script": script},
    System={"LogExec": "YES", "LogClientList": "ID"}))
prog = Program(exe, ["debug", cfg], d)
hook = "^" + STAMP + r"RXTX hook exec: %s RXSTOP " % re.escape(script)
rec = "^" + STAMP + r"EXEC: %s " % re.escape(script)
R.check(prog.wait_line(hook), "RXSTOP hook line: %r" % prog.out[-10:])
R.check(prog.wait_line(rec), "recorder script line: %r" % prog.out[-10:])
R.check(prog.wait_line(r"message from: "), "message line: %r" % prog.out[-10:])
recorded.set()
R.check(prog.wait_line(r"ERROR: PROTO: Unknown client list format: "), "bad list line: %r" % prog.out[-10:])
code = prog.finish(signal.SIGINT)
srv.stop()
out = prog.out
R.check(code == 0, "exit 0 on SIGINT, got %r" % code)
R.check(srv.errors == [], "server script: %r" % srv.errors)

# the one check that matters: no control character in any line
raw = [l for l in out if any(ord(c) < 32 or 0x7F <= ord(c) <= 0x9F for c in l)]
R.check(raw == [], "lines with raw control characters: %r" % raw)
R.check(not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", prog.err), "standard error: %r" % prog.err)

# and the texts are there, escaped as in the client-list and message lines
call, city, country, band, desc = (esc(CALL), esc(b"To\x07wn"), esc(COUNTRY), esc(b"14\x1b[5m5"),
                                   esc(b"De\x00sc\x7f"))
for what, head, tail in [
        ("RXSTART hook", "RXTX hook exec: %s RXSTART %s " % (script, cfg), " ".join([call, city, country, band, desc])),
        ("RXSTOP hook", "RXTX hook exec: %s RXSTOP %s " % (script, cfg), " ".join([call, city, country, band, desc])),
        ("recorder script", "EXEC: %s " % script, " ".join([band, desc, call, city, country]))]:
    lines = [l[25:] for l in out if re.match("^" + STAMP, l) and l[25:].startswith(head)]
    R.check(len(lines) == 1 and " %s 201" % tail in lines[0], "%s line escaped: %r" % (what, lines))
for line in ["Client: AV;;;%s;%s;%s;%s;%s;201" % (band, desc, call, city, country),
             "RX is started: %s; %s" % (call, city),
             "Public message from: %s; " % call,
             "> csi\\x009B2J here", "> bell\\x0007",
             "New Backup server: %s:5300" % esc(BACKUP),
             "ERROR: PROTO: Unknown client list format: tag: " + esc(BAD_LIST)]:
    R.check(any(l[25:].startswith(line) for l in out), "line %r: %r" % (line, [l for l in out if line[:12] in l]))

# the scripts got every text as one plain argument, as it came (up to a NUL,
# which no argument can carry)
end = time.monotonic() + 10
while len(glob.glob(os.path.join(d, "args.*"))) < 3 and time.monotonic() < end:
    time.sleep(0.05)
got = []
for name in glob.glob(os.path.join(d, "args.*")):
    with open(name, "rb") as f:
        got.append(f.read().split(b"\0")[:-1])
hooks = sorted(a[0] for a in got if len(a) == 9 and a[0].startswith(b"RX"))
R.check(hooks == [b"RXSTART", b"RXSTOP"], "two hook runs: %r" % got)
for a in got:
    if len(a) == 9 and a[0] in (b"RXSTART", b"RXSTOP"):
        R.check(a[3:8] == [CALL[:-1], b"To\x07wn", COUNTRY[:-1], b"14\x1b[5m5", b"De"], "hook arguments: %r" % a)
    elif len(a) == 9:
        R.check(a[2:7] == [b"14\x1b[5m5", b"De", CALL[:-1], b"To\x07wn", COUNTRY[:-1]], "recorder arguments: %r" % a)
R.check(len(got) == 3, "three script runs: %r" % got)

R.done()
