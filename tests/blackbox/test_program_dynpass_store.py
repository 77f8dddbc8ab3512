"""A dynamic-password store that cannot be read (a folder where the file
should be; a file of mode 000 that belongs to another user) is reported
once, and the client logs in as if no dynamic password were stored: with
its static password, at every attempt, the log staying short."""
import os
import shutil
import signal
import sys
import tempfile

from kyv_program import STAMP, SUPPORT, Program, Results, base_config, env, write_config
from kyv_proxies import free_port
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
NOBODY = 65534


def session(name, make_store):
    tmp = tempfile.mkdtemp(prefix="kyvdps-")
    # The program may run as another user: it writes its log, PID file and
    # radio lines here.
    os.chmod(tmp, 0o777)
    popen = make_store(tmp, os.path.join(tmp, "dynpass1.dat"))
    # Two attempts fail before the login succeeds: the store is read at each.
    fail = [S.expect_login(), S.close()]
    srv = KyvTestServer([fail, fail, [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                                      S.expect_line(b"RX0"), S.send(P.networks(["Net1"])), S.hold()]],
                        per_connection=True)
    port = srv.start()
    cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(
        tmp, port, Server={"ServerReconnectInterval": 1000},
        Manager={"DynamicPasswordMode": "YES", "ManagerAddress": "127.0.0.1", "ManagerPort": free_port()}))
    os.chmod(cfg, 0o644)
    p = Program(popen.pop("exe", exe), ["debug", cfg], tmp, **popen)
    reached = p.wait_line(r"^" + STAMP + r"KYV protocol is initiated: MAIN SERVER: 127\.0\.0\.1:%d:Net1$" % port,
                          timeout=30)
    code = p.finish(signal.SIGINT)
    srv.stop()
    out = p.out
    R.check(reached, "%s: login reached: %r" % (name, out[-10:]))
    R.check(code == 0, "%s: SIGINT ends with 0, got %r" % (name, code))
    store = [l for l in out if "ERROR: dynamic passwords: " in l]
    R.check(len(store) == 1 and "dynpass1.dat" in store[0], "%s: the store reported once: %r" % (name, store[:3]))
    R.check(not any("Kyv main loop" in l for l in out), "%s: no failed pass: %r" %
            (name, [l for l in out if "Kyv main loop" in l][:3]))
    R.check(len(out) < 200, "%s: a short log, got %d lines" % (name, len(out)))
    logins = [c.login for c in srv.connections if c.login]
    R.check(len(logins) == 3 and all(l.get("PW") == b"s3cret" for l in logins),
            "%s: three logins with the static password: %r" % (name, [l.get("PW") for l in logins]))


def folder(tmp, path):
    os.mkdir(path)
    return {}


def unreadable(tmp, path):
    with open(path, "w") as f:
        f.write("op@example.net|127.0.0.1|dyn1|20240101000000\n")
    os.chmod(path, 0)
    if os.geteuid() != 0:
        return {}
    # Root reads every file: the program runs as another user then, as a
    # store written by a run as root is met by a run as a service user.
    return service_user(tmp)


def service_user(tmp):
    """How the program runs as another user (nobody): the program and its
    sound devices' configuration are copied where that user reaches them,
    wherever the build lies."""
    own = os.path.join(tmp, "bin")
    os.mkdir(own)
    os.chmod(own, 0o755)
    program = shutil.copy(exe, own)
    os.chmod(program, 0o755)
    alsa = shutil.copy(os.path.join(SUPPORT, "alsa", "kyv-asound.conf"), tmp)
    os.chmod(alsa, 0o644)
    e = env(tmp)
    e["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + alsa
    return {"exe": program, "env": e, "user": NOBODY, "group": NOBODY, "extra_groups": []}


session("folder", folder)
session("mode 000", unreadable)


# A store that is read but cannot be written back: its record has no time
# stamp, so the read writes it back with one, and that write fails (on
# POSIX a folder that the program's user cannot write, as a store that a
# service user may read but not change; on Windows a reader such as a backup
# tool holding the file). The passwords read are still used: the server
# refuses the static password, the stored one logs in. The failed write is
# reported once and not tried again at every login. Before, the client
# dropped what it had read, logged in with the static password only, and
# reported the failure at every login.
def stamps_not_written():
    if os.geteuid() != 0:
        print("SKIP: needs root to run the program as a user that cannot write the store's folder")
        if os.environ.get("CI") == "true":
            R.check(False, "stamps: not run as root")
        return
    tmp = tempfile.mkdtemp(prefix="kyvdps-")
    os.chmod(tmp, 0o777)
    folder = os.path.join(tmp, "store")
    os.mkdir(folder)
    store = os.path.join(folder, "dynpass1.dat")
    held = b"op@example.net|127.0.0.1|dyn1\r\n"
    with open(store, "wb") as f:
        f.write(held)
    os.chown(store, NOBODY, NOBODY)
    os.chmod(store, 0o600)
    os.chmod(folder, 0o755)  # root's: the program's user cannot write in it
    popen = service_user(tmp)
    wrong = [S.expect_login(), S.handshake(SV=2014000, AL="WRONG"), S.close()]
    ok = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
          S.send(P.networks(["Net1"])), S.hold()]
    fail = [S.expect_login(), S.close()]
    srv = KyvTestServer([fail, wrong, ok], per_connection=True)
    port = srv.start()
    cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(
        tmp, port, Server={"ServerReconnectInterval": 1000},
        System={"DynamicPasswordFileName": "store/dynpass1.dat"},
        Manager={"DynamicPasswordMode": "YES", "ManagerAddress": "127.0.0.1", "ManagerPort": free_port()}))
    os.chmod(cfg, 0o644)
    p = Program(popen.pop("exe"), ["debug", cfg], tmp, **popen)
    reached = p.wait_line(r"^" + STAMP + r"KYV protocol is initiated: MAIN SERVER: 127\.0\.0\.1:%d:Net1$" % port,
                          timeout=30)
    code = p.finish(signal.SIGINT)
    srv.stop()
    out = p.out
    R.check(reached, "stamps: login reached: %r" % out[-12:])
    R.check(code == 0, "stamps: SIGINT ends with 0, got %r" % code)
    R.check(not any("ERROR: dynamic passwords: " in l for l in out), "stamps: the passwords read are kept: %r" %
            [l for l in out if "dynamic passwords" in l][:3])
    warned = [l for l in out if "WARNING: dynamic passwords: time stamps are not saved" in l]
    R.check(len(warned) == 1 and "dynpass1.dat" in warned[0], "stamps: the failed write reported once: %r" % warned)
    logins = [c.login.get("PW") for c in srv.connections if c.login]
    R.check(logins[-2:] == [b"s3cret", b"dyn1"], "stamps: the stored password logs in after WRONG: %r" % logins)
    R.check(open(store, "rb").read() == held, "stamps: the store as it was")


stamps_not_written()
R.done()
