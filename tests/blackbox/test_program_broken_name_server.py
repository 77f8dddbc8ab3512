"""Name servers that answer one family and not the other, or answer a
failure at once: the connect starts as soon as the address it needs is
known, and a failure the name server answered is reported as what it is.

The test runs in a private network and mount namespace (the resolver's
defaults: options timeout:5 attempts:2). Its name server on 127.0.0.1
answers the A question of "a4.kyv.example" at once with 127.0.0.1 and never
its AAAA question (broken AAAA handling, common in home routers);
"a4s.kyv.example" gets its AAAA answer 5 s late, with SERVFAIL; every
question about "sf.kyv.example" is answered SERVFAIL at once.

With IPv4 preferred (the default) the login comes within a few seconds of
the first "Connecting to KYV Server", also after a dropped link, for a
backup server of that name, for the main server that the checker probes and
for an HTTP proxy given by that name; without the preference the one family
that answered is taken after a short wait for the other. A SERVFAIL at once
fails the attempt at once with the system's text for it ("Temporary failure
in name resolution"), never "Name lookup timed out"."""
import os
import re
import signal
import struct
import sys
import tempfile
import threading

from kyv_private_net import NameServer, enter, loopback_up, mount_resolv, question, reply, stamp_of

enter("KYV_BROKEN_NS_INNER")

from kyv_program import Program, Results, base_config, write_config
from kyv_proxies import HttpProxyStub
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvbrokenns-")


class BrokenNameServer(NameServer):
    def answer(self, query, peer):
        asked = question(query)
        if not asked:
            return
        labels, q, qtype = asked
        first = labels[0] if labels else b""
        if first == b"sf":
            self.send(reply(query, 2, q), peer)
        elif first in (b"a4", b"a4s") and qtype == 1:
            a = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 0, 4) + bytes([127, 0, 0, 1])
            self.send(reply(query, 0, q, a, 1), peer)
        elif first == b"a4s":
            threading.Timer(5.0, self.send, (reply(query, 2, q), peer)).start()
        elif first == b"a4":
            pass  # the AAAA question is never answered
        else:
            self.send(reply(query, 3, q), peer)


loopback_up()
BrokenNameServer()
resolv = os.path.join(tmp, "resolv.conf")
with open(resolv, "w") as f:
    f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
mount_resolv(resolv)

CUE = r"Connecting to KYV Server: "
LOGIN = r"Logged in at phase 3"
FAILED = "Error of connecting to KYV Server: "
ONE_LOGIN = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
             S.send(P.networks(["Net1"]))]


class ProbedMain(KyvTestServer):
    """A main server that answers the checker's probes (a login without
    password) and closes every login of the gateway at once."""

    def handle(self, conn):
        self.answered_probe(conn)
        conn.close()


