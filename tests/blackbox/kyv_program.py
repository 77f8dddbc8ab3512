"""Helpers of the black-box tests of the program: configuration fixtures,
running the program with the card-less ALSA devices, reading its lines."""
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, SUPPORT)

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: "

AUTH = {"Callsign": "N0CALL", "OperatorName": "Op", "Password": "s3cret", "EMailAddress": "op@example.net",
        "City": "Town", "Country": "Land", "ClientType": "GATEWAY", "BandChannel": "145.500"}


def write_config(path, sections, bom=False, mode=None):
    """sections: {"Auth": {...}, ...}; values None are left out."""
    text = ""
    for name, keys in sections.items():
        text += "[%s]\n" % name
        for k, v in keys.items():
            if v is not None:
                text += "%s=%s\n" % (k, v)
        text += "\n"
    with open(path, "wb") as f:
        f.write((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))
    if mode is not None:
        os.chmod(path, mode)
    return path


def base_config(d, port=1, **over):
    """A configuration that passes every check, its files in directory d."""
    s = {"Auth": dict(AUTH), "Server": {"ServerAddress": "127.0.0.1", "ServerPort": port, "Network": "Net1"},
         "Internet": {"ConnectTimeout": 5, "ActivityTimeout": 30},
         "Manager": {"DynamicPasswordMode": "NO"},
         "Audio": {"InDevice": "ALSA:kyvnull", "OutDevice": "ALSA:kyvnull", "InSampleRate": 8000,
                   "OutSampleRate": 8000},
         "Radio": {"PTT": "FILE:%s/ptt" % d, "COS": "FILE:%s/cos" % d, "LIGHT": "FILE:%s/light" % d,
                   "STATIC": "FILE:%s/static" % d, "PTTEnabled": "YES"},
         "System": {"WriteDir": d, "LogFile": "%s/kyv.log" % d, "PidFile": "%s/kyv.pid" % d,
                    "LogRx": "YES", "LogTx": "YES", "LogPtt": "YES", "LogClientList": "FULL"}}
    for sec, keys in over.items():
        s.setdefault(sec, {}).update(keys)
    return s


# The roles a test server can play for the program: its main server, or its
# backup or forced backup server with the main server down.
ROLES = ("main", "backup", "forced")
DEAD_MAIN = "127.0.0.2"


def server_role(d, role, port, count=2):
    """[Server] keys that make the test server on 127.0.0.1:port the program's
    server in the given role; for the backup roles the main server is a port
    of DEAD_MAIN that refuses every connection (the returned socket holds it:
    keep it until the program has ended), and `count` refused connections
    take the program to the backup server (for "backup" through the
    backup-servers file in d). Returns (keys, socket or None)."""
    if role == "main":
        return {"ServerAddress": "127.0.0.1", "ServerPort": port}, None
    dead = socket.socket()
    dead.bind((DEAD_MAIN, 0))  # bound, never listening: connections are refused
    keys = {"ServerAddress": DEAD_MAIN, "ServerPort": dead.getsockname()[1], "ServerReconnectCount": count}
    if role == "backup":
        with open(os.path.join(d, "backupserver1.dat"), "w") as f:
            f.write("%s|%d|127.0.0.1|%d|20261201000000\n" % (DEAD_MAIN, keys["ServerPort"], port))
    else:
        keys.update({"BackupServerMode": "FORCED", "ForcedBackupServerAddress": "127.0.0.1",
                     "ForcedBackupServerPort": port})
    return keys, dead


