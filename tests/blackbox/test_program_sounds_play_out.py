"""Sounds to the radio play to their end, end to end: the paced devices
kyvpacedin and kyvpacedout with a record of what the playback device played,
the test server and FILE lines. Each session runs its sounds one after the
other, each right after a transmission, a reception, a login or another
sound, and every one is compared with its file: what the device played of it
(the audible time on the device's time line), and the time the transmitter
was keyed for it.

- A connect sound of 1.2 s at the login, then a courtesy file of 1.0 s after
  each of eight transmissions (8000 Hz): the length most often cut when a
  stale end of the playback ended a sound before its first blocks played.
- Receptions and transmissions in turn (44100 Hz): the end-of-reception
  sound of 2.0 s on the keyed line and a courtesy file of 0.52 s.
- The built-in courtesy sound after transmissions, then the informer (1.0 s)
  followed by the file its script names (1.2 s), a courtesy sound again, the
  reject sound (1.0 s) of a carrier that fell before the approval, and the
  no-connection sound (0.76 s) of a carrier while the link is down
  (48000 Hz).
"""
import datetime
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Pacer, Program, Results, base_config, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvsounds-")
# Audible time: 10 ms windows with a peak above this; gaps of up to 60 ms (a
# late write on a loaded machine) do not split a sound.
LOUD, WINDOW, GAP = 2000, 0.01, 0.06
# A sound's audible time may differ from its file's by a window at either
# end and by the padding of its last 40 ms block.
TOLERANCE = 0.08
BUILTIN_COURTESY = 0.24
STOPPED = re.compile(STAMP + r"(Service|External) sound is stopped$")


def tone(path, seconds, rate=8000):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", "1000",
                    "vol", "0.5"], check=True)
    return path


def stamp_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()


