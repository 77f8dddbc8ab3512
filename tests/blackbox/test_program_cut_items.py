"""Items from the server that stop half-way, end to end (the paced card, the
test server, FILE lines, a hook that notes the time of each call): the
program never waits inside an item.

- A reception whose last voice message is cut (after its marker byte, inside
  it, one byte short; full and short frames) ends as a silence between
  messages ends it (the reference row): "RX is stopped" and the hook's
  RXSTOP 3.5-6.5 s after the last whole message, the PTT down from 7 s on.
  The activity time-out still ends the link ("Server timeout HARD", or the
  link's own "Server timed out") about its 12 s after the last byte, and
  the next link logs in.
- Idle with a voice message half read, the carrier comes: "TX is
  requested" and TX0 at the server within a second and a half.
- While we transmit, a text message, a client list, a grant or a voice
  message stops half-way: our voice keeps reaching the server, and the
  carrier's fall ends the transmission as usual ("TX is stopped" within a
  second, the LIGHT off, RX0 at the server).
- A message line streamed without its end: the program keeps no more of it
  than a line may hold, and the message arrives with its line cut there.
"""
import os
import re
import sys
import tempfile
import threading
import time

from kyv_program import Results, logging_hook, wait_for
from kyv_paced_session import PacedSession, login, stamp
from kyv_test_server import P, S, client_items

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvcut-")
ACTIVITY = 12

VOICE = P.voice(1)          # 328 bytes
SHORT = P.voice_short(1)    # 68 bytes
TEXT = P.message("9", ["hello there"])
LIST = P.clients_tags([P.client_line_tags(ID="5", ON="Alice"), P.client_line_tags(ID="6", ON="Bob")])


class Session(PacedSession):
    def __init__(self, name, steps, **sections):
        d = os.path.join(tmp, name + "-hook")
        os.mkdir(d)
        self.hook = logging_hook(d, '"$1 $(date +%s.%N)"')
        sections.setdefault("Server", {})["RxTxHookScript"] = self.hook
        sections["Internet"] = {"ConnectTimeout": 5, "ActivityTimeout": ACTIVITY}
        # A later link only logs in and holds: what is measured is the first.
        super().__init__(R, exe, os.path.join(tmp, name), name, None, per_connection=[login(steps), login([S.hold(60000)])], **sections)

    def hook_calls(self, what):
        try:
            with open(self.hook + ".log") as f:
                return [float(l.split()[1]) for l in f if l.split()[0] == what]
        except OSError:
            return []

    def line(self, name):
        return os.path.exists(os.path.join(self.d, name))

    def first(self, text):
        l = self.lines(text)
        return stamp(l[0]) if l else None

    def to_server(self, item, since_ms):
        """The arrival times (ms, monotonic) of the items equal to item that
        reached the server on the first link from since_ms on."""
        if not self.conns:
            return []
        return [t for t, it in client_items(self.conns[0].chunks) if it == item and t >= since_ms]


def mark(marks, key, clock=time.time):
    """A step that notes when the server got there (it sends nothing)."""
    return S.call(lambda c: marks.__setitem__(key, clock()))


def sampled(probe, start, end):
    """(time, probe()) every 10 ms from start to end (time.time() values)."""
    time.sleep(max(0.0, start - time.time()))
    out = []
    while time.time() < end:
        out.append((time.time(), probe()))
        time.sleep(0.01)
    return out


def within(t, lo, hi):
    return t is not None and lo <= t <= hi


# ---- a reception that stops inside a message

