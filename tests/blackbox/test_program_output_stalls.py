"""An output that stops being read costs log lines, never the radio, the
room or a stop: `debug` on a pipe that the test stops reading and on a
terminal whose operator pressed Ctrl-S (XOFF), and `nostdout` with its log on
a unix socket nobody reads. A reception is keyed, the output stops and the
server floods it with more lines than it and the program hold; while it
stays stopped the reception ends (the PTT marker falls and the RXSTOP hook
runs on time), the carrier rises and falls during our transmission (RX0
reaches the server on time, LIGHT off) and a new reception starts (keyed on
time). The output then moves again: the lines still held come, and a stamped
line of its own says how many were lost. Stopped again and flooded, SIGTERM
ends the program promptly, exit 0, the PTT lowered. The cases run side by
side."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_paced_session import PacedSession
from kyv_program import STAMP, Results, StoppableOutput, file_lines, logging_hook, run_parallel, wait_for
from kyv_test_server import P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvoutstall-")
ON_TIME = 4.0  # a reception's start, RX0: about one second, given room on a loaded machine
RX_END = 4.0 + ON_TIME  # a reception ends after 4 s of silence
LOST = re.compile("^" + STAMP + r"(\d+) log lines? (was|were) lost while the output was blocked$")


def flood():
    """Messages whose log lines are more than the output and the program's
    own bound hold (about 2.5 MB)."""
    text = [("line %03d " % i) + "x" * 480 for i in range(50)]
    return b"".join(P.message(b"5", text) for _ in range(100))


def run_case(kind):
    name = kind
    d = os.path.join(tmp, name)
    out = StoppableOutput(kind)
    t = {}
    stopped, second, flood_again = threading.Event(), threading.Event(), threading.Event()
    flooded = []

    def note(key):
        return S.call(lambda c: t.setdefault(key, time.time()) and None)

    def wait_on(ev):
        return S.call(lambda c: ev.wait(60) and None)

    def flood_once(c):
        if flood_again.is_set() and not flooded:
            flooded.append(time.time())
            return flood()
        return None

    steps = [S.repeat(10, [S.send(P.voice(1)), S.wait(200)]), wait_on(stopped), S.send(flood()),
             S.repeat(8, [S.send(P.voice(1)), S.wait(200)]), note("last voice"),
             S.expect(rb"TX0\r\n", timeout_ms=60000), S.send(P.tx_approve(2)), S.expect(rb"TX1\r\n"),
             S.expect(rb"RX0\r\n", timeout_ms=60000), note("RX0"),
             wait_on(second), note("second"), S.repeat(300, [S.send(P.voice(1)), S.call(flood_once), S.wait(200)])]
    if kind == "socket":
        command, system = "nostdout", {"LogFile": "/dev/stdout"}
    else:
        command, system = "debug", {}
    hooks = d + "-hook"
    os.mkdir(hooks)
    hook = logging_hook(hooks, '"$1"')
    s = PacedSession(R, exe, d, name, steps, command=command, output=out, System=system,
                     Server={"RxTxHookScript": hook})
    try:
        during_stalls(s, name, out, t, hook, stopped, second, flood_again, flooded)
    finally:
        out.go_on()
        if s.prog.p.poll() is None:
            s.prog.p.kill()
        s.prog.finish(timeout=10)
        s.pacer.end()
        s.srv.stop()


def during_stalls(s, name, out, t, hook, stopped, second, flood_again, flooded):
    d = s.d
    light, cos = os.path.join(d, "light"), os.path.join(d, "cos")
    s.logged_in()
    R.check(wait_for(s.keyed, 20) and s.prog.wait_line("^" + STAMP + r"PTT: ON$"),
            "%s: the reception is keyed: %r" % (name, s.tail()))
    out.stop()
    stop_at = time.time()
    held = len(s.prog.out)  # and a read of the test's under way
    stopped.set()

    # the reception ends during the stall
    R.check(wait_for(lambda: "last voice" in t, 30), "%s: the reception's last voice went out" % name)
    released = wait_for(lambda: not s.keyed(), t.get("last voice", 0) + RX_END + 1 - time.time()) and time.time()
    R.check(released and released - t["last voice"] <= RX_END,
            "%s: PTT released %s s after the last voice" % (name, released and round(released - t["last voice"], 2)))
    R.check(wait_for(lambda: "RXSTOP" in file_lines(hook + ".log"), ON_TIME) and
            time.time() - t.get("last voice", 0) <= RX_END + 0.5,
            "%s: the RXSTOP hook ran on time: %r" % (name, file_lines(hook + ".log")))

    # our transmission and the carrier's fall during the stall
    open(cos, "w").close()
    R.check(wait_for(lambda: os.path.exists(light), 10), "%s: transmitting, LIGHT on" % name)
    time.sleep(1)
    fell = time.time()
    os.remove(cos)
    R.check(wait_for(lambda: "RX0" in t, 10) and t["RX0"] - fell <= ON_TIME,
            "%s: RX0 %s s after the carrier's fall" % (name, round(t["RX0"] - fell, 2) if "RX0" in t else None))
    R.check(wait_for(lambda: not os.path.exists(light), ON_TIME), "%s: LIGHT off after the carrier's fall" % name)

    # a reception that starts during the stall is keyed
    second.set()
    R.check(wait_for(lambda: "second" in t, 10), "%s: the second reception starts" % name)
    keyed = wait_for(s.keyed, ON_TIME + 1) and time.time()
    R.check(keyed and keyed - t.get("second", keyed) <= ON_TIME,
            "%s: keyed %s s after the reception's start" % (name, keyed and round(keyed - t.get("second", keyed), 2)))
    R.check(len(s.prog.out) <= held + 200 and time.time() - stop_at > 5,
            "%s: the output stayed stopped meanwhile (%d lines came)" % (name, len(s.prog.out) - held))

    # the output moves again: the lines held come, and the count of the lost
    out.go_on()
    R.check(s.prog.wait_line(LOST.pattern, 20), "%s: the lost lines are said: %r" % (name, s.tail()))
    lost = [LOST.match(l) for l in s.prog.out if LOST.match(l)]
    R.check(lost and int(lost[0].group(1)) > 100, "%s: a count of the lost: %r" % (name, lost and lost[0].group(0)))
    came = [i for i, l in enumerate(s.prog.out) if re.match("^" + STAMP + "> line ", l)]
    where = [i for i, l in enumerate(s.prog.out) if LOST.match(l)]
    R.check(len(came) > 1000 and where and came[-1] < where[0],
            "%s: the lines held came, before the count: %d" % (name, len(came)))

    # stopped again, flooded, and SIGTERM
    out.stop()
    flood_again.set()
    R.check(wait_for(lambda: flooded, 10), "%s: flooded again" % name)
    time.sleep(1.5)
    R.check(s.keyed(), "%s: keyed before the stop" % name)
    sent = time.time()
    s.prog.p.send_signal(signal.SIGTERM)
    try:
        code = s.prog.p.wait(timeout=20)
    except Exception:
        code = None
    gone = time.time() - sent
    R.check(code == 0 and gone <= 8.0, "%s: SIGTERM ends it promptly, exit 0: %r after %.1f s" % (name, code, gone))
    R.check(not s.keyed() and not os.path.exists(light), "%s: the radio lowered" % name)


def guarded(kind):
    try:
        run_case(kind)
    except Exception as e:  # a case that breaks fails, not the others
        R.check(False, "%s: %r" % (kind, e))
        raise


run_parallel(guarded, [("pipe",), ("pty",), ("socket",)])
R.done()
