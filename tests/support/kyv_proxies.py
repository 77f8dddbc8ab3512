"""Proxies for connection tests, all on free loopback ports, each with its own
configuration in a temporary directory.

    from kyv_proxies import Tinyproxy, Danted, HttpProxyStub, PeerUnavailable
    with Tinyproxy() as tp:                     # CONNECT to any port; tp.port
        ...
    with Tinyproxy(auth=("user", "pass")):      # answers 407 without credentials
    with Danted() as socks:                     # SOCKS4 and SOCKS5, no authentication
    with Danted(auth=("kyvsocks", "secret")):   # SOCKS5 user/password only
    with HttpProxyStub([{"status": "HTTP/1.1 503 Service Unavailable"}]) as stub:
        ...; stub.requests[0]["request"]        # the CONNECT request bytes

Tinyproxy: the Debian default allows CONNECT only to 443 and 563, so the
configuration here has no ConnectPort line at all. danted SOCKS4 has no SOCKS4A
(a host name in the request is refused); pass addresses to it. User/password
SOCKS5 needs a system account: danted runs in a private mount namespace
(unshare -m) where our own passwd and shadow files are mounted over /etc's,
so no account is created on the machine; it needs root. Where a tool is missing
or that is not possible, start() raises PeerUnavailable (kyv_peer_check: the
test skips, or fails in CI).

HttpProxyStub answers what the real ones never give. For each connection it
reads the request up to the empty line, records it and uses the next action
(the last one repeats):
    {"status": "HTTP/1.1 504 Gateway Timeout", "headers": ["X: y"]}  line + headers + empty line, then close
    {"raw": {"hex": ..} or text}       bytes as they are, then close
    {"silent": true}                   no answer, hold the link
    {"status": "HTTP/1.0 200 OK", "tunnel": true}  answer, then relay to the CONNECT target
    {"status": ..., "endless_headers": true}  the status line, then header lines
                                       without end as fast as the client takes them
    "latency_ms": n (any action)       pause before the answer
    "hold_ms": n (status/raw)          after the answer, hold the link up to n ms
                                       (or until the client closes) before closing

Command line (for C++ tests): python3 kyv_proxies.py tinyproxy|danted [--auth user:pass]
or python3 kyv_proxies.py httpstub --script actions.json|- --record out.json|-;
prints "PORT <n>", runs until stdin end of file.
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kyv_peer_base import Peer, StepFailed, as_bytes, run_cli
from kyv_peer_check import PeerUnavailable, require_tool


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def _wait_listening(proc, port, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class _Daemon:
    """A proxy program run in the foreground from its own configuration."""
    program = None

    def __init__(self, auth=None):
        self.auth = auth
        self.port = None
        self.dir = None
        self.proc = None

    def _command(self):
        raise NotImplementedError

    def _write_config(self):
        raise NotImplementedError

    def start(self):
        require_tool(self.program)
        self.dir = tempfile.mkdtemp(prefix="kyv_%s_" % self.program)
        try:
            for _ in range(5):      # another process may take the free port first
                self.port = free_port()
                self._write_config()
                cmd = self._command()
                with open(os.path.join(self.dir, "output.txt"), "ab") as out:
                    self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                                 stderr=subprocess.STDOUT, close_fds=True)
                if _wait_listening(self.proc, self.port, 10):
                    return self.port
                self._kill()
        except Exception:
            self.stop()
            raise
        log = self.log()
        self.stop()
        raise PeerUnavailable("%s did not start: %s" % (self.program, log[-2000:]))

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        text = ""
        for n in ("output.txt", "proxy.log"):
            p = os.path.join(self.dir or "", n)
            if self.dir and os.path.exists(p):
                with open(p, "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    def stop(self):
        self._kill()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class Tinyproxy(_Daemon):
    program = "tinyproxy"

    def _write_config(self):
        lines = [
            "Port %d" % self.port,
            "Listen 127.0.0.1",
            "Timeout 60",
            "MaxClients 50",
            "Allow 127.0.0.1",
            "LogLevel Info",
            'LogFile "%s/proxy.log"' % self.dir,
            'PidFile "%s/proxy.pid"' % self.dir,
        ]
        if self.auth:
            lines.append("BasicAuth %s %s" % self.auth)
        with open(os.path.join(self.dir, "tinyproxy.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _command(self):
        return ["tinyproxy", "-d", "-c", os.path.join(self.dir, "tinyproxy.conf")]


def _password_hash(password):
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
    except ImportError:
        r = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                           capture_output=True, check=True)
        return r.stdout.decode().strip()


class Danted(_Daemon):
    program = "danted"

    def _write_config(self):
        method = "username" if self.auth else "none"
        conf = (
            "logoutput: %s/proxy.log\n"
            "internal: 127.0.0.1 port = %d\n"
            "external: 127.0.0.1\n"
            "clientmethod: none\n"
            "socksmethod: %s\n"
            "user.privileged: root\n"
            "user.unprivileged: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n") % (self.dir, self.port, method)
        with open(os.path.join(self.dir, "danted.conf"), "w") as f:
            f.write(conf)
        if self.auth:
            user, password = self.auth
            with open("/etc/passwd") as f:
                keep = [ln for ln in f if ln.split(":")[0] in ("root", "nobody")]
            with open(os.path.join(self.dir, "passwd"), "w") as f:
                f.writelines(keep)
                f.write("%s:x:64999:65534::/nonexistent:/usr/sbin/nologin\n" % user)
            shadow = os.path.join(self.dir, "shadow")
            with open(os.open(shadow, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write("root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n")
                f.write("%s:%s:19000:0:99999:7:::\n" % (user, _password_hash(password)))

    def _command(self):
        d = self.dir
        run = ["danted", "-f", d + "/danted.conf", "-p", d + "/proxy.pid", "-N", "1"]
        if not self.auth:
            return run
        require_tool("unshare")
        if os.geteuid() != 0:
            raise PeerUnavailable("SOCKS5 user/password needs root (for unshare and its mounts)")
        # Exec keeps danted the process we stop; the mounts vanish with its namespace.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/shadow" /etc/shadow'
                ' && shift && exec "$@"', "sh", d] + run


class HttpProxyStub(Peer):
    def __init__(self, actions=None, read_timeout_ms=10000):
        super().__init__()
        self.actions = list(actions or [{"status": "HTTP/1.0 503 Service Unavailable"}])
        self.read_timeout_ms = read_timeout_ms
        self.requests = []

    @classmethod
    def from_json(cls, obj):
        return cls(obj if isinstance(obj, list) else ([obj] if obj else None))

    def handle(self, conn):
        req = []

        def fn(d, c):
            i = d.find(b"\r\n\r\n", c)
            if i < 0:
                return None
            req.append(d[c:i + 4])
            return i + 4
        conn.wait_for(fn, self.read_timeout_ms, "CONNECT request")
        request = req[0]
        first = request.split(b"\r\n", 1)[0]
        target = None
        parts = first.split(b" ")
        if len(parts) == 3 and parts[0] == b"CONNECT":
            host, _, port = parts[1].rpartition(b":")
            target = (host.strip(b"[]").decode("latin-1"), int(port) if port.isdigit() else None)
        with self._lock:
            self.requests.append({"t": conn.chunks[-1][0], "request": request, "target": target,
                                  "conn": conn.index})
            a = self.actions[min(conn.index, len(self.actions) - 1)]
        if isinstance(a, str):
            a = {"status": a}
        self.note(conn, "request " + first.decode("latin-1"))
        if a.get("latency_ms"):
            conn.sleep(a["latency_ms"])
        if a.get("silent"):
            conn.hold()
            return
        if "raw" in a:
            conn.send(as_bytes(a["raw"]))
        else:
            head = as_bytes(a.get("status", "HTTP/1.0 200 Connection established")) + b"\r\n"
            head += b"".join(as_bytes(h) + b"\r\n" for h in a.get("headers", []))
            if a.get("endless_headers"):
                conn.send(head)
                self._endless_headers(conn)
                conn.close()
                return
            conn.send(head + b"\r\n")
        if a.get("tunnel") and target and target[1]:
            self._relay(conn, target)
        elif a.get("hold_ms"):
            conn.hold(a["hold_ms"])
        conn.close()

    def _endless_headers(self, conn):
        # Straight to the socket, in large sends that keep the client's
        # side full: the client never has to wait for a line. (The record
        # of what was sent would hold it all.)
        lines = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 40) for i in range(16384))
        try:
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        except OSError:
            pass
        conn.sock.settimeout(0.2)
        while not self.stopping and not conn.closed:
            try:
                conn.sock.sendall(lines)
            except socket.timeout:
                continue
            except OSError:
                break

    def _relay(self, conn, target):
        try:
            up = socket.create_connection(target, timeout=5)
        except OSError as e:
            raise StepFailed("tunnel to %s:%s: %s" % (target[0], target[1], e))
        up.settimeout(None)
        # What the client sent after its request: take it and the count in
        # one step, or bytes arriving between the two would never be relayed.
        received = conn.received
        rest = received[conn.cursor:]
        sent = len(received)
        stop = threading.Event()

        def down():   # target -> client
            while not stop.is_set():
                r, _, _ = select.select([up], [], [], 0.05)
                if r:
                    b = up.recv(65536)
                    if not b:
                        break
                    conn.send(b)
            stop.set()
        t = threading.Thread(target=down, daemon=True)
        t.start()
        try:
            if rest:
                up.sendall(rest)
            while not stop.is_set() and not self.stopping:
                with conn._cond:
                    conn._cond.wait(0.05)
                    data = bytes(conn.data[sent:])
                    eof = conn.eof
                if data:
                    up.sendall(data)
                    sent += len(data)
                if eof:
                    break
        except (OSError, StepFailed):
            pass
        stop.set()
        t.join(5)
        up.close()


def _run_daemon_cli(cls, argv):
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--auth", help="user:password")
    ap.add_argument("--max-seconds", type=float, default=600.0)
    a = ap.parse_args(argv)
    auth = tuple(a.auth.split(":", 1)) if a.auth else None
    d = cls(auth=auth)
    try:
        port = d.start()
    except PeerUnavailable as e:
        sys.stdout.write("UNAVAILABLE %s\n" % str(e).splitlines()[0] if str(e) else "UNAVAILABLE\n")
        sys.stdout.flush()
        return 2
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    from kyv_peer_base import _wait_stdin_stop
    _wait_stdin_stop(a.max_seconds)
    d.stop()
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] not in ("tinyproxy", "danted", "httpstub"):
        sys.stderr.write("usage: kyv_proxies.py tinyproxy|danted|httpstub ...\n")
        return 2
    if argv[0] == "tinyproxy":
        return _run_daemon_cli(Tinyproxy, argv[1:])
    if argv[0] == "danted":
        return _run_daemon_cli(Danted, argv[1:])
    return run_cli("Scripted HTTP proxy stub", HttpProxyStub.from_json, argv[1:])


if __name__ == "__main__":
    sys.exit(main())
