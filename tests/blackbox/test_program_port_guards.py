"""A port that a gateway keys is kept from every other program through any
node of its device, whatever the system's lock folder is: a gateway run
by a service user with its PTT on one node (a character-device node the
test makes with mknod, lines and exclusive mode from tests/support/preload)
keyed for a reception, and `checkinput`, `down` or a second `debug` on a
second node of the same device, with /run/lock as root's 0755 folder,
read-only, holding a lock file of root's left by a killed run, or private
to the gateway's mount namespace (a container) while the second program
runs on the host: the second program names the port busy and the
gateway's PTT, sampled every half millisecond, is never released. And a
program not of ours holding the port through another node, by flock or by
the terminal's exclusive mode: `checkinput` (as root and as the service
user) names it busy and writes none of its lines (root's open gets through
the exclusive mode, and the system raises DTR and RTS at it)."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

from kyv_program import (STAMP, TIOCM_DTR, TIOCM_RTS, FakeNodePort, FakePort, Program, Results, Sampler, as_user,
                         base_config, has_line,
                         local_users, other_user_base, program_for_any_user, run_parallel, wait_for, write_config)
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvportguards-", "run a gateway as a service user")
SVC = local_users()["kyv48svc"]
program, env_of = program_for_any_user(exe, base)
ALICE = P.client_line_tags(ID="5", ON="Alice")
PROGRAMS = []  # ended at the end, whatever a case left
TIOCEXCL = 0x540C

# Devices that any open reaches, that nothing of the program or of Python
# opens and that no other test uses (fuse, tun): one case at a time on each.
DEVICES = [os.makedev(10, 229), os.makedev(10, 200)]
FREE = []
FREE_CV = threading.Condition()


def take_device():
    with FREE_CV:
        FREE_CV.wait_for(lambda: FREE)
        return FREE.pop()


def give_device(rdev):
    with FREE_CV:
        FREE.append(rdev)
        FREE_CV.notify()


FREE.extend(DEVICES)

# The lock folder a program sees: the system's as it is (None), or one of
# its own mount namespace, made as the shell words say before the program
# starts as its user.
LOCK_FOLDERS = {
    "root's 0755": "mount -t tmpfs -o mode=0755 tmpfs /run/lock",
    "read-only": "mount -t tmpfs -o ro,mode=1777 tmpfs /run/lock",
    "with root's lock file left": "mount -t tmpfs -o mode=1777 tmpfs /run/lock && "
                                  "for m in 229 200; do (umask 077; : > /run/lock/kyvconsole-c10.$m.lock); done",
    "private": "mount -t tmpfs -o mode=1777 tmpfs /run/lock",
}


def command(args, uid, folder):
    """The program's command line, run by uid in a mount namespace of its
    own with the lock folder made as folder says (None: the system's)."""
    if folder is None:
        return [program] + args, as_user(uid)
    become = [] if uid == 0 else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--init-groups"]
    script = LOCK_FOLDERS[folder] + ' && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + become + [program] + args, {}


def start(args, d, port, uid, folder):
    cmd, user = command(args, uid, folder)
    p = Program(cmd[0], cmd[1:], d, env=port.env(env_of(d)), cwd=d, **user)
    PROGRAMS.append(p)
    return p


def run(args, d, port, uid, folder):
    cmd, user = command(args, uid, folder)
    return subprocess.run(cmd, capture_output=True, env=port.env(env_of(d)), cwd=d, timeout=60, **user)


def busy_line(path):
    return r"Serial port error \[16\]: Device or resource busy|OPEN DEVICE: %s: .*busy" % re.escape(path)


def case_folder(label):
    d = os.path.join(base, re.sub(r"[^A-Za-z0-9]+", "_", label))
    os.makedirs(d)
    os.chown(d, SVC, SVC)
    return d


def node_port(d, rdev):
    port = FakeNodePort(d, rdev)
    other = port.other("second-node")
    for p in (port.path, other, port.state):
        os.chown(p, SVC, SVC)
    return port, other


def second_config(d, cfg, old="", new=""):
    cfg2 = os.path.join(d, "second.cfg")
    with open(cfg) as f:
        text = f.read()
    text = text.replace("%s/kyv." % d, "%s/second." % d).replace(old, new)
    with open(cfg2, "w") as g:
        g.write(text)
    os.chmod(cfg2, 0o644)
    return cfg2


def gateway_case(folder, gateway_uid, kind, second_uid, second_folder):
    label = "%s by uid %d on a second node, /run/lock %s%s" % (
        kind, second_uid, folder, "" if second_folder == folder else " (the gateway's own, the second's the system's)")
    rdev = take_device()
    try:
        d = case_folder(label)
        port, other = node_port(d, rdev)
        srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                             S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                             S.repeat(600, [S.send(P.voice(1)), S.wait(100)])])
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, srv.start(), Radio={"PTT": "COM:%s:RTS:NORMAL" % port.path, "LIGHT": "FILE:%s/light" % d}))
        os.chmod(cfg, 0o644)
        gw = start(["debug", cfg], d, port, gateway_uid, folder)
        ok = gw.wait_line("^" + STAMP + r"PTT: ON$", timeout=40) and wait_for(lambda: port.high("RTS"), timeout=10)
        R.check(ok, "%s: the gateway keyed: %r %r %r" % (label, port.read(), gw.out[-4:], gw.err[-300:]))
        sampler = Sampler(lambda: port.high("RTS"))
        cfg2 = second_config(d, cfg, port.path, other)
        if kind == "down":
            r = run(["down", cfg2], d, port, second_uid, second_folder)
            out = r.stdout.decode("utf-8", "replace").splitlines()
            R.check(r.returncode != 0, "%s: down fails, got %r" % (label, r.returncode))
        else:
            args = ["checkinput:COM:%s:CTS" % other, cfg2] if kind == "checkinput" else ["debug", cfg2]
            second = start(args, d, port, second_uid, second_folder)
            second.wait_line(busy_line(other), timeout=40)
            time.sleep(1.5)
            second.finish(signal.SIGINT)
            out = second.out
        sampler.stop()
        R.check(sampler.released == 0, "%s: the PTT stayed keyed: released in %d of %d samples" % (
            label, sampler.released, sampler.samples))
        R.check(has_line(out, busy_line(other)), "%s: the port named busy: %r" % (label, out[-6:]))
        R.check(gw.p.poll() is None and not has_line(gw.out, "OPEN DEVICE|not kept from other programs"),
                "%s: the gateway went on untroubled and held the port: %r" % (label, gw.out[-4:]))
        code = gw.finish(signal.SIGTERM, timeout=60)
        srv.stop()
        R.check(code == 0 and not port.high("RTS"), "%s: the gateway stops clean: %r %r" % (label, code, port.read()))
    finally:
        give_device(rdev)


