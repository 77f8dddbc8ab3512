"""The one-shot commands that need no hardware (help, serverid, radio,
logfilename, and the daemon's pidfilename) print the same lines on every
system but for the system's own texts: the daemon commands, the serial ports
the help's examples name, the serial wires, the configuration file's name,
the form of paths and the line end. Run with the program's path; the Windows
program runs under the emulator given in KYV_RUN_PREFIX (words joined by '|')."""
import os
import subprocess
import sys
import tempfile

from kyv_program import Results, run_parallel, write_config

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
windows = exe.lower().endswith(".exe")
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvoneshot-")


def sys_path(p):
    """A path of this machine as the program sees it (Wine maps / to Z:)."""
    return "Z:" + p.replace("/", "\\") if windows else p


def run(args):
    r = subprocess.run(prefix + [exe] + args, capture_output=True, timeout=60, cwd=tmp)
    eol = b"\r\n" if windows else b"\n"
    out = r.stdout
    lone = out.replace(eol, b"")
    R.check(b"\n" not in lone and b"\r" not in lone,
            "%s: every line ends with the system's line end: %r" % (args, out[:200]))
    return r.returncode, out.decode("utf-8").replace("\r\n", "\n").splitlines()


HELP = [
    " help - this help",
    " audio - list of supported audio devices",
    " audioconfig - list of supported audio devices; for configuration file",
    " audiolevel [configfilename] - check audio system perfomance with settings from configuration file",
    " radio - list of supported interfaces for radio",
    " checkrate audiodevicename - check samplerates for certain audio device",
    " checkrateconfig [configfilename] - check samplerates for audio devices from configuration file",
    " checkinput:interfacetype:devicename[:inputwire] [configfilename] - check input wires; input audio must be set",
] + ([
    "     example: checkinput:COM:COM1",
    "     example: checkinput:COM:COM8:CTS",
] if windows else [
    "     example: checkinput:COM:/dev/ttyS0",
    "     example: checkinput:COM:/dev/ttyUSB0:CTS",
]) + [
    "     example: checkinput:VOX:250",
    " debug [configfilename] - debug running",
    " nostdout [configfilename] - debug running without stdout",
    " register [configfilename] - [re]register KYV account",
    " logfilename [configfilename] - show LOG-file name",
    " setauthpass password [configfilename] - update static password",
    " setmanager address port [configfilename] - update manager address and port",
    " dynpass [configfilename] - forced request for dynamic password",
    " down [configfilename] - forced deactivate output radio lines PTT,LIGHT,STATIC",
    " serverid <email> - calculate Velmora server ID for <email>",
] + ([] if windows else [
    " daemon [configfilename] - run as daemon",
    " pidfilename [configfilename] - show PID-file name",
    " stop [configfilename] - stop the running daemon",
    " reopenlog [configfilename] - reopen LOG-file for the running daemon",
    " deletepidfile [configfilename] - delete saved PID-file",
])

# The serial wires are each system's own: POSIX's modem lines add ST, SR and LE.
COM_WIRES = ([
    "  CTS - Input", "  DSR - Input", "  RING - Input", "  DCD - Input", "  DTR - Output", "  RTS - Output",
] if windows else [
    "  ST - Input", "  SR - Input", "  CTS - Input", "  DCD - Input", "  RING - Input", "  DSR - Input",
    "  LE - Output", "  DTR - Output", "  RTS - Output",
])
RADIO = ["Names of radio interface types and names of their wires for config:", "COM"] + COM_WIRES + [
    "VOX",
    "  VOX - Input",
    "FILE",
    "  FILE - Input/Output",
]

cfg = os.path.join(tmp, "one.cfg")
write_config(cfg, {"System": {"WriteDir": sys_path(tmp), "LogFile": sys_path(tmp + "/one.log"),
                              "PidFile": sys_path(tmp + "/one.pid")}})
exe_dir = os.path.dirname(os.path.abspath(exe))
default_cfg = sys_path(exe_dir + "/" + ("kyvconsole.cfg.win" if windows else "kyvconsole.cfg.unix"))

cases = [
    (["help"], 0, HELP),
    (["bogus"], 0, ["ERROR: Unknown command: bogus"] + HELP),
    (["serverid"], 0, HELP),
    (["serverid", "op@example.net"], 0, ["N]vVl0q]rNDc]tSMuV9vgw"]),
    (["radio"], 0, RADIO),
    (["logfilename", sys_path(cfg)], 0, [sys_path(tmp + "/one.log")]),
    (["logfilename"], 3, ['ERROR: Config file "%s" not found' % default_cfg]),
    # The daemon is the POSIX program's own.
    (["pidfilename", sys_path(cfg)], 0,
     ["ERROR: Unknown command: pidfilename"] + HELP if windows else [sys_path(tmp + "/one.pid")]),
]
if windows:
    # A path from the root of the current drive (the folder the program runs
    # in lies on Wine's Z:), for the configuration file, LogFile and WriteDir.
    def rooted(p):
        return p.replace("/", "\\")
    rooted_cfg = os.path.join(tmp, "rooted.cfg")
    write_config(rooted_cfg, {"System": {"WriteDir": rooted(tmp), "LogFile": rooted(tmp + "/rooted.log")}})
    cases.append((["logfilename", rooted(rooted_cfg)], 0, [sys_path(tmp + "/rooted.log")]))
