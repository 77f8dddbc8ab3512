"""An output read slowly but steadily: `debug` on a pipe, a terminal or a
unix socket whose reader takes a steady few hundred bytes at a time (a
9600-baud serial console: 960 B/s; a slow terminal; a busy journal:
20 KB/s), blocking or left non-blocking by another program that shares it,
a client list of 300 to 3000 entries logged in full, and SIGTERM 3 s after
the list came, while the output is still far behind. Every line of the list
comes once, whole and in order, then "Aborting ..." and, as the last line,
"Aborted [SIGTERM]"; exit 0; no line says that lines were lost. The cases
run side by side."""
import fcntl
import os
import re
import signal
import socket
import sys
import tempfile
import termios
import threading
import time
import tty

from kyv_program import STAMP, Program, Results, base_config, run_parallel, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvoutpace-")
LOST = re.compile("^" + STAMP + r"\d+ log lines? (was|were) lost while the output was blocked$")
F_SETPIPE_SZ = 1031

# (output, bytes a second, list entries, pipe or socket buffer size or None,
# left non-blocking); "socket" is a unix stream socket, as to a journal.
# Each case's output is some 20-90 KB more than its pipe or terminal holds,
# 10-30 s of reading.
CASES = [
    ("pipe", 960, 300, 4096, False),
    ("pipe", 960, 300, 4096, True),
    ("pipe", 20000, 3000, 16384, False),
    ("pipe", 20000, 3000, 16384, True),
    ("pty", 4000, 1200, None, False),
    ("pty", 4000, 1200, None, True),
    ("pty", 20000, 3000, None, False),
    ("socket", 20000, 3000, 16384, False),
]


class PacedOutput:
    """The program's standard output, read at a steady rate: a tenth of a
    second's bytes every tenth of a second."""

    def __init__(self, kind, rate, pipe_size, nonblocking):
        self.kind = kind
        self.rate = rate
        if kind == "pipe":
            self.keep, self.give = os.pipe()
            fcntl.fcntl(self.give, F_SETPIPE_SZ, pipe_size)
        elif kind == "socket":
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            b.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, pipe_size)
            self.keep, self.give = a.detach(), b.detach()
        else:
            self.keep, self.give = os.openpty()
            # bytes as they are written: no line-end translation, no flow control
            tty.setraw(self.give, termios.TCSANOW)
        if nonblocking:
            # as another program that shares the output left it
            fcntl.fcntl(self.give, fcntl.F_SETFL, fcntl.fcntl(self.give, fcntl.F_GETFL) | os.O_NONBLOCK)

    def handed_over(self):
        os.close(self.give)

    def chunks(self):
        step = max(1, self.rate // 10)
        at = time.monotonic()
        while True:
            try:
                b = os.read(self.keep, step)
            except OSError:  # a terminal whose other side is gone: EIO
                b = b""
            if not b:
                os.close(self.keep)
                return
            yield b
            at += len(b) / self.rate
            time.sleep(max(0.0, at - time.monotonic()))


def entry(i):
    return P.client_line_tags(S="0", BC="145.500", DS="Gw", ON="User%04d" % i, CT="Town", NN="Land",
                              ID=str(1000 + i))


def run_case(kind, rate, count, pipe_size, nonblocking):
    name = "%s %d B/s %d entries%s" % (kind, rate, count, " O_NONBLOCK" if nonblocking else "")
    d = tempfile.mkdtemp(dir=tmp)
    listed = threading.Event()
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([entry(i) for i in range(count)])),
                         S.call(lambda c: listed.set()), S.hold(120000)])
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, System={"LogClientList": "FULL"}))
    prog = Program(exe, ["debug", cfg], d, output=PacedOutput(kind, rate, pipe_size, nonblocking))
    try:
        R.check(listed.wait(30), "%s: the list was sent" % name)
        time.sleep(3)
        code = prog.finish(signal.SIGTERM, timeout=120)
        prog._t.join(120)
    finally:
        if prog.p.poll() is None:
            prog.p.kill()
        srv.stop()
    out = prog.out
    R.check(code == 0, "%s: exit 0 on SIGTERM, got %r" % (name, code))
    R.check(not prog._t.is_alive(), "%s: the output was read to its end" % name)
    got = [l[25:] for l in out if re.match("^" + STAMP + "Client: ", l)]
    want = ["Client: AV;;;145.500;Gw;User%04d;Town;Land" % i for i in range(count)]
    bad = [l for l in got if l not in want]
    R.check(got == want, "%s: every entry once, whole and in order: %d of %d, first wrong %r" % (
        name, len([l for l in got if l in want]), count, bad[:1] or [l for l in got if got.count(l) > 1][:1]))
    lost = [l for l in out if LOST.match(l)]
    R.check(not lost, "%s: no line lost: %r" % (name, lost))
    tail = [l for l in out if l.strip()][-3:]
    R.check(any(re.match("^" + STAMP + r"Aborting \.\.\.$", l) for l in out) and tail and
            re.match("^" + STAMP + r"Aborted \[SIGTERM\]$", tail[-1]),
            "%s: ends with the stop's lines: %r" % (name, tail))


def guarded(*case):
    try:
        run_case(*case)
    except Exception as e:  # a case that breaks fails, not the others
        R.check(False, "%r: %r" % (case, e))
        raise


run_parallel(guarded, CASES, width=len(CASES))
R.done()
