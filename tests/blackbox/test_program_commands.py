"""Every command word with its arguments: output lines and exit codes, the
configuration checks, setauthpass/setmanager on a fixture file, and a
relative configuration name, which lies beside the program whatever the
current directory."""
import os
import shutil
import stat
import sys
import tempfile

from kyv_program import Results, base_config, has_line, lines, run, write_config

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvcmd-")
open(os.path.join(tmp, "capt_in.raw"), "wb").close()
HELP_FIRST = " help - this help"

# ---- words that print the help text, and their exit codes
for args, first in [
        (["help"], HELP_FIRST),
        (["HeLp"], HELP_FIRST),
        (["bogus"], "ERROR: Unknown command: bogus"),
        (["setauthpass"], HELP_FIRST),
        (["setmanager", "host"], HELP_FIRST),
        (["serverid"], HELP_FIRST),
        (["serverid", "   "], HELP_FIRST),
        (["checkrate"], HELP_FIRST)]:
    r = run(exe, args, tmp)
    out = lines(r.stdout)
    R.check(r.returncode == 0, "%s: exit 0, got %d" % (args, r.returncode))
    R.check(out[:1] == [first], "%s: first line %r, got %r" % (args, first, out[:1]))
    R.check(" deletepidfile [configfilename] - delete saved PID-file" in out, "%s: daemon help lines" % args)
    R.check("     example: checkinput:COM:/dev/ttyS0" in out and "     example: checkinput:COM:/dev/ttyUSB0:CTS" in out,
            "%s: the examples name this system's serial ports" % args)

r = run(exe, ["serverid", "op@example.net"], tmp)
R.check(r.returncode == 0 and len(lines(r.stdout)) == 1 and len(r.stdout.strip()) > 8,
        "serverid prints one identifier: %r" % r.stdout)
r2 = run(exe, ["SERVERID", "op@example.net"], tmp)
R.check(r2.stdout == r.stdout, "serverid is the same for the same address")

# ---- radio
r = run(exe, ["radio"], tmp)
out = lines(r.stdout)
R.check(r.returncode == 0 and out[0] == "Names of radio interface types and names of their wires for config:",
        "radio header: %r" % out[:1])
for t in ("COM", "VOX", "FILE"):
    R.check(t in out, "radio lists %s" % t)
R.check(any(l.startswith("  ") and " - " in l for l in out), "radio lists wires with their access")

# ---- audio commands on the card-less devices (standard error stays quiet)
r = run(exe, ["audio"], tmp)
out = lines(r.stdout)
R.check(r.returncode == 0 and out[0] == "[AUDIO INPUT DEVICES]" and "[AUDIO OUTPUT DEVICES]" in out
        and "ALSA:kyvnull" in out, "audio: %r" % out)
R.check(b"ALSA lib" not in r.stderr, "audio: the library's probing is muted")
r = run(exe, ["audioconfig"], tmp)
out = lines(r.stdout)
R.check(r.returncode == 0 and "[INPUT_AUDIO_DEVICES_LIST]" in out and "InDevice=ALSA:kyvnull" in out
        and "OutDevice=ALSA:kyvnull" in out, "audioconfig: %r" % out)
r = run(exe, ["checkrate", "ALSA:kyvnull"], tmp, timeout=60)
out = lines(r.stdout)
R.check(r.returncode == 0 and "Input sample rates for: ALSA:kyvnull" in out and "  8000" in out
        and "Output sample rates for: ALSA:kyvnull" in out, "checkrate: %r" % out)
r = run(exe, ["checkrate", "ALSA:nosuch"], tmp)
out = lines(r.stdout)
R.check(r.returncode == 0 and "ERROR: Input audio device not found: ALSA:nosuch" in out
        and "ERROR: Output audio device not found: ALSA:nosuch" in out, "checkrate unknown: %r" % out)