class Session:
    """One client with its own card (recorded), server and directory.
    steps: the server's script after the login."""

    def __init__(self, name, rate, steps, sounds=None, informer=None, factor=2):
        self.name = name
        self.rate = rate
        self.d = os.path.join(tmp, name)
        os.mkdir(self.d)
        self.record = os.path.join(self.d, "played.raw")
        self.pacer = Pacer(self.d, rate=rate, chunk=rate // 25 * factor, record=self.record)
        R.check(self.pacer.ready, "%s: the pacer runs" % name)
        self.conns = []
        login = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
                 S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")]))]
        self.srv = KyvTestServer(login + [S.call(self.conns.append)] + steps + [S.hold(120000)])
        port = self.srv.start()
        audio = {"InDevice": "ALSA:kyvpacedin", "OutDevice": "ALSA:kyvpacedout", "InSampleRate": rate,
                 "OutSampleRate": rate, "InFactor": factor, "OutFactor": factor}
        over = {"Audio": audio, "Sounds": dict(sounds or {})}
        if informer:
            over["Informer"] = informer
        self.prog = Program(exe, ["debug", write_config(os.path.join(self.d, "run.cfg"),
                                                        base_config(self.d, port, **over))], self.d)
        R.check(self.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)

    def file(self, name, seconds):
        return tone(os.path.join(self.d, name), seconds)

    def count(self, pattern):
        r = re.compile(pattern)
        return sum(1 for l in list(self.prog.out) if r.search(l))

    def sounds_ended(self):
        return self.count(STOPPED.pattern)

    def wait_sound_end(self, n, timeout=15):
        R.check(wait_for(lambda: self.sounds_ended() >= n, timeout), "%s: sound %d ends: %r" %
                (self.name, n, self.prog.out[-6:]))

    def transmit(self, k):
        """Our k-th transmission (1-based), ended by the carrier's fall."""
        cos = os.path.join(self.d, "cos")
        open(cos, "w").close()
        ok = wait_for(lambda: self.count(r"TX is approved and started$") >= k, 10)
        R.check(ok, "%s: transmission %d approved: %r" % (self.name, k, self.prog.out[-6:]))
        time.sleep(0.6)
        os.remove(cos)

    def finish(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        self.pacer.end()
        self.srv.stop()
        R.check(code == 0, "%s: a clean stop: exit %r; %r" % (self.name, code, self.prog.out[-6:]))
        R.check(not os.path.exists(os.path.join(self.d, "ptt")), "%s: PTT down" % self.name)

    def ptt_spans(self):
        spans, on = [], None
        for l in self.prog.out:
            m = re.match(STAMP + r"PTT: (ON|OFF)$", l)
            if not m:
                continue
            if m.group(1) == "ON":
                on = stamp_time(l)
            elif on is not None:
                spans.append((on, stamp_time(l)))
                on = None
        return spans

    def audible_runs(self):
        """(start, length) of what the device played above LOUD, the start in
        wall-clock seconds."""
        with open(self.record, "rb") as f:
            data = f.read()
        n = len(data) // 2
        samples = struct.unpack("<%dh" % n, data[:2 * n])
        step = int(self.rate * WINDOW)
        runs = []
        for i in range(0, n - step + 1, step):
            if max(abs(x) for x in samples[i:i + step]) <= LOUD:
                continue
            t = i / self.rate
            if runs and t - runs[-1][1] <= GAP:
                runs[-1][1] = t + WINDOW
            else:
                runs.append([t, t + WINDOW])
        return [(self.pacer.started + a, b - a) for a, b in runs]

    def check_sounds(self, expected):
        """expected: per keying of the transmitter in order, (what, the sound's
        length in s, the least time it is keyed for). Every keying plays its
        sound whole, and no sound plays outside a keying."""
        spans = self.ptt_spans()
        runs = self.audible_runs()
        R.check(len(spans) == len(expected), "%s: %d keyings for %d sounds: %r" %
                (self.name, len(spans), len(expected), [round(b - a, 2) for a, b in spans]))
        used = set()
        # The device plays what it was given a device buffer or a pipe's page
        # later; what it plays belongs to the keying it started in.
        for i, ((on, off), (what, length, keyed)) in enumerate(zip(spans, expected)):
            mine = [j for j, (s, _) in enumerate(runs) if on - 0.05 <= s <= off]
            used.update(mine)
            heard = sum(runs[j][1] for j in mine)
            R.check(abs(heard - length) <= TOLERANCE,
                    "%s: %s (sound %d) played %.2f s of %.2f s; keyed %.2f s" %
                    (self.name, what, i + 1, heard, length, off - on))
            R.check(off - on >= keyed, "%s: %s (sound %d) keyed %.2f s, at least %.2f s" %
                    (self.name, what, i + 1, off - on, keyed))
        stray = [(round(s, 2), round(n, 2)) for j, (s, n) in enumerate(runs) if j not in used]
        R.check(not stray, "%s: nothing plays outside a keying: %r" % (self.name, stray))


def tx_steps(n):
    return [S.repeat(n, [S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)),
                         S.expect(rb"RX0\r\n", timeout_ms=60000)])]


# ---- a connect sound at the login, then eight courtesy sounds of 1.0 s
def courtesy_after_transmissions(name):
    d = os.path.join(tmp, name + "-files")
    os.mkdir(d)
    courtesy, connect = tone(os.path.join(d, "c.wav"), 1.0), tone(os.path.join(d, "w.wav"), 1.2)
    s = Session(name, 8000, tx_steps(8), sounds={"SoundCourtesy": courtesy, "SoundConnect": connect,
                                                 "EnableConnect": "YES"})
    s.wait_sound_end(1)
    for k in range(1, 9):
        s.transmit(k)
        s.wait_sound_end(k + 1)
        time.sleep(0.3)
    s.finish()
    s.check_sounds([("connect", 1.2, 1.2)] + [("courtesy", 1.0, 1.0)] * 8)


