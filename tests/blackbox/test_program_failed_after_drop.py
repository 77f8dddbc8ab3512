"""Failed logins after a dropped link: the first login succeeds (on the main
server it announces a backup server), the server drops the link, and every
later login on that server fails the same way: an unknown access level, an
ERROR answer, or a link closed at once; or the first of them meets "ACCOUNT
IS ALREADY CONNECTED" (the server still holds the dropped session) and the
later ones an unknown access level. Every attempt waits the reconnect pause
after the one before, and the other server is tried at exactly the attempt
after ServerReconnectCount failed ones; the same from a backup server back to
the main server."""
import os
import signal
import sys
import tempfile

from kyv_program import DEAD_MAIN, Program, Results, base_config, run_parallel, server_role, wait_for, write_config
from kyv_paced_session import stamp
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvfaildrop-")
INTERVAL = 1.0  # s
COUNT = 2

FAILS = {
    "unknown access level": [S.expect_login(), S.handshake(SV=2014000, AL="XYZ", ID="7", NT="Net1")],
    "ERROR": [S.expect_login(), S.handshake(SV=2014000, AL="ERROR")],
    "closed at once": [S.close()],
}
# What the first login after the drop meets, when not what the later ones do.
FIRST = {
    "account already connected": [S.expect_login(),
                                  S.handshake(SV=2014000, AL="DUPL", MT="ACCOUNT IS ALREADY CONNECTED")],
}


def login(**items):
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1", **items), S.expect_line(b"RX0"),
            S.send(P.networks(["Net1"]))]


def run_case(role, fail, first=None):
    name = "%s, %s" % (role, fail) + (", first %s" % first if first else "")
    d = os.path.join(tmp, name.replace(" ", "_").replace(",", ""))
    os.mkdir(d)
    other = KyvTestServer(login() + [S.hold()])
    other_port = other.start()
    # The first login, then the drop; every later one fails.
    first_login = login(BN="127.0.0.1", BP=str(other_port)) if role == "main" else login()
    later = ([FIRST[first]] if first else []) + [FAILS[fail]] * 8
    srv = KyvTestServer([first_login + [S.wait(300), S.close()]] + later, per_connection=True)
    port = srv.start()
    if role == "main":
        keys, dead = {"ServerPort": port, "BackupServerMode": "YES"}, None
        other_addr = "127.0.0.1:%d" % other_port
    else:
        # Main refused, then this backup server; back on the main one it is
        # refused again.
        keys, dead = server_role(d, "backup", port, count=COUNT)
        other_addr = "%s:%d" % (DEAD_MAIN, keys["ServerPort"])
    keys.update({"ServerReconnectInterval": int(INTERVAL * 1000), "ServerReconnectCount": COUNT})
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Server=keys))
    prog = Program(exe, ["debug", cfg], d)
    target = "Connecting to KYV Server: 127.0.0.1:%d" % port
    reached = wait_for(lambda: any("Peer disconnected" in l for l in prog.out) and
                       any(other_addr in l and "Connecting to KYV Server" in l
                           for l in prog.out[[i for i, l in enumerate(prog.out) if "Peer disconnected" in l][0]:]),
                       30)
    R.check(prog.finish(signal.SIGINT) == 0, "%s: exit 0 on SIGINT" % name)
    srv.stop()
    other.stop()
    if dead is not None:
        dead.close()
    out = list(prog.out)
    R.check(reached, "%s: the other server is tried: %r" % (name, out[-10:]))
    if not reached:
        return
    drop = [i for i, l in enumerate(out) if "Peer disconnected" in l][0]
    connects = [l for l in out[drop:] if "Connecting to KYV Server" in l]
    to_other = [i for i, l in enumerate(connects) if other_addr in l][0]
    R.check(to_other == COUNT and all(target in l for l in connects[:to_other]),
            "%s: the other server at attempt %d after the drop, after %d failed: %r"
            % (name, to_other + 1, COUNT, connects))
    times = [stamp(out[drop])] + [stamp(l) for l in connects[:to_other + 1]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    R.check(all(g >= INTERVAL - 0.1 for g in gaps),
            "%s: every attempt waits the pause: gaps %r" % (name, ["%.3f" % g for g in gaps]))


CASES = ([("main", f) for f in FAILS] + [("backup", "unknown access level")]
         + [(r, "unknown access level", f) for r in ("main", "backup") for f in FIRST])
run_parallel(run_case, CASES, width=len(CASES))
R.done()