# ---- checkinput errors end with "Error: " and 3
cfg = write_config(os.path.join(tmp, "ok.cfg"), base_config(tmp))
for value, text in [("checkinput:COM", "Error: invalid command format: COM"),
                    ("checkinput:XYZ:1", "Error: unknown interface type: XYZ"),
                    ("checkinput:FILE:%s/x:IN:SIDEWAYS" % tmp, "Error: invalid wire mode: SIDEWAYS")]:
    r = run(exe, [value, cfg], tmp)
    R.check(r.returncode == 3 and text in lines(r.stderr), "%s: %d %r" % (value, r.returncode, r.stderr))

# ---- checkinput and audiolevel run until a stop signal, one line per capture level
import re
import signal
import subprocess
import time
from kyv_program import STAMP, env


def run_until_sigint(args):
    # Unbuffered: communicate() reads the descriptor itself, so whatever a
    # buffered readline() took beyond its line would be lost.
    p = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(tmp), bufsize=0)
    first = p.stdout.readline()  # the command runs
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    so, se = p.communicate(timeout=30)
    # The fixture's null capture device never makes a read wait: the one
    # line that says it is held to its rate is not a line of the command.
    return p.returncode, [l for l in lines(first + so) if "capture reads return faster than real time" not in l]


cos = os.path.join(tmp, "cosin")
for present, word in [(True, "FILE"), (False, "file")]:
    if present:
        open(cos, "w").close()
    elif os.path.exists(cos):
        os.remove(cos)
    code, out = run_until_sigint(["checkinput:FILE:" + cos, cfg])
    R.check(code == 0, "checkinput ends with 0 on SIGINT, got %d" % code)
    R.check(out and all(re.match("^" + STAMP + word + "$", l) for l in out[:20]),
            "checkinput with the file %s: %r" % ("present" if present else "absent", out[:3]))
code, out = run_until_sigint(["audiolevel:20", cfg])
R.check(code == 0 and out and all(re.match(r"^ {0,6}\d+  \|[X ]{20}\|$", l) for l in out[:50]),
        "audiolevel:20 meter lines: %d %r" % (code, out[:3]))

# ---- logfilename, pidfilename
r = run(exe, ["logfilename", cfg], tmp)
R.check(r.returncode == 0 and lines(r.stdout) == [tmp + "/kyv.log"], "logfilename: %r" % r.stdout)
r = run(exe, ["pidfilename", cfg], tmp)
R.check(r.returncode == 0 and lines(r.stdout) == [tmp + "/kyv.pid"], "pidfilename: %r" % r.stdout)
c2 = write_config(os.path.join(tmp, "pid2.cfg"), base_config(tmp, System={"PidFile": "", "LogFile": ""}))
r = run(exe, ["pidfilename", c2], tmp)
R.check(lines(r.stdout) == ["/var/run/kyvclient.pid"], "default PID file: %r" % r.stdout)
r = run(exe, ["logfilename", c2], tmp)
R.check(lines(r.stdout) == [os.path.dirname(os.path.abspath(exe)) + "/kyvclient.log"],
        "default log file beside the program: %r" % r.stdout)

# ---- down: every output line off, COS untouched
for n in ("ptt", "light", "static", "cos"):
    open(os.path.join(tmp, n), "w").close()
r = run(exe, ["down", cfg], tmp)
R.check(r.returncode == 0, "down: exit %d %r" % (r.returncode, r.stdout))
for n in ("ptt", "light", "static"):
    R.check(not os.path.exists(os.path.join(tmp, n)), "down lowers %s" % n)
R.check(os.path.exists(os.path.join(tmp, "cos")), "down leaves COS")
os.remove(os.path.join(tmp, "cos"))

# ---- a missing configuration file
r = run(exe, ["debug", os.path.join(tmp, "none.cfg")], tmp)
R.check(r.returncode == 3 and lines(r.stdout) == ['ERROR: Config file "%s/none.cfg" not found' % tmp],
        "missing config: %d %r" % (r.returncode, r.stdout))

# ---- no arguments: the debug run with the configuration beside the program
bindir = os.path.join(tmp, "bin")
os.mkdir(bindir)
own = os.path.join(bindir, os.path.basename(exe))
shutil.copy2(exe, own)
r = run(own, [], tmp)
R.check(r.returncode == 3 and lines(r.stdout) == ['ERROR: Config file "%s/kyvconsole.cfg.unix" not found' % bindir],
        "no arguments, no configuration: %d %r" % (r.returncode, r.stdout))