def env(workdir):
    e = dict(os.environ)
    e["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + os.path.join(SUPPORT, "alsa", "kyv-asound.conf")
    e["KYV_ALSA_DIR"] = workdir
    e["JACK_NO_START_SERVER"] = "1"
    return e


def win_path(p):
    """A path of this machine as a Windows program under Wine sees it (Wine
    maps / to Z:)."""
    return "Z:" + p.replace("/", "\\")


def win_files_tool(exe):
    """The kyv_win_files tool (KYV_WIN_FILES) beside the Windows program: a
    test that needs both fails without them."""
    tool = os.environ.get("KYV_WIN_FILES", "")
    if not exe.lower().endswith(".exe") or not os.path.exists(tool):
        print("FAIL: the Windows program and kyv_win_files (KYV_WIN_FILES) are needed: %r %r" % (exe, tool))
        sys.exit(1)
    return tool


def wine_env(workdir):
    """env(), with a null device as ALSA's default: Wine's sound devices
    then open without a sound card."""
    e = env(workdir)
    e["ALSA_CONFIG_PATH"] += ":" + os.path.join(SUPPORT, "alsa", "kyv-wine-default.conf")
    return e


def wine_sound_devices(prefix, exe, d):
    """The first capture and playback device names that the Windows program
    (exe, run through prefix) lists for its configuration with wine_env():
    Wine's sound devices. None for a kind it lists none of."""
    r = subprocess.run(prefix + [exe, "audioconfig"], capture_output=True, timeout=120, cwd=d, env=wine_env(d))
    found = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        for key in ("InDevice=", "OutDevice="):
            if line.startswith(key) and key not in found:
                found[key] = line[len(key):].strip()
    return found.get("InDevice="), found.get("OutDevice=")


NOBODY = 65534


def other_user_base(prefix, why):
    """A folder of root's (0755) for a test that acts as another user
    (nobody), which only root can: without root the test says why and ends,
    skipped, or failed in CI."""
    if os.geteuid() != 0:
        print("SKIP: needs root to " + why)
        sys.exit(1 if os.environ.get("CI") == "true" else 0)
    base = tempfile.mkdtemp(prefix=prefix)
    os.chmod(base, 0o755)
    return base


def _ensure(cmd):
    """Runs a user-database command, again while another holds its lock."""
    for _ in range(50):
        r = subprocess.run(cmd, capture_output=True)
        if r.returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("%s: %r" % (" ".join(cmd), r.stderr))


def local_users():
    """Local users of the tests that act as a service user beside another
    user, made once and reused (root only): "kyv48svc", a service user
    whose own group no other user has; "kyv48mate", another local user; and
    the group "kyv48crew" that lists both. Returns their ids by name."""
    import grp
    import pwd
    for name in ("kyv48svc", "kyv48mate"):
        try:
            pwd.getpwnam(name)
        except KeyError:
            _ensure(["useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name])
    try:
        grp.getgrnam("kyv48crew")
    except KeyError:
        _ensure(["groupadd", "-f", "kyv48crew"])
    for name in ("kyv48svc", "kyv48mate"):
        if name not in grp.getgrnam("kyv48crew").gr_mem:
            _ensure(["usermod", "-a", "-G", "kyv48crew", name])
    return {"kyv48svc": pwd.getpwnam("kyv48svc").pw_uid, "kyv48mate": pwd.getpwnam("kyv48mate").pw_uid,
            "kyv48crew": grp.getgrnam("kyv48crew").gr_gid, "kyv48svc.group": pwd.getpwnam("kyv48svc").pw_gid}


def as_user(uid):
    """subprocess arguments that run a program as uid with its primary group
    and the groups it is listed in (nothing for root)."""
    if uid == 0:
        return {}
    import grp
    import pwd
    pw = pwd.getpwuid(uid)
    return {"user": uid, "group": pw.pw_gid,
            "extra_groups": [g.gr_gid for g in grp.getgrall() if pw.pw_name in g.gr_mem]}


def program_for_any_user(exe, folder):
    """Copies of the program and of the test's ALSA devices in folder, where
    a user other than root may run and read them; returns the program's path
    and a function that gives the environment for a working folder."""
    program = shutil.copy(exe, folder)
    os.chmod(program, 0o755)
    alsa = shutil.copy(os.path.join(SUPPORT, "alsa", "kyv-asound.conf"), folder)
    os.chmod(alsa, 0o644)

    def env_of(workdir):
        e = env(workdir)
        e["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + alsa
        return e
    return program, env_of


def run_as_user(program, env_of, uid, args, d, timeout=30):
    """program (from program_for_any_user) run by uid (0: root) with its
    groups, in the working folder d; None when it did not end in time."""
    try:
        return subprocess.run([program] + args, capture_output=True, timeout=timeout, env=env_of(d), cwd=d,
                              **as_user(uid))
    except subprocess.TimeoutExpired:
        return None


def output_tail(r, n=None):
    """The last n lines of a finished run's standard output and of its
    standard error (all where n is None), for a failure's message."""
    if r is None:
        return ["(did not end)"]
    out, err = lines(r.stdout), lines(r.stderr)
    return (out + err) if n is None else (out[-n:] + err[-n:])


def logging_hook(d, line):
    """A hook script in folder d that appends line (a shell word list, "$1"
    and the like expanded) to the file beside it named after it plus
    ".log"; returns its path."""
    hook = os.path.join(d, "hook.sh")
    with open(hook, "w") as f:
        f.write('#!/bin/sh\necho %s >> "$0.log"\n' % line)
    os.chmod(hook, 0o755)
    return hook


def pid_in(path):
    """The process number a PID file holds, 0 where it holds none."""
    try:
        data = open(path, "rb").read().strip()
    except OSError:
        return 0
    return int(data) if data.isdigit() else 0


def alive(pid):
    """Whether pid is a live process (a zombie child is not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end and alive(pid):
        time.sleep(0.05)
    return not alive(pid)


def run(exe, args, workdir=None, timeout=30, **kw):
    workdir = workdir or tempfile.gettempdir()
    return subprocess.run([exe] + list(args), capture_output=True, timeout=timeout, env=env(workdir), **kw)


def file_lines(path):
    """A text file's lines (a file not made yet has none)."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        return []


def lines(b):
    return b.decode("utf-8", "replace").splitlines()


class Results:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failed.append(what)
            print("FAIL:", what, flush=True)

    def done(self):
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        sys.exit(1 if self.failed else 0)


def wait_for(cond, timeout=30, step=0.005):
    """True once cond() holds; polls every step seconds. A guard against a
    hang, not a measure."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def interrupt_once(p, cue, timeout=20):
    """Sends SIGINT to the running program p once cue() holds (or after the
    timeout, a guard against a hang), unless it ended already; returns its
    standard output and error once it ended, killed when it does not end."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and p.poll() is None and not cue():
        time.sleep(0.05)
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    try:
        return p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.communicate()


def has_line(text_lines, pattern):
    r = re.compile(pattern)
    return any(r.search(l) for l in text_lines)


class Program:
    """The program running with its standard output read line by line as it
    comes; wait_line() waits on a line, the cue of a test's next step."""

    def __init__(self, exe, args, workdir, output=None, **popen):
        """popen: more arguments of subprocess.Popen (user=, group=, env=,
        ...); output: a StoppableOutput that the standard output goes to,
        instead of a pipe read as it comes."""
        popen.setdefault("env", env(workdir))
        self.output = output
        stdout = subprocess.PIPE if output is None else output.give
        self.p = subprocess.Popen([exe] + list(args), stdout=stdout, stderr=subprocess.PIPE, **popen)
        if output is not None:
            output.handed_over()
        self.out = []
        self.err = b""
        self._cv = threading.Condition()
        self._eof = False
        self._t = threading.Thread(target=self._pump, daemon=True)
        self._t.start()
        self._te = threading.Thread(target=self._pump_err, daemon=True)
        self._te.start()

    def _chunks(self):
        if self.output is None:
            yield from self.p.stdout
        else:
            yield from self.output.chunks()

    def _pump(self):
        rest = b""
        # a terminal ends its lines with CR LF
        cr = "\r" if self.output is not None and self.output.kind == "pty" else ""
        for raw in self._chunks():
            rest += raw
            *whole, rest = rest.split(b"\n")
            with self._cv:
                self.out.extend(l.decode("utf-8", "replace").rstrip(cr) for l in whole)
                self._cv.notify_all()
        with self._cv:
            if rest:
                self.out.append(rest.decode("utf-8", "replace"))
            self._eof = True
            self._cv.notify_all()

    def _pump_err(self):
        self.err = self.p.stderr.read()

    def wait_line(self, pattern, timeout=20):
        """True once a line matches; false at the end of the output or after
        the timeout (a guard against a hang, not a measure)."""
        r = re.compile(pattern)
        with self._cv:
            return self._cv.wait_for(lambda: any(r.search(l) for l in self.out) or self._eof, timeout) and \
                any(r.search(l) for l in self.out)

    def finish(self, sig=None, timeout=20):
        """Sends sig (when given) and returns the exit code once the program
        ended and its output is read; None when it did not end in time."""
        if sig is not None:
            self.p.send_signal(sig)
        try:
            code = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            code = None
        self._t.join(timeout=10)
        self._te.join(timeout=10)
        return code


class StoppableOutput:
    """An output for the program whose reader the test can stop and let go
    on: "pipe" and "socket" (a unix stream socket) are no longer read while
    stopped; "pty" is a terminal whose operator pressed Ctrl-S (XOFF) and
    then Ctrl-Q."""

    def __init__(self, kind):
        import termios
        self.kind = kind
        self.reading = threading.Event()
        self.reading.set()
        if kind == "pipe":
            self.keep, self.give = os.pipe()
        elif kind == "socket":
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.keep, self.give = a.detach(), b.detach()
        else:
            self.keep, self.give = os.openpty()
            attrs = termios.tcgetattr(self.give)
            attrs[0] |= termios.IXON
            termios.tcsetattr(self.give, termios.TCSANOW, attrs)

    def handed_over(self):
        os.close(self.give)

    def chunks(self):
        while True:
            self.reading.wait()
            try:
                b = os.read(self.keep, 65536)
            except OSError:  # a terminal whose other side is gone: EIO
                b = b""
            if not b:
                return
            yield b

    def stop(self):
        if self.kind == "pty":
            os.write(self.keep, b"\x13")
        else:
            self.reading.clear()

    def go_on(self):
        if self.kind == "pty":
            os.write(self.keep, b"\x11")
        else:
            self.reading.set()


class Pacer:
    """The card of the paced devices kyvpacedin and kyvpacedout of directory d,
    in a process of its own (tests/support/kyv_pacer.py), so that SIGSTOP
    stalls the card as a wedged driver does and SIGCONT lets it go on.
    chunk: the frames the capture delivers at once (one read of the program,
    or a lump of a card with long periods)."""

    def __init__(self, d, rate=8000, chunk=640, play_rate=None, record=None):
        """record: a file that keeps what the playback device played, on its
        time line (kyv_pacer.py); started: the wall-clock time of its start."""
        self.capt = os.path.join(d, "paced_capt.raw")
        self.play_rate = play_rate or rate
        self.record = record
        args = [sys.executable, os.path.join(SUPPORT, "kyv_pacer.py"), d, str(rate), str(self.play_rate), str(chunk)]
        self.p = subprocess.Popen(args + ([record] if record else []), stdout=subprocess.PIPE)
        self.ready = self.p.stdout.readline().strip() == b"ready"
        self.started = time.time()

    def feeding(self):
        """Whether the pacer holds the capture pipe open: it does once the
        program reads it. Before, a read finds no writer and returns at once,
        and a stall of the pacer would not stall the capture."""
        fds = "/proc/%d/fd" % self.p.pid
        try:
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == self.capt:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        return False

    def stall(self):
        self.p.send_signal(signal.SIGSTOP)

    def resume(self):
        self.p.send_signal(signal.SIGCONT)

    def end(self):
        self.resume()
        self.p.terminate()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


TIOCM_DTR = 0x002
TIOCM_RTS = 0x004
WIRE_BITS = {"DTR": TIOCM_DTR, "RTS": TIOCM_RTS}


def preload_env(e, **more):
    """e with the test library of tests/support/preload loaded into the
    program and its variables set (KYV_FAKE_MODEM_DIR, KYV_TEST_FAULT)."""
    lib = os.environ.get("KYV_TEST_PRELOAD", "")
    if not lib:
        print("SKIP: no KYV_TEST_PRELOAD (run through ctest)")
        sys.exit(1 if os.environ.get("CI") == "true" else 0)
    e = dict(e)
    e["LD_PRELOAD"] = lib + (" " + e["LD_PRELOAD"] if e.get("LD_PRELOAD") else "")
    e.update(more)
    return e


class FakePort:
    """A pseudo-terminal that the program, with the test library loaded,
    takes for a serial port with modem lines (tests/support/preload): the
    lines are a file of the test's, and the port can be made to refuse its
    settings as a failing adapter does."""

    def __init__(self, d):
        self.dir = d
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        self.state = os.path.join(d, "pts" + self.path.rsplit("/", 1)[1])
        # As the system leaves a port just opened: DTR and RTS up, hang-up
        # on close.
        self._write(TIOCM_DTR | TIOCM_RTS, 1)

    def _write(self, bits, hupcl):
        with open(self.state, "w") as f:
            f.write("%d %d\n" % (bits, hupcl))

    def read(self):
        """(modem-line bits, hang-up on close)"""
        with open(self.state) as f:
            bits, hupcl = f.read().split()
        return int(bits), int(hupcl)

    def high(self, wire):
        return bool(self.read()[0] & WIRE_BITS[wire])

    def high_after_end(self, wire):
        """The wire's level once the port is closed, by the program or by its
        end: a hang-up on close drops DTR and RTS."""
        bits, hupcl = self.read()
        return bool(bits & WIRE_BITS[wire]) and not hupcl

    def refuse(self, how="lines"):
        """lines: the modem-line settings fail (EIO); settings: the terminal
        settings too; all: every modem-line call."""
        with open(self.state + ".refuse", "w") as f:
            f.write(how + "\n")

    def env(self, e):
        return preload_env(e, KYV_FAKE_MODEM_DIR=self.dir)

    def close(self):
        os.close(self.master)


class FakeNodePort(FakePort):
    """A serial port with modem lines as FakePort, on character-device nodes
    that the test makes in d with mknod, all with one device number rdev
    (as a container's /dev makes its own node of a host's port): path is
    the first, other() makes another. The device behind them is one that
    any open reaches (a pseudo-terminal's slave opens only through its own
    file system), and its lines and settings are the test library's."""

    def __init__(self, d, rdev):
        self.dir, self.rdev, self.master = d, rdev, None
        self.state = os.path.join(d, "cdev%d.%d" % (os.major(rdev), os.minor(rdev)))
        self.path = self.other("port")
        self._write(TIOCM_DTR | TIOCM_RTS, 1)

    def other(self, name):
        path = os.path.join(self.dir, name)
        os.mknod(path, 0o660 | stat.S_IFCHR, self.rdev)
        return path

    def close(self):
        pass


class Sampler:
    """Reads an output every half millisecond in a thread of its own: on()
    is whether it is keyed."""

    def __init__(self, on):
        self.samples, self.released = 0, 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, args=(on,), daemon=True)
        self._t.start()

    def _run(self, on):
        while not self._stop.is_set():
            try:
                keyed_now = on()
            except ValueError:
                # Two processes writing the file at once (each emulated
                # write replaces it) may leave it empty for a moment.
                time.sleep(0.0005)
                continue
            self.samples += 1
            self.released += 0 if keyed_now else 1
            time.sleep(0.0005)

    def stop(self):
        """Ends once it has read the lines a few more times (a machine under
        load may starve it for a while)."""
        wait_for(lambda s=self.samples: self.samples >= s + 20, timeout=30)
        self._stop.set()
        self._t.join()


def run_parallel(fn, cases, width=5):
    """fn(*case) for every case, at most width at a time (each case runs a
    program and its peers of its own)."""
    gate = threading.Semaphore(width)

    def one(case):
        with gate:
            fn(*case)
    threads = [threading.Thread(target=one, args=(c,)) for c in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
