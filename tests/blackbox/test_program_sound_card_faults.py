"""A gateway's sound card misbehaving, end to end: the card-less ALSA devices
kyvpacedin and kyvpacedout run at a card's pace, their pacer in a process of
its own (tests/support/kyv_pacer.py), so that SIGSTOP stalls the card as a
wedged driver does and SIGCONT lets it go on; the test server feeds voice.

- A stop while the card is stalled (idle, and receiving with the transmitter
  keyed), by SIGINT and by the daemon's stop command: the radio lines go down
  and the process ends as one with a dead sound device (SIGKILL) within the
  engine's stop wait plus a second, instead of waiting on the card for ever.
- A stall past the audio watchdog, the card back, then a stop, over several
  rounds: the card counts as alive again, the stop is a clean one (exit 0),
  never a crash, never the audio library's own complaints.
- A capture device whose reads never wait (the null device, or the paced
  device once its pacer is gone): the client stays at a card's pace, reports
  it once, and still receives and transmits.
- A card that keeps real time but delivers its capture in lumps (a driver
  with long periods), at 8 and 48 kHz: never taken for one that runs ahead,
  and its transmission carries all of its audio."""
import os
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Pacer, Program, Results, alive, base_config, has_line, run, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S, client_items, tx_blocks

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvcard-")
LINES = ("ptt", "cos", "light", "static")
RATE = 8000
CHUNK = RATE // 25 * 2  # one capture read of the program: factor 2
# How long the engine waits for its thread before it gives it up; the
# process must be gone a second after that (plus room for a loaded machine).
STOP_WAIT = 2.0
BOUND = STOP_WAIT + 1.0 + 1.5
PACED = {"InDevice": "ALSA:kyvpacedin", "OutDevice": "ALSA:kyvpacedout", "InFactor": 2}
LIBRARY_NOISE = ("Expression '", "PaAlsa", "ALSA lib")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def login(more):
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
            S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")]))] + more


def talker():
    """Voice for as long as the test runs: a reception keys the transmitter."""
    return login([S.repeat(600, [S.send(P.voice(1)), S.wait(200)])])


def silent():
    return login([S.wait(120000)])


def lines_up(d):
    return [n for n in LINES if os.path.exists(os.path.join(d, n))]


def no_noise(text):
    return not any(n in text for n in LIBRARY_NOISE)


# ---- a stop with the card stalled: the lines down, then the end of a dead device
def stalled_stop(name, keyed, by_daemon):
    d = os.path.join(tmp, name)
    os.mkdir(d)
    pacer = Pacer(d, RATE, CHUNK)
    srv = KyvTestServer(talker() if keyed else silent())
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Audio=PACED))
    log = os.path.join(d, "kyv.log")
    cue = r"PTT: ON$" if keyed else r"Logged in at phase 3$"
    if by_daemon:
        r = run(exe, ["daemon", cfg], d)
        R.check(r.returncode == 0, "%s: the daemon starts: %r" % (name, r.stderr))
        pid = int(open(os.path.join(d, "kyv.pid")).read())
        text = lambda: open(log, "rb").read().decode("utf-8", "replace")  # noqa: E731
        started = wait_for(lambda: has_line(text().splitlines(), "^" + STAMP + cue))
    else:
        prog = Program(exe, ["debug", cfg], d)
        pid = prog.p.pid
        started = prog.wait_line("^" + STAMP + cue)
    R.check(pacer.ready and started and (not keyed or wait_for(lambda: os.path.exists(os.path.join(d, "ptt")))),
            "%s: running with the card moving" % name)
    # idle, the card stalls only once the pacer feeds the capture
    R.check(keyed or wait_for(pacer.feeding, 10), "%s: the pacer feeds the capture" % name)
    pacer.stall()
    time.sleep(3 if keyed else 2)
    t0 = time.monotonic()
    if by_daemon:
        r = run(exe, ["stop", cfg], d)
        R.check(r.returncode == 0, "%s: stop: %d %r" % (name, r.returncode, r.stderr))
        ended = wait_for(lambda: not alive(pid), timeout=40)
        took = time.monotonic() - t0
        if not ended:
            os.kill(pid, signal.SIGKILL)
        out = text().splitlines()
        err = ""
        code = "gone" if ended else None
        want, cause = "gone", "SIGTERM"
    else:
        code = prog.finish(signal.SIGINT, timeout=40)
        took = time.monotonic() - t0
        out, err = prog.out, prog.err.decode("utf-8", "replace")
        want, cause = -signal.SIGKILL, "SIGINT"
    pacer.end()
    srv.stop()
    R.check(code == want and took <= BOUND,
            "%s: ended as a dead device within %.1f s: %r after %.2f s; %r" % (name, BOUND, code, took, out[-6:]))
    R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$") and has_line(out, r": Aborted \[%s\]$" % cause),
            "%s: the stop lines: %r" % (name, out[-6:]))
    R.check(lines_up(d) == [], "%s: radio lines lowered: %r" % (name, lines_up(d)))
    R.check(no_noise("\n".join(out) + err), "%s: no library noise: %r %r" % (name, out[-6:], err[-500:]))


