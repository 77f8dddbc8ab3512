"""Two saves of one configuration take their turns, or one of them is
refused, also where another user has taken the name of their lock file,
and a save that cannot make its lock file says why at once:
- the service user's 0600 configuration in a sticky (1777) and in a
  group-writable (2775, the service user's and another user's group)
  folder; the other user puts a file, a link, a FIFO or a folder at
  ".k.cfg.$lock"; `setauthpass` runs with its save held at each step, and
  `setmanager` runs meanwhile: they take their turns (by a lock on the
  file itself) and both values are kept, whether others may read the file
  (0644) or not (0600); a save that reported success never lost a value;
- the service user's own configuration in root's 0755 folder: `setauthpass`
  and `dynpass` fail at once, naming the folder, the operation and the
  system's text."""
import os
import shutil
import subprocess
import sys
import threading
import time

from kyv_sysmgr_server import KyvSysMgrServer
from kyv_program import (Results, as_user, base_config, lines, local_users, other_user_base,
                         program_for_any_user, run_parallel, write_config)

exe = sys.argv[1]
R = Results()
base = other_user_base("kyvturns-", "save as a service user beside another user's names")
USERS = local_users()
SVC, MATE, CREW = USERS["kyv48svc"], USERS["kyv48mate"], USERS["kyv48crew"]
SVC_GROUP = USERS["kyv48svc.group"]
bindir = os.path.join(base, "bin")
os.mkdir(bindir)
os.chmod(bindir, 0o755)
program, env_of = program_for_any_user(exe, bindir)
kill_lib = os.environ.get("KYV_KILL_LIB", "")
if not kill_lib:
    print("SKIP: no KYV_KILL_LIB (run through ctest)")
    sys.exit(1 if os.environ.get("CI") == "true" else 0)
kill_lib = shutil.copy(kill_lib, bindir)
os.chmod(kill_lib, 0o755)
count = [0]
lock = threading.Lock()


def folder(mode, owner, group):
    with lock:
        count[0] += 1
        d = os.path.join(base, "d%d" % count[0])
    os.mkdir(d)
    os.chown(d, owner, group)
    os.chmod(d, mode)
    return d


def run_as(uid, args, d, hold_ms=0):
    e = env_of(d)
    if hold_ms:
        # Every name of the save made or removed waits a moment: its new
        # file, its area, its kept copy.
        e.update({"LD_PRELOAD": kill_lib, "KYV_PAUSE_MS": str(hold_ms), "KYV_PAUSE_NAMES": "k.cfg"})
    start = time.monotonic()
    try:
        r = subprocess.run([program] + args, capture_output=True, timeout=60, env=e, cwd=d, **as_user(uid))
    except subprocess.TimeoutExpired:
        r = None
    return r, time.monotonic() - start


def out_of(r):
    return lines(r.stdout) + lines(r.stderr) if r is not None else ["(did not end)"]


