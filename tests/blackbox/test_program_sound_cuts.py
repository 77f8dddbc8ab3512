"""Each sound cut by what can cut it, end to end on the paced card with the
test server and FILE lines: every sound that starts has one end line of its
own kind ("Service sound is stopped" for a control sound, "External sound is
stopped" or "... aborted" for a file) before the next sound's start line, and
the radio is unkeyed at the end.

The sounds (each a file of 8 s, so that a cut one ends well before its
time): the connect sound, a reception's begin sound, the end sound of a
reception (ROGER), the courtesy sound after our transmission, an hour
announcement and an informer announcement. What cuts them: the connect sound
of the login that follows a reset of the link; an hour announcement (it cuts
a control sound; an informer never plays when an hour is that close); a
reception (it cuts the files; control sounds hold the voice back until they
end); the program's stop."""
import os
import sys
import tempfile
import threading
import time

from kyv_paced_session import SOUND_CUES, PacedSession, hour_correction, login, sound_files, stamp
from kyv_program import Results, run_parallel, wait_for
from kyv_test_server import P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvcuts-")
LONG, SHORT, HOURS, INFORMER = sound_files(tmp, 1.0)



def until(t):
    return S.call(lambda c: time.sleep(max(0.0, t - time.time())))


def voice(seconds):
    return [S.repeat(int(seconds * 5), [S.send(P.voice(1)), S.wait(200)]), S.send(b"\x00")]


def case(sound, cutter):
    name = "%s-by-%s" % (sound, cutter)
    go = threading.Event()
    wait_go = S.call(lambda c: go.wait(60) and None)
    # An hour boundary 14 s from now: the hour itself, or what it cuts,
    # starts a few seconds before it.
    at = time.time() + 14.0
    sounds = {"EnableConnect": "YES", "SoundConnect": LONG if sound == "connect" else SHORT}
    sections = {}
    steps = []
    if sound == "begin":
        sounds.update(EnableRadioBOT="YES", SoundRadioBOT=LONG)
        steps += [S.wait(3000)] + voice(2)
    elif sound == "roger":
        sounds["SoundRoger"] = LONG
        # After the login's connect sound, which holds the voice back.
        steps += [until(at - 6.0) if cutter == "hour" else S.wait(3000)] + voice(1)
    elif sound == "courtesy":
        sounds["SoundCourtesy"] = LONG
        steps += [S.expect(rb"TX0\r\n", timeout_ms=30000), S.send(P.tx_approve(2))]
    if sound == "hour" or cutter == "hour":
        sections["Hours"] = {"Enabled": "YES", "Interval": 2, "Debug": "YES", "Dir": HOURS,
                             "Correction": hour_correction(at)}
    if sound == "informer":
        sections["Informer"] = {"Enabled": "YES", "Interval": 20, "Dir": INFORMER}
    if cutter == "reset":
        steps += [wait_go, S.close(reset=True)]
        s = PacedSession(R, exe, os.path.join(tmp, name), name, [], sounds=sounds,
                         per_connection=[login(steps), login([S.hold(60000)])], **sections)
    else:
        if cutter == "reception":
            steps += [wait_go] + voice(1)
        s = PacedSession(R, exe, os.path.join(tmp, name), name, steps + [S.hold(60000)], sounds=sounds, **sections)
    s.logged_in()
    if sound == "courtesy":
        cos = os.path.join(s.d, "cos")
        time.sleep(max(0.0, at - 6.0 - time.time()) if cutter == "hour" else 1.0)
        open(cos, "w").close()
        R.check(s.prog.wait_line("TX is approved and started", 15), "%s: transmitting: %r" % (name, s.tail()))
        time.sleep(max(0.0, at - 4.0 - time.time()) if cutter == "hour" else 0.5)
        os.remove(cos)
    cued = wait_for(lambda: s.count(SOUND_CUES[sound]) >= 1, 40)
    R.check(cued, "%s: the sound starts: %r" % (name, s.tail()))
    time.sleep(1.0)
    go.set()
    if cutter == "reset":
        s.logged_in(2)
        R.check(wait_for(lambda: s.count(SOUND_CUES["connect"]) >= 2 and s.count("sound is started") == s.count(
            "sound is stopped") + s.count("sound is aborted"), 15),
                "%s: the next login's connect sound plays: %r" % (name, s.lines("sound is")))
    elif cutter == "hour":
        R.check(wait_for(lambda: s.count(SOUND_CUES["hour"]) >= 1, 15), "%s: the hour starts: %r" % (name, s.tail()))
        R.check(wait_for(lambda: s.count("External sound is") >= 2, 15), "%s: the hour ends: %r" % (name, s.tail()))
    elif cutter == "reception":
        R.check(wait_for(lambda: s.count("RX is stopped") >= 1, 15), "%s: the reception: %r" % (name, s.tail()))
    s.stop()
    s.sounds_paired()
    # The sound was cut, not played out: its end came well inside its 8 s.
    said = [l for l in s.prog.out if "sound is" in l]
    starts = [i for i, l in enumerate(said) if SOUND_CUES[sound] in l]
    if starts:
        i = starts[0]
        end = said[i + 1] if i + 1 < len(said) else None
        R.check(end is not None and stamp(end) - stamp(said[i]) < 6.5,
                "%s: the sound is cut: %r" % (name, said[i:i + 2]))
    if cutter == "stop":
        aborting = [i for i, l in enumerate(s.prog.out) if l.endswith("Aborting ...")]
        last_end = [i for i, l in enumerate(s.prog.out) if "sound is stopped" in l or "sound is aborted" in l]
        R.check(aborting and last_end and last_end[-1] > aborting[0], "%s: the end line follows the stop: %r" %
                (name, s.prog.out[-6:]))


CASES = [(snd, "reset") for snd in ("courtesy", "roger", "hour", "informer")] + \
        [(snd, "hour") for snd in ("courtesy", "roger")] + \
        [(snd, "reception") for snd in ("hour", "informer")] + \
        [(snd, "stop") for snd in ("connect", "begin", "courtesy", "roger", "hour", "informer")]
# Further arguments name the cases to run (all by default), as sound-by-cutter.
run_parallel(case, [c for c in CASES if len(sys.argv) < 3 or "%s-by-%s" % c in sys.argv[2:]], width=7)
R.done()