def reception_cut(name, message, cut):
    marks = {}
    steps = [S.wait(500), mark(marks, "first"), S.repeat(9, [S.send(message), S.wait(200)]), S.send(message),
             mark(marks, "last"), S.wait(200)]
    if cut:
        steps.append(S.send(message[:cut]))
    steps += [mark(marks, "bytes"), S.hold(60000)]
    s = Session(name, steps)
    s.logged_in()
    R.check(wait_for(lambda: "first" in marks, 15), "%s: the server sends its voice" % name)
    if "first" not in marks:
        s.stop()
        return
    keyed = sampled(s.keyed, marks["first"], marks["first"] + 12.0)
    last, end = marks["last"], marks["bytes"] if cut else marks["last"]
    R.check(any(k for t, k in keyed if t < last + 0.2), "%s: the radio keyed for the reception: %r" % (name, s.tail()))
    late = [t - last for t, k in keyed if k and t >= last + 7.0]
    R.check(not late, "%s: the PTT down 7 s after the last whole message (keyed at +%r s): %r" %
            (name, late[:1], s.lines("RX is")))
    R.check(s.count("RX is started") == 1, "%s: one reception: %r" % (name, s.lines("RX is")))
    stopped = s.first("RX is stopped")
    R.check(within(stopped and stopped - last, 3.5, 6.5), "%s: 'RX is stopped' %r s after the last whole message" %
            (name, stopped and round(stopped - last, 2)))
    hook = [t - last for t in s.hook_calls("RXSTOP")]
    R.check(len(hook) == 1 and within(hook[0], 3.5, 7.5), "%s: the hook's RXSTOP at %r s after the last whole "
            "message" % (name, [round(h, 2) for h in hook]))
    # Ours ("Server timeout HARD": we wrote nothing) or the link's (the
    # server sent nothing): both count the activity time-out.
    ended = r"Server timeout HARD|Server timed out"
    R.check(s.prog.wait_line(ended, ACTIVITY + 8), "%s: the activity time-out ends the link: %r" %
            (name, [l for l in s.prog.out if "RX is" in l or "imeout" in l or "onnect" in l]))
    hard = [stamp(l) for l in s.prog.out if re.search(ended, l)]
    hard = hard[0] if hard else None
    R.check(within(hard and hard - end, ACTIVITY - 1.5, ACTIVITY + 3.5), "%s: the link's end %r s after the last "
            "byte" % (name, hard and round(hard - end, 2)))
    # Nothing of the cut item is left for the next link, whose login reads
    # its own items from the first byte.
    R.check(wait_for(lambda: s.count("Logged in at phase 3") >= 2, 10), "%s: the next link logs in: %r" %
            (name, s.tail()))
    s.stop()


# ---- idle with a message half read, the carrier comes

def carrier_while_cut(name, partial):
    marks = {}
    s = Session(name, [S.wait(300), S.send(partial), mark(marks, "cut"),
                       S.hold(60000)])
    s.logged_in()
    R.check(wait_for(lambda: "cut" in marks, 10), "%s: the server sent the cut item" % name)
    time.sleep(1.0)
    on, on_ms = time.time(), time.monotonic_ns() // 1_000_000
    open(os.path.join(s.d, "cos"), "w").close()
    R.check(s.prog.wait_line("TX is requested", 5), "%s: the request: %r" % (name, s.tail()))
    R.check(wait_for(lambda: s.to_server(b"TX0", on_ms), 5), "%s: TX0 reaches the server" % name)
    req, tx0 = s.first("TX is requested"), s.to_server(b"TX0", on_ms)
    R.check(within(req and req - on, -0.1, 1.5), "%s: 'TX is requested' %r s after the carrier" %
            (name, req and round(req - on, 2)))
    R.check(tx0 and tx0[0] - on_ms <= 1500, "%s: TX0 %r ms after the carrier" % (name, tx0 and tx0[0] - on_ms))
    os.remove(os.path.join(s.d, "cos"))
    s.stop()


# ---- our transmission while a server item stops half-way