write_config(os.path.join(bindir, "kyvconsole.cfg.unix"), base_config(tmp, Auth={"Country": ""}))
r = run(own, [], tmp)
R.check(r.returncode == 2 and lines(r.stderr) == ["ERROR: Config: [Auth]: Country is empty"],
        "no arguments: the default configuration is checked: %d %r" % (r.returncode, r.stderr))
r = run(own, ["logfilename"], tmp)
R.check(r.returncode == 0 and lines(r.stdout) == [tmp + "/kyv.log"], "logfilename of the default configuration: %r" % r.stdout)

# ---- configuration checks: "ERROR: Config: " and 2
checks = [
    ({"Auth": {"Callsign": "", "OperatorName": ""}}, "[Auth]: Callsign and operator name are empty"),
    ({"Auth": {"Password": ""}}, "[Auth]: Password is empty"),
    ({"Auth": {"City": "", "CityPart": ""}}, "[Auth]: City and city part are empty"),
    ({"Auth": {"Country": ""}}, "[Auth]: Country is empty"),
    ({"Auth": {"EMailAddress": ""}}, "[Auth]: EMail is empty"),
    ({"Auth": {"BandChannel": ""}}, "[Auth]: BandChannel is empty for GATEWAY mode"),
    ({"Server": {"ServerAddress": ""}}, "[Server]: KYV server address is not defined"),
    ({"Server": {"ServerPort": "0"}}, "[Server]: KYV server port is not defined"),
    ({"Server": {"BackupServerMode": "FORCED"}}, "[Server]: Forced backup server address is not defined"),
    ({"Server": {"BackupServerMode": "FORCED", "ForcedBackupServerAddress": "h"}},
     "[Server]: Forced backup server port is not defined"),
    ({"Manager": {"DynamicPasswordMode": "SOFT", "ManagerAddress": ""}},
     "[Manager]: KYV system manager address is not defined"),
    ({"Internet": {"ProxyType": "HTTP", "ProxyAddress": "p", "ProxyPort": "0"}},
     "[Internet]: Proxy server address is not defined"),
    ({"Internet": {"ProxyType": "SOCKS5", "ProxyPort": "1080"}}, "[Internet]: Proxy server address is not defined"),
]
for i, (over, text) in enumerate(checks):
    c = write_config(os.path.join(tmp, "chk%d.cfg" % i), base_config(tmp, **over))
    r = run(exe, ["debug", c], tmp)
    R.check(r.returncode == 2 and lines(r.stderr) == ["ERROR: Config: " + text],
            "check %r: %d %r" % (text, r.returncode, r.stderr))
# register needs the manager even without dynamic passwords
c = write_config(os.path.join(tmp, "reg.cfg"), base_config(tmp, Manager={"ManagerAddress": ""}))
r = run(exe, ["register", c], tmp)
R.check(r.returncode == 2 and lines(r.stderr) == ["ERROR: Config: [Manager]: KYV system manager address is not defined"],
        "register without manager: %d %r" % (r.returncode, r.stderr))

# ---- no write access to the data directory (a path under a regular file)
blocker = os.path.join(tmp, "afile")
open(blocker, "w").close()
c = write_config(os.path.join(tmp, "nowrite.cfg"), base_config(tmp, System={"WriteDir": blocker + "/sub"}))
r = run(exe, ["debug", c], tmp)
err = lines(r.stderr)
R.check(r.returncode == 3 and len(err) == 2 and err[0].startswith("ERROR: ") and "Not a directory" in err[0] and
        err[1] == "ERROR: There are no rights to write into directory: %s/sub" % blocker,
        "no write access, and why: %d %r" % (r.returncode, r.stderr))
r = run(exe, ["logfilename", c], tmp)
R.check(r.returncode == 0, "logfilename skips the write test")
# nostdout: a log file that cannot be created
c = write_config(os.path.join(tmp, "nolog.cfg"), base_config(tmp, System={"LogFile": blocker + "/x.log"}))
r = run(exe, ["nostdout", c], tmp)
R.check(r.returncode == 3 and lines(r.stdout)[:1] and lines(r.stdout)[0].startswith("ERROR: "),
        "nostdout without a log file: %d %r" % (r.returncode, r.stdout))