# ---- past the watchdog, the card back, a stop: no crash
def stall_and_return(name, after):
    d = os.path.join(tmp, name)
    os.mkdir(d)
    pacer = Pacer(d, RATE, CHUNK)
    srv = KyvTestServer(talker())
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Audio=PACED))
    prog = Program(exe, ["debug", cfg], d)
    R.check(pacer.ready and prog.wait_line("^" + STAMP + r"PTT: ON$"), "%s: receiving" % name)
    pacer.stall()
    R.check(prog.wait_line("^" + STAMP + r"FATAL: Audio is not responding", timeout=30),
            "%s: the watchdog saw the card stalled: %r" % (name, prog.out[-5:]))
    # what the manager then asks of the engine times out as well
    prog.wait_line(r"ERROR: AUDIO: HW_\w+: timeout: \d+$", timeout=8)
    pacer.resume()
    time.sleep(after)
    t0 = time.monotonic()
    code = prog.finish(signal.SIGINT, timeout=40)
    took = time.monotonic() - t0
    pacer.end()
    srv.stop()
    out, err = prog.out, prog.err.decode("utf-8", "replace")
    # the card moves again: the engine counts as alive and stops as usual
    R.check(code == 0 and took <= BOUND,
            "%s: no crash: %r after %.2f s; %r %r" % (name, code, took, out[-6:], err[-500:]))
    R.check(has_line(out, r": Aborted \[SIGINT\]$"), "%s: the cause line: %r" % (name, out[-4:]))
    R.check(lines_up(d) == [], "%s: radio lines lowered: %r" % (name, lines_up(d)))
    R.check(no_noise("\n".join(out) + err), "%s: no library noise: %r %r" % (name, out[-6:], err[-800:]))


def two_seconds_of_voice():
    steps = []
    for _ in range(10):
        steps += [S.send(P.voice(1)), S.wait(200)]
    return steps


def session(name, d, pacer, script, audio, done, started=None, cue=None):
    """Runs the program against the server's script until done() (or a
    failure), waits for a line matching cue when one is given, stops it with
    SIGINT and checks that the session went through; returns its lines.
    started: called with the program once it runs."""
    srv = KyvTestServer(script)
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Audio=audio))
    prog = Program(exe, ["debug", cfg], d)
    if started:
        started(prog)
    R.check(pacer.ready, "%s: the pacer runs" % name)
    wait_for(lambda: done() or srv.errors or prog.p.poll() is not None, timeout=60)
    if cue:
        prog.wait_line(cue, timeout=10)
    code = prog.finish(signal.SIGINT)
    pacer.end()
    srv.stop()
    R.check(code == 0 and not srv.errors and done(),
            "%s: the session went through: exit %r, %r %r" % (name, code, srv.errors, prog.out[-8:]))
    return prog.out


def received_and_transmitted(name, out):
    for pat in (r"RX is started: Alice", r"PTT: ON$", r"TX is approved and started", r"TX is stopped"):
        R.check(has_line(out, "^" + STAMP + pat), "%s: %r" % (name, pat))


