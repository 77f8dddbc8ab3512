"""A gateway's sound card that stalls again and again, end to end: the paced
devices kyvpacedin and kyvpacedout, their pacer in a process of its own
(SIGSTOP stalls the card, SIGCONT lets it go on), the test server, FILE lines,
an audio dead time-out of 2 s and a quiet interval of 10 s.

- Three stalls during receptions and two during transmissions, each after
  the quiet interval of the one before: every one is reported (the FATAL
  line and the audio-dead script) and ends what runs: the transmitter
  unkeyed, our transmission ended at the server.
- A carrier on the dead card asks the server for nothing; the card back with
  the carrier still up, it transmits, ends with its courtesy sound, and a
  SIGINT stop is a clean one.
- A reception on the dead card: its lines and its hook's pair, but no keying
  and no request that waits out its time-out; the card back, a clean stop.
- A reception runs by the server's clock: a card that comes back in it (after
  a stall, or dead when it began) plays and keys the rest; its end line and
  hook come at the talker's end, also when the card stays dead to the end or
  stalls as the talker ends; a carrier during it asks for nothing.
- A card that stops in a sound or a reception inside the quiet interval (the
  default one too) unkeys the radio within seconds; a sound cut so has its
  end line."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Pacer, Program, Results, base_config, write_config, wait_for
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstall-")
DEAD_TIMEOUT, QUIET = 2, 10
# From a stall to what it ends: the dead time-out, a pass, and room for a
# loaded machine; a stall that goes unseen holds for much longer.
BOUND = DEAD_TIMEOUT + 6.0
FATAL = "FATAL: Audio is not responding"


def login(steps):
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
            S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")]))] + steps


def voice(seconds):
    return [S.repeat(seconds * 5, [S.send(P.voice(1)), S.wait(200)]), S.send(b"\x00")]


class Session:
    """One client with its own card, server and directory."""

    def __init__(self, name, steps, dead_timeout=DEAD_TIMEOUT, quiet=QUIET, sounds=None):
        """quiet None leaves the quiet interval at its default; sounds: the
        [Sounds] section."""
        self.name = name
        self.d = os.path.join(tmp, name)
        os.mkdir(self.d)
        self.pacer = Pacer(self.d)
        self.conns = []
        self.srv = KyvTestServer(login([S.call(self.conns.append)] + steps))
        port = self.srv.start()
        audio = {"InDevice": "ALSA:kyvpacedin", "OutDevice": "ALSA:kyvpacedout", "InFactor": 2,
                 "AudioDeadTimeout": dead_timeout, "AudioDeadInterval": quiet,
                 "AudioDeadScript": self.script("dead")}
        cfg = write_config(os.path.join(self.d, "run.cfg"),
                           base_config(self.d, port, Audio=audio, Server={"RxTxHookScript": self.script("hook")},
                                       Sounds=sounds or {}))
        self.prog = Program(exe, ["debug", cfg], self.d)
        R.check(self.pacer.ready, "%s: the pacer runs" % name)

    def script(self, name):
        path = os.path.join(self.d, name + ".sh")
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s.log"\n' % path)
        os.chmod(path, 0o755)
        return path

    def runs(self, name):
        try:
            with open(os.path.join(self.d, name + ".sh.log")) as f:
                return f.read().split()
        except OSError:
            return []

    def line(self, name):
        return os.path.exists(os.path.join(self.d, name))

    def set_cos(self, up):
        cos = os.path.join(self.d, "cos")
        if up:
            open(cos, "w").close()
        elif os.path.exists(cos):
            os.remove(cos)

    def count(self, text):
        return sum(1 for l in list(self.prog.out) if text in l)

    def wait_count(self, text, n, timeout=20):
        return wait_for(lambda: self.count(text) >= n, timeout)

    def sent(self):
        return self.conns[0].received if self.conns else b""

    def tail(self):
        return self.prog.out[-8:]

    def stop(self):
        t0 = time.monotonic()
        code = self.prog.finish(signal.SIGINT, timeout=40)
        took = time.monotonic() - t0
        self.pacer.end()
        self.srv.stop()
        R.check(code == 0 and took <= 6, "%s: a clean stop: exit %r after %.1f s; %r" % (self.name, code, took,
                                                                                       self.prog.out[-6:]))
        R.check(not any(self.line(n) for n in ("ptt", "light")), "%s: lines lowered" % self.name)


def stall_capture(s):
    """Stalls the card while the program captures from it."""
    R.check(wait_for(s.pacer.feeding, 10), "%s: the pacer feeds the capture" % s.name)
    s.pacer.stall()


def stall_until(s, k, ended, what, capturing):
    """Stalls the card; the k-th report must come, and what runs must end,
    within BOUND. Returns when the report came."""
    t0 = time.monotonic()
    if capturing:
        stall_capture(s)
    else:
        s.pacer.stall()
    ok = wait_for(lambda: s.count(FATAL) >= k and ended(), timeout=BOUND + 10)
    took = time.monotonic() - t0
    R.check(ok and took <= BOUND, "%s: stall %d reported and %s within %.0f s: %.1f s; %r" %
            (s.name, k, what, BOUND, took, s.tail()))
    R.check(wait_for(lambda: len(s.runs("dead")) >= k, 10), "%s: the audio-dead script ran %d times: %r" %
            (s.name, k, s.runs("dead")))
    return time.monotonic()


# ---- receptions, one stall in each: the transmitter unkeyed each time
def stalls_in_receptions(name):
    s = Session(name, [S.repeat(30, voice(5) + [S.wait(1000)])])
    reported = None
    for k in (1, 2, 3):
        if reported is not None:
            time.sleep(max(0.0, reported + QUIET + 1 - time.monotonic()))
        keyed = wait_for(lambda: s.line("ptt"), 20)
        R.check(keyed, "%s: keyed before stall %d: %r" % (name, k, s.tail()))
        if not keyed:
            break
        time.sleep(0.5)
        reported = stall_until(s, k, lambda: not s.line("ptt"), "the transmitter unkeyed", False)
        time.sleep(1)
        s.pacer.resume()
    R.check(s.count(FATAL) == 3, "%s: one report per stall: %d" % (name, s.count(FATAL)))
    # A stop while the card still counts as dead ends as a dead device's:
    # the card is back once a reception keys the radio again.
    R.check(wait_for(lambda: s.line("ptt"), 20), "%s: the card back, a reception keys: %r" % (name, s.tail()))
    s.stop()


# ---- our transmissions, one stall in each: ended at the server each time
def stalls_in_transmissions(name):
    s = Session(name, [S.repeat(2, [S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)),
                                     S.expect(rb"RX0\r\n", timeout_ms=60000)]), S.hold(60000)])
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    reported = None
    for k in (1, 2):
        if reported is not None:
            time.sleep(max(0.0, reported + QUIET + 1 - time.monotonic()))
        s.set_cos(True)
        sending = s.wait_count("TX is approved and started", k) and wait_for(lambda: s.line("light"), 5)
        R.check(sending, "%s: transmitting before stall %d: %r" % (name, k, s.tail()))
        if not sending:
            break
        time.sleep(1)
        reported = stall_until(s, k, lambda: s.count("TX is stopped") >= k and not s.line("light"),
                               "the transmission ended", True)
        # the end reached the server: the room is free (one RX0 is the login's)
        R.check(wait_for(lambda: s.sent().count(b"RX0\r\n") >= k + 1, 5), "%s: RX0 for transmission %d" % (name, k))
        s.set_cos(False)
        time.sleep(1)
        s.pacer.resume()
    # A stop while the card still counts as dead ends as a dead device's:
    # the card is back once the carrier is taken again (the server approves
    # no third transmission; the carrier's fall withdraws the request).
    s.set_cos(True)
    R.check(s.wait_count("Carrier ON", 3), "%s: the card back, the carrier is taken: %r" % (name, s.tail()))
    s.set_cos(False)
    R.check(s.wait_count("Carrier OFF", 3), "%s: the carrier's fall: %r" % (name, s.tail()))
    s.stop()


# ---- a carrier on the dead card, then the card back
def carrier_on_dead_card(name):
    s = Session(name, [S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)),
                       S.expect(rb"RX0\r\n", timeout_ms=60000), S.hold(60000)])
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    stall_capture(s)
    R.check(s.prog.wait_line(FATAL, timeout=15), "%s: the card is found dead: %r" % (name, s.tail()))
    s.set_cos(True)
    time.sleep(3)
    R.check(s.count("Carrier ON") == 0 and s.count("TX is") == 0 and b"TX0" not in s.sent(),
            "%s: no transmission on the dead card: %r %r" % (name, s.tail(), s.sent()[-40:]))
    s.pacer.resume()
    R.check(s.prog.wait_line(r"TX is approved and started", timeout=15),
            "%s: the card back, the carrier transmits: %r" % (name, s.tail()))
    time.sleep(1)
    s.set_cos(False)
    R.check(s.prog.wait_line(r"TX is stopped", timeout=15) and s.prog.wait_line(r"Service sound is started: ", 15),
            "%s: the transmission ends with its courtesy sound: %r" % (name, s.tail()))
    out = list(s.prog.out)
    stopped = [i for i, l in enumerate(out) if "TX is stopped" in l]
    sound = [i for i, l in enumerate(out) if "Service sound is started: " in l]
    R.check(stopped and sound and sound[0] > stopped[0], "%s: the sound after the end: %r" % (name, out[-8:]))
    R.check(wait_for(lambda: not s.line("ptt"), 10), "%s: the sound ends" % name)
    s.stop()


# ---- a reception on the dead card
def reception_on_dead_card(name):
    go = threading.Event()
    s = Session(name, [S.call(lambda conn: go.wait(60) and None)] + voice(3) + [S.hold(60000)])
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    stall_capture(s)
    R.check(s.prog.wait_line(FATAL, timeout=15), "%s: the card is found dead: %r" % (name, s.tail()))
    go.set()
    keyed = []
    ended = wait_for(lambda: keyed.append(s.line("ptt")) or s.count("RX is stopped") >= 1, 20)
    R.check(ended and s.count("RX is started: ") == 1, "%s: the reception runs: %r" % (name, s.tail()))
    R.check(not any(keyed), "%s: the dead card is never keyed" % name)
    R.check(wait_for(lambda: s.runs("hook") == ["RXSTART", "RXSTOP"], 10), "%s: the hook's pair: %r" %
            (name, s.runs("hook")))
    R.check(s.count("HW_") == 0, "%s: nothing waits on the card: %r" % (name, [l for l in s.prog.out if "HW_" in l]))
    s.pacer.resume()
    time.sleep(1.5)
    s.stop()


# ---- a reception runs by the server's clock, whatever its card does
#
# The talker's end is the server's; the reception's end line, its hook and
# its recording follow it, never the watchdog. From a card that moves again
# the rest of the reception is played and keyed; a carrier during it is
# answered as on a card that never stalled.

END_SLACK = 3.0  # from the server's end to the end line: a drain, a pass, a loaded machine


def stamp(line):
    """The time of a log line, as time.time() gives it."""
    t = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
    return t + int(line[20:23]) / 1000.0


def talker(go, seconds, ends):
    """A talker who waits for go, speaks, and ends; ends gets the time of
    the end."""
    return [S.call(lambda conn: go.wait(60) and None)] + voice(seconds) + [S.call(lambda conn: ends.append(time.time()))]


def check_reception_ends(s, ends, n, what):
    """n receptions: one start and one end line and one hook pair each, each
    end at its talker's end."""
    R.check(wait_for(lambda: len(ends) >= n, 40), "%s: %s: the talkers end" % (s.name, what))
    R.check(s.wait_count("RX is stopped", n, 20), "%s: %s: the end line: %r" % (s.name, what, s.tail()))
    time.sleep(0.5)
    out = list(s.prog.out)
    started = [l for l in out if "RX is started: " in l]
    stopped = [l for l in out if "RX is stopped" in l]
    R.check(len(started) == n and len(stopped) == n, "%s: %s: %d start and %d end lines for %d receptions" %
            (s.name, what, len(started), len(stopped), n))
    for line, end in zip(stopped, ends):
        late = stamp(line) - end
        R.check(-0.2 <= late <= END_SLACK, "%s: %s: the end line %.2f s after the talker's end: %r" %
                (s.name, what, late, line))
    R.check(wait_for(lambda: s.runs("hook") == ["RXSTART", "RXSTOP"] * n, 10), "%s: %s: the hook's pairs: %r" %
            (s.name, what, s.runs("hook")))


