"""One client on the paced card (kyvpacedin and kyvpacedout, their pacer in
a process of its own), a test server and FILE lines, in a directory of its
own; for the black-box tests that time what the gateway keys and plays."""
import os
import signal
import struct
import subprocess
import time

from kyv_program import Pacer, Program, base_config, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S


def stamp(line):
    """The wall-clock time of a log line's stamp."""
    t = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
    return t + int(line[20:23]) / 1000.0


def tone(path, seconds):
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", "900",
                    "vol", "0.5"], check=True)
    return path


# The line that tells each sound kind has started.
SOUND_CUES = {"connect": "Service sound is started: CONNECT", "begin": "Service sound is started: RADIO BOT",
              "roger": "Service sound is started: ROGER", "courtesy": "Service sound is started: COURTESY",
              "hour": "External sound is started", "informer": "External sound is started"}


def sound_files(tmp, short_seconds):
    """An 8 s tone, a short one, and an hours folder and an informer folder
    whose every file is the long tone, under tmp."""
    long_ = tone(os.path.join(tmp, "long.wav"), 8.0)
    short = tone(os.path.join(tmp, "short.wav"), short_seconds)
    hours = os.path.join(tmp, "hours")
    os.mkdir(hours)
    for h in range(24):
        os.symlink(long_, os.path.join(hours, "%02d_00.wav" % h))
    informer = os.path.join(tmp, "informer")
    os.mkdir(informer)
    os.symlink(long_, os.path.join(informer, "news.wav"))
    return long_, short, hours, informer


def login(conn_steps=()):
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
            S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")]))] + list(conn_steps)


def keyed_samples(s, start, end, stop=lambda: False):
    """The PTT marker sampled every 10 ms from start to end (time.time()
    values), or until stop()."""
    time.sleep(max(0.0, start - time.time()))
    keyed = []
    while time.time() < end and not stop():
        keyed.append(s.keyed())
        time.sleep(0.01)
    return keyed


def hour_correction(at, interval_minutes=2):
    """The [Hours] Correction that puts a boundary of the announcement clock
    at the wall-clock time at."""
    lt = time.localtime(at)
    of_day = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (at - int(at))
    return int(round((of_day % (interval_minutes * 60)) * 1000))


def sound_order_faults(lines):
    """What breaks the rule that each sound that starts has one end line of
    its own kind before the next sound's start line (an empty list when
    nothing does)."""
    faults, open_kind = [], None
    for l in lines:
        for kind in ("Service", "External"):
            if kind + " sound is started" in l:
                if open_kind is not None:
                    faults.append("a start while a %s sound has no end: %s" % (open_kind, l))
                open_kind = kind
            elif kind + " sound is stopped" in l or kind + " sound is aborted" in l:
                if open_kind != kind:
                    faults.append("an end of a sound that is not the one playing (%s): %s" % (open_kind, l))
                open_kind = None
    if open_kind is not None:
        faults.append("a %s sound without its end" % open_kind)
    return faults


class PacedSession:
    def __init__(self, R, exe, d, name, steps, per_connection=None, audio=None, sounds=None, capt_in=None,
                 command="debug", output=None, **sections):
        """R: the test's Results; d: a directory that does not exist yet;
        steps: the server's steps after the login (per_connection: whole
        scripts, one per connection); capt_in: samples the capture reads
        from a file, at the pace the program reads it, instead of the paced
        pipe; output: a StoppableOutput for its standard output."""
        self.R = R
        self.name = name
        self.d = d
        os.mkdir(self.d)
        if capt_in is not None:
            with open(os.path.join(self.d, "capt_in.raw"), "wb") as f:
                f.write(struct.pack("<%dh" % len(capt_in), *capt_in))
        self.pacer = Pacer(self.d)
        R.check(self.pacer.ready, "%s: the pacer runs" % name)
        self.conns = []
        keep = S.call(self.conns.append)
        if per_connection:
            self.srv = KyvTestServer([[keep] + s for s in per_connection], per_connection=True)
        else:
            self.srv = KyvTestServer(login([keep] + steps))
        port = self.srv.start()
        a = {"InDevice": "ALSA:kyvpacedin" if capt_in is None else "ALSA:kyvfile", "OutDevice": "ALSA:kyvpacedout",
             "InFactor": 2, "AudioDeadTimeout": 5}
        a.update(audio or {})
        over = dict(sections)
        over["Audio"] = a
        over["Sounds"] = sounds or {}
        over.setdefault("Server", {}).setdefault("ServerReconnectInterval", 1000)
        self.started = time.time()
        self.prog = Program(exe, [command, write_config(os.path.join(self.d, "run.cfg"),
                                                        base_config(self.d, port, **over))], self.d, output=output)

    def lines(self, text):
        return [l for l in list(self.prog.out) if text in l]

    def count(self, text):
        return len(self.lines(text))

    def keyed(self):
        return os.path.exists(os.path.join(self.d, "ptt"))

    def tail(self):
        return self.prog.out[-8:]

    def logged_in(self, n=1):
        self.R.check(wait_for(lambda: self.count("Logged in at phase 3") >= n, 20), "%s: logged in: %r" %
                     (self.name, self.tail()))

    def stop(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        self.pacer.end()
        self.srv.stop()
        self.R.check(code == 0, "%s: a clean stop: exit %r; %r" % (self.name, code, self.prog.out[-6:]))
        self.R.check(not self.keyed(), "%s: PTT down" % self.name)

    def sounds_paired(self):
        """At least one sound started, and each has its own end line before
        the next one starts."""
        said = self.lines("sound is")
        self.R.check(said and not sound_order_faults(said), "%s: each sound that started has one end line of its "
                     "kind before the next starts: %r %r" % (self.name, sound_order_faults(said), said))
