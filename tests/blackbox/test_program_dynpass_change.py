"""The system manager changes the dynamic password while the server refuses
the static one (it takes only the dynamic password, as its own manager
gave it). After each change the link drops; the client offers what it has,
and the server refuses it: a refused dynamic password is followed by a
request for a fresh one ("DP:") and a login with it, whatever the answer
to the static password. The refused static password is kept back for its
guard time, and only it: a link lost inside that time comes back on the
dynamic password at once."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvdpchange-")
state = {"accepted": b"dynA"}
drops = {}
lock = threading.Lock()


def answer(conn):
    """The server's answer to the login by its password; an accepted link
    lasts until the test drops it."""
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
    """The manager hands out a new password, the server takes only it, and
    the link on the old one drops."""
    mgr.set_answers("DP", [new])
    with lock:
        state["accepted"] = new
        drops.setdefault(old, threading.Event()).set()


with open(os.path.join(tmp, "dynpass1.dat"), "w") as f:
    f.write("op@example.net|127.0.0.1|dynA|20261201000000\n")
srv = KyvTestServer([S.expect_login(), S.call(answer)])
port = srv.start()
with KyvSysMgrServer({"DP": ["dynA"]}) as mgr:
    cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(
        tmp, port, Server={"ServerReconnectInterval": 1000},
        Manager={"DynamicPasswordMode": "YES", "ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port,
                 "Latency": 0}))
    prog = Program(exe, ["debug", cfg], tmp)
    logged = "^" + STAMP + r"Logged in at phase 3$"

    def logins():
        return sum(1 for l in prog.out if re.search(logged, l))
    # the stored dynamic password is taken after the static one is refused
    R.check(prog.wait_line(logged, 20), "logged in on the stored password: %r" % prog.out[-10:])
    change(mgr, b"dynB", b"dynA")
    R.check(prog.wait_line(r"^" + STAMP + r"KYV server protocol error: INVALID PASSWORD: Static & Dynamic$", 20),
            "both refused: %r" % prog.out[-10:])
    R.check(prog.wait_line(r"^" + STAMP + r"Refused static password: next try at .* \(guard time 20 min\)$", 5),
            "the static one waits for its guard time: %r" % prog.out[-10:])
    end = time.monotonic() + 15
    while time.monotonic() < end and logins() < 2:
        time.sleep(0.05)
    R.check(logins() == 2, "back on the network with a fresh password: %r" % prog.out[-12:])
    # a second change inside the guard time: the static one is not offered
    change(mgr, b"dynC", b"dynB")
    end = time.monotonic() + 15
    while time.monotonic() < end and logins() < 3:
        time.sleep(0.05)
    R.check(logins() == 3, "back again after the second change: %r" % prog.out[-12:])
    R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
    srv.stop()
    requests = [q["items"].get("PW") for q in mgr.requests if q["kind"] == "DP"]
out = prog.out
tried = [c.login.get("PW") for c in srv.connections if c.login]
R.check(tried == [b"s3cret", b"dynA", b"s3cret", b"dynA", b"dynB", b"dynB", b"dynC"],
        "the passwords offered in turn: %r" % tried)
R.check(requests == [b"s3cret", b"s3cret"], "one request to the manager per change: %r" % requests)
R.check(sum(l.endswith("KYV server protocol error: INVALID PASSWORD: Dynamic") for l in out) == 1,
        "the second change: only the dynamic one refused: %r" % [l for l in out if "INVALID" in l])
R.check(sum("Refused static password" in l for l in out) == 1, "one guard, for the one refusal of the static one")
stored = open(os.path.join(tmp, "dynpass1.dat")).read()
R.check("|dynC|" in stored and "dynB" not in stored, "the newest password is stored: %r" % stored)
R.check(srv.errors == [], "server script: %r" % srv.errors)
R.done()
