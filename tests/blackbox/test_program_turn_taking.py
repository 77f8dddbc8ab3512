"""Where the gateway waits on its card or its link, end to end: the paced
devices kyvpacedin and kyvpacedout with their pacer in a process of its own
(SIGSTOP stalls the card), the test server (it notes the time of every line
the client writes) and FILE lines.

- A talker, an hour announcement and an informer that start 1 s into a
  stall, with a room message every 0.25 s: the client logs each message
  within about one request's time-out of the stall (the first request to the
  stalled card finds it dead; nothing more waits on it), the PTT marker is
  never there while the card stands still, and a sound that started has its
  end line.
- Our transmission's carrier falls 1 s into a stall: "TX is stopped" comes
  at once, and RX0 reaches the server.
- The link is reset 0.6 s into a connect sound of 3 s: the radio is unkeyed
  at once and the sound has its end line; the next login (inside what would
  have been the sound) starts its own connect sound, which ends too. The
  same for a reception's begin sound: the reception it leads into is gone
  with the link, and none starts when the sound would have ended.
- "*21" keyed without a carrier changes the network within seconds; the
  voice the server then sends is played, with the radio keyed.
"""
import math
import os
import sys
import tempfile
import threading
import time

from kyv_paced_session import PacedSession, hour_correction, keyed_samples, login, stamp, tone
from kyv_program import Results, wait_for
from kyv_test_server import P, S, client_items

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvturns-")
# One request's time-out on this card (3 buffers, its latency and the
# 1500 ms start time-out: about 1.8 s), a pass and a loaded machine's room;
# a second wait on the card adds 1.5 s more.
ANSWER_BOUND = 2.6


def check_unkeyed(s, keyed):
    R.check(keyed and not any(keyed), "%s: unkeyed once the link is gone (%d of %d samples keyed): %r" %
            (s.name, sum(keyed), len(keyed), s.tail()))


class Room:
    """The server's side after the login, from one thread that owns the
    socket: a room message every 0.25 s (numbered, their send times kept)
    and, while talking, a voice frame every 0.2 s."""

    def __init__(self):
        self.sent = {}  # message number -> time.time() of its sending
        self.talk_until = 0.0
        self.stop = threading.Event()

    def talk(self, seconds):
        self.talk_until = time.time() + seconds

    def run(self, conn):
        n, tick = 0, 0
        while not self.stop.is_set() and not conn.closed:
            now = time.time()
            if tick % 5 == 0:
                n += 1
                self.sent[n] = now
                conn.send(P.message("9", ["m%d" % n]))
            if tick % 4 == 0 and now < self.talk_until:
                conn.send(P.voice(1))
                if now + 0.2 >= self.talk_until:
                    conn.send(b"\x00")
            tick += 1
            time.sleep(max(0.0, 0.05 - (time.time() - now)))


def Session(name, steps, **kw):
    return PacedSession(R, exe, os.path.join(tmp, name), name, steps, **kw)


# ---- something that starts 1 s into a stall

def stall_with_room(name, start, sounds=None, **sections):
    """start(session, room) begins the talker or the sound's moment; the card
    stalls 1 s before it and stays stalled 5 s."""
    room = Room()
    s = Session(name, [S.call(room.run)], sounds=sounds, **sections)
    s.logged_in()
    R.check(wait_for(s.pacer.feeding, 10), "%s: the pacer feeds the capture" % name)
    at = start(s, room)
    t_stall = at - 1.0
    time.sleep(max(0.0, t_stall - time.time()))
    s.pacer.stall()
    keyed = keyed_samples(s, t_stall, t_stall + 5.0)
    s.pacer.resume()
    time.sleep(3)
    room.stop.set()
    late = []
    for l in s.lines("> m"):
        n = int(l.rsplit("> m", 1)[1])
        if t_stall - 0.5 <= room.sent.get(n, 0) <= t_stall + 5.0:
            late.append(stamp(l) - room.sent[n])
    R.check(len(late) >= 15, "%s: room messages logged during the stall: %d" % (name, len(late)))
    R.check(late and max(late) <= ANSWER_BOUND, "%s: each room message logged within %.1f s: the latest %.2f s; %r" %
            (name, ANSWER_BOUND, max(late or [0]), s.lines("HW_")))
    R.check(not any(keyed), "%s: the PTT never keyed on the stalled card (%d of %d samples): %r" %
            (name, sum(keyed), len(keyed), [l for l in s.prog.out if "PTT" in l or "HW_" in l]))
    R.check(s.count("HW_") <= 1, "%s: one request waits on the stalled card: %r" % (name, s.lines("HW_")))
    return s


