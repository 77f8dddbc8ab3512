"""The README's commands, as a newcomer runs them: the sample configuration
copied with only the values it marks "change" edited passes the program's
configuration checks, and the first command builds the program and shows a
whole session against the bundled test server at a sound card's pace; a
configuration of one's own in the current directory, named relatively."""
import datetime
import os
import re
import signal
import subprocess
import sys
import tempfile

from kyv_program import ROOT, STAMP, Program, Results, has_line, write_config

sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import config_from_sample  # noqa: E402

R = Results()
exe = os.path.abspath(sys.argv[1])


def check_sample():
    """What a user edits in a copy of the sample: the account, the server,
    the sound card and the radio lines; nothing else."""
    with open(os.path.join(ROOT, "kyvconsole.cfg.sample"), encoding="utf-8") as f:
        sample = f.read()
    R.check(not re.search(r"@[A-Z_]+@", sample), "the sample has no placeholder left to fill in")
    with tempfile.TemporaryDirectory() as d:
        cfg = os.path.join(d, "my-gateway.cfg")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(config_from_sample(sample, {
                "Auth": {"Callsign": "N1XYZ", "OperatorName": "Pat", "Password": "pat-secret",
                         "EMailAddress": "pat@example.org", "City": "Town", "Country": "Land",
                         "BandChannel": "439.000 FM"},
                # A port where nothing listens: only the checks before the connection matter.
                "Server": {"ServerAddress": "127.0.0.1", "ServerPort": 1, "Network": "Net1"},
                "Audio": {"InDevice": "ALSA:kyvnull", "OutDevice": "ALSA:kyvnull"},
                "Radio": {"PTT": "FILE:%s/ptt" % d, "COS": "FILE:%s/cos" % d}}))
        p = Program(exe, ["debug", cfg], d)
        started = p.wait_line("^" + STAMP + r"Connecting to KYV Server: 127\.0\.0\.1:1 ", timeout=30)
        code = p.finish(signal.SIGINT)
        err = p.err.decode("utf-8", "replace")
        R.check(started and code == 0 and "ERROR: " not in err,
                "the sample with its marked values changed passes the checks: exit %s\n%s\n%s"
                % (code, "\n".join(p.out[-10:]), err[-1500:]))


def stamp_of(text_lines, pattern, after=None):
    """The time of the first line matching pattern (after the time given)."""
    r = re.compile("^(" + STAMP[:-2] + "): " + pattern)
    for line in text_lines:
        m = r.search(line)
        if m:
            t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
            if after is None or t >= after:
                return t
    return None