def values(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    return "Password=n3w" in text, "ManagerAddress=mgr.example.net" in text and "ManagerPort=5300" in text


def plant_as_mate(path, kind):
    """The other user's entry at path, made by a process of that user's."""
    code = {"file": "open(p, 'w').close()", "link": "os.symlink('/etc/passwd', p)",
            "FIFO": "os.mkfifo(p)", "folder": "os.mkdir(p)"}[kind]
    subprocess.run(["/usr/bin/python3", "-c", "import os, sys\np = sys.argv[1]\n" + code, path], check=True,
                   **as_user(MATE))


def overlap(label, d, cfg):
    """setauthpass held in its save, setmanager meanwhile; returns both runs."""
    got = {}

    def first():
        got["auth"] = run_as(SVC, ["setauthpass", "n3w", cfg], d, hold_ms=700)
    t = threading.Thread(target=first)
    t.start()
    time.sleep(0.4)
    got["mgr"] = run_as(SVC, ["setmanager", "mgr.example.net", "5300", cfg], d)
    t.join()
    return got["auth"][0], got["mgr"][0]


# (folder, its mode, its group)
FOLDERS = [("sticky folder", 0o1777, 0), ("group folder", 0o2775, CREW)]
KINDS = ["file", "link", "FIFO", "folder"]


def planted_case(where, dmode, dgroup, kind, fmode):
    label = "%s, another user's %s at the lock name, the file %04o" % (where, kind, fmode)
    d = folder(dmode, 0, dgroup)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1), mode=fmode)
    os.chown(cfg, SVC, SVC_GROUP)
    planted = os.path.join(d, ".k.cfg.$lock")
    plant_as_mate(planted, kind)
    auth, mgr = overlap(label, d, cfg)
    pw, manager = values(cfg)
    ok_auth = auth is not None and auth.returncode == 0
    ok_mgr = mgr is not None and mgr.returncode == 0
    R.check(auth is not None and mgr is not None, "%s: both saves end: %r %r" % (label, out_of(auth), out_of(mgr)))
    # A save that reported success kept its value, and so did the other's.
    R.check((pw or not ok_auth) and (manager or not ok_mgr),
            "%s: a save that ended with 0 lost no value (password %s, manager %s; %r %r)" %
            (label, pw, manager, out_of(auth), out_of(mgr)))
    for r, ok in ((auth, ok_auth), (mgr, ok_mgr)):
        if not ok and r is not None:
            R.check(any("ERROR" in l and "k.cfg" in l for l in out_of(r)),
                    "%s: a refused save says why: %r" % (label, out_of(r)))
    R.check(ok_auth and ok_mgr and pw and manager,
            "%s: the saves take their turns by the file's own lock: both end with 0 and keep their values "
            "(%r %r)" % (label, out_of(auth), out_of(mgr)))
    st = os.lstat(planted)
    R.check(st.st_uid == MATE, "%s: the other user's entry stays" % label)


CASES = [(w, m, g, k, 0o600) for w, m, g in FOLDERS for k in KINDS] + \
        [(w, m, g, "file", 0o644) for w, m, g in FOLDERS]
# Without a planted name, the lock file serialises the saves as before.
run_parallel(planted_case, CASES, width=4)


def free_case():
    label = "sticky folder, no planted name"
    d = folder(0o1777, 0, 0)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1), mode=0o644)
    os.chown(cfg, SVC, SVC_GROUP)
    auth, mgr = overlap(label, d, cfg)
    R.check(auth is not None and auth.returncode == 0 and mgr is not None and mgr.returncode == 0 and
            values(cfg) == (True, True), "%s: both saves end with 0 and keep their values: %r %r" %
            (label, out_of(auth), out_of(mgr)))


free_case()

# ---- a folder that its file's owner may not write
MGR = KyvSysMgrServer({"DP": ["Pass123"]}).__enter__()
for args in (["setauthpass", "n3w"], ["dynpass"]):
    d = folder(0o755, 0, 0)
    cfg = write_config(os.path.join(d, "k.cfg"), base_config(d, 1, Manager={
        "ManagerAddress": "127.0.0.1", "ManagerPort": MGR.port, "DynamicPasswordMode": "NO", "Latency": 0}),
        mode=0o600)
    os.chown(cfg, SVC, SVC_GROUP)
    # the service user's store, there already: only the folder refuses
    store = os.path.join(d, "dynpass1.dat")
    open(store, "w").close()
    os.chown(store, SVC, SVC_GROUP)
    os.chmod(store, 0o600)
    before = open(cfg, "rb").read()
    r, took = run_as(SVC, args + [cfg], d)
    out = out_of(r)
    R.check(r is not None and r.returncode != 0 and any(d in l and ("Permission denied" in l or "no rights" in l)
                                                         for l in out),
            "%s in root's folder: fails, naming the folder and the system's text: %r" % (args[0], out))
    R.check(took < 4, "%s: it fails at once, not after a lock wait: %.1f s" % (args[0], took))
    R.check(open(cfg, "rb").read() == before, "%s: the file is left as it was" % args[0])
MGR.__exit__(None, None, None)
R.done()
