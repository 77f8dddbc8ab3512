"""Recordings under each umask: the folders that the recorder makes (its
folder and rec/YYYY/MM/DD), each .wav file, and the other files of the run
(the log) are writable by no other users, whatever the umask (0, 002, 077),
which narrows what the program gives them (folders 0775, recordings 0664,
the log 0644: its content is its owner's alone); a reception is recorded
under each."""
import os
import signal
import sys
import tempfile

from kyv_program import Program, Results, base_config, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")

for umask in (0o000, 0o002, 0o077):
    label = "umask %03o" % umask
    d = tempfile.mkdtemp(prefix="kyvrecmask-")
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(10, [S.send(P.voice(1)), S.wait(100)]), S.hold(30000)])
    port = srv.start()
    rec = os.path.join(d, "rec")
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Recorder={"Enabled": "YES", "Dir": rec}))
    prog = Program(exe, ["nostdout", cfg], d, umask=umask)

    def recordings():
        return [os.path.join(r, f) for r, _, fs in os.walk(rec) for f in fs if f.endswith(".wav")]
    recorded = wait_for(lambda: recordings() != [], timeout=30)
    code = prog.finish(signal.SIGINT)
    srv.stop()
    R.check(recorded and code == 0, "%s: a reception is recorded, exit 0: %r" % (label, os.listdir(d)))
    # all that the run made: the recordings, their folders, the log
    made = [os.path.join(r, n) for r, ds, fs in os.walk(d) for n in ds + fs if n != "run.cfg"]
    for path in made:
        st = os.lstat(path)
        want = (0o775 if os.path.isdir(path) else 0o664 if path.endswith(".wav") else 0o644) & ~umask
        R.check(st.st_mode & 0o7777 == want, "%s: %s has mode %04o, expected %04o" %
                (label, os.path.relpath(path, d), st.st_mode & 0o7777, want))
    R.check(len(made) == 6 and os.path.join(d, "kyv.log") in made, "%s: the recorder's folders and files, the log: %r" % (label, made))

R.done()
