"""A test in a private network and mount namespace of its own: its name
servers sit on the namespace's own loopback, and a resolver file mounted
over /etc/resolv.conf is seen by the test's processes alone."""
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading


def unavailable(why):
    print("SKIP: " + why)
    sys.exit(1 if os.environ.get("CI") == "true" else 0)


def enter(inner_var):
    """Runs the calling test script again inside the namespaces and exits
    with its code; returns at once when already inside (inner_var set)."""
    if os.environ.get(inner_var) == "1":
        return
    if os.geteuid() != 0:
        unavailable("needs root for a private network and mount namespace")
    if shutil.which("unshare") is None:
        unavailable("unshare (util-linux) is missing")
    ns = ["unshare", "--net", "--mount", "--propagation", "private"]
    probe = subprocess.run(ns + ["true"], capture_output=True)
    if probe.returncode != 0:
        unavailable("unshare --net --mount: %r" % probe.stderr)
    script = os.path.abspath(sys.modules["__main__"].__file__)
    sys.exit(subprocess.run(ns + [sys.executable, script] + sys.argv[1:],
                            env=dict(os.environ, **{inner_var: "1"})).returncode)


def loopback_up():
    """The namespace's loopback starts down: up, as ip link would set it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP
    s.close()


def mount_resolv(path):
    """path mounted over /etc/resolv.conf for the namespace."""
    m = subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], capture_output=True)
    if m.returncode != 0:
        unavailable("bind mount over /etc/resolv.conf: %r" % m.stderr)


def stamp_of(line):
    """Seconds of the day of a log line's stamp."""
    t = re.match(r"\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d{3}): ", line)
    return int(t.group(1)) * 3600 + int(t.group(2)) * 60 + float(t.group(3)) if t else None


class NameServer:
    """A UDP name server on address:53 of the namespace: each query goes to
    answer(query, peer) on the server's thread; send() answers."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.lock = threading.Lock()
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            self.answer(q, peer)

    def answer(self, query, peer):
        pass

    def send(self, data, peer):
        with self.lock:
            try:
                self.sock.sendto(data, peer)
            except OSError:
                pass


def question(query):
    """(the name's labels, the question's bytes, its type); None for a
    query too short to hold one."""
    if len(query) < 12:
        return None
    end, labels = 12, []
    while end < len(query) and query[end] != 0:
        labels.append(query[end + 1:end + 1 + query[end]])
        end += query[end] + 1
    qtype = struct.unpack(">H", query[end + 1:end + 3])[0] if end + 3 <= len(query) else 0
    return labels, query[12:end + 5], qtype


def reply(query, rcode, asked, answers=b"", count=0):
    """The answer to query: its id and question, rcode (0: found, 3: no such
    name) and count answer records."""
    return query[:2] + bytes([0x80 | (query[2] & 0x79), 0x80 | rcode]) + query[4:6] + \
        struct.pack(">HHH", count, 0, 0) + asked + answers
