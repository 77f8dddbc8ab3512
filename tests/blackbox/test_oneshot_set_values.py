"""setauthpass and setmanager store a value as one key of the configuration
file: a value with a line break (LF, CR, CR LF) inside, which would end the
key there and make the rest other keys or sections, is refused with a clear
line on standard error, a non-zero exit and the file byte for byte as it
was; every ordinary value (spaces, '=', ';', '#', '[', other scripts, emoji)
is stored as given. A NUL cannot be passed in an argument on either system
(the argument ends there); the file's own reader refuses it where a value
could carry one. Run with the program's path; the Windows program runs under
the emulator given in KYV_RUN_PREFIX (words joined by '|')."""
import os
import subprocess
import sys
import tempfile

from kyv_program import Results, run_parallel

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
windows = exe.lower().endswith(".exe")
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvsetvalues-")

ORIGINAL = ("\ufeff[Auth]\r\nCallsign=N0CALL\r\nPassword=old\r\nEMailAddress=op@example.net\r\n\r\n"
            "[Manager]\r\nManagerAddress=mgr.example.net\r\nManagerPort=5100\r\n\r\n"
            "[System]\r\nLogFile=kyv.log\r\n").encode("utf-8")


def sys_path(p):
    """A path of this machine as the program sees it (Wine maps / to Z:)."""
    return "Z:" + p.replace("/", "\\") if windows else p


def run(args):
    r = subprocess.run(prefix + [exe] + args, capture_output=True, timeout=60, cwd=tmp)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


INJECTED = "[System]\nLogFile=/x/injected.log"
# (command, its values, the key and the value that holds a break, the break's name)
BREAKS = [("LF", "\n", "a line feed (LF)"), ("CR", "\r", "a carriage return (CR)"),
          ("CR LF", "\r\n", "a carriage return (CR)")]
REFUSED = []
for what, brk, said in BREAKS:
    REFUSED.append((["setauthpass", "pw" + brk + INJECTED.replace("\n", brk)], "[Auth] Password", said))
    REFUSED.append((["setmanager", "mgr" + brk + "[Auth]" + brk + "Password=x", "5100"], "[Manager] ManagerAddress", said))
    REFUSED.append((["setmanager", "mgr.example.net", "5100" + brk + "LogFile=/x/y"], "[Manager] ManagerPort", said))
    REFUSED.append((["setauthpass", brk], "[Auth] Password", said))



def refused(n, args, key, said):
    d = os.path.join(tmp, "r%d" % n)
    os.mkdir(d)
    cfg = os.path.join(d, "k.cfg")
    with open(cfg, "wb") as f:
        f.write(ORIGINAL)
    code, out, err = run(args + [sys_path(cfg)])
    name = "%s %r" % (args[0], args[1:])
    R.check(code not in (0, None), "%s: refused with a non-zero exit, got %r" % (name, code))
    R.check(key in err and said in err and "left as it was" in err,
            "%s: the line says which key and why: %r" % (name, err))
    R.check(open(cfg, "rb").read() == ORIGINAL, "%s: the file byte for byte: %r" % (name, open(cfg, "rb").read()))
    R.check(os.listdir(d) == ["k.cfg"], "%s: nothing made beside the file: %r" % (name, os.listdir(d)))
    code, out, _ = run(["logfilename", sys_path(cfg)])
    R.check(code == 0 and out.strip().replace("\\", "/").endswith("/kyv.log"),
            "%s: the log's name is the configured one: %r" % (name, out))


# Ordinary values: stored as given, as the key's one line; the other keys stay.
ORDINARY = [
    ("setauthpass", ["p w = ;x #y [z]"]),
    ("setauthpass", [" lead and trail "]),
    ("setauthpass", ["Пароль-密码-パス-🔑😀"]),
    ("setauthpass", ["a=b;c#d\tE"]),
    ("setmanager", ["mgr = ;#.example.net", "51 00"]),
    ("setmanager", ["менеджер.пример", "😀"]),
]


def stored(n, command, values):
    cfg = os.path.join(tmp, "o%d.cfg" % n)
    with open(cfg, "wb") as f:
        f.write(ORIGINAL)
    code, out, err = run([command] + values + [sys_path(cfg)])
    name = "%s %r" % (command, values)
    R.check(code == 0 and err == "", "%s: stored, exit 0: %r %r" % (name, code, err))
    text = open(cfg, "rb").read().decode("utf-8").lstrip("\ufeff")
    lines = text.replace("\r\n", "\n").split("\n")
    if command == "setauthpass":
        want = {"Password": values[0]}
    else:
        want = {"ManagerAddress": values[0], "ManagerPort": values[1]}
    for k, v in want.items():
        R.check(lines.count(k + "=" + v) == 1, "%s: the key's line holds the value as given: %r" % (name, lines))
    R.check("Callsign=N0CALL" in lines and "EMailAddress=op@example.net" in lines and "LogFile=kyv.log" in lines,
            "%s: the other keys stay: %r" % (name, lines))
    R.check(sum(1 for l in lines if l.startswith("[")) == 3, "%s: the same sections: %r" % (name, lines))


run_parallel(refused, [(i, a, k, w) for i, (a, k, w) in enumerate(REFUSED)])
run_parallel(stored, [(i, c, v) for i, (c, v) in enumerate(ORDINARY)])

R.done()
