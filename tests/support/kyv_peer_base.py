"""Shared plumbing of the scripted loopback peers (test server, system manager,
HTTP proxy stub): the listening socket, one recorded connection per client,
the event log and the command-line runner.

Every peer listens on 127.0.0.1 port 0. Each accepted connection gets a reader
thread that records every byte the client sends, stamped with the monotonic
clock in milliseconds (CLOCK_MONOTONIC, the clock of the program's ticks), and a
handler thread that runs the peer's script for that connection.

Recording (Peer.events, and the JSON written by --record): one flat object per
event, in time order, one per line in the file:
    {"t": <ms>, "conn": <index>, "ev": "accept"|"recv"|"send"|"close"|"error"|"note",
     "hex": <bytes as hex, recv/send>, "text": <error or note text>, "by": "client"|"server"}

Command line of every peer (see run_cli): --script FILE|- (with "-", the first
stdin line is the JSON script), --record FILE|- (with "-", the recording goes to
stdout after the PORT line). The peer prints "PORT <n>" as its first stdout line
and runs until stdin reaches end of file or a line "stop" comes, or --max-seconds.
While it runs, a stdin line "wait_recv <conn> <bytes> <timeout_ms>" is answered
with "OK" once connection <conn> (0-based) has received at least <bytes> bytes
from its client, or "TIMEOUT"; so a test can act while the peer sits mid-script.
"""
import json
import select
import socket
import sys
import threading
import time


def now_ms():
    return time.monotonic_ns() // 1_000_000


def as_bytes(v):
    """Payload values: bytes as they are, str as UTF-8, int as decimal text,
    a {"hex": "..."} object (JSON scripts) as its bytes."""
    if v is None:
        return b""
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    if isinstance(v, bool):
        return b"1" if v else b"0"
    if isinstance(v, int):
        return str(v).encode()
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    if isinstance(v, dict) and "latin1" in v:
        return v["latin1"].encode("latin-1")
    raise TypeError("cannot make bytes of %r" % (v,))


class StepFailed(Exception):
    pass


