"""A transmit request that the client takes back keeps no floor: the carrier
comes ("TX0"), goes before the server's answer (the client refuses the
request itself: "TX is rejected"), and the server's grant comes 2 s later.
The server now holds the network's floor for the client: the client hands
it back at once ("RX0", as the end of a transmission does) and sends no
sound message after it. A transmission granted while the carrier stays
ends as before: sound messages, then one "RX0"."""
import os
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, has_line, wait_for, write_config
from kyv_peer_base import now_ms
from kyv_test_server import KyvTestServer, P, S, client_items

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvlategrant-")
cos = os.path.join(tmp, "cos")
rejected = threading.Event()
grant_at = []


def late_grant(conn):
    """The grant, 2 s after the client refused its own request."""
    rejected.wait(30)
    conn.sleep(2000)
    grant_at.append(now_ms())
    return P.tx_approve(2)


script = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
          S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice"),
                                                        P.client_line_tags(ID="7", ON="Us")])),
          S.expect(rb"TX0\r\n", timeout_ms=20000), S.call(late_grant),
          # the next carrier: granted at once, a transmission as usual
          S.expect(rb"TX0\r\n", timeout_ms=30000), S.send(P.tx_approve(2)),
          S.expect(rb"RX0\r\n", timeout_ms=30000), S.hold(20000)]
srv = KyvTestServer(script)
port = srv.start()
cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(tmp, port))
prog = Program(exe, ["debug", cfg], tmp)
ok = prog.wait_line("^" + STAMP + r"Logged in at phase 3$", 20)
R.check(ok, "logged in: %r" % prog.out[-10:])
open(cos, "w").close()
R.check(prog.wait_line("^" + STAMP + r"TX is requested$", 10), "the request: %r" % prog.out[-10:])
time.sleep(0.3)
os.remove(cos)
R.check(prog.wait_line("^" + STAMP + r"TX is rejected$", 10), "refused by the client: %r" % prog.out[-10:])
rejected.set()
R.check(wait_for(lambda: grant_at, 10), "the late grant went out")
time.sleep(2)  # what the client writes once the grant came
conn = srv.connections[0]
after = [(t, i) for t, i in client_items(conn.chunks) if grant_at and t >= grant_at[0] and i != b"P"]
R.check([i for _, i in after] == [b"RX0"], "the floor handed back, and nothing else: %r" % after[:4])
R.check(all(t - grant_at[0] < 1500 for t, _ in after[:1]),
        "handed back at once: %r" % [t - grant_at[0] for t, _ in after[:1]])
R.check(not has_line(prog.out, r"TX is approved"), "no transmission starts on the late grant")
# a transmission that the server grants while the carrier stays
open(cos, "w").close()
R.check(prog.wait_line("^" + STAMP + r"TX is approved and started$", 15), "granted: %r" % prog.out[-10:])
R.check(wait_for(lambda: b"TX1\r\n" in conn.received[conn.received.rfind(b"TX0\r\n"):], 10), "sound goes out")
os.remove(cos)
R.check(prog.wait_line("^" + STAMP + r"TX is stopped$", 15), "the end: %r" % prog.out[-10:])
R.check(wait_for(lambda: conn.received.endswith(b"RX0\r\n"), 10), "its RX0")
time.sleep(0.5)
R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
srv.stop()
R.check(srv.errors == [], "server script: %r" % srv.errors)
items = [i for _, i in client_items(conn.chunks) if i != b"P"]
last_tx0 = max(k for k, i in enumerate(items) if i == b"TX0")
tail = items[last_tx0 + 1:]
R.check(tail and tail[-1] == b"RX0" and tail.count(b"RX0") == 1 and tail[0].startswith(b"TX1"),
        "the transmission: sound, then one RX0: %r" % [i[:3] for i in tail])
R.done()
