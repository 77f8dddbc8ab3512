"""The README's first command, as a newcomer runs it: it builds the program
and shows a whole session against the bundled test server. Then its second:
a configuration of one's own in the current directory, named relatively."""
import os
import re
import subprocess
import sys
import tempfile

from kyv_program import ROOT, STAMP, Results, has_line, write_config

R = Results()
env = dict(os.environ)
env.setdefault("CCACHE_BASEDIR", ROOT)
env.setdefault("CCACHE_NOHASHDIR", "1")
r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run.sh")], capture_output=True, timeout=280, env=env,
                   cwd=ROOT)
out = r.stdout.decode("utf-8", "replace").splitlines()
R.check(r.returncode == 0, "run.sh: exit %d\n%s\n%s" % (r.returncode, "\n".join(out[-30:]),
                                                        r.stderr.decode("utf-8", "replace")[-2000:]))
for pat in [r"^KyvClient-console \(Linux-", "^" + STAMP + r"Connected to KYV Server: OK$",
            "^" + STAMP + r"Logged in at phase 3$", "^" + STAMP + r"RX is started: DL1ABC Anna",
            "^" + STAMP + r"PTT: ON$", "^" + STAMP + r"Automatic private reply is sent$",
            "^" + STAMP + r"Carrier ON$", "^" + STAMP + r"TX is approved and started$",
            "^" + STAMP + r"Carrier OFF$", "^" + STAMP + r"TX is stopped",
            "^" + STAMP + r"Aborted \[SIGINT\]$",
            r"^demo: client ended with exit code 0$"]:
    R.check(has_line(out, pat), "run.sh shows %r" % pat)
R.check(not has_line(out, "PROBLEM"), "no problem reported")

# "bash scripts/run.sh debug my-gateway.cfg" from the directory that holds
# the file (the program itself looks for a relative name beside itself)
own = tempfile.mkdtemp(prefix="kyvreadme-")
write_config(os.path.join(own, "my-gateway.cfg"), {"System": {"WriteDir": own, "LogFile": own + "/gw.log"}})
r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run.sh"), "logfilename", "my-gateway.cfg"],
                   capture_output=True, timeout=280, env=env, cwd=own)
R.check(r.returncode == 0 and r.stdout.decode().splitlines() == [own + "/gw.log"],
        "run.sh with a configuration in the current directory: %d %r %r" % (r.returncode, r.stdout, r.stderr[-500:]))
R.done()