def no_transmission(s, what):
    R.check(s.count("TX is requested") == 0 and s.count("TX is rejected") == 0 and b"TX0" not in s.sent(),
            "%s: %s: a carrier during a reception asks for nothing: %d requests, %d rejections; %r" %
            (s.name, what, s.count("TX is requested"), s.count("TX is rejected"), s.tail()))


def reception_across_stalls(name):
    """The card stalls 1.5 s into a reception and comes back 0.5 s after the
    report; a carrier; a second stall inside the quiet interval; back again."""
    go, ends = threading.Event(), []
    s = Session(name, talker(go, 18, ends) + [S.hold(60000)])
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    go.set()
    R.check(wait_for(lambda: s.line("ptt"), 10), "%s: the reception keys: %r" % (name, s.tail()))
    time.sleep(1.5)
    s.pacer.stall()
    R.check(s.prog.wait_line(FATAL, BOUND) and wait_for(lambda: not s.line("ptt"), 5),
            "%s: the stall reported, the radio unkeyed: %r" % (name, s.tail()))
    time.sleep(0.5)
    s.pacer.resume()
    R.check(wait_for(lambda: s.line("ptt"), 6), "%s: the card back, the rest of the reception keys: %r" %
            (name, s.tail()))
    s.set_cos(True)
    time.sleep(2)
    no_transmission(s, "the card back")
    s.set_cos(False)
    R.check(s.line("ptt"), "%s: the reception still keys: %r" % (name, s.tail()))
    t0 = time.monotonic()
    s.pacer.stall()
    off = wait_for(lambda: not s.line("ptt"), BOUND + 10)
    took = time.monotonic() - t0
    R.check(off and took <= BOUND, "%s: a stall inside the quiet interval unkeys within %.0f s: %.1f s; %r" %
            (name, BOUND, took, s.tail()))
    time.sleep(0.5)
    s.pacer.resume()
    R.check(wait_for(lambda: s.line("ptt"), 8), "%s: back again, the reception keys: %r" % (name, s.tail()))
    check_reception_ends(s, ends, 1, "one reception across two stalls")
    R.check(s.count(FATAL) == 1, "%s: one report inside the quiet interval: %d" % (name, s.count(FATAL)))
    s.stop()


