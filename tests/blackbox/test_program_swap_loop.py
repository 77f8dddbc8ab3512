"""Root saves the configuration (setauthpass) and the dynamic-password store
(dynpass) again and again in a folder that `nobody` may write too (0777, no
sticky bit), while a process of nobody's swaps each file with nobody's link
to nobody's own file (renameat2 RENAME_EXCHANGE) as fast as it can. Whatever
each save meets: nobody's file is never written, nothing nobody can read
holds a password, the configuration saved keeps the operator's keys and
never takes nobody's text."""
import os
import stat
import subprocess
import sys
import tempfile
import time

from kyv_program import NOBODY, Results, base_config, lines, other_user_base, run, write_config
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvswap-", "run a process as another user")

SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
a, b, evil = sys.argv[1:4]
while True:
    # A save that put its file in the place of the link ends the link: a
    # new one takes its side again.
    if not os.path.islink(a) and not os.path.islink(b):
        try:
            os.unlink(b)
            os.symlink(evil, b)
        except OSError:
            pass
    libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), RENAME_EXCHANGE)
"""
EVIL = b"[Server]\nServerAddress=evil.example\n"


def folder():
    d = tempfile.mkdtemp(dir=base)
    os.chmod(d, 0o777)
    return d


def nobodys_link(d, name):
    """nobody's file and nobody's link to it, named name."""
    evil = os.path.join(d, "evil")
    with open(evil, "wb") as f:
        f.write(EVIL)
    os.chown(evil, NOBODY, NOBODY)
    os.chmod(evil, 0o644)
    link = os.path.join(d, name)
    os.symlink(evil, link)
    os.lchown(link, NOBODY, NOBODY)
    return evil, link


def swapping(a, b, evil):
    # The system's Python: one installed for root alone may not run as nobody.
    return subprocess.Popen(["/usr/bin/python3", "-c", SWAPPER, a, b, evil], user=NOBODY, group=NOBODY,
                            extra_groups=[], cwd="/")


def check_folder(label, d, evil, secret, keys):
    st = os.stat(evil)
    R.check(open(evil, "rb").read() == EVIL and st.st_uid == NOBODY and stat.S_IMODE(st.st_mode) == 0o644,
            "%s: nobody's file untouched" % label)
    for name in os.listdir(d):
        p = os.path.join(d, name)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        data = open(p, "rb").read()
        if secret not in data:
            continue
        st = os.lstat(p)
        R.check(st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o600,
                "%s: %s holds the password and is root's alone: %o %d" % (label, name, st.st_mode, st.st_uid))
        R.check(b"evil.example" not in data and all(k in data for k in keys),
                "%s: %s keeps the operator's keys: %r" % (label, name, data[:200]))


RUNS = 30
with KyvSysMgrServer({"DP": ["Pass123"] * (RUNS + 5)}) as mgr:
    for what, args, name, secret in ((("configuration", ["setauthpass", "NewSecret99"], "k.cfg", b"NewSecret99")),
                                     (("dynamic-password store", ["dynpass"], "dynpass1.dat", b"Pass123"))):
        d = folder()
        cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 5555, Manager={
            "ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "Latency": 0}))
        os.chmod(cfg, 0o600)
        keys = [b"ServerAddress=127.0.0.1", b"Network=Net1", b"WriteDir="]
        if name == "dynpass1.dat":
            store = os.path.join(d, name)
            with open(store, "w") as f:
                f.write("other@example.net|127.0.0.1|Old1|20240101000000\n")
            os.chmod(store, 0o600)
            keys = [b"other@example.net"]
        evil, link = nobodys_link(d, "swap")
        swapper = swapping(os.path.join(d, name), link, evil)
        try:
            saved = 0
            for i in range(RUNS):
                try:
                    r = run(exe, args + [cfg], d, timeout=30)
                except subprocess.TimeoutExpired:
                    R.check(False, "%s: run %d ends" % (what, i))
                    continue
                saved += r.returncode == 0
        finally:
            swapper.kill()
            swapper.wait()
        print("%s: %d of %d runs saved" % (what, saved, RUNS))
        check_folder(what, d, evil, secret, keys)

R.done()