for args, code, want in cases:
    got_code, got = run(args)
    R.check(got_code == code, "%s: exit %d, got %d" % (args, code, got_code))
    R.check(got == want, "%s: lines\n  want %r\n  got  %r" % (args, want, got))

# setauthpass and setmanager save the configuration with the system's line
# ends (a configuration with the other system's ends is read as well), and
# leave nothing else in its folder.
sdir = os.path.join(tmp, "saved")
os.mkdir(sdir)
eol = "\r\n" if windows else "\n"
saved_cfg = os.path.join(sdir, "saved.cfg")
with open(saved_cfg, "wb") as f:
    other = "\n" if windows else "\r\n"
    f.write(other.join(["[Auth]", "Callsign=N0CALL", "Password=old", "", "[Manager]", "ManagerAddress=a", ""])
            .encode("utf-8"))
for args in (["setauthpass", "n3w"], ["setmanager", "mgr.example.net", "5300"]):
    got_code, got = run(args + [sys_path(saved_cfg)])
    R.check(got_code == 0, "%s: exit 0, got %d %r" % (args[0], got_code, got))
    R.check(os.listdir(sdir) == ["saved.cfg"], "%s: only the configuration: %r" % (args[0], os.listdir(sdir)))
    text = open(saved_cfg, "rb").read().decode("utf-8-sig")
    R.check(text.replace(eol, "").count("\n") == 0 and text.replace(eol, "").count("\r") == 0
            and text.endswith(eol), "%s: every line ends with %r: %r" % (args[0], eol, text))
text = open(saved_cfg, "rb").read().decode("utf-8-sig")
R.check(text.split(eol) == ["[Auth]", "Callsign=N0CALL", "Password=n3w", "", "[Manager]",
                            "ManagerAddress=mgr.example.net", "ManagerPort=5300", ""], "saved: %r" % text)

# Every form in which an editor on Windows saves text (Notepad's "Unicode"
# and "Unicode big endian", PowerShell's ">", CR-only line ends) is read as
# the text it is: setauthpass and setmanager keep every key and the file's own
# coding, and the program reads the saved file back. A file that cannot be
# read as text is refused with a line and a non-zero exit, and left byte for
# byte.
LINES = ["; the gateway", "[Auth]", "Callsign=N0CALL", "OperatorName=Op \u0410", "Password=old", "",
         "[System]", "WriteDir=" + sys_path(sdir), "LogFile=" + sys_path(sdir + "/forms.log")]
FORMS = [  # name, the codec, the line end in the file
    ("UTF-16 LE with BOM", "utf-16-le", "\r\n"),
    ("UTF-16 BE with BOM", "utf-16-be", "\r\n"),
    ("UTF-16 LE with BOM, CR only", "utf-16-le", "\r"),
    ("UTF-8, CR only", "utf-8", "\r"),
    ("UTF-8 with BOM, CR LF", "utf-8", "\r\n"),
]
for name, codec, end in FORMS:
    forms_cfg = os.path.join(sdir, "forms.cfg")
    with open(forms_cfg, "wb") as f:
        f.write(("\ufeff" + end.join(LINES) + end).encode(codec))
    for args in (["setauthpass", "n3w"], ["setmanager", "mgr.example.net", "5300"]):
        got_code, got = run(args + [sys_path(forms_cfg)])
        R.check(got_code == 0 and got == [], "%s: %s exit 0, got %d %r" % (name, args[0], got_code, got))
    raw = open(forms_cfg, "rb").read()
    text = raw.decode(codec, "replace")
    R.check(text.startswith("\ufeff"), "%s: saved with its byte-order mark: %r" % (name, raw[:8]))
    want = (["[Auth]", "Callsign=N0CALL", "OperatorName=Op \u0410", "Password=n3w", "", "[System]"] + LINES[7:] +
            ["", "[Manager]", "ManagerAddress=mgr.example.net", "ManagerPort=5300", ""])
    R.check(text[1:].split(eol) == want, "%s: every key kept, the system's line ends: %r" % (name, text))
    got_code, got = run(["logfilename", sys_path(forms_cfg)])
    R.check(got_code == 0 and got == [sys_path(sdir + "/forms.log")], "%s: read back: %d %r" % (name, got_code, got))
    os.remove(forms_cfg)

