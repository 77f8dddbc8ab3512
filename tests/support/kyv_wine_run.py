#!/usr/bin/env python3
"""Runs one Windows test program under Wine, with a broker for its test peers.

    kyv_wine_run.py WINE-COMMAND... PROGRAM.exe [ARGUMENTS...]

A Linux program started from inside Wine runs detached, and its exit code
and pipes are lost; so the Windows side of the test support does not start
its peers itself. This runner listens on 127.0.0.1 (port in the environment
variable KYV_PEER_BROKER, which Wine passes on) and starts each peer here,
outside Wine, for the program:

- the program connects and sends one line: a JSON array, the peer script's
  file name in this folder and its arguments;
- the runner starts the script with the Python running this file and relays
  bytes: the socket to the peer's stdin, the peer's stdout to the socket;
- the program's half-close (shutdown for sending) closes the peer's stdin,
  which ends a peer; a reset of the connection kills it;
- when the peer has ended, the runner sends one last line
  "\\n#KYV-PEER-EXIT <code>\\n" and closes the connection.

The exit code of the Wine command is this program's exit code. Peers still
running when it ends are killed.
"""
import json
import os
import socket
import subprocess
import sys
import threading

SUPPORT = os.path.dirname(os.path.abspath(__file__))
CHILDREN = []
CHILDREN_LOCK = threading.Lock()


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        b = sock.recv(1)
        if not b:
            return None
        data += b
    return data.decode("utf-8")


def serve(conn):
    child = None
    try:
        line = read_line(conn)
        if line is None:
            return
        args = json.loads(line)
        script = os.path.join(SUPPORT, os.path.basename(args[0]))
        child = subprocess.Popen([sys.executable, script] + [str(a) for a in args[1:]],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        with CHILDREN_LOCK:
            CHILDREN.append(child)

        def to_peer():
            try:
                while True:
                    b = conn.recv(65536)
                    if not b:
                        break
                    child.stdin.write(b)
                    child.stdin.flush()
            except (ConnectionError, OSError):
                child.kill()
            finally:
                try:
                    child.stdin.close()
                except OSError:
                    pass

        t = threading.Thread(target=to_peer, daemon=True)
        t.start()
        while True:
            b = os.read(child.stdout.fileno(), 65536)
            if not b:
                break
            conn.sendall(b)
        code = child.wait()
        conn.sendall(("\n#KYV-PEER-EXIT %d\n" % code).encode())
    except (ConnectionError, OSError, ValueError):
        if child is not None:
            child.kill()
    finally:
        try:
            conn.close()
        except OSError:
            pass


def broker(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main(argv):
    if not argv:
        print("usage: kyv_wine_run.py WINE-COMMAND... PROGRAM [ARGUMENTS...]", file=sys.stderr)
        return 2
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=broker, args=(listener,), daemon=True).start()
    env = dict(os.environ)
    env["KYV_PEER_BROKER"] = str(listener.getsockname()[1])
    try:
        code = subprocess.call(argv, env=env)
    finally:
        listener.close()
        with CHILDREN_LOCK:
            for c in CHILDREN:
                if c.poll() is None:
                    c.kill()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
