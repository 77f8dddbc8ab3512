"""The log on a disk that fills during a session and frees again: the line
that a full disk cut is left a fragment on a line of its own, and every line
written after space returns starts with its time stamp (a reader of the log
line by line misses no event). The lines of the full time may be lost. The
disk is a size-limited tmpfs; the program runs `nostdout` against the test
server, which sends a client list every few dozen milliseconds (a log line
each).
A run that starts on a log whose last line an earlier run's full disk cut
starts its first line on a line of its own too.
The Windows program runs it under Wine (KYV_RUN_PREFIX, words joined by
'|'), its log on the same small disk, with Wine's sound devices."""
import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from kyv_program import (STAMP, Results, base_config, env, wait_for, win_path, wine_env, wine_sound_devices,
                         write_config)
from kyv_test_server import KyvTestServer, P, S

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
windows = exe.lower().endswith(".exe")
R = Results()
if os.geteuid() != 0:
    print("SKIP: needs root to mount a small disk")
    sys.exit(1 if os.environ.get("CI") == "true" else 0)
tmp = tempfile.mkdtemp(prefix="kyvfulldisk-")
mnt = os.path.join(tmp, "disk")
os.mkdir(mnt)


def end(p):
    """Stops a run with SIGTERM (under Wine: ends it); one that does not end
    in 30 s is killed."""
    p.send_signal(signal.SIGKILL if windows else signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def mount_small_disk():
    """A 1 MB tmpfs: a real full disk that root can mount here and in a
    container (no loop device needed). A write that crosses into a page the
    disk has no room for is cut there: a full disk cuts a line of the log
    nearly every time it fills."""
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", mnt], capture_output=True)
    if r.returncode != 0:
        print("FAIL: no small disk can be mounted: %r" % r.stderr)
        sys.exit(1)
    return "tmpfs"


def fill(path):
    """Writes a file until the disk refuses more, to the last byte."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (65536, 4096, 512, 1):
            chunk = b"\0" * size
            while True:
                try:
                    if os.write(fd, chunk) < size:
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def settled_size(path, quiet=0.6, timeout=20):
    """The file's size once it has not grown for `quiet` seconds."""
    last, since, end = size_of(path), time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < end:
        time.sleep(0.05)
        now = size_of(path)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def unstamped(lines):
    return [l for l in lines if not re.match(STAMP, l)]


kind = mount_small_disk()
try:
    lists = [P.clients_tags([P.client_line_tags(ID="5", ON="Alice", CT="Paris", NN="France", BC="145.500")]),
             P.clients_tags([P.client_line_tags(ID="5", ON="Alice"), P.client_line_tags(ID="6", ON="Bob")])]
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.repeat(100000, [S.send(lists[0]), S.wait(30), S.send(lists[1]), S.wait(30)])])
    port = srv.start()
    log = os.path.join(mnt, "kyv.log")
    if windows:
        in_dev, out_dev = wine_sound_devices(prefix, exe, tmp)
        R.check(in_dev and out_dev, "the program lists Wine's sound devices: %r %r" % (in_dev, out_dev))
        cfg = write_config(os.path.join(tmp, "k.cfg"), base_config(
            tmp, port, System={"WriteDir": win_path(tmp), "LogFile": win_path(log), "PidFile": None},
            Audio={"InDevice": in_dev or "", "OutDevice": out_dev or ""},
            Radio={w: "FILE:" + win_path(tmp + "/" + w.lower()) for w in ("PTT", "COS", "LIGHT", "STATIC")}))
        start = prefix + [exe, "nostdout", win_path(cfg)]
    else:
        cfg = write_config(os.path.join(tmp, "k.cfg"), base_config(tmp, port, System={"LogFile": log}))
        start = [exe, "nostdout", cfg]
    p = subprocess.Popen(start, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=wine_env(tmp) if windows else env(tmp))
    R.check(wait_for(lambda: open(log, "rb").read().count(b"Bob") >= 3 if os.path.exists(log) else False, 30),
            "%s: the run logs the client lists" % kind)

    # Fill and free until a write was cut inside a line (a line end may
    # happen to meet the disk's last byte).
    cuts = []
    for attempt in range(5):
        filler = os.path.join(mnt, "filler")
        fill(filler)
        full = settled_size(log)
        time.sleep(0.5)  # lines that cannot be written
        data = open(log, "rb").read()
        os.unlink(filler)
        grown = wait_for(lambda: size_of(log) > full + 2000, 30)
        R.check(grown, "%s: the log goes on once space returns" % kind)
        if data[-1:] != b"\n" and len(data) == full:
            cuts.append(full)
            break
    R.check(cuts, "%s: a write was cut inside a line at least once" % kind)
    end(p)
    srv.stop()

    data = open(log, "rb").read()
    for at in cuts:
        R.check(data[at:at + 1] == b"\n", "%s: the cut line at %d ends there: %r" % (kind, at, data[at - 60:at + 60]))
        after = data[at + 1:].decode("utf-8", "replace").splitlines()
        R.check(after and unstamped(after) == [],
                "%s: every line after space returned at %d starts with its stamp: %r" % (kind, at, unstamped(after)[:3]))
    text = data.decode("utf-8", "replace").splitlines()
    first = next(i for i, l in enumerate(text) if re.match(STAMP, l))
    joined = [l for l in text[first:] if re.search(r".\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: ", l)]
    R.check(joined == [], "%s: no line goes on into another: %r" % (kind, joined[:3]))

    # A run on a log whose last line was cut: its first line starts a line.
    with open(log, "ab") as f:
        f.write(b"2026-01-01 00:00:00.000: a line cut by an earlier run's full dis")
    before = size_of(log)
    p = subprocess.Popen(start, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=wine_env(tmp) if windows else env(tmp))
    wait_for(lambda: size_of(log) > before + 200, 30)
    end(p)
    data = open(log, "rb").read()
    R.check(data[before:before + 1] == b"\n" and data[before + 1:].startswith(b"KyvClient-console ("),
            "%s: the next run starts on a line of its own: %r" % (kind, data[before - 30:before + 60]))
finally:
    subprocess.run(["umount", "-l", mnt], capture_output=True)

R.done()
