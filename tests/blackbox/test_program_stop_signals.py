"""Stop signals at the moments where ending wrongly costs most: SIGABRT (a
supervisor's watchdog) while the transmitter is keyed ends the run as
SIGTERM does ("Aborting ...", every radio line lowered, exit 0); register
and dynpass stopped while the system manager holds its answer end with a
non-zero exit and the cause line, so that "dynpass && next-step" does not go
on; a stop while a large configuration file is read ends the program at once
(the system's end of a process that has started nothing: killed by the
signal, no line), instead of after the whole file was read."""
import os
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, has_line, wait_for, write_config
from kyv_sysmgr_server import KyvSysMgrServer
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvstopsig-")
LINES = ("ptt", "cos", "light", "static")


def reading(pid, path):
    """True while the process has the file open, or once it has read most of
    it (a reader may take the whole file in one go and then parse it)."""
    try:
        with open("/proc/%d/io" % pid) as f:
            rchar = int(next(l for l in f if l.startswith("rchar:")).split()[1])
        if rchar > os.path.getsize(path) // 2:
            return True
        fds = os.listdir("/proc/%d/fd" % pid)
    except (OSError, StopIteration):
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def keyed_run(d):
    """A run that receives voice: the transmitter is keyed (PTT file)."""
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port))
    return srv, ["debug", cfg], lambda prog: prog.wait_line("^" + STAMP + r"PTT: ON$") and \
        wait_for(lambda: os.path.exists(os.path.join(d, "ptt")))


def held_answer(command):
    def setup(d):
        kind = "IG" if command == "register" else "DP"
        mgr = KyvSysMgrServer({kind: [{"silent": True}]})
        mgr.start()
        cfg = write_config(os.path.join(d, "pw.cfg"), base_config(
            d, 5555, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "DynamicPasswordMode": "NO"}))
        return mgr, [command, cfg], lambda prog: wait_for(lambda: any(q["kind"] == kind for q in mgr.requests))
    return setup


def huge_config(command):
    def setup(d):
        cfg = os.path.join(d, "huge.cfg")
        base = base_config(d, 1)
        # a few hundred thousand keys: reading them takes a while however the
        # reader goes about it
        base["Bulk"] = {"Key%07d" % i: "value of key %d" % i for i in range(400000)}
        write_config(cfg, base)
        return None, [command, cfg], lambda prog: wait_for(lambda: reading(prog.p.pid, cfg) or prog.p.poll() is not None)
    return setup


# (name, setup, signal, expected exit, expected end of the output)
#   setup(d) -> (peer to stop or None, arguments, cue(prog) -> bool)
CASES = [
    ("keyed-sigabrt", keyed_run, signal.SIGABRT, 0, "run"),
    ("register-sigterm", held_answer("register"), signal.SIGTERM, 11, "cause"),
    ("register-sigint", held_answer("register"), signal.SIGINT, 11, "cause"),
    ("dynpass-sigterm", held_answer("dynpass"), signal.SIGTERM, 11, "cause"),
    ("dynpass-sigint", held_answer("dynpass"), signal.SIGINT, 11, "cause"),
    ("read-debug-sigterm", huge_config("debug"), signal.SIGTERM, -signal.SIGTERM, "nothing"),
    ("read-dynpass-sigint", huge_config("dynpass"), signal.SIGINT, -signal.SIGINT, "nothing"),
]

for name, setup, sig, want_code, want_out in CASES:
    d = os.path.join(tmp, name)
    os.mkdir(d)
    peer, args, cue = setup(d)
    prog = Program(exe, args, d)
    signame = signal.Signals(sig).name
    R.check(cue(prog), "%s: the moment to stop came: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    t0 = time.monotonic()
    code = prog.finish(sig, timeout=60)
    took = time.monotonic() - t0
    if peer is not None:
        peer.stop()
    out = prog.out
    R.check(code == want_code, "%s: exit %r, got %r; %r %r" % (name, want_code, code, out[-5:], prog.err[-300:]))
    if want_out == "run":
        R.check(has_line(out, "^" + STAMP + r"Aborting \.\.\.$"), "%s: the stop line: %r" % (name, out[-5:]))
        R.check(out[-1:] and out[-1].endswith(": Aborted [%s]" % signame), "%s: the cause line: %r" % (name, out[-5:]))
        R.check([n for n in LINES if os.path.exists(os.path.join(d, n))] == [],
                "%s: radio lines lowered: %r" % (name, os.listdir(d)))
    elif want_out == "cause":
        R.check(out[-1:] and out[-1].endswith(": Aborted [%s]" % signame) and has_line(out[-1:], "^" + STAMP),
                "%s: the cause line: %r" % (name, out[-5:]))
    else:
        # ended in the read: neither the banner nor any line of a run
        R.check(out == [] and prog.err == b"", "%s: no line: %r %r" % (name, out[-5:], prog.err[-300:]))
        # generous for a loaded machine; the whole read takes far longer
        R.check(took < 5, "%s: ended at once, not after the read (took %.2f s)" % (name, took))

R.done()