# ---- setauthpass and setmanager on a fixture file
fx = os.path.join(tmp, "fixture.cfg")
write_config(fx, {"Auth": {"Callsign": "N0CALL", "Password": "old"}, "Manager": {"ManagerAddress": "a"},
                  "System": {"LogFile": "x.log"}}, bom=True, mode=0o600)
before = set(os.listdir(tmp))
r = run(exe, ["setauthpass", "n3w pass;x", fx], tmp)
R.check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", "setauthpass: %d %r %r" % (r.returncode, r.stdout, r.stderr))
r = run(exe, ["setmanager", "mgr.example.net", "53x", fx], tmp)
R.check(r.returncode == 0, "setmanager: %d %r" % (r.returncode, r.stderr))
data = open(fx, "rb").read()
R.check(data.startswith(b"\xef\xbb\xbf"), "the BOM stays")
text = data.decode("utf-8-sig")
R.check("Password=n3w pass;x" in text, "password written as given: %r" % text)
R.check("ManagerAddress=mgr.example.net" in text and "ManagerPort=53x" in text, "manager written: %r" % text)
R.check("Callsign=N0CALL" in text and "LogFile=x.log" in text, "other values kept: %r" % text)
R.check(stat.S_IMODE(os.stat(fx).st_mode) == 0o600, "mode kept: %o" % stat.S_IMODE(os.stat(fx).st_mode))
# Nothing stays beside the file, not even its update lock.
extra = set(os.listdir(tmp)) ^ before
R.check(not extra, "no leftovers: %r" % extra)
r = run(exe, ["setauthpass", "x", os.path.join(tmp, "missing.cfg")], tmp)
R.check(r.returncode == 2 and lines(r.stderr) == ['Config file "%s/missing.cfg" not found' % tmp],
        "setauthpass on a missing file: %d %r" % (r.returncode, r.stderr))
R.check(not os.path.exists(os.path.join(tmp, "missing.cfg")), "no file created")

# ---- a relative configuration name: beside the program (a copy of it in a
# directory of its own), not in the current directory, which holds a file of
# the same name as a decoy
home = os.path.join(tmp, "home")
elsewhere = os.path.join(tmp, "elsewhere")
os.makedirs(os.path.join(home, "etc"))
os.makedirs(os.path.join(elsewhere, "etc"))
prog = os.path.join(home, "KyvClientConsole")
shutil.copy2(exe, prog)
for where, mark in ((home, "beside"), (elsewhere, "cwd")):
    for rel in ("gw.cfg", "etc/gw.cfg"):
        write_config(os.path.join(where, rel), {"System": {"WriteDir": tmp, "LogFile": "%s/%s-%s.log" %
                                                           (tmp, mark, rel.replace("/", "-"))}})
for rel in ("gw.cfg", "etc/gw.cfg", "./etc/../gw.cfg"):
    r = run(prog, ["logfilename", rel], tmp, cwd=elsewhere)
    want = "%s/beside-%s.log" % (tmp, os.path.normpath(rel).replace("/", "-"))
    R.check(r.returncode == 0 and lines(r.stdout) == [want], "relative %s: %d %r %r" % (rel, r.returncode, r.stdout, r.stderr))
r = run(prog, ["setauthpass", "rel-pass", "gw.cfg"], tmp, cwd=elsewhere)
R.check(r.returncode == 0 and "Password=rel-pass" in open(os.path.join(home, "gw.cfg"), encoding="utf-8-sig").read() and
        "rel-pass" not in open(os.path.join(elsewhere, "gw.cfg"), encoding="utf-8-sig").read(),
        "setauthpass writes the file beside the program: %d %r" % (r.returncode, r.stderr))
r = run(prog, ["logfilename", "none.cfg"], tmp, cwd=elsewhere)
R.check(r.returncode == 3 and lines(r.stdout) == ['ERROR: Config file "%s/none.cfg" not found' % home],
        "a missing relative name is reported with its full path: %d %r" % (r.returncode, r.stdout))

R.done()