def reception_starts_on_dead_card(name):
    """A reception starts on a card found dead; the card comes back 2 s in."""
    go, ends = threading.Event(), []
    s = Session(name, talker(go, 9, ends) + [S.hold(60000)])
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    stall_capture(s)
    R.check(s.prog.wait_line(FATAL, timeout=15), "%s: the card is found dead: %r" % (name, s.tail()))
    go.set()
    R.check(s.prog.wait_line(r"RX is started: ", 10), "%s: the reception starts: %r" % (name, s.tail()))
    time.sleep(2)
    R.check(not s.line("ptt"), "%s: the dead card unkeyed" % name)
    s.pacer.resume()
    R.check(wait_for(lambda: s.line("ptt"), 6), "%s: the card back, the rest of the reception keys: %r" %
            (name, s.tail()))
    s.set_cos(True)
    time.sleep(1.5)
    no_transmission(s, "the card back")
    s.set_cos(False)
    check_reception_ends(s, ends, 1, "a reception begun on a dead card")
    s.stop()


def talkers_end_while_card_stands(name):
    """The card dies 1 s into a reception and stays dead to its end; later a
    talker ends while the card stalls, before the watchdog may say so."""
    go1, go2, ends = threading.Event(), threading.Event(), []
    s = Session(name, talker(go1, 9, ends) + talker(go2, 5, ends) + [S.hold(60000)], dead_timeout=5)
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    go1.set()
    R.check(wait_for(lambda: s.line("ptt"), 10), "%s: the reception keys: %r" % (name, s.tail()))
    time.sleep(1)
    s.pacer.stall()
    R.check(s.prog.wait_line(FATAL, 10) and wait_for(lambda: not s.line("ptt"), 5),
            "%s: the stall reported, the radio unkeyed: %r" % (name, s.tail()))
    s.set_cos(True)
    time.sleep(1)
    R.check(s.count("RX is stopped") == 0, "%s: the reception runs on after the report: %r" % (name, s.tail()))
    no_transmission(s, "the card dead")
    s.set_cos(False)
    R.check(s.wait_count("RX is stopped", 1, 15), "%s: the first reception ends: %r" % (name, s.tail()))
    wait_for(lambda: len(s.runs("hook")) >= 2, 5)  # the hook's calls in their order
    s.pacer.resume()
    go2.set()
    R.check(wait_for(lambda: s.line("ptt"), 10), "%s: the card back, the next reception keys: %r" % (name, s.tail()))
    time.sleep(4)  # about 1 s before the talker's end, 4 s before the watchdog could tell
    s.pacer.stall()
    check_reception_ends(s, ends, 2, "a card dead to a reception's end, and a talker ending in a stall")
    R.check(wait_for(lambda: not s.line("ptt"), BOUND), "%s: unkeyed: %r" % (name, s.tail()))
    s.pacer.resume()
    time.sleep(1.5)
    s.stop()