def talker_in_stall(name):
    def start(s, room):
        at = time.time() + 2.0
        threading.Timer(2.0, lambda: room.talk(3.0)).start()
        return at
    s = stall_with_room(name, start)
    rx = s.lines("RX is started")
    R.check(len(rx) == 1 and s.count("RX is stopped") == 1, "%s: one reception, its start and end lines: %r" %
            (name, s.tail()))
    s.stop()


def hour_in_stall(name):
    hours = os.path.join(tmp, name + "-hours")
    os.mkdir(hours)
    for h in range(24):
        tone(os.path.join(hours, "%02d_00.wav" % h), 1.5)
    # The announcement clock is moved so that a 2-minute boundary falls 8 s
    # from now.
    at = time.time() + 8.0
    correction = hour_correction(at)

    def start(s, room):
        return at
    s = stall_with_room(name, start, Hours={"Enabled": "YES", "Interval": 2, "Debug": "YES", "Dir": hours,
                                            "Correction": correction})
    R.check(s.count("External sound is started") == 1, "%s: the hour started: %r" % (name, s.tail()))
    s.sounds_paired()
    s.stop()


def informer_in_stall(name):
    inf = os.path.join(tmp, name + "-informer")
    os.mkdir(inf)
    tone(os.path.join(inf, "news.wav"), 2.0)

    def start(s, room):
        # The informer's first interval counts from the engine's start.
        started = [l for l in list(s.prog.out) if l.endswith(": Started")]
        return stamp(started[0]) + 20.0 if started else s.started + 20.5
    s = stall_with_room(name, start, Informer={"Enabled": "YES", "Interval": 20, "Dir": inf})
    R.check(s.count("External sound is started") == 1, "%s: the informer started: %r" % (name, s.tail()))
    s.sounds_paired()
    s.stop()


def carrier_falls_in_stall(name):
    s = Session(name, [S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)), S.hold(60000)])
    s.logged_in()
    cos = os.path.join(s.d, "cos")
    open(cos, "w").close()
    R.check(s.prog.wait_line("TX is approved and started"), "%s: transmitting: %r" % (name, s.tail()))
    time.sleep(1)
    s.pacer.stall()
    time.sleep(1)
    fell, fell_ms = time.time(), time.monotonic_ns() // 1_000_000
    os.remove(cos)
    R.check(s.prog.wait_line("TX is stopped", 10), "%s: the transmission ends: %r" % (name, s.tail()))
    took = stamp(s.lines("TX is stopped")[0]) - fell
    R.check(took <= 1.0, "%s: 'TX is stopped' %.2f s after the carrier's fall" % (name, took))
    R.check(wait_for(lambda: s.conns and s.conns[0].received.count(b"RX0\r\n") >= 2, 5),
            "%s: RX0 reaches the server" % name)
    rx0 = [t for t, item in client_items(s.conns[0].chunks) if item == b"RX0" and t >= fell_ms] if s.conns else []
    R.check(rx0 and rx0[0] - fell_ms <= 1000, "%s: RX0 %r ms after the carrier's fall" %
            (name, rx0[0] - fell_ms if rx0 else None))
    time.sleep(5)
    s.pacer.resume()
    time.sleep(1.5)
    s.stop()


# ---- a connect sound and the link

def connect_sound_and_link_reset(name):
    sound = tone(os.path.join(tmp, name + "-connect.wav"), 3.0)
    reset = []
    first = login([S.wait(600), S.call(lambda c: reset.append(time.time())), S.close(reset=True)])
    # The next login is answered 1.5 s after it comes, still inside what the
    # first sound would have played.
    second = [S.expect_login(), S.wait(1500)] + login()[1:] + [S.hold(60000)]
    s = Session(name, [], per_connection=[first, second], sounds={"EnableConnect": "YES", "SoundConnect": sound})
    s.logged_in()
    R.check(wait_for(lambda: reset, 5), "%s: the link is reset" % name)
    R.check(s.prog.wait_line("Service sound is started"), "%s: the connect sound starts: %r" % (name, s.tail()))
    if reset:
        check_unkeyed(s, keyed_samples(s, reset[0] + 0.5, reset[0] + 1.8,
                                       lambda: s.count("Logged in at phase 3") >= 2))
    R.check(s.count("Service sound is stopped") >= 1, "%s: the cut sound's end line: %r" % (name, s.tail()))
    s.logged_in(2)
    R.check(wait_for(lambda: s.count("Service sound is started") == 2 and s.count("Service sound is stopped") == 2,
                     10), "%s: the second login's sound starts and ends: %r" %
            (name, [l for l in s.prog.out if "sound is" in l or "Logged in" in l]))
    order = [l.split(": ")[1] for l in s.prog.out if "Service sound is" in l]
    R.check(order == ["Service sound is started", "Service sound is stopped"] * 2,
            "%s: each start ends before the next: %r" % (name, order))
    R.check(wait_for(lambda: not s.keyed(), 5), "%s: unkeyed after the second sound" % name)
    s.stop()


