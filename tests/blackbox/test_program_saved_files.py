"""Files the program saves: once a save has ended, only the saved file is left
in its folder (no lock file or other helper file stays), and a configuration
of a few hundred thousand keys is read and saved in reasonable time, every
key kept in its place."""
import os
import subprocess
import sys
import tempfile

from kyv_program import Results, base_config, lines, run, write_config
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvsaved-")


def own_dir(name):
    d = os.path.join(tmp, name)
    os.mkdir(d)
    return d


def run_guarded(args, workdir, timeout):
    """run(), with a hang reported as a failed check instead of an exception."""
    try:
        return run(exe, args, workdir, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


# ---- setauthpass and setmanager: the configuration alone in its folder
cdir = own_dir("cfg")
cfg = write_config(os.path.join(cdir, "kyv.cfg"), {"Auth": {"Callsign": "N0CALL", "Password": "old"},
                                                   "Manager": {"ManagerAddress": "a"}}, mode=0o600)
for args in (["setauthpass", "n3w"], ["setmanager", "mgr.example.net", "5300"]):
    r = run(exe, args + [cfg], tmp)
    R.check(r.returncode == 0, "%s: %d %r" % (args[0], r.returncode, r.stderr))
    R.check(os.listdir(cdir) == ["kyv.cfg"], "after %s only the configuration: %r" % (args[0], os.listdir(cdir)))
text = open(cfg, "rb").read().decode("utf-8-sig")
R.check("Password=n3w" in text and "ManagerAddress=mgr.example.net" in text, "both saves landed: %r" % text)

# ---- dynpass: the dynamic-password file alone in the data folder
ddir = own_dir("data")
with KyvSysMgrServer({"DP": ["Pass123"]}) as mgr:
    cfg = write_config(os.path.join(cdir, "dp.cfg"), base_config(
        ddir, 5555, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "DynamicPasswordMode": "NO",
                             "Latency": 0}))
    r = run(exe, ["dynpass", cfg], tmp, timeout=60)
R.check(r.returncode == 0, "dynpass: %d %r" % (r.returncode, lines(r.stdout)[-3:]))
stored = os.listdir(ddir)
R.check(len(stored) == 1 and stored[0].startswith("dynpass") and
        b"Pass123" in open(os.path.join(ddir, stored[0]), "rb").read(),
        "after dynpass only the password file: %r" % stored)

# ---- a configuration of 200,000 keys: 100,000 in one section and 100,000
# sections of one key. Read and saved in linear time this takes a second or
# two even under a sanitizer on a loaded machine; read in quadratic time it
# took minutes. The bound only guards against such a hang; the benchmark
# bench_inifile measures the speed.
BIG_KEYS = 100000
HANG_GUARD_S = 60
bdir = own_dir("big")
big = write_config(os.path.join(bdir, "big.cfg"), base_config(bdir))
with open(big, "a", encoding="utf-8") as f:
    f.write("[Bulk]\n")
    f.writelines("Key%d=v%d\n" % (i, i) for i in range(BIG_KEYS))
    # Repeated in other letter case: the first spelling and place stay, the
    # last value wins.
    f.write("[BULK]\n")
    f.writelines("KEY%d=w%d\n" % (i, i) for i in range(0, BIG_KEYS, 1000))
    f.writelines("[S%d]\nk=%d\n" % (i, i) for i in range(BIG_KEYS))
r = run_guarded(["logfilename", big], tmp, HANG_GUARD_S)
R.check(r is not None and r.returncode == 0 and lines(r.stdout) == [os.path.join(bdir, "kyv.log")],
        "logfilename on a big configuration: %r" % ((r.returncode, r.stdout[-200:], r.stderr[-200:]) if r else "no end",))
r = run_guarded(["setmanager", "mgr.example.net", "5300", big], tmp, HANG_GUARD_S)
R.check(r is not None and r.returncode == 0,
        "setmanager on a big configuration: %r" % ((r.returncode, r.stderr[-200:]) if r else "no end",))
saved = open(big, "rb").read().decode("utf-8-sig").split("\n")
bulk = saved.index("[Bulk]")
want = ["Key%d=%s%d" % (i, "w" if i % 1000 == 0 else "v", i) for i in range(BIG_KEYS)]
R.check(saved[bulk + 1:bulk + 1 + BIG_KEYS] == want, "the big section saved in order with the last values")
sec = saved[bulk + 2 + BIG_KEYS:]
want = []
for i in range(BIG_KEYS):
    want += ["[S%d]" % i, "k=%d" % i, ""]
R.check(sec[:len(want)] == want, "the many sections saved in order: %r" % sec[:6])
R.check("ManagerAddress=mgr.example.net" in saved and "[BULK]" not in saved, "setmanager landed, sections merged")
R.check(os.listdir(bdir) == ["big.cfg"], "after the big save only the configuration: %r" % os.listdir(bdir))

R.done()