HOLDER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
if sys.argv[2] == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
else:
    fcntl.ioctl(fd, %d)
print("held", flush=True)
time.sleep(60)
""" % TIOCEXCL


def foreign_case(how, uid):
    """A program not of ours holds the port through another node (by flock
    or by exclusive mode) with its RTS high and DTR low; checkinput by uid
    with the PTT configured on the first node."""
    label = "checkinput by uid %d while another program holds a second node by %s" % (uid, how)
    rdev = take_device()
    try:
        d = case_folder(label)
        port, other = node_port(d, rdev)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, other, how], stdout=subprocess.PIPE,
                                  env=port.env(env_of(d)))
        held = holder.stdout.readline().strip() == b"held"
        port._write(TIOCM_RTS, 1)
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, 1, Radio={"PTT": "COM:%s:RTS:INVERTED" % port.path, "LIGHT": "COM:%s:DTR:NORMAL" % port.path}))
        os.chmod(cfg, 0o644)
        # An administrator's open gets through the exclusive mode, and the
        # system raises DTR and RTS at it, as at every open: that much, and
        # nothing the program writes.
        allowed = {(TIOCM_RTS, 1)} | ({(TIOCM_RTS | TIOCM_DTR, 1)} if uid == 0 and how == "exclusive" else set())
        sampler = Sampler(lambda: port.read() in allowed)
        prog = start(["checkinput:COM:%s:CTS" % port.path, cfg], d, port, uid, None)
        refused = prog.wait_line(busy_line(port.path), timeout=40)
        time.sleep(1.5)
        prog.finish(signal.SIGINT)
        sampler.stop()
        holder.kill()
        holder.wait()
        R.check(held and refused, "%s: named busy: %r %r" % (label, prog.out[-4:], prog.err[-300:]))
        R.check(sampler.released == 0, "%s: the holder's lines untouched: changed in %d of %d samples: %r %r" % (
            label, sampler.released, sampler.samples, port.read(), prog.out[-8:]))
    finally:
        give_device(rdev)


def killed_root_markers_case():
    """Root's run on the service user's markers, killed, leaves its lock
    files; the user's gateway and a second debug of the user still keep to
    the markers' lock: the second names them busy, the PTT's marker stays."""
    label = "a second debug on a keyed gateway's markers after root's killed run"
    d = case_folder(label)
    ptt = os.path.join(d, "ptt")
    root_cfg = write_config(os.path.join(d, "root.cfg"), base_config(
        d, 1, System={"LogFile": "%s/root.log" % d, "PidFile": "%s/root.pid" % d}))
    root = Program(program, ["debug", root_cfg], d, env=env_of(d), cwd=d)
    PROGRAMS.append(root)
    made = wait_for(lambda: os.path.exists(ptt + ".lock"), timeout=40)
    root.finish(signal.SIGKILL)
    left = os.path.exists(ptt + ".lock") and os.stat(ptt + ".lock").st_uid == 0
    R.check(made and left, "%s: root's run left its lock files: %r" % (label, sorted(os.listdir(d))))
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(600, [S.send(P.voice(1)), S.wait(100)])])
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, srv.start()))
    os.chmod(cfg, 0o644)
    gw = Program(program, ["debug", cfg], d, env=env_of(d), cwd=d, **as_user(SVC))
    PROGRAMS.append(gw)
    ok = gw.wait_line("^" + STAMP + r"PTT: ON$", timeout=40) and wait_for(lambda: os.path.exists(ptt), timeout=10)
    R.check(ok, "%s: the gateway keyed: %r %r" % (label, gw.out[-4:], gw.err[-300:]))
    sampler = Sampler(lambda: os.path.exists(ptt))
    busy = r"OPEN DEVICE: %s: Device or resource busy" % re.escape(ptt)
    second = Program(program, ["debug", second_config(d, cfg)], d, env=env_of(d), cwd=d, **as_user(SVC))
    PROGRAMS.append(second)
    refused = second.wait_line(busy, timeout=40)
    time.sleep(1.5)
    second.finish(signal.SIGINT)
    sampler.stop()
    R.check(refused, "%s: the markers named busy: %r" % (label, second.out[-6:]))
    R.check(sampler.released == 0, "%s: the PTT marker stayed: gone in %d of %d samples" % (
        label, sampler.released, sampler.samples))
    R.check(not has_line(gw.out, "not kept from other programs"), "%s: the gateway held them: %r" % (label, gw.out[-6:]))
    code = gw.finish(signal.SIGTERM, timeout=60)
    srv.stop()
    R.check(code == 0, "%s: the gateway stops clean: %r" % (label, code))


def planted_links_case(uid):
    """Hard links to a file of root's that a group may write, planted at
    the markers' lock names in a shared (1777) folder: a `down` leaves the
    file's owner, group, mode and content as they were."""
    label = "down by uid %d with links planted at the markers' lock names" % uid
    d = case_folder(label)
    shared = os.path.join(d, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    secret = os.path.join(d, "secret")
    with open(secret, "w") as f:
        f.write("password\n")
    os.chown(secret, 0, local_users()["kyv48crew"])
    os.chmod(secret, 0o660)
    before = os.stat(secret)
    radio = {k: "FILE:%s/%s" % (shared, k.lower()) for k in ("PTT", "LIGHT", "STATIC")}
    for k in radio:
        os.link(secret, os.path.join(shared, k.lower() + ".lock"))
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, 1, Radio=radio))
    os.chmod(cfg, 0o644)
    r = subprocess.run([program, "down", cfg], capture_output=True, env=env_of(d), cwd=d, timeout=60, **as_user(uid))
    after = os.stat(secret)
    with open(secret) as f:
        content = f.read()
    R.check((after.st_uid, after.st_gid, after.st_mode, content) == (before.st_uid, before.st_gid, before.st_mode,
                                                                     "password\n"),
            "%s: the linked file unchanged: %o %d:%d %r %r" % (label, after.st_mode, after.st_uid, after.st_gid,
                                                                content, r.stdout[-300:]))
    if uid != 0:
        R.check(b"not kept from other programs" in r.stdout, "%s: the lock it cannot have is said: %r" % (
            label, r.stdout[-300:]))