# ---- receptions and transmissions in turn
def after_receptions_and_transmissions(name):
    d = os.path.join(tmp, name + "-files")
    os.mkdir(d)
    roger, courtesy = tone(os.path.join(d, "r.wav"), 2.0), tone(os.path.join(d, "c.wav"), 0.52)
    go = threading.Semaphore(0)
    voice = [S.repeat(5, [S.send(P.voice(1)), S.wait(200)]), S.send(b"\x00")]
    rounds = 3
    steps = [S.repeat(rounds, [S.call(lambda conn: go.acquire(timeout=60) and None)] + voice + tx_steps(1))]
    s = Session(name, 44100, steps, sounds={"SoundRoger": roger, "SoundCourtesy": courtesy})
    expected = []
    for k in range(rounds):
        go.release()
        s.wait_sound_end(2 * k + 1)
        expected.append(("end of reception", 2.0, 3.0))
        s.transmit(k + 1)
        s.wait_sound_end(2 * k + 2)
        expected.append(("courtesy", 0.52, 0.52))
        time.sleep(0.3)
    s.finish()
    s.check_sounds(expected)


# ---- the built-in courtesy sound, the informer with its script's file, a
# courtesy sound again
def announcements(name):
    d = os.path.join(tmp, name + "-files")
    os.mkdir(d)
    for sub in ("informer", "extinf"):
        os.mkdir(os.path.join(d, sub))
    tone(os.path.join(d, "informer", "news.wav"), 1.0)
    tone(os.path.join(d, "extinf", "more.wav"), 1.2, rate=16000)
    script = os.path.join(d, "inf.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'more.wav\\n' > \"$2\"\n")
    os.chmod(script, 0o755)
    informer = {"Enabled": "YES", "Interval": 20, "Dir": os.path.join(d, "informer"), "ExtEnabled": "YES",
                "ExtScript": script, "ExtDir": os.path.join(d, "extinf")}
    reject, noconn = tone(os.path.join(d, "rej.wav"), 1.0), tone(os.path.join(d, "nc.wav"), 0.76)
    drop = threading.Event()
    steps = tx_steps(4) + [S.expect(rb"TX0\r\n", timeout_ms=60000), S.call(lambda conn: drop.wait(60) and None),
                           S.close()]
    s = Session(name, 48000, steps, informer=informer, sounds={"SoundReject": reject, "SoundNoConnection": noconn})
    t0 = time.monotonic()
    for k in range(1, 4):
        s.transmit(k)
        s.wait_sound_end(k)
        time.sleep(0.3)
    R.check(time.monotonic() - t0 < 17, "%s: the transmissions end before the informer is due" % name)
    # the informer (its own file and the script's) ends once, as one sound
    s.wait_sound_end(4, timeout=30)
    s.transmit(4)
    s.wait_sound_end(5)
    time.sleep(0.3)
    # a carrier that falls before the server approves: refused, the reject sound
    cos = os.path.join(s.d, "cos")
    open(cos, "w").close()
    R.check(wait_for(lambda: s.count(r"TX is requested$") >= 5, 10), "%s: the fifth request" % name)
    time.sleep(0.5)
    os.remove(cos)
    R.check(wait_for(lambda: s.count(r"TX is rejected$") >= 1, 10), "%s: refused: %r" % (name, s.prog.out[-6:]))
    s.wait_sound_end(6)
    # the link down: a carrier's fall plays the no-connection sound
    drop.set()
    R.check(s.prog.wait_line(r"Peer disconnected$|Disconnected OK$", 10), "%s: the link is down" % name)
    open(cos, "w").close()
    time.sleep(0.5)
    os.remove(cos)
    s.wait_sound_end(7)
    s.finish()
    s.check_sounds([("courtesy", BUILTIN_COURTESY, BUILTIN_COURTESY)] * 3 + [("informer", 2.2, 2.2)] +
                   [("courtesy", BUILTIN_COURTESY, BUILTIN_COURTESY), ("reject", 1.0, 1.0),
                    ("no-connection", 0.76, 0.76)])


def guarded(f):
    name = f.__name__.replace("_", "-")
    try:
        f(name)
    except Exception as e:  # a session that broke off fails, never passes
        R.check(False, "%s: %r" % (name, e))


threads = [threading.Thread(target=guarded, args=(f,))
           for f in (courtesy_after_transmissions, after_receptions_and_transmissions, announcements)]
for t in threads:
    t.start()
for t in threads:
    t.join()
R.done()