# ---- a capture device that never makes a read wait
def never_waiting(name, in_device, pacer_gone):
    """pacer_gone: the pacer ends once the client runs; the playback pipe
    then has no reader either, so the session stays idle."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    pacer = Pacer(d, RATE, CHUNK)
    cos = os.path.join(d, "cos")
    marks = {}
    pid = {}

    def mark(key):
        def take(conn):
            marks[key] = (time.monotonic(), cpu_seconds(pid["pid"]))
        return take

    def gone(conn):
        if pacer_gone:
            pacer.end()

    session_steps = [] if pacer_gone else two_seconds_of_voice() + [
        S.send(P.keepalive()), S.wait(2000),
        S.call(lambda conn: open(cos, "w").close()),
        S.expect(rb"TX0\r\n", timeout_ms=10000), S.send(P.tx_approve(2)),
        S.expect(rb"TX1\r\n", timeout_ms=10000), S.wait(1500),
        S.call(lambda conn: os.remove(cos)),
        S.expect(rb"RX0\r\n", timeout_ms=10000)]
    script = login([S.call(gone), S.wait(500), S.call(mark("idle0")), S.wait(3000), S.call(mark("idle1"))] +
                   session_steps + [S.call(mark("end")), S.wait(60000)])
    warning = "WARNING: AUDIO: capture reads return faster than real time"
    # the reads are told to run ahead once they have done so for a while
    out = session(name, d, pacer, script, dict(PACED, InDevice=in_device), lambda: "end" in marks,
                  started=lambda prog: pid.update(pid=prog.p.pid), cue=warning)
    # generous for a loaded machine: read as fast as it goes, the capture
    # alone takes a whole core
    for a, b, what in (("idle0", "idle1", "idle"), ("idle1", "end", "receiving and transmitting")):
        if a in marks and b in marks:
            share = (marks[b][1] - marks[a][1]) / (marks[b][0] - marks[a][0])
            R.check(share <= 0.3, "%s: %s at a card's pace: %.0f %% of a core" % (name, what, 100 * share))
    warned = [l for l in out if warning in l]
    R.check(len(warned) == 1, "%s: reported once: %r" % (name, warned))
    if not pacer_gone:
        received_and_transmitted(name, out)


# ---- a capture device that delivers in lumps
def lumpy(name, rate, factor, lump_ms):
    """Idle, a reception, a transmission and idle again, each captured
    stretch longer than the window over which a device's rate is judged."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    pacer = Pacer(d, rate, rate * lump_ms // 1000)
    cos = os.path.join(d, "cos")
    got = {}

    def carrier(on):
        def take(conn):
            got["on" if on else "off"] = time.monotonic()
            if on:
                open(cos, "w").close()
            else:
                os.remove(cos)
        return take

    def sent(conn):
        got["voice"] = [(t, len(tx_blocks(item))) for t, item in client_items(list(conn.chunks))
                        if item[:5] in (b"TX1\r\n", b"TX8\r\n")]

    script = login([S.wait(4000)] + two_seconds_of_voice() + [
        S.send(P.keepalive()), S.wait(2000), S.call(carrier(True)),
        S.expect(rb"TX0\r\n", timeout_ms=10000), S.send(P.tx_approve(2)),
        S.expect(rb"TX1\r\n", timeout_ms=10000), S.wait(4000), S.call(carrier(False)),
        S.expect(rb"RX0\r\n", timeout_ms=10000), S.wait(4000), S.call(sent), S.wait(60000)])
    audio = dict(PACED, InFactor=factor, InSampleRate=rate, OutSampleRate=rate)
    out = session(name, d, pacer, script, audio, lambda: "voice" in got)
    paced = [l for l in out if "capture reads" in l]
    R.check(paced == [], "%s: no pacing reported: %r" % (name, paced))
    received_and_transmitted(name, out)
    # Voice is sent as it is captured, 40 ms a block: what arrived covers
    # the time it was sent over, short of a lump and a message at most.
    v = got.get("voice", [])
    sent_s = sum(n for _, n in v) * 0.04
    span = (v[-1][0] - v[0][0]) / 1000.0 if v else 0
    carried = got["off"] - got["on"] if "off" in got else 0
    R.check(len(v) >= 2 and sent_s >= span - lump_ms / 1000.0 - 0.2 and sent_s >= 0.7 * carried,
            "%s: the transmission's audio: %.2f s sent over %.2f s, carrier %.2f s" % (name, sent_s, span, carried))


# The rounds of one kind run side by side: each has its own card, server
# and directory.
def side_by_side(calls):
    threads = [threading.Thread(target=f, args=a) for f, a in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


side_by_side([(stalled_stop, ("idle-sigint", False, False)), (stalled_stop, ("keyed-sigint", True, False))])
side_by_side([(stalled_stop, ("idle-daemon-stop", False, True)), (stalled_stop, ("keyed-daemon-stop", True, True))])
side_by_side([(stall_and_return, ("back-%d" % i, after)) for i, after in enumerate((1, 2, 3))])
side_by_side([(never_waiting, ("null-capture", "ALSA:kyvnull", False)),
              (never_waiting, ("pipe-without-writer", "ALSA:kyvpacedin", True))])
side_by_side([(lumpy, ("lumps-8k", 8000, 2, 480)), (lumpy, ("lumps-48k", 48000, 2, 400)),
              (lumpy, ("lumps-8k-factor1", 8000, 1, 240))])
R.done()