def processes_naming(text):
    """The processes whose command line holds text."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except (OSError, ValueError):
            pass
    return found


def check_demo():
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", ROOT)
    env.setdefault("CCACHE_NOHASHDIR", "1")
    # The demo's folder is made in the temporary folder: one of the test's own
    # shows what is left there.
    env["TMPDIR"] = tempfile.mkdtemp(prefix="kyvreadme-tmp-")
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run.sh")], capture_output=True, timeout=280,
                       env=env, cwd=ROOT)
    out = r.stdout.decode("utf-8", "replace").splitlines()
    R.check(os.listdir(env["TMPDIR"]) == [], "the demo removed what it made: %r" % os.listdir(env["TMPDIR"]))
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

    # At a card's pace the capture never runs ahead of the sending ...
    R.check(not has_line(out, "capture runs ahead"), "no 'capture runs ahead' warning")
    # ... the transmission ends once what was captured before Carrier OFF is sent ...
    pre = [int(m.group(1)) for m in (re.search(r"Input audio precaptured time \(ms\): (\d+)$", l) for l in out) if m]
    off = stamp_of(out, r"Carrier OFF$")
    stopped = stamp_of(out, r"TX is stopped", off)
    R.check(off is not None and stopped is not None and
            (stopped - off).total_seconds() <= (pre[0] if pre else 0) / 1000 + 1.5,
            "TX is stopped soon after Carrier OFF: %s .. %s, precaptured %s ms" % (off, stopped, pre))
    # ... and the courtesy sound (0.24 s) takes about its length to play.
    begun = stamp_of(out, r"Service sound is started: COURTESY")
    ended = stamp_of(out, r"Service sound is stopped$", begun)
    R.check(begun is not None and ended is not None and 0.15 <= (ended - begun).total_seconds() <= 1.3,
            "the courtesy sound plays for about 0.24 s: %s .. %s" % (begun, ended))
    # The devices' pipes moved data at their rates ...
    for side in ("capture", "playback"):
        m = [re.search(r"^demo: %s device: (\d+) frames/s over ([\d.]+) s \(its rate (\d+) Hz\)$" % side, l)
             for l in out]
        m = [x for x in m if x]
        R.check(m and abs(int(m[0].group(1)) / int(m[0].group(3)) - 1) <= 0.05,
                "the %s device keeps its rate: %s" % (side, m[0].group(0) if m else None))
    # ... and the client waited on them while idle instead of spinning.
    m = [x for x in (re.search(r"^demo: the client idle: ([\d.]+) % of a core", l) for l in out) if x]
    R.check(m and float(m[0].group(1)) <= 30, "the idle client uses little processor time: %s"
            % (m[0].group(0) if m else None))


def check_demo_stopped():
    """The demo stopped half-way, with Ctrl-C (SIGINT to the terminal's
    process group: the demo and the client) or with SIGTERM or SIGHUP to the
    demo alone: the client is stopped and the demo's folder is gone."""
    demo = os.path.join(ROOT, "scripts", "demo.py")
    for name, sig, group in (("Ctrl-C", signal.SIGINT, True), ("SIGTERM", signal.SIGTERM, False),
                             ("SIGHUP", signal.SIGHUP, False)):
        env = dict(os.environ)
        tmp = env["TMPDIR"] = tempfile.mkdtemp(prefix="kyvreadme-tmp-")
        p = Program(sys.executable, [demo, exe], tmp, env=env, start_new_session=True)
        keyed = p.wait_line("^" + STAMP + r"PTT: ON$", timeout=60)
        R.check(keyed, "%s: the demo ran to its reception: %r" % (name, p.out[-5:]))
        made = os.listdir(tmp)
        if group:
            os.killpg(p.p.pid, sig)
        else:
            p.p.send_signal(sig)
        code = p.finish(timeout=60)
        R.check(code not in (None, 0), "%s: the demo ended, not as a whole session: %r" % (name, code))
        R.check(len(made) == 1 and made[0].startswith("kyvdemo-") and os.listdir(tmp) == [],
                "%s: the demo's folder %r is gone: %r" % (name, made, os.listdir(tmp)))
        R.check(processes_naming(tmp) == [], "%s: no client left running" % name)
        R.check(has_line(p.out, "^" + STAMP + r"Aborted \[SIGINT\]$"), "%s: the client stopped: %r" % (name, p.out[-4:]))


def check_own_config():
    """"bash scripts/run.sh logfilename my-gateway.cfg" from the directory
    that holds the file (the program itself looks for a relative name beside
    itself)."""
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", ROOT)
    env.setdefault("CCACHE_NOHASHDIR", "1")
    own = tempfile.mkdtemp(prefix="kyvreadme-")
    write_config(os.path.join(own, "my-gateway.cfg"), {"System": {"WriteDir": own, "LogFile": own + "/gw.log"}})
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run.sh"), "logfilename", "my-gateway.cfg"],
                       capture_output=True, timeout=280, env=env, cwd=own)
    R.check(r.returncode == 0 and r.stdout.decode().splitlines() == [own + "/gw.log"],
            "run.sh with a configuration in the current directory: %d %r %r" % (r.returncode, r.stdout, r.stderr[-500:]))


check_sample()
check_demo()
check_demo_stopped()
check_own_config()
R.done()
