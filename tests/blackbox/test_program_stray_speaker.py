"""A speaker index (or the index of our own transmission's grant) outside
the client list, end to end with the test server, the paced card and FILE
lines: the link stays, the stray voice message is dropped with one warning,
and the voice that follows plays (its reception starts with its speaker's
name and keys the radio).

Cases, side by side: a list of two and the index one past it; the same list
and an index far past it; a list of three whose third client talks, then a
list of two, then a message of that third index; and the grant of our own
request for the transmitter naming an index past the list while the server
has not told us our id."""
import os
import sys
import tempfile
import threading
import time

from kyv_program import Results, wait_for
from kyv_paced_session import PacedSession, stamp
from kyv_test_server import P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstray-")

ALICE = P.client_line_tags(ID="5", ON="Alice")
BOB = P.client_line_tags(ID="6", ON="Bob")
CAROL = P.client_line_tags(ID="8", ON="Carol")
TWO = P.clients_tags([ALICE, BOB])
THREE = P.clients_tags([ALICE, BOB, CAROL])


def head(items, own_id=True):
    ids = {"ID": "7"} if own_id else {}
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", NT="Net1", **ids), S.expect_line(b"RX0"),
            S.send(P.networks(["Net1"]) + items)]


def talk(index, seconds):
    """Voice of the client at index, paced as a talker's, then its end."""
    return [S.repeat(int(seconds * 5), [S.send(P.voice(index)), S.wait(200)]), S.send(P.keepalive())]


def mark(marks, key):
    return S.call(lambda c: marks.__setitem__(key, time.time()))


class Case:
    def __init__(self, name, first, stray):
        """first: the steps that the server sends after the login, up to the
        stray message of index stray; then 2 s of Alice's voice."""
        self.name, self.stray, self.marks = name, stray, {}
        steps = first + [S.wait(300), S.send(P.voice(stray)), S.wait(200), mark(self.marks, "valid")] + \
            talk(1, 2) + [mark(self.marks, "end"), S.hold(60000)]
        self.s = PacedSession(R, exe, os.path.join(tmp, name), name, None,
                              per_connection=[head(TWO) + steps, head(TWO) + [S.hold(60000)]],
                              Internet={"ConnectTimeout": 5, "ActivityTimeout": 30})

    def check(self):
        s, name = self.s, self.name
        # the PTT sampled until the server has sent all
        samples, until = [], time.monotonic() + 40
        while "end" not in self.marks and time.monotonic() < until:
            samples.append((time.time(), s.keyed()))
            time.sleep(0.01)
        R.check("end" in self.marks, "%s: the server sent all: %r" % (name, s.tail()))
        valid = self.marks.get("valid", 0)
        keyed = [k for t, k in samples if valid + 0.3 <= t <= valid + 2.0]
        R.check(s.prog.wait_line(r"RX is stopped", 10) and wait_for(lambda: self.alice_started(), 10),
                "%s: Alice's voice after the stray message is received: %r" % (name, s.lines("RX is")))
        R.check(sum(keyed) > len(keyed) // 2, "%s: the radio keyed for it (%d of %d samples)" %
                (name, sum(keyed), len(keyed)))
        dropped = s.lines("Voice message dropped: speaker index outside the client list: %d" % self.stray)
        R.check(len(dropped) == 1, "%s: one warning for the stray message: %r" % (name, s.lines("PROTO")))
        R.check(s.count("Disconnected") == 0 and s.count("ERROR") == 0 and s.count("Logged in at phase 3") == 1,
                "%s: the link stays: %r" % (name, [l for l in s.prog.out if "onnect" in l or "ERROR" in l]))
        s.stop()

    def alice_started(self):
        valid = self.marks.get("valid")
        return valid is not None and any(stamp(l) >= valid - 0.5 for l in self.s.lines("RX is started: Alice"))


class Grant:
    """Our request for the transmitter, granted with an index past the list."""

    def __init__(self):
        self.name = "grant"
        steps = [S.expect(rb"TX0\r\n", timeout_ms=30000), S.send(P.tx_approve(9)), S.hold(60000)]
        self.s = PacedSession(R, exe, os.path.join(tmp, self.name), self.name, None,
                              per_connection=[head(TWO, own_id=False) + steps, head(TWO) + [S.hold(60000)]],
                              Internet={"ConnectTimeout": 5, "ActivityTimeout": 30})

    def check(self):
        s, name = self.s, self.name
        s.logged_in()
        cos = os.path.join(s.d, "cos")
        open(cos, "w").close()
        R.check(s.prog.wait_line("TX is approved and started", 15), "%s: transmitting: %r" % (name, s.tail()))
        time.sleep(1.0)
        os.remove(cos)
        R.check(s.prog.wait_line("TX is stopped", 10), "%s: the transmission ends: %r" % (name, s.tail()))
        R.check(s.count("Disconnected") == 0 and s.count("ERROR") == 0 and s.count("Logged in at phase 3") == 1,
                "%s: the link stays: %r" % (name, [l for l in s.prog.out if "onnect" in l or "ERROR" in l]))
        s.stop()


cases = [
    Case("one-past", [], 3),
    Case("far-past", [], 60000),
    # Carol (third) talks; the list shrinks to two; then her index again.
    Case("shrank", [S.send(THREE), S.wait(300)] + talk(3, 1) + [S.wait(300), S.send(TWO)], 3),
    Grant(),
]
threads = [threading.Thread(target=c.check) for c in cases]
for t in threads:
    t.start()
for t in threads:
    t.join()
shrank = cases[2].s
R.check(len(shrank.lines("RX is started: Carol")) == 1, "shrank: Carol's voice played while she was listed: %r" %
        shrank.lines("RX is"))
R.done()
