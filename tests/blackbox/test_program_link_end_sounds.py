"""A sound that plays when the link ends, and the gateway after the next
login, end to end on the paced card with the test server and FILE lines.

Each sound (the connect sound, a reception's begin sound, the end sound of a
reception (ROGER), the courtesy sound after our transmission, an hour
announcement and an informer announcement; each a file of 8 s) is playing
when the link ends: the server falls silent until "Server timeout HARD", or
closes the link. A time-out stops the card: the sound ends with its end line
right then, and the radio is unkeyed. After the next login the gateway works
as before: the room's next reception is played (its lines, the radio keyed),
a carrier is taken ("Carrier ON", "TX is requested", TX0 at the server), and
every sound that started has its own end line before the next one starts.
"""
import os
import sys
import tempfile
import threading
import time

from kyv_paced_session import SOUND_CUES, PacedSession, hour_correction, login, sound_files
from kyv_program import Results, run_parallel, wait_for
from kyv_test_server import P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvlinkend-")
LONG, SHORT, HOURS, INFORMER = sound_files(tmp, 0.6)

# The server keeps the link alive until the sound has started, then falls
# silent: the activity time-out (s) comes well inside the sound.
ACTIVITY = 3
# The lines of the silent server's time-out: the program's own, or the
# protocol's read time-out, whichever comes first.
TIMEOUT = r"Server timeout HARD$|Server timed out$"


def voice(seconds):
    return [S.repeat(int(seconds * 5), [S.send(P.voice(1)), S.wait(200)]), S.send(P.keepalive())]


def keepalives(seconds):
    """The server of the second link keeps it alive: the client answers each
    keepalive, and its writes hold the activity time-out off."""
    return [S.repeat(int(seconds * 2), [S.send(P.keepalive()), S.wait(500)])]


def sounds_ended(s):
    return s.count("sound is started") == s.count("sound is stopped") + s.count("sound is aborted")


def alive_until(go):
    """Keepalives until go is set."""
    def fn(conn):
        while not go.is_set() and not conn.closed:
            conn.send(P.keepalive())
            go.wait(0.5)
    return S.call(fn)


def case(sound, cutter):
    name = "%s-by-%s" % (sound, cutter)
    go = threading.Event()
    start = time.time()
    # Without a connect sound (but in its own case), which would cut a sound
    # left playing at the next login.
    sounds = {"EnableConnect": "YES" if sound == "connect" else "NO", "SoundConnect": LONG}
    sections = {"Internet": {"ActivityTimeout": ACTIVITY}, "System": {"LogCarrier": "YES"}}
    first = []
    if sound == "begin":
        sounds.update(EnableRadioBOT="YES", SoundRadioBOT=LONG)
        first += [S.wait(1000)] + voice(1)
    elif sound == "roger":
        sounds["SoundRoger"] = LONG
        first += [S.wait(1000)] + voice(1)
    elif sound == "courtesy":
        sounds["SoundCourtesy"] = LONG
        # Kept alive by our transmission (a keepalive would abort it).
        first += [S.expect(rb"TX0\r\n", timeout_ms=30000), S.send(P.tx_approve(2)),
                  S.expect(rb"RX0\r\n", timeout_ms=30000)]
    elif sound == "hour":
        sections["Hours"] = {"Enabled": "YES", "Interval": 2, "Debug": "YES", "Dir": HOURS,
                             "Correction": hour_correction(start + 16.0)}
    elif sound == "informer":
        sections["Informer"] = {"Enabled": "YES", "Interval": 20, "Dir": INFORMER}
    first += [alive_until(go), S.close() if cutter == "close" else S.hold(90000)]
    # The second link: a reception once the connect sound has played, then
    # the link kept alive.
    second = keepalives(14 if sound == "connect" else 10) + voice(1) + keepalives(60)
    s = PacedSession(R, exe, os.path.join(tmp, name), name, [], sounds=sounds,
                     per_connection=[login(first), login(second)], **sections)
    s.logged_in()
    cos = os.path.join(s.d, "cos")
    if sound == "courtesy":
        time.sleep(1.0)
        open(cos, "w").close()
        R.check(s.prog.wait_line("TX is approved and started", 15), "%s: transmitting: %r" % (name, s.tail()))
        time.sleep(0.5)
        os.remove(cos)
    R.check(wait_for(lambda: s.count(SOUND_CUES[sound]) >= 1, 40), "%s: the sound starts: %r" % (name, s.tail()))
    time.sleep(0.5)
    go.set()
    if cutter == "timeout":
        R.check(s.prog.wait_line(TIMEOUT, 30), "%s: the time-out: %r" % (name, s.tail()))
        # The time-out stopped the card: the sound has ended, the radio is
        # down until the next login.
        cut = time.time()
        time.sleep(0.3)
        R.check(sounds_ended(s), "%s: the sound ends with the time-out: %r" % (name, s.lines("sound is")))
        keyed = False
        while time.time() < cut + 0.8 and s.count("Logged in at phase 3") < 2:
            keyed = keyed or s.keyed()
            time.sleep(0.01)
        R.check(not keyed, "%s: PTT down after the time-out" % name)
    s.logged_in(2)
    conn = s.conns[-1] if len(s.conns) >= 2 else None
    # A carrier on the new link, once what plays has ended (the new link's
    # connect sound too), is taken.
    connects = 2 if sound == "connect" else 0
    R.check(wait_for(lambda: s.count(SOUND_CUES["connect"]) >= connects and sounds_ended(s), 20),
            "%s: the sounds end: %r" % (name, s.lines("sound is")))
    time.sleep(0.6)
    carriers, requests = s.count("Carrier ON"), s.count("TX is requested")
    open(cos, "w").close()
    R.check(wait_for(lambda: s.count("Carrier ON") > carriers and s.count("TX is requested") > requests, 5),
            "%s: the carrier is taken: %r" % (name, s.tail()))
    R.check(conn is not None and wait_for(lambda: b"TX0\r\n" in conn.received, 5), "%s: the server gets TX0" % name)
    os.remove(cos)
    # Then the room's reception is played, with the radio keyed (the first
    # link's reception of the end sound's case had its lines).
    rx = 2 if sound == "roger" else 1
    keyed = False
    deadline = time.time() + 30
    while time.time() < deadline and s.count("RX is stopped") < rx:
        keyed = keyed or (s.count("RX is started") >= rx and s.keyed())
        time.sleep(0.01)
    played = s.count("RX is started") == rx and s.count("RX is stopped") == rx
    R.check(played and keyed, "%s: the next reception plays, keyed (%r): %r" % (name, keyed, s.lines("RX is")))
    R.check(wait_for(lambda: sounds_ended(s), 15), "%s: its end sound ends: %r" % (name, s.lines("sound is")))
    s.stop()
    s.sounds_paired()
    R.check(not os.path.exists(os.path.join(s.d, "light")), "%s: LIGHT down" % name)


CASES = [(snd, cut) for cut in ("timeout", "close")
         for snd in ("connect", "begin", "roger", "courtesy", "hour", "informer")]
# Further arguments name the cases to run (all by default), as sound-by-cutter.
run_parallel(case, [c for c in CASES if len(sys.argv) < 3 or "%s-by-%s" % c in sys.argv[2:]], width=len(CASES))
R.done()
