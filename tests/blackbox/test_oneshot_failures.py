"""One-shot commands that cannot do their job end with exit code 3: output
that cannot be written (standard output on a full disk, or a pipe whose
reader went away), radio lines that cannot be switched off. The audiolevel meter keeps to a console's width
whatever width it is given and ends at once on SIGINT; the sound library's
probing of a capture device that does not exist stays off standard error."""
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from kyv_program import Results, base_config, env, lines, run, write_config

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvfail-")
open(os.path.join(tmp, "capt_in.raw"), "wb").close()
cfg = write_config(os.path.join(tmp, "ok.cfg"), base_config(tmp))
WIDEST = 500  # the widest meter bar


class Started:
    """The program with its standard output read as it comes; the first
    `cap` bytes are kept, the rest only counted (so that a program writing
    without bound is not held up on a full pipe)."""

    def __init__(self, args, stdout=subprocess.PIPE, workdir=tmp, cap=8 << 20):
        self.p = subprocess.Popen([exe] + args, stdout=stdout, stderr=subprocess.PIPE, env=env(workdir))
        self.out = b""
        self.total = 0
        self.err = b""
        self.cap = cap
        self.readers = [threading.Thread(target=self._err, daemon=True)]
        if stdout == subprocess.PIPE:
            self.readers.append(threading.Thread(target=self._out, daemon=True))
        for t in self.readers:
            t.start()

    def _out(self):
        while True:
            b = self.p.stdout.read1(1 << 20)
            if not b:
                return
            self.total += len(b)
            if len(self.out) < self.cap:
                self.out += b[:self.cap - len(self.out)]

    def wait_out(self, pattern, timeout=30):
        """True once the output holds pattern (a guard against a hang, not
        a measure)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.p.poll() is None:
            if re.search(pattern, self.out):
                return True
            time.sleep(0.05)
        return re.search(pattern, self.out) is not None

    def _err(self):
        self.err = self.p.stderr.read()

    def stop(self, after, grace=30):
        """SIGINT after `after` seconds; the exit code, or None when the
        program did not end within `grace` seconds of it."""
        time.sleep(after)
        self.p.send_signal(signal.SIGINT)
        try:
            code = self.p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            code = None
        for t in self.readers:
            t.join(timeout=10)
        return code


def to_full(args, timeout=60):
    with open("/dev/full", "wb") as full:
        return subprocess.run([exe] + args, stdout=full, stderr=subprocess.PIPE, timeout=timeout, env=env(tmp))


NO_SPACE = "No space left on device"

# ---- standard output on a full disk: the commands whose result is what
# they print end with 3 and say why on standard error
for args in [["help"], ["bogus"], ["serverid", "op@example.net"], ["radio"], ["logfilename", cfg],
             ["pidfilename", cfg], ["audio"], ["audioconfig"], ["checkrate", "ALSA:kyvnull"],
             ["checkrateconfig", cfg]]:
    r = to_full(args)
    err = lines(r.stderr)
    R.check(r.returncode == 3, "%s to a full disk: exit 3, got %d" % (args, r.returncode))
    R.check(any(l.startswith(("Error: ", "ERROR: ")) and NO_SPACE in l for l in err),
            "%s to a full disk: the reason on standard error: %r" % (args, err))
# The same commands on a pipe end with 0 (the failure is the output's).
for args in [["help"], ["serverid", "op@example.net"], ["pidfilename", cfg]]:
    r = run(exe, args, tmp)
    R.check(r.returncode == 0 and r.stdout and not r.stderr, "%s on a pipe: %d %r" % (args, r.returncode, r.stderr))
# The meters run until a stop signal; output that failed on the way ends
# them with 3. Their first line is the cue that they run: then the reader
# goes away and the lines after it cannot be written.
for args in [["audiolevel:20", cfg], ["checkinput:VOX:250", cfg]]:
    p = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp))
    first, end = b"", time.monotonic() + 30
    while b"\n" not in first and time.monotonic() < end:
        if select.select([p.stdout], [], [], 0.5)[0]:
            b = os.read(p.stdout.fileno(), 4096)
            if not b:
                break
            first += b
    p.stdout.close()
    time.sleep(1)
    p.send_signal(signal.SIGINT)
    try:
        _, err = p.communicate(timeout=30)
        code = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        code = None
    R.check(b"\n" in first and code == 3 and "Broken pipe" in err.decode("utf-8", "replace"),
            "%s with its reader gone: exit 3, got %r %r %r" % (args, code, first[:80], err[-300:]))

# ---- down: a line that is not switched off fails the command
blocker = os.path.join(tmp, "afile")
open(blocker, "w").close()
pttdir = os.path.join(tmp, "pttdir")  # a marker that cannot be deleted
os.mkdir(pttdir)
open(os.path.join(pttdir, "x"), "w").close()
for i, (radio, what) in enumerate([
        ({"PTT": "COM:%s/nosuch/tty0:RTS" % tmp}, "a PTT port that cannot be opened"),
        ({"PTT": "FILE:" + pttdir}, "a PTT marker that cannot be deleted"),
        ({"LIGHT": "COM:%s/tty0:DTR" % blocker}, "a LIGHT port under a regular file"),
        ({"STATIC": "FILE:%s/s1;XYZ:1" % tmp}, "a STATIC entry of an unknown type")]):
    for n in ("ptt", "light", "static"):
        open(os.path.join(tmp, n), "w").close()
    c = write_config(os.path.join(tmp, "down%d.cfg" % i), base_config(tmp, Radio=radio))
    r = run(exe, ["down", c], tmp)
    out = lines(r.stdout)
    R.check(r.returncode == 3, "down with %s: exit 3, got %d %r" % (what, r.returncode, out))
    R.check(any("ERROR: Radio: " in l for l in out), "down with %s: the error line: %r" % (what, out))
    # The other lines are still switched off.
    for n, key in (("ptt", "PTT"), ("light", "LIGHT"), ("static", "STATIC")):
        if key not in radio:
            R.check(not os.path.exists(os.path.join(tmp, n)), "down with %s still lowers %s" % (what, n))
for n in ("ptt", "light", "static"):
    open(os.path.join(tmp, n), "w").close()
r = run(exe, ["down", cfg], tmp)
R.check(r.returncode == 0 and not any(os.path.exists(os.path.join(tmp, n)) for n in ("ptt", "light", "static")),
        "down with every line fine: exit 0, got %d %r" % (r.returncode, r.stdout))

# ---- audiolevel: the bar never wider than a console shows, the level and
# the bar agreeing on every line, SIGINT ends it at once (the card-less
# device is not paced: the meter writes thousands of lines a second).
# A full-scale square wave makes the widest products of level and width.
loud = os.path.join(tmp, "loud")
os.mkdir(loud)
with open(os.path.join(loud, "capt_in.raw"), "wb") as f:
    f.write(struct.pack("<8h", 32767, 32767, 32767, 32767, -32767, -32767, -32767, -32767) * 8000)
loud_cfg = write_config(os.path.join(tmp, "loud.cfg"), base_config(tmp, Audio={"InDevice": "ALSA:kyvfile"}))
METER = re.compile(r"^ *(-?\d+)  \|(X*)( *)\|$")
for value, width in [("2147483647", WIDEST), ("100000", WIDEST), ("65537", WIDEST), ("501", WIDEST),
                     ("500", 500), ("40/1", 40)]:
    p = Started(["audiolevel:" + value, loud_cfg], workdir=loud)
    p.wait_out(rb"\|\n")  # the meter runs
    code = p.stop(1)
    got = p.out.decode("utf-8", "replace").splitlines()
    if p.total > len(p.out):
        got = got[:-1]  # cut at the cap
    what = "audiolevel:%s" % value
    R.check(code == 0, "%s ends with 0 soon after SIGINT, got %r" % (what, code))
    R.check(got and max(len(l) for l in got) <= WIDEST + 12,
            "%s: lines of a console's width: %d bytes in %d lines" % (what, p.total, len(got)))
    # The file device never makes a read wait: the one line that says it is
    # held to its rate may come among the meter lines.
    bad = [l[:80] for l in got if not METER.match(l) and "capture reads return faster than real time" not in l]
    R.check(got and not bad, "%s: meter lines only: %d lines, bad %r" % (what, len(got), bad[:3]))
    wrong = []
    loudest = 0
    for l in got:
        m = METER.match(l)
        if not m:
            continue
        level, xs, blanks = int(m.group(1)), len(m.group(2)), len(m.group(3))
        loudest = max(loudest, level)
        want = min(width, max(0, (level * width + 16384) // 32768))
        if xs + blanks != width or xs != want:
            wrong.append((level, xs, blanks))
    R.check(not wrong, "%s: bar of %d columns, X for the level: %r" % (what, width, wrong[:3]))
    R.check(loudest >= 30000, "%s: the loud input reached the meter: %d" % (what, loudest))

# ---- a capture device that does not exist: one line of the program's own,
# none of the sound library's probing
nodev = write_config(os.path.join(tmp, "nodev.cfg"), base_config(tmp, Audio={"InDevice": "ALSA:nosuchdev"}))
for args in [["audiolevel:20", nodev], ["checkinput:VOX:250", nodev]] * 2:
    p = Started(args)
    p.wait_out(rb"device not found")
    code = p.stop(0.5)
    out, err = lines(p.out), lines(p.err)
    R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (args, code))
    R.check(any("ERROR: AUDIO: Capture(input) audio device not found: ALSA:nosuchdev" in l for l in out),
            "%s: the program's line: %r" % (args, out[:3]))
    R.check(not err, "%s: nothing of the library on standard error: %d lines %r" % (args, len(err), err[:3]))

R.done()