class Connection:
    """One accepted client. The reader thread appends to `data`; the handler
    thread consumes it through `cursor` with wait_for()."""

    def __init__(self, peer, index, sock):
        self.peer = peer
        self.index = index
        self.sock = sock
        self.data = bytearray()
        self.chunks = []          # [(t_ms, bytes)]
        self.cursor = 0
        self.eof = False
        self.closed = False
        self.closed_by = None
        self.notes = {}           # peer-specific results (login line, requests ...)
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self.handler = None

    # -- reading ---------------------------------------------------------
    def _read_loop(self):
        while not self._stop.is_set():
            if self._read_once(0.05) == b"":
                return

    def _read_once(self, timeout):
        """One read, recorded: None when nothing came within timeout, else
        the bytes (b"" when the client has closed)."""
        try:
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return None
            b = self.sock.recv(65536)
        except (OSError, ValueError):
            b = b""
        self._take(b)
        return b

    def _take(self, b):
        """Records what one read gave: bytes, or the client's close."""
        t = now_ms()
        with self._cond:
            if b:
                self.data += b
                self.chunks.append((t, b))
                self.peer._event(self.index, "recv", t=t, hex=b.hex())
            else:
                self.eof = True
                if self.closed_by is None:
                    self.closed_by = "client"
                    self.peer._event(self.index, "close", t=t, by="client")
            self._cond.notify_all()

    def _drain(self):
        """Takes what already waits on the socket, without blocking."""
        while not self.eof and self._read_once(0) is not None:
            pass

    @property
    def received(self):
        with self._cond:
            return bytes(self.data)

    def wait_for(self, fn, timeout_ms, what):
        """fn(data, cursor) returns the new cursor when what is awaited is
        there, else None. Fails on time-out, client close or peer stop."""
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self._cond:
            while True:
                r = fn(bytes(self.data), self.cursor)
                if r is not None:
                    self.cursor = r
                    return
                if self.eof:
                    raise StepFailed("%s: client closed" % what)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StepFailed("%s: time-out after %d ms" % (what, timeout_ms))
                if self.peer.stopping:
                    raise StepFailed("%s: peer stopped" % what)
                self._cond.wait(min(left, 0.05))

    def read_line(self, timeout_ms=5000, what="line"):
        """The next line (without CR LF) from the cursor."""
        out = []

        def fn(d, c):
            i = d.find(b"\r\n", c)
            if i < 0:
                return None
            out.append(d[c:i])
            return i + 2
        self.wait_for(fn, timeout_ms, what)
        return out[0]

    def wait_close(self, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self._cond:
            while not self.eof:
                left = deadline - time.monotonic()
                if left <= 0 or self.peer.stopping:
                    raise StepFailed("expect_close: client still connected after %d ms" % timeout_ms)
                self._cond.wait(min(left, 0.05))

    def sleep(self, ms):
        """Waits, but ends early when the peer stops."""
        self.peer._stopping_ev.wait(ms / 1000.0)

    # -- writing and closing -----------------------------------------------
    def send(self, data):
        data = bytes(data)
        if not data:
            return
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise StepFailed("send failed: %s" % e)
        self.peer._event(self.index, "send", hex=data.hex())

    def close(self, reset=False):
        with self._cond:
            if self.closed:
                return
            self.closed = True
        self._stop.set()
        if self._reader.is_alive() and threading.current_thread() is not self._reader:
            self._reader.join(5)
        # The client may have sent or closed first while the reader had not
        # had its turn yet (a loaded machine): that is recorded as the
        # client's, before our own close.
        self._drain()
        with self._cond:
            if self.closed_by is None:
                self.closed_by = "server"
                self.peer._event(self.index, "close", by="server", text="reset" if reset else "")
            self._cond.notify_all()
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def hold(self, timeout_ms=None):
        """Stays silent: keeps recording until the client closes, the peer stops
        or the time-out passes."""
        deadline = None if timeout_ms is None else time.monotonic() + timeout_ms / 1000.0
        with self._cond:
            while not self.eof and not self.closed and not self.peer.stopping:
                if deadline is not None and time.monotonic() >= deadline:
                    return
                self._cond.wait(0.05)


class Peer:
    """Base of the scripted peers. A subclass implements handle(conn)."""

    def __init__(self):
        self.events = []
        self.connections = []
        self.errors = []
        self.port = None
        self.stopping = False
        self._stopping_ev = threading.Event()
        self._lock = threading.RLock()
        self._new_conn = threading.Condition(self._lock)
        self._lsock = None
        self._acceptor = None

    def _event(self, conn, ev, t=None, **kw):
        e = {"t": now_ms() if t is None else t, "conn": conn, "ev": ev}
        e.update({k: v for k, v in kw.items() if v is not None})
        with self._lock:
            self.events.append(e)

    def error(self, conn, text):
        with self._lock:
            self.errors.append(text if conn is None else "conn %d: %s" % (conn.index, text))
        self._event(None if conn is None else conn.index, "error", text=text)

    def note(self, conn, text):
        self._event(conn.index, "note", text=text)

    def start(self, host="127.0.0.1"):
        """Listens on a free port of host (an IPv4 or IPv6 loopback address)."""
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, 0))
        s.listen(16)
        s.settimeout(0.05)
        self._lsock = s
        self.port = s.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()
        return self.port

    def _accept_loop(self):
        while not self.stopping:
            try:
                c, _ = self._lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(None)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                conn = Connection(self, len(self.connections), c)
                conn.handler = threading.Thread(target=self._run_handler, args=(conn,), daemon=True)
                self.connections.append(conn)
                self._event(conn.index, "accept")
                conn._reader.start()
                conn.handler.start()
                self._new_conn.notify_all()

    def _run_handler(self, conn):
        try:
            self.handle(conn)
        except StepFailed as e:
            self.error(conn, str(e))
            conn.close()
        except Exception as e:  # a fault of the script itself
            self.error(conn, "%s: %s" % (type(e).__name__, e))
            conn.close()

    def handle(self, conn):
        raise NotImplementedError

    def wait_connections(self, n, timeout_ms=5000):
        """Returns the n-th connection (1-based count) once accepted."""
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self._lock:
            while len(self.connections) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("only %d of %d connections" % (len(self.connections), n))
                self._new_conn.wait(left)
            return self.connections[n - 1]

    def wait_handled(self, connections=1, timeout_ms=5000):
        """Waits until at least `connections` clients came and the scripts of
        every connection so far have ended."""
        deadline = time.monotonic() + timeout_ms / 1000.0
        self.wait_connections(connections, timeout_ms)
        for c in list(self.connections):
            if c.handler is not None:
                c.handler.join(max(0.0, deadline - time.monotonic()))
                if c.handler.is_alive():
                    raise TimeoutError("script of connection %d still running" % c.index)

    def wait_received(self, index, count, timeout_ms):
        """True once connection `index` has at least `count` bytes from its client."""
        deadline = time.monotonic() + timeout_ms / 1000.0
        try:
            conn = self.wait_connections(index + 1, timeout_ms)
        except TimeoutError:
            return False
        with conn._cond:
            while len(conn.data) < count:
                left = deadline - time.monotonic()
                if left <= 0 or conn.eof:
                    return False
                conn._cond.wait(min(left, 0.05))
        return True

    def stop(self):
        if self._lsock is None:
            return
        self.stopping = True
        self._stopping_ev.set()
        if self._acceptor is not None:
            self._acceptor.join(5)
        self._lsock.close()
        for c in list(self.connections):
            if c.handler is not None:
                c.handler.join(5)
            c.close()
        self._lsock = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def record_json(self):
        with self._lock:
            evs = sorted(self.events, key=lambda e: e["t"])
            lines = ",\n".join(json.dumps(e, sort_keys=True) for e in evs)
            errs = json.dumps(self.errors)
        return '{"errors": %s,\n"events": [\n%s\n]}\n' % (errs, lines)


