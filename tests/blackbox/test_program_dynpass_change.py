"""The system manager changes the dynamic password while the server refuses
the static one (it takes only the dynamic password, as its own manager
gave it). After each change the link drops; the client offers what it has,
and the server refuses it: a refused dynamic password is followed by a
request for a fresh one ("DP:") and a login with it, whatever the answer
to the static password. The same on the main server, on a backup server
and on a forced backup server with the main server down.

On the main server the refused static password is kept back for its guard
time, and only it: a link lost inside that time comes back on the dynamic
password at once. A backup server's refusal has a verdict of its own: the
static password is offered again at each attempt there, and the fresh
dynamic password is asked for the backup server."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import ROLES, STAMP, Program, Results, base_config, run_parallel, server_role, write_config
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvdpchange-")

# What each role shows: the passwords the server sees in turn, the verdict
# of the first change and its count over the run, and the guard's line.
BOTH_MAIN = "INVALID PASSWORD: Static & Dynamic"
BOTH_BACKUP = "ACCOUNT IS BLOCKED or INVALID PASSWORD"
EXPECTED = {
    "main": ([b"s3cret", b"dynA", b"s3cret", b"dynA", b"dynB", b"dynB", b"dynC"], BOTH_MAIN, 1, 1),
    "backup": ([b"s3cret", b"dynA", b"s3cret", b"dynA", b"dynB", b"s3cret", b"dynB", b"dynC"], BOTH_BACKUP, 2, 0),
    "forced": ([b"s3cret", b"dynA", b"s3cret", b"dynA", b"dynB", b"s3cret", b"dynB", b"dynC"], BOTH_BACKUP, 2, 0),
}


def run_case(role):
    tried_want, both, both_count, guards = EXPECTED[role]
    state = {"accepted": b"dynA"}
    drops = {}
    lock = threading.Lock()

    def answer(conn):
        """The server's answer to the login by its password; an accepted
        link lasts until the test drops it."""
        pw = conn.login.get("PW")
        with lock:
            ok = pw == state["accepted"]
            drop = drops.setdefault(pw, threading.Event()) if ok else None
        if not ok:
            return P.handshake(SV=2014000, AL="WRONG")
        conn.send(P.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"))
        if conn.read_line(5000, "RX0") != b"RX0":
            return None
        conn.send(P.networks(["Net1"]))
        drop.wait(60)
        conn.close()
        return None

    def change(mgr, new, old):
        """The manager hands out a new password, the server takes only it,
        and the link on the old one drops."""
        mgr.set_answers("DP", [new])
        with lock:
            state["accepted"] = new
            drops.setdefault(old, threading.Event()).set()

    d = os.path.join(tmp, role)
    os.mkdir(d)
    with open(os.path.join(d, "dynpass1.dat"), "w") as f:
        f.write("op@example.net|127.0.0.1|dynA|20261201000000\n")
    srv = KyvTestServer([S.expect_login(), S.call(answer)])
    port = srv.start()
    keys, dead = server_role(d, role, port)
    keys["ServerReconnectInterval"] = 1000
    with KyvSysMgrServer({"DP": ["dynA"]}) as mgr:
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, port, Server=keys,
            Manager={"DynamicPasswordMode": "YES", "ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port,
                     "Latency": 0}))
        prog = Program(exe, ["debug", cfg], d)
        logged = "^" + STAMP + r"Logged in at phase 3$"

        def logins():
            return sum(1 for l in prog.out if re.search(logged, l))
        # the stored dynamic password is taken after the static one is refused
        R.check(prog.wait_line(logged, 20), "%s: logged in on the stored password: %r" % (role, prog.out[-10:]))
        change(mgr, b"dynB", b"dynA")
        R.check(prog.wait_line(r"^" + STAMP + r"KYV server protocol error: " + re.escape(both) + "$", 20),
                "%s: both refused: %r" % (role, prog.out[-10:]))
        if guards:
            R.check(prog.wait_line(r"^" + STAMP + r"Refused static password: next try at .* \(guard time 20 min\)$",
                                   5), "%s: the static one waits for its guard time: %r" % (role, prog.out[-10:]))
        end = time.monotonic() + 15
        while time.monotonic() < end and logins() < 2:
            time.sleep(0.05)
        R.check(logins() == 2, "%s: back on the network with a fresh password: %r" % (role, prog.out[-12:]))
        # a second change (on the main server inside the guard time: the
        # static one is not offered)
        change(mgr, b"dynC", b"dynB")
        end = time.monotonic() + 15
        while time.monotonic() < end and logins() < 3:
            time.sleep(0.05)
        R.check(logins() == 3, "%s: back again after the second change: %r" % (role, prog.out[-12:]))
        R.check(prog.finish(signal.SIGINT) == 0, "%s: exit 0 on SIGINT" % role)
        srv.stop()
        requests = [q["items"] for q in mgr.requests if q["kind"] == "DP"]
    if dead is not None:
        dead.close()
    out = prog.out
    tried = [c.login.get("PW") for c in srv.connections if c.login]
    R.check(tried == tried_want, "%s: the passwords offered in turn: %r" % (role, tried))
    R.check([q.get("PW") for q in requests] == [b"s3cret", b"s3cret"],
            "%s: one request to the manager per change: %r" % (role, requests))
    # asked for the server that refused the password
    R.check(all(q.get("Sr") == b"127.0.0.1" for q in requests), "%s: for the server in use: %r" % (role, requests))
    verdicts = [l for l in out if "KYV server protocol error" in l]
    R.check(sum(l.endswith(both) for l in verdicts) == both_count
            and sum(l.endswith("KYV server protocol error: INVALID PASSWORD: Dynamic") for l in verdicts)
            == 2 - both_count,
            "%s: the second change: only the dynamic one refused on the main server: %r" % (role, verdicts))
    R.check(sum("Refused static password" in l for l in out) == guards,
            "%s: one guard on the main server, for the one refusal of the static one" % role)
    stored = open(os.path.join(d, "dynpass1.dat")).read()
    R.check("|dynC|" in stored and "dynB" not in stored, "%s: the newest password is stored: %r" % (role, stored))
    R.check(srv.errors == [], "%s: server script: %r" % (role, srv.errors))


run_parallel(run_case, [(role,) for role in ROLES])
R.done()