def stalls_in_courtesy_sounds(name):
    """A long courtesy sound that the card stops in, with the default quiet
    interval: first outside it, then inside it. The radio is unkeyed within
    seconds either time, and every sound that started has its end line."""
    tone = os.path.join(tmp, name + "-courtesy.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "6", "sine", "800"], check=True)
    s = Session(name, [S.repeat(2, [S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)),
                                     S.expect(rb"RX0\r\n", timeout_ms=60000)]), S.hold(60000)],
                quiet=None, sounds={"SoundCourtesy": tone})
    R.check(s.prog.wait_line(r"Logged in at phase 3$"), "%s: logged in" % name)
    for k in (1, 2):
        s.set_cos(True)
        R.check(s.wait_count("TX is approved and started", k), "%s: transmission %d: %r" % (name, k, s.tail()))
        time.sleep(0.5)
        s.set_cos(False)
        R.check(s.wait_count("Service sound is started: ", k) and wait_for(lambda: s.line("ptt"), 5),
                "%s: courtesy sound %d keys: %r" % (name, k, s.tail()))
        time.sleep(1)
        t0 = time.monotonic()
        s.pacer.stall()
        off = wait_for(lambda: not s.line("ptt"), BOUND + 20)
        took = time.monotonic() - t0
        R.check(off and took <= BOUND, "%s: stall %d in the sound unkeys within %.0f s: %.1f s; %r" %
                (name, k, BOUND, took, s.tail()))
        R.check(s.wait_count("Service sound is stopped", k, 5), "%s: sound %d has its end line: %r" %
                (name, k, s.tail()))
        time.sleep(0.5)
        s.pacer.resume()
        time.sleep(1.5)
    R.check(s.count(FATAL) == 1, "%s: the second stall is inside the quiet interval: %d reports" %
            (name, s.count(FATAL)))
    R.check(s.count("Service sound is started: ") == s.count("Service sound is stopped"),
            "%s: each started sound has its end line: %r" % (name, [l for l in s.prog.out if "sound is" in l]))
    s.set_cos(True)
    R.check(s.wait_count("Carrier ON", 3), "%s: the card back, the carrier is taken: %r" % (name, s.tail()))
    s.set_cos(False)
    R.check(s.wait_count("Carrier OFF", 3), "%s: the carrier's fall: %r" % (name, s.tail()))
    s.stop()


threads = [threading.Thread(target=f, args=(f.__name__.replace("_", "-"),))
           for f in (stalls_in_receptions, stalls_in_transmissions, carrier_on_dead_card, reception_on_dead_card,
                     reception_across_stalls, reception_starts_on_dead_card, talkers_end_while_card_stands,
                     stalls_in_courtesy_sounds)]
for t in threads:
    t.start()
for t in threads:
    t.join()
R.done()
