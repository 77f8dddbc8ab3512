"""The server's pace against the reader, end to end (the test server, the
program's RSS and processor time from /proc):

- A flood of one-byte items (keep-alives; sound acknowledgements) as fast
  as the socket takes them, then a text message and voice: the program's
  memory stays flat during the flood and after it (TCP slows the sender),
  and the message and the voice come through once the flood has been read.
- A text message of 65,535 lines and a client list of 65,535 entries, sent
  line by line (pieces of at most 64 and 100 bytes, each ending a line), a
  short pause every few pieces (so that nearly every
  read completes lines the reader waits for): each costs the program about
  the processor time that the same item sent whole costs it in the same
  run, beside what as many reads of whole items (markers that ask nothing
  of the program, at the same pace) cost (a ratio with a wide margin). A
  reader that parses the item again from its start at each read costs the
  square of its size, far beyond that.

The cases run side by side, each with a server and a program of its own.
"""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvflood-")
TICK = os.sysconf("SC_CLK_TCK")

FLOOD_BYTES = 64 * 1024 * 1024
FLOOD_CAP_S = 40
# More than the program needs for itself and a few items in hand, far less
# than the flood.
RSS_GROWTH_MAX_KB = 48 * 1024
# Processor time of an item in pieces against the same item whole.
CPU_RATIO_MAX = 2.0


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for l in f:
                if l.startswith("VmRSS:"):
                    return int(l.split()[1])
    except OSError:
        pass
    return 0


