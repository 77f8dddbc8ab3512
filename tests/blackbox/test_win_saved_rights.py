"""The Windows program's saves keep what a file carries beside its bytes. Run
under Wine with the program's path; kyv_win_files (KYV_WIN_FILES, a small
Windows program) reads and sets owners, access lists and attributes, and
holds a file open as another program would.

- Who may use the file: a configuration or password store whose access list
  allows only SYSTEM and the account is saved by setauthpass, setmanager and
  dynpass (one of them read-only as well); its owner and list are the same
  afterwards. A store that the save makes anew gets what any new file of its
  folder gets.
- Its marks at every moment: a read-only configuration, or a read-only
  hidden store, that another program holds open with read sharing; the save
  is killed at moments of its wait for it. The file keeps its attributes and
  content, what the killed save left in its hidden area is readable by no
  more accounts than the file, and the next save keeps the marks and the
  list and removes what the killed one left."""
import glob
import os
import subprocess
import sys
import tempfile
import time

from kyv_program import AUTH, Results, wait_for, win_files_tool, win_path, write_config
from kyv_sysmgr_server import KyvSysMgrServer

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
tool = win_files_tool(exe)
R = Results()
base = tempfile.mkdtemp(prefix="kyvwinrights-")
CFG = "kyvconsole.cfg.win"
STORE = "dynpass1.dat"
OLD_STORE = "op@example.net|127.0.0.1|dyn0|20240101000000\r\n"


def files(*args):
    """Runs kyv_win_files once with one or more commands; their lines."""
    r = subprocess.run(prefix + [tool] + [str(a) for a in args], capture_output=True, timeout=60)
    if r.returncode != 0:
        R.check(False, "kyv_win_files %r: %r" % (args, r.stderr))
    return r.stdout.decode().split()


def marks(path):
    """(attributes, owner group and access list) of a file."""
    got = files("attr", win_path(path), "sddl", win_path(path))
    return tuple(got) if len(got) == 2 else (None, None)


ME = files("me")[0]
RESTRICTED = "D:P(A;;FA;;;SY)(A;;FA;;;%s)" % ME


def folder(name, mgr_port):
    d = os.path.join(base, name)
    os.mkdir(d)
    write_config(os.path.join(d, CFG), {
        "Auth": dict(AUTH), "Server": {"ServerAddress": "127.0.0.1", "ServerPort": 5555, "Network": "Net1"},
        "Manager": {"ManagerAddress": "127.0.0.1", "ManagerPort": mgr_port, "DynamicPasswordMode": "NO",
                    "Latency": 0},
        "System": {"WriteDir": win_path(d), "LogFile": win_path(d + "/kyv.log")}})
    return d