def begin_sound_and_link_reset(name):
    """A reception's begin sound of 3 s; the link is reset 0.6 s into it."""
    sound = tone(os.path.join(tmp, name + "-begin.wav"), 3.0)
    reset = []
    first = login([S.wait(500), S.send(P.voice(1)), S.send(P.voice(1)), S.wait(600),
                   S.call(lambda c: reset.append(time.time())), S.close(reset=True)])
    second = login([S.hold(60000)])
    s = Session(name, [], per_connection=[first, second], sounds={"EnableRadioBOT": "YES", "SoundRadioBOT": sound})
    s.logged_in()
    R.check(wait_for(lambda: reset, 10), "%s: the link is reset" % name)
    R.check(s.prog.wait_line("Service sound is started"), "%s: the begin sound starts: %r" % (name, s.tail()))
    if reset:
        check_unkeyed(s, keyed_samples(s, reset[0] + 0.5, reset[0] + 5.0))
    s.logged_in(2)
    s.sounds_paired()
    R.check(s.count("RX is started") == s.count("RX is stopped"), "%s: no reception starts without its end: %r" %
            (name, [l for l in s.prog.out if "RX is" in l or "sound is" in l]))
    s.stop()


# ---- a DTMF network command keyed without a carrier

def dtmf_without_carrier(name):
    # Capture: 4 s of silence (the login), then *21, then silence.
    keys = {"*": (941, 1209), "2": (697, 1336), "1": (697, 1209)}
    samples = [0] * 32000
    for k in "*21":
        lo, hi = keys[k]
        samples += [int(6000 * (math.sin(2 * math.pi * lo * i / 8000) + math.sin(2 * math.pi * hi * i / 8000)))
                    for i in range(1200)]
        samples += [0] * 1200
    samples += [0] * 8000
    go = threading.Event()
    first = login([S.hold(60000)])
    second = login([S.call(lambda c: go.wait(30) and None)] +
                   [S.repeat(10, [S.send(P.voice(1)), S.wait(200)]), S.send(b"\x00"), S.hold(60000)])
    s = Session(name, [], per_connection=[first, second], capt_in=samples, audio={"InDtmfEnabled": "YES"},
                Radio={"DtmfCommands": "*21:NET:Second"}, System={"LogDtmfCommands": "YES"})
    s.logged_in()
    R.check(s.prog.wait_line(r"DTMF command: \*21:NETWORK:Second", 15), "%s: the command is taken: %r" %
            (name, s.tail()))
    taken = time.time()
    R.check(wait_for(lambda: len(s.srv.connections) >= 2, 10), "%s: the client leaves for the other network: %r" %
            (name, s.tail()))
    R.check(time.time() - taken <= 8, "%s: the change within seconds" % name)
    s.logged_in(2)
    R.check(len(s.srv.connections) >= 2 and (s.srv.connections[1].login or {}).get("NT") == b"Second",
            "%s: the login names the network Second" % name)
    go.set()
    R.check(wait_for(s.keyed, 10) and s.prog.wait_line("RX is started", 5),
            "%s: the server's voice plays, the radio keyed: %r" % (name, s.tail()))
    R.check(s.prog.wait_line("RX is stopped", 10), "%s: the reception ends: %r" % (name, s.tail()))
    s.stop()


cases = (talker_in_stall, hour_in_stall, informer_in_stall, carrier_falls_in_stall, connect_sound_and_link_reset,
         begin_sound_and_link_reset, dtmf_without_carrier)
# Further arguments name the cases to run (all by default).
threads = [threading.Thread(target=f, args=(f.__name__.replace("_", "-"),))
           for f in cases if len(sys.argv) < 3 or f.__name__ in sys.argv[2:]]
for t in threads:
    t.start()
for t in threads:
    t.join()
R.done()
