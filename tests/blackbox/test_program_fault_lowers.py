"""A fault of the program itself during a keyed reception (committed inside
the process by the test library of tests/support/preload: a bad address, a
bus error, a division by zero, an illegal instruction, abort(), an exception
that nothing catches): before the process ends the way the fault ends it
(killed by its signal), the radio's outputs are lowered: NORMAL markers
removed, an INVERTED marker kept or made, an INVERTED COM wire raised with
the port's hang-up on close switched off."""
import os
import resource
import signal
import sys
import tempfile

from kyv_program import (STAMP, FakePort, Program, Results, base_config, env, has_line, preload_env,
                         run_parallel, wait_for, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvfault-")

# (fault, the signal that ends the process, PTT on a COM port)
CASES = [("SEGV", signal.SIGSEGV, False), ("BUS", signal.SIGBUS, False), ("FPE", signal.SIGFPE, False),
         ("ILL", signal.SIGILL, False), ("ABRT", signal.SIGABRT, False), ("THROW", signal.SIGABRT, False),
         ("SEGV", signal.SIGSEGV, True)]


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_case(fault, sig, com):
    name = fault + (" with a COM PTT" if com else "")
    d = os.path.join(tmp, name.replace(" ", "_"))
    os.mkdir(d)
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([P.client_line_tags(ID="5", ON="Alice")])),
                         S.repeat(300, [S.send(P.voice(1)), S.wait(200)])])
    radio = {"LIGHT": "FILE:%s/light:light:INVERTED" % d}
    trigger = os.path.join(d, "fault")
    e = preload_env(env(d), KYV_TEST_FAULT=trigger)
    port = None
    if com:
        port = FakePort(d)
        radio["PTT"] = "COM:%s:RTS:INVERTED" % port.path
        e = port.env(e)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start(), Radio=radio))
    prog = Program(exe, ["debug", cfg], d, env=e, preexec_fn=no_core)

    def keyed():
        ptt = not port.high("RTS") if com else os.path.exists(os.path.join(d, "ptt"))
        return ptt and os.path.exists(os.path.join(d, "static")) and os.path.exists(os.path.join(d, "light"))
    ok = prog.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(keyed, timeout=10)
    R.check(ok, "%s: keyed by the reception: %r %r" % (name, prog.out[-5:], prog.err[-300:]))
    with open(trigger + ".new", "w") as f:
        f.write(fault + "\n")
    os.rename(trigger + ".new", trigger)
    code = prog.finish(timeout=60)
    srv.stop()
    R.check(code == -sig, "%s: ended by %s, got %r; %r %r" % (name, signal.Signals(sig).name, code,
                                                              prog.out[-3:], prog.err[-300:]))
    R.check(not has_line(prog.out, r"Aborted \["), "%s: no stop of the run: %r" % (name, prog.out[-3:]))
    left = sorted(n for n in ("ptt", "static") if os.path.exists(os.path.join(d, n)))
    R.check(left == [], "%s: the NORMAL markers removed: %r" % (name, sorted(os.listdir(d))))
    R.check(os.path.exists(os.path.join(d, "light")), "%s: the INVERTED marker kept: %r" % (name, sorted(os.listdir(d))))
    if com:
        R.check(port.high_after_end("RTS"), "%s: the INVERTED PTT wire raised and kept: %r" % (name, port.read()))
        port.close()


run_parallel(run_case, CASES)
R.done()
