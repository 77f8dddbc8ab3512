"""A second program on the COM port of a running gateway keyed by a
reception: `checkinput`, a second `debug` and `down` (all as root) refuse
the port, naming it as busy, and never move the gateway's PTT: its wire,
sampled every half millisecond while the second program runs, stays keyed,
NORMAL and INVERTED. The opening of a port raises its DTR and RTS even
while another process holds it, so the port in use is found before it is
opened. The same through a second node of the port's device (mknod with its
number, as a container's /dev has), where the port's hang-up on close is
also left as the gateway set it. The same for marker files: a second
program on a keyed gateway's markers refuses them as busy and the PTT's
marker never vanishes; a second gateway takes them at its next try once the
first has ended. Beside it: a port that another program holds locked is refused to
the gateway only while the lock is held (the gateway opens it at its next
try once it is let go), and a gateway whose PTT and LIGHT name one port by
two names (a link) uses both. (A pseudo-terminal with the test library's
modem lines, tests/support/preload.)"""
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

from kyv_program import (STAMP, FakeNodePort, FakePort, Program, Results, Sampler, base_config, env, has_line,
                         run_parallel, wait_for, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvportinuse-")
ALICE = P.client_line_tags(ID="5", ON="Alice")
GATEWAYS = []  # ended at the end, whatever a case left


def busy_line(path):
    return r"OPEN DEVICE: %s: Serial port error \[16\]: Device or resource busy" % re.escape(path)


def keyed(port, wire, mode):
    return port.high(wire) == (mode == "NORMAL")


def receiving_gateway(d, port, radio):
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(600, [S.send(P.voice(1)), S.wait(100)])])
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start(), Radio=radio))
    gw = Program(exe, ["debug", cfg], d, env=port.env(env(d)) if port else env(d))
    GATEWAYS.append(gw)
    return srv, cfg, gw


def second_config(d, cfg, old=None, new=None):
    """The gateway's configuration with a log and PID file of its own (and
    the port's name old changed to new)."""
    cfg2 = os.path.join(d, "second.cfg")
    with open(cfg) as f, open(cfg2, "w") as g:
        text = f.read().replace("LogFile=%s/kyv.log" % d, "LogFile=%s/second.log" % d) \
            .replace("PidFile=%s/kyv.pid" % d, "PidFile=%s/second.pid" % d)
        g.write(text.replace(old, new) if old else text)
    return cfg2


def second_program(label, kind, d, port, cfg, path, busy):
    """Runs the second program, on the port through path, for about two
    seconds; its output lines."""
    e = port.env(env(d)) if port else env(d)
    cfg2 = second_config(d, cfg, port.path, path) if port else second_config(d, cfg)
    if kind == "down":
        r = subprocess.run([exe, "down", cfg2], capture_output=True, env=e, timeout=30)
        R.check(r.returncode != 0, "%s: down fails, got %r" % (label, r.returncode))
        return r.stdout.decode("utf-8", "replace").splitlines()
    if kind == "checkinput":
        prog = Program(exe, ["checkinput:COM:%s:CTS" % path, cfg], d, env=e)
    else:
        prog = Program(exe, ["debug", cfg2], d, env=e)
    prog.wait_line(busy, timeout=40)
    time.sleep(2)
    prog.finish(signal.SIGINT)
    return prog.out


# The device numbers of the second-node cases: devices that any open
# reaches and that nothing of the program opens. One case at a time on each.
NODE_DEVICES = {os.makedev(1, 5): threading.Lock(), os.makedev(1, 8): threading.Lock()}


def in_use_case(kind, mode, nodes=None):
    """nodes: the port is a device with that number, which the second
    program reaches through a node of its own."""
    if nodes:
        with NODE_DEVICES[nodes]:
            one_in_use_case(kind, mode, nodes)
    else:
        one_in_use_case(kind, mode, None)


def one_in_use_case(kind, mode, nodes):
    label = "%s on the port of a gateway with a %s PTT%s" % (kind, mode, " through a second node" if nodes else "")
    d = os.path.join(tmp, label.replace(" ", "_"))
    os.makedirs(d)
    port = FakeNodePort(d, nodes) if nodes else FakePort(d)
    path = port.other("second-node") if nodes else port.path
    srv, cfg, gw = receiving_gateway(d, port, {"PTT": "COM:%s:RTS:%s" % (port.path, mode),
                                               "LIGHT": "FILE:%s/light" % d})
    ok = gw.wait_line("^" + STAMP + r"PTT: ON$", timeout=40) and wait_for(lambda: keyed(port, "RTS", mode),
                                                                            timeout=10)
    R.check(ok, "%s: the gateway keyed: %r %r %r" % (label, port.read(), gw.out[-4:], gw.err[-300:]))
    hangup = port.read()[1]
    sampler = Sampler(lambda: keyed(port, "RTS", mode))
    began = time.monotonic()
    out = second_program(label, kind, d, port, cfg, path, busy_line(path))
    time.sleep(0.2)
    sampler.stop()
    R.check(sampler.released == 0, "%s: the PTT stayed keyed: released in %d of %d samples over %.1f s" % (
        label, sampler.released, sampler.samples, time.monotonic() - began))
    R.check(port.read()[1] == hangup, "%s: the port's hang-up on close left as the gateway set it: %r" % (
        label, port.read()))
    R.check(has_line(out, busy_line(path)), "%s: the port named busy: %r" % (label, out[-6:]))
    R.check(gw.p.poll() is None and not has_line(gw.out, "OPEN DEVICE"),
            "%s: the gateway went on untroubled: %r" % (label, gw.out[-4:]))
    code = gw.finish(signal.SIGTERM, timeout=60)
    srv.stop()
    R.check(code == 0 and not keyed(port, "RTS", mode), "%s: the gateway stops clean: %r %r" % (
        label, code, port.read()))
    port.close()


