"""A server that goes silent after the login is left within about the
activity time-out, also while the radio's carrier keeps coming: each carrier
asks for the transmitter ("TX0") and sends its voice at once, and a request
that the server never answers is no sign of a live server. The time runs
from the server's last byte (the networks list right after the login) to
"Server timed out", and the next attempt follows after the reconnect pause.

An approved transmission is kept by our own voice messages as before: a
server that grants "TX0" at once and then relays in silence holds the link
for a carrier longer than the activity time-out, and is left only once the
transmission has ended and the time-out has passed."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_private_net import stamp_of
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvsilentbusy-")
LOGIN = "^" + STAMP + r"Logged in at phase 3$"
TIMED_OUT = "^" + STAMP + r"Server timed out$|^" + STAMP + r"Server timeout HARD$"


def login(grant=False):
    steps = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
             S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="7", ON="Us")]))]
    if grant:
        steps += [S.expect(rb"TX0\r\n", timeout_ms=20000), S.send(P.tx_approve(1))]
    return steps + [S.hold()]


class Case:
    """activity: ActivityTimeout (s); on, period: the carrier's length and
    its period (s); grant: the server grants the first request."""

    def __init__(self, name, activity, on, period, grant=False):
        self.name, self.activity, self.on, self.period, self.grant = name, activity, on, period, grant
        self.d = os.path.join(tmp, name)
        os.mkdir(self.d)
        self.cos = os.path.join(self.d, "cos")
        self.srv = KyvTestServer([login(grant), login()], per_connection=True)
        port = self.srv.start()
        cfg = write_config(os.path.join(self.d, "run.cfg"), base_config(
            self.d, port, Internet={"ConnectTimeout": 5, "ActivityTimeout": activity},
            Server={"ServerReconnectInterval": 1000}))
        self.prog = Program(exe, ["debug", cfg], self.d)
        self.stop = threading.Event()
        self.keyer = threading.Thread(target=self.key)
        self.keyer.start()

    def key(self):
        """The carrier from the login on, until the test has seen enough."""
        if not self.prog.wait_line(LOGIN, 20):
            return
        while not self.stop.is_set():
            open(self.cos, "w").close()
            self.stop.wait(self.on)
            os.remove(self.cos)
            self.stop.wait(self.period - self.on)

    def finish(self):
        self.stop.set()
        self.keyer.join()
        code = self.prog.finish(signal.SIGINT)
        self.srv.stop()
        R.check(code == 0, "%s: exit 0 on SIGINT: %r" % (self.name, code))
        return list(self.prog.out)


CASES = [
    Case("every 3 s", 5, 1.0, 3.0),
    Case("every 1 s", 3, 0.6, 1.0),
]
granted = Case("granted", 3, 6.0, 30.0, grant=True)

for c in CASES + [granted]:
    c.prog.wait_line(TIMED_OUT, 30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and \
            len([l for l in c.prog.out if "Connecting to KYV Server" in l]) < 2:
        time.sleep(0.1)

for c in CASES:
    out = c.finish()
    login_at = [stamp_of(l) for l in out if re.search(LOGIN, l)][:1]
    out_at = [stamp_of(l) for l in out if re.search(TIMED_OUT, l)][:1]
    took = out_at[0] - login_at[0] if login_at and out_at else None
    R.check(any(re.search(STAMP + r"TX is requested$", l) for l in out),
            "%s: the carrier asks for the transmitter: %r" % (c.name, out[-8:]))
    R.check(took is not None and took <= c.activity + 2.5,
            "%s: left %r s after the server's last byte (time-out %d s): %r" %
            (c.name, took and round(took, 2), c.activity, [l for l in out if "imed out" in l or "TX" in l][:6]))
    if out_at:
        after = [stamp_of(l) for l in out if "Connecting to KYV Server" in l and stamp_of(l) >= out_at[0]]
        R.check(after and after[0] - out_at[0] < 4, "%s: the next attempt follows the pause: %r" % (c.name, after[:1]))

out = granted.finish()
approved = [stamp_of(l) for l in out if re.search(STAMP + r"TX is approved and started$", l)][:1]
stopped = [stamp_of(l) for l in out if re.search(STAMP + r"TX is (stopped|rejected)", l)][:1]
out_at = [stamp_of(l) for l in out if re.search(TIMED_OUT, l)][:1]
R.check(approved and stopped and stopped[0] - approved[0] > granted.activity + 1,
        "granted: the transmission outlasts the time-out: %r" % [l for l in out if "TX" in l][:6])
R.check(out_at and stopped and out_at[0] >= stopped[0] and out_at[0] - stopped[0] <= granted.activity + 2.5,
        "granted: left only after the transmission, within the time-out: %r %r" % (stopped[:1], out_at[:1]))
R.done()
