"""A server that ends the link with the login's last item, end to end on the
paced card with the test server and FILE lines, a connect sound configured:
the login on the ended link is never completed (no "Logged in at phase 3",
no "KYV protocol is initiated" after the end was seen, no connect sound, the
radio never keyed for it), and the next login comes after the reconnect
pause, long before the activity time-out.

The ways the link ends with the login: the server closes it right behind
the networks list; right behind a 2,000-entry client list and the networks
list, all in one write; or it sends a marker we do not know right behind the
networks list, which ends the link on our side."""
import os
import socket
import sys
import tempfile
import threading
import time

from kyv_paced_session import PacedSession, stamp, tone
from kyv_program import Results, run_parallel, wait_for
from kyv_test_server import P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvlogincut-")
SOUND = tone(os.path.join(tmp, "connect.wav"), 3.0)
INTERVAL = 1.0   # s, ServerReconnectInterval
ACTIVITY = 30    # s, ActivityTimeout: the wait the fault showed

ANSWER = P.handshake(SV=2014000, AL="OK", ID="7", NT="Net1")
BIG_LIST = P.clients_tags([P.client_line_tags(ID=str(i), ON="Op%d" % i, CT="Town") for i in range(1, 2001)])


def closed_after(data):
    """The login's answer and items in one write, then the server's end of
    the link (it still reads what we send until we close)."""
    def go(c):
        c.send(data)
        c.sock.shutdown(socket.SHUT_WR)
    return [S.expect_login(), S.call(go), S.hold(20000)]


GOOD = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
        S.send(P.networks(["Net1"])), S.hold()]

# name, first connection, the line that tells its end, whether the login's
# end is known to us before its last item is read
CASES = [
    ("closed after the networks list", closed_after(ANSWER + P.networks(["Net1"])), "Peer disconnected", True),
    ("closed after a 2,000-entry list and the networks list",
     closed_after(ANSWER + BIG_LIST + P.networks(["Net1"])), "Peer disconnected", True),
    ("an unknown marker after the networks list",
     [S.expect_login(), S.send(ANSWER + P.networks(["Net1"]) + P.marker(0x77)), S.hold(20000)],
     "ERROR: PROTO: Unknown marker", False),
]


def run_case(name, first, end_text, closed_first):
    s = PacedSession(R, exe, os.path.join(tmp, name.replace(" ", "_").replace(",", "")), name, [],
                     per_connection=[first, GOOD], sounds={"EnableConnect": "YES", "SoundConnect": SOUND},
                     Internet={"ActivityTimeout": ACTIVITY})
    keyed, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            keyed.append((time.time(), s.keyed()))
            time.sleep(0.01)
    sampler = threading.Thread(target=sample)
    sampler.start()
    def next_login_sounds():
        out = list(s.prog.out)
        at = [i for i, l in enumerate(out) if "Connecting to KYV Server" in l]
        return len(at) >= 2 and any("Service sound is started" in l for l in out[at[1]:])
    # The fault held the next login back for the activity time-out.
    second = wait_for(next_login_sounds, 20)
    stop.set()
    sampler.join()
    s.stop()
    out = list(s.prog.out)
    R.check(second, "%s: the next login, with its connect sound: %r" % (name, out[-12:]))
    if not second:
        return
    connecting = [i for i, l in enumerate(out) if "Connecting to KYV Server" in l]
    ends = [i for i, l in enumerate(out) if end_text in l]
    R.check(len(connecting) >= 2 and ends and ends[0] < connecting[1],
            "%s: the first link ends (%r) before the next login: %r" % (name, end_text, out[-20:]))
    if len(connecting) < 2 or not ends:
        return
    first_login = out[connecting[0]:connecting[1]]
    after_end = out[ends[0]:connecting[1]]
    # Where the end is ours to see first the login is not completed at all;
    # where it comes with an item behind the last one, never after it.
    judged = first_login if closed_first else after_end
    for text in ("Logged in at phase 3", "KYV protocol is initiated", "Service sound is started", "PTT: ON"):
        R.check(not [l for l in judged if text in l],
                "%s: no %r on the ended link: %r" % (name, text, first_login))
    gap = stamp(out[connecting[1]]) - stamp(out[ends[0]])
    R.check(INTERVAL - 0.1 <= gap < ACTIVITY / 3.0,
            "%s: the next login %.3f s after the end, the reconnect pause of %.1f s: %r"
            % (name, gap, INTERVAL, out[ends[0]:connecting[1] + 1]))
    # The radio is keyed for the next login's connect sound, never before.
    second_login = stamp([l for l in out if "KYV protocol is initiated" in l][-1])
    early = [t for t, k in keyed if k and t < second_login]
    R.check(not early, "%s: the radio keyed %d samples before the next login" % (name, len(early)))


run_parallel(run_case, CASES, width=len(CASES))
R.done()
