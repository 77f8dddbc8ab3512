"""The client-list lines of a run in each mode of the LogClientList switch
(none, the count only, the full list, the full list with IDs), with the
configured delimiter, one time stamp per list and an empty list; and the
privilege word of the login line for each access level the server grants.

One run per mode; each run's server grants another access level. The server
sends an empty list, and once that is logged (lists that come in one burst
are logged as the newest only) a list of three and then voice of the first
client, repeated until the engine takes it: the voice travels the same queue
as the lists, so its "RX is started" line comes after both lists are logged,
and is the cue that they were, also in the mode that logs none."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvlist-")

CLIENTS = [
    # every text given, available
    (P.client_line_tags(S="0", BC="145.500", DS="Repeater", ON="Alice", CT="Paris", NN="France", ID="201"),
     ["AV", "", "", "145.500", "Repeater", "Alice", "Paris", "France"], "201"),
    # not available, listen-only, muted; no description and no city
    (P.client_line_tags(S="6", M="1", BC="PC Only", ON="Bob", NN="Germany", ID="202"),
     ["NA", "M", "LO", "PC Only", "", "Bob", "", "Germany"], "202"),
    # absent, every text empty: the line keeps its seven delimiters
    (P.client_line_tags(S="2", ID="203"), ["AB", "", "", "", "", "", "", ""], "203"),
]

# (LogClientList, delimiter key or None, AL of the login answer, privilege word)
CASES = [
    ("OFF", None, "OK", "USER"),
    ("NUMBER", None, "ADMIN", "ADMIN"),
    ("FULL", "|", "NETOWNER", "NETOWNER"),
    ("ID", None, "OWNER", "SERVOWNER"),
]

for mode, delim, al, privilege in CASES:
    empty_logged = threading.Event()
    rx_seen = threading.Event()

    # voice is taken only once the engine has switched reception on after
    # the login: the frames come until it has, and stop once its line is
    # seen, so that no frame meets the socket the stopped client closed
    def voice_until_rx(conn, rx_seen=rx_seen):
        for _ in range(150):
            if rx_seen.is_set() or conn.eof or conn.closed:
                return None
            conn.send(P.voice(1))
            conn.sleep(200)
        return None
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL=al, ID="7", NT="Net1"), S.expect_line(b"RX0"),
                         S.send(P.networks(["Net1"]) + P.clients_tags([])),
                         S.call(lambda conn: empty_logged.wait(20) and None),
                         S.send(P.clients_tags([c[0] for c in CLIENTS])),
                         S.call(voice_until_rx)])
    port = srv.start()
    d = os.path.join(tmp, mode)
    os.mkdir(d)
    system = {"LogClientList": mode, "LogRx": "YES"}
    if delim is not None:
        system["LogClientListDelimiter"] = delim
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, System=system))
    prog = Program(exe, ["debug", cfg], d)
    what = "%s/%s" % (mode, al)
    if mode == "OFF":
        empty_logged.set()
    else:
        R.check(prog.wait_line("^" + STAMP + r"Clients: 0$"), "%s: empty list: %r" % (what, prog.out))
        empty_logged.set()
    R.check(prog.wait_line("^" + STAMP + r"RX is started: Alice; Paris$"), "%s: RX start line: %r" % (what, prog.out))
    rx_seen.set()
    # a frame the server was sending as the line came reaches the client before it stops
    time.sleep(0.3)
    code = prog.finish(signal.SIGINT)
    srv.stop()
    out = prog.out
    R.check(code == 0, "%s: exit 0 on SIGINT, got %r" % (what, code))
    R.check(srv.errors == [], "%s: server script: %r" % (what, srv.errors))
    R.check([l[25:] for l in out if re.match("^" + STAMP + "Logged in at phase 1 as ", l)] ==
            ["Logged in at phase 1 as " + privilege], "%s: privilege line: %r" % (what, out))

    rx = next((i for i, l in enumerate(out) if l.endswith("RX is started: Alice; Paris")), len(out))
    lists = [(l[:23], l[25:]) for l in out[:rx] if re.match("^" + STAMP + "Clients?: ", l)]
    texts = [t for _, t in lists]
    if mode == "OFF":
        R.check(texts == [], "%s: no client-list line: %r" % (what, texts))
        continue
    D = delim or ";"
    want = ["Clients: 0", "Clients: 3"]
    if mode in ("FULL", "ID"):
        want += ["Client: " + D.join(fields + ([cid] if mode == "ID" else [])) for _, fields, cid in CLIENTS]
    R.check(texts == want, "%s: list lines\n  got  %r\n  want %r" % (what, texts, want))
    # the lines of one list share the stamp of its count line
    big = [s for s, t in lists[1:]]
    R.check(len(set(big)) == 1, "%s: one stamp for the list of three: %r" % (what, big))

R.done()
