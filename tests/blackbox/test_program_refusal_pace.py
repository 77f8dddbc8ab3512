"""A server that refuses every password and a system manager that answers
every request at once: a new password each time, the same one each time, or
an error. Whatever they answer, after a refusal the program offers at most
one round of its passwords and asks the manager at most once per reconnect
interval (a fresh dynamic password is asked for at once once, not in a
loop), and the dynamic-password store is not rewritten in a loop. The same
on the main server, on a backup server and on a forced backup server with
the main server down, where a refused dynamic password is followed by a
request for a fresh one too."""
import os
import signal
import sys
import tempfile
import time

from kyv_program import Program, Results, base_config, run_parallel, server_role, write_config
from kyv_peer_base import now_ms  # noqa: E402 (found through kyv_program's path)
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvpace-")
INTERVAL = 1000   # ms, the shortest reconnect interval there is
RUN = 9.0         # s of refusals per case

MANAGER = {
    "new": ["n%04d" % i for i in range(5000)],
    "same": ["dynA"],
    "error": ["-"],
}
# role, password mode, the manager's answers; the passwords one round
# offers: on the main server the refused static password waits for its
# guard time, a backup server gets it again at each attempt
CASES = [
    ("main", "YES", "new", 1),
    ("main", "SOFT", "same", 1),
    ("main", "YES", "error", 1),
    ("backup", "YES", "new", 2),
    ("backup", "YES", "error", 2),
    ("forced", "SOFT", "new", 2),
]


def most_in_a_window(times):
    """The most events in any span of one reconnect interval."""
    times = sorted(times)
    most = 0
    j = 0
    for i, t in enumerate(times):
        while t - times[j] >= INTERVAL:
            j += 1
        most = max(most, i - j + 1)
    return most


def run_case(role, mode, manager, per_round):
    name = "%s, %s, manager %s" % (role, mode, manager)
    d = os.path.join(tmp, "%s-%s-%s" % (role, mode, manager))
    os.mkdir(d)
    with open(os.path.join(d, "dynpass1.dat"), "w") as f:
        f.write("op@example.net|127.0.0.1|dynA|20261201000000\n")
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="WRONG")])
    port = srv.start()
    keys, dead = server_role(d, role, port)
    keys["ServerReconnectInterval"] = INTERVAL
    with KyvSysMgrServer({"DP": MANAGER[manager]}) as mgr:
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, port, Server=keys,
            Manager={"DynamicPasswordMode": mode, "ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port,
                     "Latency": 0}))
        t0 = now_ms()
        prog = Program(exe, ["debug", cfg], d)
        time.sleep(RUN)
        R.check(prog.finish(signal.SIGINT) == 0, "%s: exit 0 on SIGINT" % name)
        took = now_ms() - t0
        srv.stop()
        requests = [q for q in mgr.requests if q["kind"] == "DP"]
    if dead is not None:
        dead.close()
    logins = [c.chunks[0][0] for c in srv.connections if c.login]
    asked = [q["t"] for q in requests]
    intervals = took / INTERVAL
    saved = sum(l.endswith("New dynamic password is saved") or "New dynamic password is saved: " in l
                for l in prog.out)
    # Without a bound: hundreds of each in these seconds. (One interval may
    # show one more than its own where a late one meets the next on time.)
    R.check(len(asked) <= intervals + 2 and most_in_a_window(asked) <= 2,
            "%s: one request to the manager an interval: %d in %d ms, %d in one interval"
            % (name, len(asked), took, most_in_a_window(asked)))
    R.check(len(logins) <= 3 + per_round * (intervals + 1) and most_in_a_window(logins) <= 2 * per_round + 3,
            "%s: one round of logins an interval: %d in %d ms, %d in one interval"
            % (name, len(logins), took, most_in_a_window(logins)))
    R.check(saved <= intervals + 2, "%s: the store saved %d times in %d ms" % (name, saved, took))
    # ... and it keeps trying: the refused dynamic password gets a fresh one
    # asked for the server in use, on every server
    R.check(len(asked) >= 3 and len(logins) >= 3,
            "%s: asks and logs in again: %d requests, %d logins: %r" % (name, len(asked), len(logins), prog.out[-12:]))
    R.check(all(q["items"].get("Sr") == b"127.0.0.1" for q in requests),
            "%s: asked for the server in use: %r" % (name, [q["items"].get("Sr") for q in requests]))
    R.check(srv.errors == [], "%s: server script: %r" % (name, srv.errors))


run_parallel(run_case, CASES, width=len(CASES))
R.done()
