"""Name servers that answer, but slowly: every answer the resolver gets
leads to a login, however its time falls against the connect time-out.

The test runs in a private network and mount namespace. Its name server on
127.0.0.1 answers a name "dN.kyv.example" with 127.0.0.1 after N ms (and a
name "nx.kyv.example" at once with "no such name"); 127.0.0.2 takes every
query and answers none. The namespace's resolver file names the first alone
(options timeout:20 attempts:1); a program that meets a silent name server
first gets a file of its own in a mount namespace of its own: 127.0.0.2,
then 127.0.0.1 (options timeout:5 attempts:2, the resolver's defaults).

Side by side, at the default connect time-out (10 s) and at 3 s, with the
default reconnect pause (5 s): the time from the first "Connecting to KYV
Server" (or System Manager) to the first login, for answers at once, after
4, 6, 10.5 and 14 s, and behind the silent server; at 3 s also for the
forced backup server's name and for the system manager's that gives the
login's dynamic password. An attempt that gives up on its lookup says so
("Name lookup timed out"), never "Connection timed out". A name that does
not exist fails at once ("Host not found"). `dynpass`, one request with no
next attempt, reaches a system manager whose name takes 10.5 s at a 3 s
connect time-out. A SIGTERM while a lookup runs ends the process at once."""
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

from kyv_private_net import NameServer, enter, loopback_up, mount_resolv, question, reply, stamp_of

enter("KYV_SLOW_NS_INNER")

from kyv_program import Program, Results, base_config, run, write_config
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvslow-")


class SlowNameServer(NameServer):
    """On 127.0.0.1:53: "dN.<rest>" gets 127.0.0.1 (type A; no address for
    other types) N ms after the query came; any other name "no such name"
    at once."""

    def answer(self, query, peer):
        asked = question(query)
        if not asked:
            return
        labels, q, qtype = asked
        m = re.match(rb"d(\d+)$", labels[0]) if labels else None
        if not m:
            self.send(reply(query, 3, q), peer)
        elif qtype == 1:
            a = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 0, 4) + bytes([127, 0, 0, 1])
            threading.Timer(int(m.group(1)) / 1000.0, self.send, (reply(query, 0, q, a, 1), peer)).start()
        else:
            threading.Timer(int(m.group(1)) / 1000.0, self.send, (reply(query, 0, q), peer)).start()


loopback_up()
SlowNameServer()
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.0.2", 53))  # bound and never read: no answer
resolv = os.path.join(tmp, "resolv.conf")
with open(resolv, "w") as f:
    f.write("nameserver 127.0.0.1\noptions timeout:20 attempts:1\n")
behind = os.path.join(tmp, "resolv-behind-silent.conf")
with open(behind, "w") as f:
    f.write("nameserver 127.0.0.2\nnameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
mount_resolv(resolv)


CUE = r"Connecting to KYV (Server|System Manager): "
LOGIN = r"Logged in at phase 3"
FAILED = "Error of connecting to KYV Server: "
MGR_FAILED = "KYV System Manager error: CONNECT: "


class Run:
    def __init__(self, name, host, timeout, own_resolv=None, role="server"):
        """role: the name is the server's, the forced backup server's, or the
        system manager's that gives the login's dynamic password."""
        self.name = name
        self.d = os.path.join(tmp, name)
        os.mkdir(self.d)
        self.srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                                  S.expect_line(b"RX0"), S.send(P.networks(["Net1"])), S.hold()])
        port = self.srv.start()
        self.mgr = None
        over = {"Internet": {"ConnectTimeout": timeout, "ActivityTimeout": 30}}
        if role == "server":
            over["Server"] = {"ServerAddress": host}
        elif role == "forced":
            over["Server"] = {"BackupServerMode": "FORCED", "ForcedBackupServerAddress": host,
                              "ForcedBackupServerPort": port}
        else:
            self.mgr = KyvSysMgrServer({"DP": ["Abc123"]})
            self.mgr.start()
            over["Manager"] = {"DynamicPasswordMode": "YES", "ManagerAddress": host, "ManagerPort": self.mgr.port,
                               "Latency": 0}
        cfg = write_config(os.path.join(self.d, "run.cfg"), base_config(self.d, port, **over))
        if own_resolv:
            # a mount namespace of its own, whose resolver file is own_resolv;
            # the program is exec'd in place, so its process is the one started
            args = ["--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" /etc/resolv.conf && exec "$@"', own_resolv, exe, "debug", cfg]
            self.prog = Program(shutil.which("unshare"), args, self.d)
        else:
            self.prog = Program(exe, ["debug", cfg], self.d)

    def seconds_to(self, pattern):
        """From the first cue to the first line matching pattern."""
        lines = list(self.prog.out)
        start = [stamp_of(l) for l in lines if re.search(CUE, l)][:1]
        at = [stamp_of(l) for l in lines if re.search(pattern, l)][:1]
        return at[0] - start[0] if start and at else None

    def end(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        self.srv.stop()
        if self.mgr:
            self.mgr.stop()
        R.check(code == 0, "%s: the run ends on SIGINT: %r %r" % (self.name, code, self.prog.err[-300:]))


# (name, host, connect time-out, own resolver file, the latest time to log in)
# The latest: the answer's own time, or the next attempt after the pause
# (5 s) behind the attempt that gave up, with room for a loaded machine.
LOGINS = [
    ("at-once", "d0.kyv.example", 10, None, 5),
    ("d4", "d4000.kyv.example", 10, None, 9),
    ("d6", "d6000.kyv.example", 10, None, 12),
    ("d10.5", "d10500.kyv.example", 10, None, 20),
    ("d14", "d14000.kyv.example", 10, None, 20),
    ("behind-silent", "d0.kyv.example", 10, behind, 12),
    ("ct3-d4", "d4000.kyv.example", 3, None, 14),
    ("ct3-d6", "d6000.kyv.example", 3, None, 14),
    ("ct3-d10.5", "d10500.kyv.example", 3, None, 15),
    ("ct3-d14", "d14000.kyv.example", 3, None, 21),
    ("ct3-behind-silent", "d0.kyv.example", 3, behind, 14),
    ("forced-ct3-d10.5", "d10500.kyv.example", 3, None, 15),
    ("manager-ct3-d10.5", "d10500.kyv.example", 3, None, 21),
]
runs = [(Run(n, h, t, r, n.split("-")[0] if n.startswith(("forced", "manager")) else "server"), latest)
        for n, h, t, r, latest in LOGINS]


def one_shot(out):
    """`dynpass` asks a system manager whose name takes 10.5 s, with the
    connect time-out at 3 s: the one request has no next attempt."""
    d = os.path.join(tmp, "dynpass")
    os.mkdir(d)
    with KyvSysMgrServer({"DP": ["Abc123"]}) as mgr:
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, 1, Internet={"ConnectTimeout": 3, "ActivityTimeout": 30},
            Manager={"DynamicPasswordMode": "YES", "ManagerAddress": "d10500.kyv.example", "ManagerPort": mgr.port,
                     "Latency": 0}))
        out["run"] = run(exe, ["dynpass", cfg], d, timeout=60)
        out["requests"] = [q["kind"] for q in mgr.requests]