def open_files(pid):
    found = []
    for n in os.listdir("/proc/%d/fd" % pid):
        try:
            found.append(os.readlink("/proc/%d/fd/%s" % (pid, n)))
        except OSError:  # closed meanwhile
            pass
    return found


def killed_on_pty_case(uid):
    """A gateway killed on a pseudo-terminal (whose terminal the system
    keeps while its other side is open, as socat's are) leaves no hold on
    it: a later `down` by the same user opens it."""
    label = "down by uid %d after a gateway killed on a pseudo-terminal" % uid
    d = case_folder(label)
    port = FakePort(d)
    os.chown(port.path, uid, uid)
    os.chown(port.state, uid, uid)
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, 1, Radio={"PTT": "COM:%s:RTS:NORMAL" % port.path, "LIGHT": "FILE:%s/light" % d}))
    os.chmod(cfg, 0o644)
    gw = Program(program, ["debug", cfg], d, env=port.env(env_of(d)), cwd=d, **as_user(uid))
    PROGRAMS.append(gw)
    opened = wait_for(lambda: port.path in open_files(gw.p.pid), timeout=40)
    time.sleep(0.5)
    gw.finish(signal.SIGKILL)
    r = subprocess.run([program, "down", cfg], capture_output=True, env=port.env(env_of(d)), cwd=d, timeout=60,
                       **as_user(uid))
    out = r.stdout.decode("utf-8", "replace")
    R.check(opened and r.returncode == 0 and "busy" not in out, "%s: opened it: %r %r" % (
        label, r.returncode, out[-300:]))
    port.close()