class Run:
    def __init__(self, name, host="a4.kyv.example", prefer=None, role="server"):
        self.name, self.role = name, role
        self.d = os.path.join(tmp, name.replace(" ", "_"))
        os.mkdir(self.d)
        self.peers = []
        srv = KyvTestServer([ONE_LOGIN + [S.wait(300), S.close()], ONE_LOGIN + [S.hold()]], per_connection=True)
        port = srv.start()
        self.peers.append(srv)
        inet = {"ConnectTimeout": 10, "ActivityTimeout": 30}
        if prefer is not None:
            inet["PreferIPV4"] = prefer
        server = {"ServerAddress": host, "ServerPort": port, "ServerReconnectInterval": 1000}
        if role == "backup":
            # The main server announces the backup by name at the first
            # login, drops the link, and closes every later login.
            backup = KyvTestServer(ONE_LOGIN + [S.hold()])
            bport = backup.start()
            main = KyvTestServer([ONE_LOGIN[:1] + [S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1",
                                                               BN=host, BP=str(bport)),
                                                   S.expect_line(b"RX0"), S.wait(300), S.close()]] +
                                 [[S.close()]] * 20, per_connection=True)
            self.peers += [backup, main]
            server = {"ServerAddress": "127.0.0.1", "ServerPort": main.start(), "ServerReconnectInterval": 1000,
                      "ServerReconnectCount": 2, "BackupServerMode": "YES"}
        elif role == "checker":
            main = ProbedMain([])
            self.peers.append(main)
            server.update({"ServerPort": main.start(), "BackupServerMode": "FORCED", "ServerReconnectCount": 2,
                           "ForcedBackupServerAddress": "127.0.0.1", "ForcedBackupServerPort": port})
        elif role == "proxy":
            proxy = HttpProxyStub([{"tunnel": True}] * 4)
            self.peers.append(proxy)
            inet.update({"ProxyType": "HTTP", "ProxyAddress": host, "ProxyPort": proxy.start()})
            server["ServerAddress"] = "127.0.0.1"
        cfg = write_config(os.path.join(self.d, "run.cfg"), base_config(self.d, port, Internet=inet, Server=server))
        self.prog = Program(exe, ["debug", cfg], self.d)

    def lines(self, pattern):
        return [l for l in self.prog.out if re.search(pattern, l)]

    def end(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        for p in self.peers:
            p.stop()
        R.check(code == 0, "%s: the run ends on SIGINT: %r %r" % (self.name, code, self.prog.err[-300:]))


first = Run("a4")
late_servfail = Run("a4s", host="a4s.kyv.example")
noprefer = Run("no IPv4 preference", prefer=0)
dropped = Run("after a drop")
backup = Run("backup", role="backup")
checker = Run("checker", role="checker")
proxy = Run("proxy", role="proxy")
servfail = Run("servfail", host="sf.kyv.example")

# ---- the first login comes as soon as the A answer does
for r in (first, late_servfail, noprefer, proxy):
    r.prog.wait_line(LOGIN, 25)
    cue = [stamp_of(l) for l in r.lines(CUE)][:1]
    at = [stamp_of(l) for l in r.lines(LOGIN)][:1]
    took = at[0] - cue[0] if cue and at else None
    R.check(took is not None and took < 3, "%s: logged in %r s after the first attempt began: %r" %
            (r.name, took and round(took, 2), [l for l in r.prog.out if "onnect" in l or "ogged" in l][:6]))
    R.check(not r.lines(FAILED), "%s: no failed attempt: %r" % (r.name, r.lines(FAILED)))

def login_after(run, pattern, timeout):
    """(the first line's stamp, the stamp of the first login after it)."""
    run.prog.wait_line(pattern, 25)
    at = [stamp_of(l) for l in run.lines(pattern)][:1]
    for _ in range(timeout * 10):
        logins = [stamp_of(l) for l in run.lines(LOGIN) if at and stamp_of(l) > at[0]]
        if logins or not at:
            break
        threading.Event().wait(0.1)
    return (at[0] if at else None), (logins[0] if at and logins else None)


# ---- after a dropped link the next login follows the pause
drop, again = login_after(dropped, "Peer disconnected", 15)
R.check(drop is not None and again is not None and again - drop < 4,
        "after a drop: the next login %r s after it (pause 1 s): %r" %
        (drop and again and round(again - drop, 2), dropped.prog.out[-8:]))

# ---- a backup server of that name: from the drop to its login (two
# attempts closed at once on the main server, pause 1 s)
drop, again = login_after(backup, "Peer disconnected", 20)
R.check(drop is not None and again is not None and again - drop < 8,
        "backup: from the drop to the backup's login %r s: %r" %
        (drop and again and round(again - drop, 2), backup.prog.out[-10:]))

# ---- the checker's probe of the main server by that name
checker.prog.wait_line("Checking KYV server: MAIN", 30)
checks = checker.lines("Checking KYV server: MAIN")
R.check(checks and checks[0].endswith(" is ONLINE"), "checker: its first probe: %r" % checks[:2])

# ---- SERVFAIL at once: the attempt fails at once, with what it is
servfail.prog.wait_line(FAILED, 20)
failed = servfail.lines(FAILED)
cue = [stamp_of(l) for l in servfail.lines(CUE)][:1]
took = stamp_of(failed[0]) - cue[0] if failed and cue else None
R.check(failed and failed[0].endswith(FAILED + "Temporary failure in name resolution") and took < 2,
        "servfail: fails at once with what the name server answered: %r after %r s" % (failed[:1], took))
R.check(not [l for l in servfail.prog.out if "timed out" in l], "servfail: no time-out is reported")

for r in (first, late_servfail, noprefer, dropped, backup, checker, proxy, servfail):
    r.end()
R.done()