shot = {}
shot_thread = threading.Thread(target=one_shot, args=(shot,))
shot_thread.start()
nx = Run("nxdomain", "nx.kyv.example", 10)
term = Run("sigterm", "d14000.kyv.example", 30)

# ---- a SIGTERM 1.5 s into a lookup ends the run at once
R.check(term.prog.wait_line(CUE, 30), "sigterm: the cue: %r" % term.prog.out[-5:])
time.sleep(1.5)
t0 = time.monotonic()
code = term.prog.finish(signal.SIGTERM, timeout=60)
took = time.monotonic() - t0
term.srv.stop()
R.check(code == 0 and took < 8, "sigterm: ended %.1f s after SIGTERM with %r (the lookup runs 14 s)" % (took, code))
R.check(term.prog.out and re.search(r"Aborted \[SIGTERM\]$", term.prog.out[-1]), "sigterm: its stop lines: %r" %
        term.prog.out[-3:])

# ---- a name that does not exist fails at once
R.check(nx.prog.wait_line(FAILED, 20), "nxdomain: the connect fails: %r" % nx.prog.out[-5:])
failed = [l for l in nx.prog.out if FAILED in l]
took = nx.seconds_to(FAILED)
R.check(failed and failed[0].endswith("Host not found") and took is not None and took < 3,
        "nxdomain: 'Host not found' at once: %r after %r s" % (failed[:1], took))
nx.end()

# ---- every answer leads to a login
deadline = time.monotonic() + 40
for r, latest in runs:
    r.prog.wait_line(LOGIN, max(1, deadline - time.monotonic()))
for r, latest in runs:
    took = r.seconds_to(LOGIN)
    R.check(took is not None and took <= latest, "%s: logged in %r s after the first attempt began (at most %d s): %r" %
            (r.name, took and round(took, 2), latest, [l for l in r.prog.out if "onnect" in l or "ogged" in l][:8]))
    failed = [l for l in r.prog.out if FAILED in l or MGR_FAILED in l]
    R.check(all(l.endswith(FAILED + "Name lookup timed out") or l.endswith(MGR_FAILED + "Name lookup timed out")
                for l in failed),
            "%s: an attempt that gave up on its lookup says so: %r" % (r.name, failed))
    if r.name == "at-once":
        R.check(not failed, "at-once: no failed attempt: %r" % failed)
    r.end()
shot_thread.join()
r = shot.get("run")
R.check(r is not None and r.returncode == 0 and shot.get("requests") == ["DP"],
        "dynpass: the request reaches the manager behind a 10.5 s lookup: %r %r %r" %
        (r and r.returncode, shot.get("requests"), r and r.stdout[-400:]))
R.done()