# A line of nothing but white space, of any kind (no-break spaces as text
# copied from a web page or a mail holds them, ideographic spaces, TABs, a
# mix), hides no key: it is a blank line to the save as to the reader, and
# setauthpass and setmanager save.
BLANKS = [
    ("no-break spaces", "\u00a0\u00a0\u00a0"),
    ("a TAB and a no-break space", "\t\u00a0"),
    ("ideographic spaces", "\u3000\u3000"),
    ("mixed white space", " \u00a0\t\u3000\u2003\u202f\u205f\u1680\u0085\u2028\u2009 "),
]


def blank_line(n, name, line):
    d = os.path.join(tmp, "blank%d" % n)
    os.mkdir(d)
    cfg = os.path.join(d, "blank.cfg")
    with open(cfg, "wb") as f:
        f.write("\r\n".join(["[Auth]", "Callsign=N0CALL", "Password=old", line, "[Manager]", "ManagerAddress=a",
                              line]).encode("utf-8"))
    for args in (["setauthpass", "n3w"], ["setmanager", "mgr.example.net", "5300"]):
        r = subprocess.run(prefix + [exe] + args + [sys_path(cfg)], capture_output=True, timeout=120, cwd=tmp)
        R.check(r.returncode == 0 and r.stdout + r.stderr == b"",
                "%s: %s saves: exit %d %r" % (name, args[0], r.returncode, r.stdout + r.stderr))
    text = open(cfg, "rb").read().decode("utf-8-sig")
    R.check(text.split(eol) == ["[Auth]", "Callsign=N0CALL", "Password=n3w", "", "[Manager]",
                                "ManagerAddress=mgr.example.net", "ManagerPort=5300", ""], "%s: saved %r" % (name, text))


run_parallel(blank_line, [(n,) + c for n, c in enumerate(BLANKS)])

# A line that looks like a section or a key but is not read as one hides
# the keys behind it: a save would drop them. Such a file is refused too, the
# line named.
ACCOUNT = ["Callsign=N0CALL", "OperatorName=Op", "Password=old", "EMailAddress=op@example.net", "City=Town",
           "Country=Land", "ClientType=GATEWAY", "BandChannel=145.500", "", "[System]", "LogFile=k.log", ""]
BOM_LINE = "line 1 begins with an invisible byte-order mark (U+FEFF)"
REFUSED = [
    ("UTF-16 without BOM", ("\r\n".join(LINES) + "\r\n").encode("utf-16-le"), "the file holds NUL bytes"),
    ("code page 1251", "\n".join(LINES + ["City=\u041c\u043e\u0441\u043a\u0432\u0430", ""]).encode("cp1251"),
     "line 4 is not UTF-8 text"),
    ("a doubled UTF-8 byte-order mark", b"\xef\xbb\xbf\xef\xbb\xbf" + "\r\n".join(["[Auth]"] + ACCOUNT).encode(),
     BOM_LINE),
    ("UTF-16 LE with an extra U+FEFF", "\ufeff\ufeff".encode("utf-16-le") + "\r\n".join(["[Auth]"] + ACCOUNT)
     .encode("utf-16-le"), BOM_LINE),
    ("a section without its ']'", "\n".join(["[Auth"] + ACCOUNT).encode(), "line 1 opens a section without its ']'"),
    ("a key outside any section", "\n".join(ACCOUNT[:8] + ["[Auth]", "Password=old", ""]).encode(),
     "line 1 is a key outside any section"),
    ("a key without its '='", "\n".join(["[Auth]", "Callsign N0CALL"] + ACCOUNT[1:]).encode(),
     "line 2 is neither a section, a key nor a comment"),
    # The reader takes no section behind white space other than blanks and
    # TABs: the keys after it would go into the section before.
    ("a section behind a no-break space", "\n".join(["[Auth]"] + ACCOUNT[:8] + ["\u00a0[System]"] + ACCOUNT[10:])
     .encode(), "line 10 is neither a section, a key nor a comment")]


def refused(n, name, data, why):
    """Each case in a folder of its own: the cases run side by side."""
    d = os.path.join(tmp, "refused%d" % n)
    os.mkdir(d)
    forms_cfg = os.path.join(d, "forms.cfg")
    with open(forms_cfg, "wb") as f:
        f.write(data)
    for args in (["setauthpass", "n3w"], ["setmanager", "mgr.example.net", "5300"]):
        r = subprocess.run(prefix + [exe] + args + [sys_path(forms_cfg)], capture_output=True, timeout=120, cwd=tmp)
        said = (r.stdout + r.stderr).decode("utf-8", "replace")
        R.check(r.returncode == 3, "%s: %s refuses with exit 3, got %d %r" % (name, args[0], r.returncode, said))
        R.check("is not saved: " + why in said and "it is left as it was" in said,
                "%s: %s: the line says why: %r" % (name, args[0], said))
        R.check(open(forms_cfg, "rb").read() == data, "%s: %s: the file is left byte for byte" % (name, args[0]))
        R.check(os.listdir(d) == ["forms.cfg"], "%s: %s: nothing left beside it: %r" % (name, args[0], os.listdir(d)))


run_parallel(refused, [(n,) + c for n, c in enumerate(REFUSED)])
R.done()