def start(args, d):
    return subprocess.Popen(prefix + [exe] + args + [win_path(os.path.join(d, CFG))], cwd=d,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run(args, d):
    p = start(args, d)
    out, _ = p.communicate(timeout=90)
    return p.returncode, out.decode("utf-8", "replace").splitlines()


def content(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(d):
    return sorted(n for n in os.listdir(d) if n.startswith("."))


SAVES = [
    # (what, arguments, file saved, attributes set before, what the saved file holds)
    ("setauthpass", ["setauthpass", "n3w"], CFG, None, b"Password=n3w"),
    ("setmanager", ["setmanager", "mgr.example.net", "5300"], CFG, None, b"ManagerAddress=mgr.example.net"),
    ("dynpass", ["dynpass"], STORE, None, b"Pass123"),
    ("setauthpass, read-only", ["setauthpass", "n3w"], CFG, "21", b"Password=n3w"),
]

# A kill at these moments after the save began to wait for the held file
# (its wait lasts 3 s).
MOMENTS = [0.1, 1.1, 2.1]
KILLED = [
    # (what, arguments, file saved, attributes)
    ("configuration", ["setauthpass", "n3w"], CFG, "21"),
    ("store", ["dynpass"], STORE, "23"),
]

with KyvSysMgrServer({"DP": ["Pass123"]}) as mgr:
    # ---- who may use the file, through each save
    for n, (what, args, name, attr, landed) in enumerate(SAVES):
        d = folder("rights%d" % n, mgr.port)
        path = os.path.join(d, name)
        if name == STORE:
            with open(path, "w", newline="") as f:
                f.write(OLD_STORE)
        files("setsddl", win_path(path), RESTRICTED, *(["setattr", win_path(path), attr] if attr else []))
        before = marks(path)
        code, out = run(args, d)
        R.check(code == 0, "%s: exit 0, got %r %r" % (what, code, out[-3:]))
        R.check(landed in content(path), "%s: the save landed: %r" % (what, content(path)[:200]))
        after = marks(path)
        R.check(after == before and ";WD)" not in before[1],
                "%s: the attributes, owner and access list stay: before %s, after %s" % (what, before, after))
        R.check(leftovers(d) == [], "%s: nothing left beside the file: %r" % (what, leftovers(d)))

    # ---- a store made anew: as any new file of its folder
    d = folder("newstore", mgr.port)
    files("make", win_path(d + "/other.dat"))
    code, out = run(["dynpass"], d)
    R.check(code == 0, "dynpass, new store: exit 0, got %r %r" % (code, out[-3:]))
    got = files("sddl", win_path(d + "/" + STORE), "sddl", win_path(d + "/other.dat"))
    R.check(len(got) == 2 and got[0] == got[1], "dynpass, new store: the list of a new file of the folder: %r" % got)

    # ---- a save killed while it waits for a held read-only (hidden) file
    for what, args, name, attr in KILLED:
        for moment in MOMENTS:
            case = "%s killed %.1f s into its wait" % (what, moment)
            d = folder("killed-%s-%d" % (what, int(moment * 10)), mgr.port)
            path = os.path.join(d, name)
            if name == STORE:
                with open(path, "w", newline="") as f:
                    f.write(OLD_STORE)
            files("setsddl", win_path(path), RESTRICTED, "setattr", win_path(path), attr)
            before = marks(path)
            old = content(path)
            release = os.path.join(d, "release")
            holder = subprocess.Popen(prefix + [tool, "hold", win_path(path), "r", win_path(release)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            R.check(holder.stdout.readline().strip() == b"held", "%s: the file is held" % case)
            p = start(args, d)
            # The save's hidden area gets the folder of the kept old file
            # just before the save waits for the file.
            waiting = wait_for(lambda: glob.glob(os.path.join(d, ".%s.tmp$*" % name, "K")) or
                               p.poll() is not None, timeout=60)
            if waiting and p.poll() is None:
                time.sleep(moment)
            ended = p.poll()
            p.kill()
            p.communicate(timeout=30)
            open(release, "w").close()
            holder.communicate(timeout=30)
            R.check(waiting and ended is None, "%s: killed while it waited (ended: %r)" % (case, ended))
            R.check(marks(path) == before, "%s: the attributes and list stay %s, got %s" % (case, before, marks(path)))
            R.check(content(path) == old, "%s: the old content stays" % case)
            left = [f for f in glob.glob(os.path.join(d, ".%s.tmp$*" % name, "*", "*")) if os.path.isfile(f)]
            lists = files(*[w for f in left for w in ("sddl", win_path(f))]) if left else []
            R.check(not [l for l in lists if ";WD)" in l],
                    "%s: nothing the save left is readable by everyone: %r" % (case, list(zip(left, lists))))
            os.remove(release)
            code, out = run(args, d)
            R.check(code == 0, "%s: the next save: exit 0, got %r %r" % (case, code, out[-3:]))
            after = marks(path)
            R.check(after == before, "%s: the next save keeps the marks and the list %s, got %s" % (case, before, after))
            R.check(leftovers(d) == [], "%s: the next save leaves nothing beside the file: %r" % (case, leftovers(d)))

R.done()