def run_cli(description, make_peer, argv=None):
    """Command-line entry shared by the peers: make_peer(script) gets the parsed
    JSON script (or None) and returns a Peer."""
    import argparse
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--script", help="JSON script file, or - for the first stdin line")
    ap.add_argument("--record", help="recording output file, or - for stdout after the PORT line")
    ap.add_argument("--max-seconds", type=float, default=600.0)
    a = ap.parse_args(argv)
    script = None
    if a.script == "-":
        line = sys.stdin.readline()
        script = json.loads(line) if line.strip() else None
    elif a.script:
        with open(a.script, encoding="utf-8") as f:
            script = json.load(f)
    peer = make_peer(script)
    port = peer.start()
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    _wait_stdin_stop(a.max_seconds, peer)
    peer.stop()
    rec = peer.record_json()
    if a.record == "-":
        sys.stdout.write(rec)
        sys.stdout.flush()
    elif a.record:
        with open(a.record, "w", encoding="utf-8") as f:
            f.write(rec)
    return 0


def _wait_stdin_stop(max_seconds, peer=None):
    deadline = time.monotonic() + max_seconds
    fd = sys.stdin.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        try:
            r, _, _ = select.select([fd], [], [], min(left, 1.0))
        except (OSError, ValueError):
            return
        if r:
            line = sys.stdin.readline()
            if not line or line.strip() == "stop":
                return
            _answer_command(peer, line.split())


def _answer_command(peer, words):
    if not words:
        return
    if words[0] == "wait_recv" and peer is not None and len(words) == 4:
        try:
            ok = peer.wait_received(int(words[1]), int(words[2]), int(words[3]))
            answer = "OK" if ok else "TIMEOUT"
        except ValueError:
            answer = "BAD"
    else:
        answer = "UNKNOWN"
    sys.stdout.write(answer + "\n")
    sys.stdout.flush()
