"""A server that refuses the static password: the program does not offer the
same password again before the guard time has passed, and its line says
when the next try comes. A refused-password script that stores a new static
password in the configuration file (with the program's own setauthpass)
gets it tried once the reconnect pause is over; one written into the file in
place, by pieces, is tried only whole."""
import datetime
import os
import re
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvguard-")

REFUSED = [S.expect_login(), S.handshake(SV=2014000, AL="WRONG"), S.hold(20000)]
ACCEPTED = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
            S.expect_line(b"RX0"), S.send(P.networks(["Net1"])), S.hold(20000)]
NEXT_TRY = r"Refused static password: next try at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \(guard time 2 min\)$"


def start(name, script=None):
    """script: the refused-password script's text, none when None."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    server = {"ServerReconnectInterval": 1000, "InvalidStaticPasswordGuardTime": 2}
    if script is not None:
        server["InvalidStaticPasswordScript"] = os.path.join(d, "refused.sh")
        with open(server["InvalidStaticPasswordScript"], "w") as f:
            f.write(script)
        os.chmod(server["InvalidStaticPasswordScript"], 0o755)
    srv = KyvTestServer([REFUSED, ACCEPTED], per_connection=True)
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Server=server))
    return d, srv, Program(exe, ["debug", cfg], d)


# ---- the same password: no second login within many reconnect intervals,
# and the line names a time two minutes on
before = datetime.datetime.now().replace(microsecond=0)
d, srv, prog = start("same")
R.check(prog.wait_line("^" + STAMP + NEXT_TRY), "the line with the next try: %r" % prog.out)
after = datetime.datetime.now()
m = next((re.search(NEXT_TRY, l) for l in prog.out if re.search(NEXT_TRY, l)), None)
if m:
    at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    R.check(before + datetime.timedelta(minutes=2) <= at <= after + datetime.timedelta(minutes=2),
            "next try two minutes on: %s, between %s and %s" % (at, before, after))
# Without the guard, a try would come every second.
time.sleep(4)
R.check(len(srv.connections) == 1, "one login only, got %d: %r" % (len(srv.connections), prog.out))
R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
srv.stop()

# ---- the refused-password script stores a new password: it is the next one
# $7 is the configuration file
d, srv, prog = start("new", '#!/bin/sh\nexec "%s" setauthpass n3w "$7"\n' % os.path.abspath(exe))
R.check(prog.wait_line("^" + STAMP + r"Logged in at phase 3$"), "logged in with the new password: %r" % prog.out)
R.check(any(re.search(NEXT_TRY, l) for l in prog.out), "the line with the next try: %r" % prog.out)
R.check(any(l.endswith("New static password in the configuration file: next try now") for l in prog.out),
        "the new password is reported: %r" % prog.out)
R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
srv.stop()
R.check([c.login.get("PW") if c.login else None for c in srv.connections] == [b"s3cret", b"n3w"],
        "passwords sent: %r" % [c.login for c in srv.connections])

# ---- the configuration rewritten in place by hand while the guard holds:
# whatever the program reads on the way (Password=New, New-S, ...) is never
# offered; the whole new password is, a few seconds after the last write
d, srv, prog = start("inplace")
R.check(prog.wait_line("^" + STAMP + NEXT_TRY), "the line with the next try: %r" % prog.out)
cfg = os.path.join(d, "run.cfg")
with open(cfg, "rb") as f:
    whole = f.read().replace(b"Password=s3cret\n", b"Password=New-Secret1\n")
cut = whole.index(b"Password=New") + len(b"Password=New")
with open(cfg, "r+b", buffering=0) as f:
    f.truncate(0)
    f.write(whole[:cut])
    # Cut values stand for about a reconnect interval each.
    for i in range(cut, whole.index(b"\n", cut)):
        time.sleep(0.3)
        f.write(whole[i:i + 1])
    f.write(whole[whole.index(b"\n", cut):])
done = time.monotonic()
R.check(prog.wait_line("^" + STAMP + r"Logged in at phase 3$"), "logged in with the new password: %r" % prog.out)
R.check(time.monotonic() - done < 10, "the new password tried within a few seconds: %.1f s" % (time.monotonic() - done))
R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
srv.stop()
R.check([c.login.get("PW") if c.login else None for c in srv.connections] == [b"s3cret", b"New-Secret1"],
        "passwords sent: %r" % [c.login for c in srv.connections])

R.done()
