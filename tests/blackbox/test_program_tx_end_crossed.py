"""The end of our transmission crossed by the room's voice, end to end with
the test server, the paced playback, a capture read from a file (a tone, so
that only the silence that pads the last message is silent) and FILE lines.

The server approves each transmission and, once the carrier has fallen,
answers the message that carries our last frame (the one padded with
silence) at once with the room's voice: it reaches the client between the
end of our data and our RX0, or just before that end, whichever the
machine's pace makes it. Either way each transmission ends once: one end
line ("TX is stopped" or "TX have been aborted by server") and one TXSTOP
call of the hook for each TXSTART, over a few dozen transmissions in
sessions side by side; the room's voice is played after it.
"""
import math
import os
import sys
import tempfile
import threading
import time

from kyv_paced_session import PacedSession
from kyv_program import Results, logging_hook, run_parallel, wait_for
from kyv_test_server import CRLF, P, S, StepFailed, tx_blocks

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvtxcross-")
SESSIONS, TRIES = 4, 8
# A tone for the whole session (its capture runs all the time).
TONE = [int(8000 * math.sin(2 * math.pi * 700 * i / 8000)) for i in range(8000)] * 240
ENDS = ("TX is stopped", "TX have been aborted by server")


def client_item(data, i):
    """(end offset, item) of the client's item at offset i, or None while it
    is not whole: a sound message (b"TX1" or b"TX8", CR LF, its blocks) or a
    line without its CR LF."""
    if data.startswith(b"TX1\r\n", i) or data.startswith(b"TX8\r\n", i):
        n = 330 if data[i + 2:i + 3] == b"1" else 70
        return (i + n, data[i:i + n]) if len(data) - i >= n else None
    j = data.find(CRLF, i)
    return (j + 2, data[i:j]) if j >= 0 else None


def next_item(conn, want, timeout_ms=30000):
    """Skips the client's items up to the first that want() takes; returns it."""
    found = []

    def fn(d, c):
        while True:
            got = client_item(d, c)
            if got is None:
                return None
            c, item = got
            if want(item):
                found.append(item)
                return c
    conn.wait_for(fn, timeout_ms, "client item")
    return found[0]


def padded(item):
    return item[:3] in (b"TX1", b"TX8") and P.SILENT_GSM_BLOCK in tx_blocks(item)


def serve(hits, dropped):
    def fn(conn):
        try:
            for k in range(TRIES):
                next_item(conn, lambda it: it == b"TX0")
                conn.send(P.tx_approve(2))
                dropped[k].wait(30)
                last = next_item(conn, lambda it: padded(it) or it == b"RX0")
                if last != b"RX0":
                    # The room's voice right behind our last frame.
                    conn.send(P.voice(1))
                    hits.append(k)
                    conn.sleep(400)
                    conn.send(P.keepalive())
        except StepFailed:
            pass
        conn.hold(60000)
    return S.call(fn)


def session(n):
    name = "session%d" % n
    hookdir = os.path.join(tmp, name + "-hook")
    os.mkdir(hookdir)
    hook = logging_hook(hookdir, '"$1"')
    hits = []
    dropped = [threading.Event() for _ in range(TRIES)]
    s = PacedSession(R, exe, os.path.join(tmp, name), name, [serve(hits, dropped)], capt_in=TONE,
                     sounds={"EnableConnect": "NO"}, Server={"RxTxHookScript": hook})
    s.logged_in()
    cos = os.path.join(s.d, "cos")

    def idle(k):
        return (sum(s.count(e) for e in ENDS) >= k and s.count("RX is started") == s.count("RX is stopped") and
                s.count("sound is started") == s.count("sound is stopped") + s.count("sound is aborted"))
    for k in range(TRIES):
        R.check(wait_for(lambda: idle(k), 20), "%s: idle before transmission %d: %r" % (name, k + 1, s.tail()))
        time.sleep(0.4)
        open(cos, "w").close()
        ok = wait_for(lambda: s.count("TX is approved and started") > k, 10)
        R.check(ok, "%s: transmission %d approved: %r" % (name, k + 1, s.tail()))
        time.sleep(0.5)
        os.remove(cos)
        dropped[k].set()
        if not ok:
            break
    R.check(wait_for(lambda: idle(TRIES), 20), "%s: the last transmission ends: %r" % (name, s.tail()))
    time.sleep(1.0)
    s.stop()
    tx = [l for l in s.prog.out if "TX is approved and started" in l or any(e in l for e in ENDS)]
    starts = [l for l in tx if "TX is approved and started" in l]
    R.check(len(starts) == TRIES and len(tx) == 2 * TRIES and
            all(("TX is approved" in l) == (i % 2 == 0) for i, l in enumerate(tx)),
            "%s: each transmission has one end line: %r" % (name, tx))
    try:
        calls = [c for c in open(hook + ".log").read().split() if c.startswith("TX")]
    except FileNotFoundError:
        calls = []
    R.check(calls == ["TXSTART", "TXSTOP"] * TRIES, "%s: one TXSTOP per TXSTART: %r" % (name, calls))
    R.check(hits, "%s: the server crossed the end of a transmission" % name)
    R.check(s.count("RX is started") == len(hits), "%s: the room's voice is played each time: %r" %
            (name, s.lines("RX is")))
    print("%s: the room's voice came right behind our last frame in %d of %d transmissions" %
          (name, len(hits), TRIES))


run_parallel(session, [(n,) for n in range(SESSIONS)], width=SESSIONS)
R.done()