def markers_case(kind):
    """A second program of ours on the marker files of a keyed gateway
    refuses them as busy and never removes the PTT's; a second gateway
    retries, and takes them once the first has ended."""
    label = "%s on the markers of a keyed gateway" % kind
    d = os.path.join(tmp, label.replace(" ", "_"))
    os.makedirs(d)
    ptt = os.path.join(d, "ptt")
    srv, cfg, gw = receiving_gateway(d, None, {})
    ok = gw.wait_line("^" + STAMP + r"PTT: ON$", timeout=40) and wait_for(lambda: os.path.exists(ptt), timeout=10)
    R.check(ok, "%s: the gateway keyed: %r %r" % (label, gw.out[-4:], gw.err[-300:]))
    sampler = Sampler(lambda: os.path.exists(ptt))
    busy = r"OPEN DEVICE: %s: Device or resource busy" % re.escape(ptt)
    if kind == "down":
        out = second_program(label, kind, d, None, cfg, None, busy)
        sampler.stop()
    else:
        second = Program(exe, ["debug", second_config(d, cfg)], d)
        GATEWAYS.append(second)
        refused = second.wait_line(busy, timeout=40)
        time.sleep(3.5)  # past its next try
        sampler.stop()
        R.check(refused and not has_line(second.out, "successfully reopened"),
                "%s: refused while the first holds them: %r" % (label, second.out[-6:]))
        out = second.out
    R.check(sampler.released == 0, "%s: the PTT marker stayed: gone in %d of %d samples" % (
        label, sampler.released, sampler.samples))
    R.check(has_line(out, busy), "%s: the markers named busy: %r" % (label, out[-6:]))
    code = gw.finish(signal.SIGTERM, timeout=60)
    R.check(code == 0, "%s: the first stops clean: %r" % (label, code))
    if kind != "down":
        taken = second.wait_line("Device is successfully reopened: %s$" % re.escape(ptt), timeout=30)
        code = second.finish(signal.SIGTERM, timeout=60)
        R.check(taken and code == 0, "%s: the second took them at its next try, then stopped: %r %r" % (
            label, code, second.out[-6:]))
    srv.stop()


def foreign_holder_case():
    label = "a port held locked by another program"
    d = os.path.join(tmp, "foreign")
    os.makedirs(d)
    port = FakePort(d)
    port._write(0, 1)  # a port that nothing opens stays low
    holder = os.open(port.path, os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    srv, cfg, gw = receiving_gateway(d, port, {"PTT": "COM:%s:RTS:NORMAL" % port.path,
                                               "LIGHT": "FILE:%s/light" % d})
    refused = gw.wait_line(busy_line(port.path), timeout=40)
    R.check(refused and port.read()[0] == 0, "%s: refused unopened while held: %r %r" % (
        label, gw.out[-4:], port.read()))
    os.close(holder)
    reopened = gw.wait_line("Device is successfully reopened: %s$" % re.escape(port.path), timeout=30)
    keyed_now = wait_for(lambda: keyed(port, "RTS", "NORMAL"), timeout=10)
    R.check(reopened and keyed_now, "%s: opened at the next try once let go, then keyed: %r %r" % (
        label, gw.out[-4:], port.read()))
    gw.finish(signal.SIGTERM)
    srv.stop()
    port.close()


def two_names_case():
    label = "PTT and LIGHT on one port by two names"
    d = os.path.join(tmp, "two-names")
    os.makedirs(d)
    port = FakePort(d)
    link = os.path.join(d, "radio-port")
    os.symlink(port.path, link)
    srv, cfg, gw = receiving_gateway(d, port, {"PTT": "COM:%s:RTS:NORMAL" % port.path,
                                               "LIGHT": "COM:%s:DTR:INVERTED" % link})
    ok = gw.wait_line("^" + STAMP + r"PTT: ON$") and wait_for(lambda: keyed(port, "RTS", "NORMAL"), timeout=10)
    code = gw.finish(signal.SIGTERM)
    srv.stop()
    R.check(ok and code == 0 and not has_line(gw.out, "OPEN DEVICE"),
            "%s: both lines opened, keyed, stopped clean: %r %r" % (label, code, gw.out[-6:]))
    R.check(not keyed(port, "RTS", "NORMAL"), "%s: PTT off after the stop: %r" % (label, port.read()))
    port.close()


KINDS = ("checkinput", "second debug", "down")
CASES = [(in_use_case, (k, m)) for k in KINDS for m in ("NORMAL", "INVERTED")]
CASES += [(in_use_case, (k, m, rdev)) for (k, m), rdev in zip([(k, "NORMAL") for k in KINDS] + [("checkinput", "INVERTED")],
                                                                list(NODE_DEVICES) * 2)]
CASES += [(markers_case, (k,)) for k in ("second debug", "down")]


def guarded(fn, args):
    try:
        fn(*args)
    except Exception as e:  # a failure of the case, not of the whole test
        R.check(False, "%s%r: %r" % (fn.__name__, args, e))


run_parallel(guarded, CASES + [(foreign_holder_case, ()), (two_names_case, ())], width=4)
for gw in GATEWAYS:
    if gw.p.poll() is None:
        gw.finish(signal.SIGKILL)
R.done()
