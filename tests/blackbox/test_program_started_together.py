"""Runs started together on one folder: a dozen `dynpass` runs released at
the same moment, a few rounds, each testing at its start that it may write
into the data folder they share. None may report a lack of rights it does
not have; every run ends with 0 and the folder keeps only the program's
files."""
import os
import subprocess
import sys
import tempfile
import time

from kyv_program import Results, base_config, env, lines, write_config
from kyv_sysmgr_server import KyvSysMgrServer

exe = os.path.abspath(sys.argv[1])
R = Results()
RUNS = 12
ROUNDS = 5
# The write test's probe stays a little longer under its name, and so does
# its absence after a removal (the preloaded library pauses after those
# calls): runs that test together then meet there at once.
PAUSE_MS = 30
d = tempfile.mkdtemp(prefix="kyvtogether-")

with KyvSysMgrServer({"DP": ["Pass123"]}) as mgr:
    cfg = write_config(os.path.join(d, "kyv.cfg"), base_config(
        d, 5555, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr.port, "DynamicPasswordMode": "NO",
                          "Latency": 0}))
    kill_lib = os.environ.get("KYV_KILL_LIB", "")
    if not os.path.exists(kill_lib):
        print("FAIL: the preloaded library of file calls (KYV_KILL_LIB) is missing: %r" % kill_lib)
        sys.exit(1)
    e = env(d)
    e["KYV_PRELOAD"] = kill_lib  # for the program, not the shell that waits
    e["KYV_PAUSE_MS"] = str(PAUSE_MS)
    e["KYV_PAUSE_NAMES"] = "filename.$tmp$"
    failures = []
    for n in range(ROUNDS):
        # Each run waits for a line on its standard input; once all wait,
        # the lines go out one right after the other.
        procs = [subprocess.Popen(["sh", "-c", 'read go; LD_PRELOAD="$KYV_PRELOAD" exec "$@"', "gate", exe, "dynpass", cfg],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=e, cwd=d)
                 for _ in range(RUNS)]
        time.sleep(0.3)
        for p in procs:
            p.stdin.write(b"go\n")
            p.stdin.flush()
        for p in procs:
            p.stdin.close()
            p.stdin = None
            out, err = p.communicate(timeout=120)
            if p.returncode != 0:
                failures.append((n, p.returncode, lines(out)[-2:] + lines(err)[-2:]))
    R.check(not failures, "every run ends with 0: %d of %d failed: %r" % (len(failures), RUNS * ROUNDS, failures[:3]))
    left = sorted(x for x in os.listdir(d) if x not in ("kyv.cfg", "dynpass1.dat"))
    R.check(left == [], "only the program's files stay: %r" % left)

R.done()