CASES = [(gateway_case, ("root's 0755", SVC, "checkinput", SVC, "root's 0755")),
         (gateway_case, ("root's 0755", SVC, "down", SVC, "root's 0755")),
         (gateway_case, ("read-only", SVC, "down", SVC, "read-only")),
         (gateway_case, ("read-only", SVC, "second debug", SVC, "read-only")),
         (gateway_case, ("with root's lock file left", SVC, "second debug", SVC, "with root's lock file left")),
         (gateway_case, ("with root's lock file left", SVC, "checkinput", SVC, "with root's lock file left")),
         (gateway_case, ("private", 0, "checkinput", 0, None)),
         (gateway_case, ("private", 0, "down", 0, None)),
         (gateway_case, ("private", SVC, "down", SVC, None))]
CASES += [(foreign_case, (how, uid)) for how in ("flock", "exclusive") for uid in (0, SVC)]
CASES += [(killed_on_pty_case, (0,)), (killed_on_pty_case, (SVC,))]
CASES += [(killed_root_markers_case, ()), (planted_links_case, (0,)), (planted_links_case, (SVC,))]


def guarded(fn, args):
    try:
        fn(*args)
    except Exception as e:  # a failure of the case, not of the whole test
        R.check(False, "%s%r: %r" % (fn.__name__, args, e))


run_parallel(guarded, CASES, width=2)
for p in PROGRAMS:
    if p.p.poll() is None:
        p.finish(signal.SIGKILL)
R.done()