def cpu_s(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return 0.0


class Run:
    """A program logged in to a test server of its own; drive(conn, run) runs
    on the server's side after the login."""

    def __init__(self, name, drive, sef=None, system=None):
        self.name = name
        self.d = os.path.join(tmp, name)
        os.mkdir(self.d)
        self.ready = threading.Event()
        self.ended = threading.Event()
        self.notes = {}
        answer = dict(SV=2014000, AL="OK", ID="7", NT="Net1")
        if sef is not None:
            answer["SEF"] = str(sef)
        alice = P.client_line_tags(ID="5", ON="Alice", CT="Paris")

        def driven(conn):
            try:
                if self.ready.wait(30):
                    drive(conn, self)
            finally:
                self.ended.set()
        self.srv = KyvTestServer([S.expect_login(), S.handshake(**answer), S.expect_line(b"RX0"),
                                  S.send(P.networks(["Net1"]) + P.clients_tags([alice])), S.call(driven),
                                  S.hold(60000)])
        port = self.srv.start()
        sys_keys = {"LogClientList": "NUMBER", "LogRx": "YES"}
        sys_keys.update(system or {})
        cfg = write_config(os.path.join(self.d, "run.cfg"),
                           base_config(self.d, port, System=sys_keys, Internet={"ActivityTimeout": 60}))
        self.prog = Program(exe, ["debug", cfg], self.d)
        self.pid = self.prog.p.pid

    def logged_in(self):
        ok = self.prog.wait_line(r"Logged in at phase 3", 30)
        R.check(ok, "%s: logged in: %r" % (self.name, self.prog.out[-8:]))
        return ok

    def line_at(self, pattern):
        """The time (time.time()) at which the first line matching pattern
        was seen, or None."""
        r = re.compile(pattern)
        for l in list(self.prog.out):
            if r.search(l):
                t = time.mktime(time.strptime(l[:19], "%Y-%m-%d %H:%M:%S"))
                return t + int(l[20:23]) / 1000.0
        return None

    def stop(self):
        code = self.prog.finish(signal.SIGINT, timeout=30)
        self.srv.stop()
        R.check(code == 0, "%s: a clean stop: exit %r; %r" % (self.name, code, self.prog.out[-6:]))


# ---- floods of one-byte items

def voice_until(conn, seen):
    for _ in range(100):
        if seen() or conn.eof or conn.closed:
            return
        conn.send(P.voice(1))
        conn.sleep(200)


def flood(name, marker, sef):
    def drive(conn, run):
        chunk = bytes([marker]) * 65536
        sent, start = 0, time.monotonic()
        try:
            # Straight to the socket: the server's record of what it sent
            # would hold the whole flood.
            while sent < FLOOD_BYTES and time.monotonic() - start < FLOOD_CAP_S and not conn.closed:
                conn.sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        run.notes["sent"] = sent
        run.notes["flood_end"] = time.time()
        conn.send(P.message("5", ["after the flood"]))
        voice_until(conn, lambda: run.line_at(r"RX is started") is not None)

    run = Run(name, drive, sef=sef)
    if not run.logged_in():
        run.stop()
        return
    time.sleep(0.5)
    base = rss_kb(run.pid)
    run.ready.set()
    peak = base
    while not run.ended.is_set() and "flood_end" not in run.notes:
        peak = max(peak, rss_kb(run.pid))
        time.sleep(0.05)
    sent = run.notes.get("sent", 0)
    R.check(sent >= FLOOD_BYTES, "%s: the whole flood went through within %d s: %d MB" %
            (name, FLOOD_CAP_S, sent >> 20))
    R.check(peak - base <= RSS_GROWTH_MAX_KB, "%s: RSS during the flood %d KB -> %d KB" % (name, base, peak))
    end = run.notes.get("flood_end", time.time())
    R.check(wait_for(lambda: run.line_at(r"> after the flood$") is not None, 15),
            "%s: the message after the flood is shown: %r" % (name, run.prog.out[-6:]))
    shown = run.line_at(r"> after the flood$")
    R.check(shown is not None and shown - end < 10.0, "%s: the message %r s after the flood's end" %
            (name, shown and round(shown - end, 2)))
    R.check(wait_for(lambda: run.line_at(r"RX is started: Alice; Paris") is not None, 15),
            "%s: the voice after the flood plays: %r" % (name, run.prog.out[-6:]))
    after = rss_kb(run.pid)
    R.check(after - base <= RSS_GROWTH_MAX_KB, "%s: RSS after the flood %d KB -> %d KB" % (name, base, after))
    R.check(not [l for l in run.prog.out if re.search("^" + STAMP + "(ERROR|Disconnected OK)", l)],
            "%s: the link stays: %r" % (name, [l for l in run.prog.out if "ERROR" in l][:3]))
    run.stop()


# ---- items in pieces against the same items whole

MESSAGE_LINES = ["%05d: a line of the long message that fills a piece" % i for i in range(65535)]
LIST_ENTRIES = [P.client_line_tags(ID="%05d" % i, ON="Client number %05d" % i, CT="City %05d" % i,
                                   DS="a short description")
                for i in range(65535)]

PAUSE_S = 0.001


def line_pieces(data, piece):
    """data cut into pieces of at most piece bytes that each end at a line's
    end where one falls within the piece."""
    out, at = [], 0
    while at < len(data):
        end = data.rfind(b"\n", at, at + piece) + 1
        if end <= at:
            end = min(at + piece, len(data))
        out.append(data[at:end])
        at = end
    return out


def in_pieces(conn, parts, per_pause):
    """The parts sent one by one, a short pause after every per_pause of
    them, so that the program reads it a few pieces at a time."""
    for n, part in enumerate(parts):
        conn.sock.sendall(part)
        if (n + 1) % per_pause == 0:
            time.sleep(PAUSE_S)


def pieces(name, whole, cut, cue_whole, cue_cut, piece, per_pause):
    """whole and cut: the same item (cut told apart by its cue); the cut one
    goes in pieces. What the pieces may cost beyond the item whole is what
    the same number of reads costs when each brings whole items
    (items that ask nothing of the program, at the same pace: a quarter
    of them, counted four times)."""
    parts = line_pieces(cut, piece)
    npauses = len(parts) // per_pause

    def drive(conn, run):
        run.notes["reads0"] = cpu_s(run.pid)
        in_pieces(conn, [bytes([140])] * (npauses // 4), 1)
        time.sleep(0.5)
        run.notes["reads1"] = cpu_s(run.pid)
        run.notes["whole0"] = cpu_s(run.pid)
        conn.sock.sendall(whole)
        if not wait_for(lambda: run.line_at(cue_whole) is not None, 60):
            return
        run.notes["whole1"] = cpu_s(run.pid)
        t0 = time.monotonic()
        run.notes["cut0"] = cpu_s(run.pid)
        in_pieces(conn, parts, per_pause)
        run.notes["sent_s"] = time.monotonic() - t0
        if not wait_for(lambda: run.line_at(cue_cut) is not None, 90):
            return
        run.notes["cut1"] = cpu_s(run.pid)
        run.notes["cut_s"] = time.monotonic() - t0

    run = Run(name, drive, sef=0x40)
    if not run.logged_in():
        run.stop()
        return
    run.ready.set()
    R.check(run.ended.wait(200), "%s: the server's steps end" % name)
    n = run.notes
    R.check("whole1" in n, "%s: the item sent whole arrives: %r" % (name, run.prog.out[-4:]))
    R.check("cut1" in n, "%s: the item sent in pieces arrives (%r): %r" % (name, n, run.prog.out[-4:]))
    if "cut1" in n:
        reads = 4 * (n["reads1"] - n["reads0"])
        whole = n["whole1"] - n["whole0"]
        cut = n["cut1"] - n["cut0"]
        allowed = CPU_RATIO_MAX * (whole + reads) + 0.3
        R.check(cut <= allowed, "%s: in pieces %.2f s of processor time, whole %.2f s, %d reads of whole items "
                "%.2f s (at most %.2f s)" % (name, cut, whole, npauses, reads, allowed))
        print("%s: whole %.3f s, in pieces %.3f s over %.1f s, the reads alone %.3f s" %
              (name, whole, cut, n["cut_s"], reads))
    run.stop()


CASES = [
    lambda: flood("keep-alives", 0, None),
    lambda: flood("sound acknowledgements", 137, 4),
    lambda: pieces("message", P.message("5", MESSAGE_LINES), P.message("5", MESSAGE_LINES[:-1] + ["the end"]),
                   r"> 65534: a line", r"> the end$", 64, 8),
    lambda: pieces("client list", P.clients_tags(LIST_ENTRIES), P.clients_tags(LIST_ENTRIES[:-1]),
                   "^" + STAMP + r"Clients: 65535$", "^" + STAMP + r"Clients: 65534$", 100, 8),
]

threads = [threading.Thread(target=c) for c in CASES]
for t in threads:
    t.start()
for t in threads:
    t.join()
R.done()
