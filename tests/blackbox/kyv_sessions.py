"""A whole session end to end, shared by the black-box tests of the link
and the card: the paced devices kyvpacedin and kyvpacedout with their pacer
in a process of its own, the test server (it notes the time of every line
the client writes) and FILE lines. A test subclasses Session and sets
`exe` (the program), `results` (its Results) and `folder` (its temporary
folder)."""
import os
import signal
import struct
import time

from kyv_program import Pacer, Program, base_config, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S


def stamp(line):
    t = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
    return t + int(line[20:23]) / 1000.0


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


class Session:
    exe = None
    results = None
    folder = None

    def __init__(self, name, steps, per_connection=None, audio=None, sounds=None, capt_in=None, **sections):
        """capt_in: samples the capture reads from a file, at the pace the
        program reads it, instead of the paced pipe."""
        self.name = name
        self.d = os.path.join(self.folder, name)
        os.mkdir(self.d)
        if capt_in is not None:
            with open(os.path.join(self.d, "capt_in.raw"), "wb") as f:
                f.write(struct.pack("<%dh" % len(capt_in), *capt_in))
        self.pacer = Pacer(self.d)
        self.results.check(self.pacer.ready, "%s: the pacer runs" % name)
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
        self.prog = Program(self.exe, ["debug", write_config(os.path.join(self.d, "run.cfg"),
                                                        base_config(self.d, port, **over))], self.d)

    def lines(self, text):
        return [l for l in list(self.prog.out) if text in l]

    def count(self, text):
        return len(self.lines(text))

    def keyed(self):
        return os.path.exists(os.path.join(self.d, "ptt"))

    def tail(self):
        return self.prog.out[-8:]

    def logged_in(self, n=1):
        self.results.check(wait_for(lambda: self.count("Logged in at phase 3") >= n, 20), "%s: logged in: %r" %
                           (self.name, self.tail()))

    def stop(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        self.pacer.end()
        self.srv.stop()
        self.results.check(code == 0, "%s: a clean stop: exit %r; %r" % (self.name, code, self.prog.out[-6:]))
        self.results.check(not self.keyed(), "%s: PTT down" % self.name)

    def sounds_paired(self):
        started = self.count("sound is started")
        ended = self.count("sound is stopped") + self.count("sound is aborted")
        self.results.check(started >= 1 and started == ended, "%s: each sound that started has one end line: %r" %
                           (self.name, [l for l in self.prog.out if "sound is" in l]))
