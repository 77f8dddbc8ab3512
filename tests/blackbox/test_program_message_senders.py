"""Private messages whose sender has no ID (empty, or blanks and control
bytes only) with the automatic reply on: the message is logged, no reply is
sent or claimed, and the link stays up; a sender with an ID around blanks
still gets its one reply, to the bare ID."""
import os
import re
import signal
import sys
import tempfile
import threading

from kyv_program import STAMP, Program, Results, base_config, write_config
from kyv_test_server import KyvTestServer, P, S, client_items

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvmsgfrom-")
AUTO = "Gateway unattended"

done = threading.Event()
eve = P.client_line_tags(ID="101", ON="Eve", NN="Land")
SENDERS = [("empty", b""), ("blanks", b"   "), ("control bytes", b" \t\x01\x1f "), ("an ID in blanks", b"  101 ")]
script = [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"),
          S.send(P.networks(["Net1"]) + P.clients_tags([eve]))]
for name, sender in SENDERS:
    script += [S.wait(300), S.send(P.message(sender, ["from " + name], private=True))]
# A dropped link is followed by a new login about a second later: the
# script stays long enough to see one.
script += [S.wait(2500), S.call(lambda conn: done.set()), S.hold(20000)]
srv = KyvTestServer(script)
port = srv.start()
cfg = write_config(os.path.join(tmp, "run.cfg"), base_config(tmp, port, Message={"PrivateAutoResponse": AUTO},
                                                             Server={"ServerReconnectInterval": 1000}))
prog = Program(exe, ["debug", cfg], tmp)
R.check(done.wait(30), "the server's script ran to its end: %r" % prog.out[-10:])
R.check(prog.finish(signal.SIGINT) == 0, "exit 0 on SIGINT")
srv.stop()
out = prog.out
R.check(srv.errors == [], "server script: %r" % srv.errors)
R.check(len(srv.connections) == 1, "one link for all the messages, got %d: %r" % (len(srv.connections), out[-20:]))
for bad in (r"Peer disconnected$", r"Disconnected OK$", r"ERROR: ", r"Disconnecting\.\.\.$"):
    found = [l for l in out if re.search("^" + STAMP + bad, l)]
    R.check(not found, "no line %r: %r" % (bad, found))
for name, _ in SENDERS:
    R.check(any(l.endswith("> from " + name) for l in out), "the message from %s is logged" % name)
R.check(sum(l.endswith("Automatic private reply is sent") for l in out) == 1,
        "one reply claimed, for the sender with an ID: %r" % [l for l in out if "reply" in l])
messages = [i for _, i in client_items(srv.connections[0].received) if i.startswith(b"TM")]
R.check(messages == [b"TM:<ID>101</ID><MS>" + AUTO.encode() + b"</MS>"],
        "one reply on the wire, private to 101: %r" % messages)
R.done()