def transmission_over_cut(name, partial):
    marks = {}
    s = Session(name, [S.expect(rb"TX0\r\n", timeout_ms=30000), S.send(P.tx_approve(2)), S.wait(2000),
                       S.send(partial), mark(marks, "cut", lambda: time.monotonic_ns() // 1_000_000),
                       S.hold(60000)])
    s.logged_in()
    cos = os.path.join(s.d, "cos")
    open(cos, "w").close()
    R.check(s.prog.wait_line("TX is approved and started", 10), "%s: transmitting: %r" % (name, s.tail()))
    R.check(wait_for(lambda: "cut" in marks, 10), "%s: the server sent the cut item" % name)
    time.sleep(2.0)
    R.check(s.line("light"), "%s: the LIGHT on while we transmit" % name)
    cut = marks.get("cut", 0)
    sent = [t for t, it in client_items(s.conns[0].chunks if s.conns else []) if it[:3] == b"TX1" and t >= cut + 300]
    R.check(len(sent) >= 4, "%s: our voice reaches the server after the cut: %d messages in 1.7 s" %
            (name, len(sent)))
    fell, fell_ms = time.time(), time.monotonic_ns() // 1_000_000
    os.remove(cos)
    light = sampled(lambda: s.line("light"), fell + 1.5, fell + 3.0)
    R.check(s.prog.wait_line("TX is stopped", 5), "%s: the transmission ends: %r" % (name, s.tail()))
    stopped = s.first("TX is stopped")
    R.check(within(stopped and stopped - fell, -0.1, 1.0), "%s: 'TX is stopped' %r s after the carrier's fall" %
            (name, stopped and round(stopped - fell, 2)))
    R.check(not any(v for t, v in light), "%s: the LIGHT off after the fall" % name)
    rx0 = s.to_server(b"RX0", fell_ms)
    R.check(rx0 and rx0[0] - fell_ms <= 1000, "%s: RX0 %r ms after the carrier's fall" %
            (name, rx0 and rx0[0] - fell_ms))
    R.check(s.count("Server timeout") == 0, "%s: the link holds: %r" % (name, s.tail()))
    s.stop()


# ---- a line that does not end

def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    except (OSError, StopIteration):
        return 0


def endless_line(name):
    """A message line streamed without its end (48 MB at the pace the
    program reads), then ended: the program keeps no more of it than a line
    may hold, and the message comes with its line cut there."""
    marks = {}

    def stream(c):
        chunk = b"x" * 65536
        for _ in range(768):
            if c.closed:
                break
            c.send(chunk)
        marks["end"] = time.time()

    s = Session(name, [S.wait(1500), mark(marks, "start"), S.send(b"\x04" b"3\r\nC9\r\n"), S.call(stream),
                       S.send(b"\r\nA\r\n"), S.hold(60000)])
    s.logged_in()
    R.check(wait_for(lambda: "start" in marks, 10), "%s: the server streams" % name)
    base = rss_kb(s.prog.p.pid)
    peak = base
    while "end" not in marks and time.time() < marks.get("start", 0) + 30:
        peak = max(peak, rss_kb(s.prog.p.pid))
        time.sleep(0.1)
    R.check(base > 0 and peak - base < 8 * 1024, "%s: the program grew by %d kB while the line streamed" %
            (name, peak - base))
    R.check(s.prog.wait_line("^.{25}> x{2048}$", 10), "%s: the message with its line cut at 2048 bytes: %r" %
            (name, [l[:60] for l in s.tail()]))
    R.check(s.count("Server timeout") == 0 and s.count("Logged in at phase 3") == 1, "%s: the link holds: %r" %
            (name, s.tail()))
    s.stop()


# (name, what runs, its arguments)
CASES = [("rx-silence", reception_cut, (VOICE, 0))]
CASES += [("rx-%s-cut-%d" % (kind, cut), reception_cut, (msg, cut))
          for kind, msg, cuts in (("full", VOICE, (1, 100, 327)), ("short", SHORT, (1, 34, 67))) for cut in cuts]
CASES += [("idle-%s" % kind, carrier_while_cut, (partial,))
          for kind, partial in (("voice-100", VOICE[:100]), ("short-1", SHORT[:1]), ("text-8", TEXT[:8]))]
CASES += [("tx-%s" % kind, transmission_over_cut, (partial,))
          for kind, partial in (("text-8", TEXT[:8]), ("list-half", LIST[:len(LIST) // 2]),
                                ("grant-1", P.tx_approve(2)[:1]), ("voice-100", VOICE[:100]))]

CASES += [("endless-line", endless_line, ())]

# Further arguments name the cases to run (all by default).
threads = [threading.Thread(target=f, args=(n,) + a) for n, f, a in CASES if len(sys.argv) < 3 or n in sys.argv[2:]]
for t in threads:
    t.start()
for t in threads:
    t.join()
R.done()
