"""A playback device that never makes a write wait (the ALSA null device, a
file) is written at the pace of its audio, not as fast as the processor
goes: the sound thread runs at the time-critical class (SCHED_FIFO as root),
so a spin there would starve every other program on its cores. Two
gateways receiving voice, one to each such device, and a third one idle,
all pinned to the same two cores: each playing gateway's busiest thread
takes a small share of a core over a few seconds of reception, and the idle
gateway stops on SIGTERM with exit 0, which a starved one cannot (it takes
its healthy card for dead and kills itself). (As root; elsewhere the thread
keeps the ordinary class and the share is measured alone.)"""
import os
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, env, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvplaypace-")
ALICE = P.client_line_tags(ID="5", ON="Alice")
TICK = os.sysconf("SC_CLK_TCK")
# The last two cores this test may use; a single core where there is one.
CORES = set(sorted(os.sched_getaffinity(0))[-2:])


def pinned():
    os.sched_setaffinity(0, CORES)


def thread_times(pid):
    """{thread id: processor seconds} of a running process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # a thread that ended meanwhile
        out[tid] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def busiest_share(pid, seconds):
    """The largest share of a core that one thread of pid took over about
    `seconds` of wall-clock time."""
    before, t0 = thread_times(pid), time.monotonic()
    time.sleep(seconds)
    after, t1 = thread_times(pid), time.monotonic()
    return max((after[t] - before.get(t, 0.0) for t in after), default=0.0) / (t1 - t0)


def gateway(name, device, voice):
    d = os.path.join(tmp, name)
    os.makedirs(d)
    script = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
              S.send(P.networks(["Net1"]) + P.clients_tags([ALICE]))]
    script += [S.repeat(600, [S.send(P.voice(1)), S.wait(100)])] if voice else [S.hold(120000)]
    srv = KyvTestServer(script)
    cfg = write_config(os.path.join(d, "run.cfg"),
                       base_config(d, srv.start(), Audio={"OutDevice": device, "InDevice": "ALSA:kyvnull"}))
    return srv, Program(exe, ["debug", cfg], d, env=env(d), preexec_fn=pinned)


idle_srv, idle = gateway("idle", "ALSA:kyvnull", False)
R.check(idle.wait_line("^" + STAMP + r"Logged in at phase 3$", timeout=60),
        "the idle gateway logged in: %r %r" % (idle.out[-4:], idle.err[-300:]))
players = [(label,) + gateway(label.split()[-1], device, True)
           for label, device in (("playing to the null device", "ALSA:kyvnull"),
                                 ("playing to a file", "ALSA:kyvfile"))]
for label, srv, gw in players:
    R.check(gw.wait_line("^" + STAMP + r"PTT: ON$", timeout=60), "%s: the reception keyed the PTT: %r %r" % (
        label, gw.out[-4:], gw.err[-300:]))
time.sleep(1)  # well into the reception
for label, srv, gw in players:
    if gw.p.poll() is None:
        share = busiest_share(gw.p.pid, 3)
        R.check(share < 0.3, "%s: the busiest thread took %.0f %% of a core" % (label, 100 * share))

code = idle.finish(signal.SIGTERM, timeout=60)
R.check(code == 0, "the idle gateway on the same cores stopped on SIGTERM with exit 0, got %r: %r" % (
    code, idle.out[-4:]))
idle_srv.stop()
for label, srv, gw in players:
    code = gw.finish(signal.SIGTERM, timeout=60)
    R.check(code == 0, "%s: stopped with exit 0, got %r: %r" % (label, code, gw.out[-4:]))
    srv.stop()
R.done()
