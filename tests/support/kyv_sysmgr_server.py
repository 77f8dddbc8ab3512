"""Scripted system manager: answers the client's one request line per
connection ("DP:" dynamic password, "IG:" new static password).

Python:
    from kyv_sysmgr_server import KyvSysMgrServer
    with KyvSysMgrServer({"DP": ["-", {"close": True}, "Abc123"],
                          "IG": [{"answer": "OK", "latency_ms": 300}]}) as mgr:
        ... client connects to mgr.port ...
    mgr.requests  -> [{"t": ms, "kind": "DP", "items": {"EA": b"..", "PW": b"..", "Sr": b".."},
                       "line": b"DP:<EA>..</EA>..."}]
The answers of one kind are used in turn, one per request; the last one repeats.
mgr.set_answers("DP", ["Def456"]) replaces them while the manager runs (the
system manager changed its password), used in turn from the first again.
An answer is a text (sent with CR LF), or an object with any of:
    "answer": text, "raw": {"hex": ..} (bytes without CR LF), "latency_ms": n,
    "close": true (close without a line), "silent": true (never answer; hold the
    link until the client closes), "reset": true (close with a reset).
A request kind without entries, or a line that is neither "DP:" nor "IG:", is
answered by closing without a line; requests[i]["kind"] holds the two letters
before the colon in any case. A client that closes before sending a full
line is recorded as it is.

Command line: python3 kyv_sysmgr_server.py --script answers.json|- --record out.json|-
(the JSON script is the answer table above; prints "PORT <n>").
"""
import sys

from kyv_peer_base import Peer, StepFailed, as_bytes, run_cli
from kyv_test_server import parse_tags


class KyvSysMgrServer(Peer):
    def __init__(self, answers=None, read_timeout_ms=10000):
        super().__init__()
        self.answers = {k: list(v) if isinstance(v, list) else [v]
                        for k, v in (answers or {}).items()}
        self.read_timeout_ms = read_timeout_ms
        self.requests = []
        self._used = {}

    @classmethod
    def from_json(cls, obj):
        return cls(obj or {})

    def set_answers(self, kind, answers):
        with self._lock:
            self.answers[kind] = list(answers)
            self._used[kind] = 0

    def _next_answer(self, kind):
        with self._lock:
            lst = self.answers.get(kind)
            if not lst:
                return {"close": True}
            i = self._used.get(kind, 0)
            self._used[kind] = i + 1
            a = lst[min(i, len(lst) - 1)]
        return {"answer": a} if isinstance(a, (str, bytes)) else a

    def handle(self, conn):
        try:
            line = conn.read_line(self.read_timeout_ms, "request line")
        except StepFailed:
            if not conn.eof:
                raise
            self.note(conn, "client closed before a request line")
            return
        kind = line[:2].decode("latin-1") if line[2:3] == b":" else ""
        try:
            items = parse_tags(line[3:]) if kind else {}
        except ValueError:
            items = {}
        req = {"t": conn.chunks[-1][0] if conn.chunks else None, "kind": kind,
               "items": items, "line": line, "conn": conn.index}
        with self._lock:
            self.requests.append(req)
        self.note(conn, "request " + (kind or "?"))
        a = self._next_answer(kind if kind in ("DP", "IG") else "")
        if a.get("latency_ms"):
            conn.sleep(a["latency_ms"])
        if a.get("silent"):
            conn.hold()
            return
        if a.get("close") or a.get("reset"):
            conn.close(reset=bool(a.get("reset")))
            return
        if "raw" in a:
            conn.send(as_bytes(a["raw"]))
        else:
            conn.send(as_bytes(a.get("answer", "")) + b"\r\n")
        # The client disconnects after reading its line; wait for that briefly
        # so the recording shows who closed first.
        conn.hold(2000)
        conn.close()


def main(argv=None):
    return run_cli("Scripted system manager", KyvSysMgrServer.from_json, argv)


if __name__ == "__main__":
    sys.exit(main())
