"""A recording cut by a stop: SIGTERM four seconds into a reception. The
recorder finishes the file, and its "RECORDER: file is written" line names
it before the run's "Aborted [SIGTERM]"; exit 0."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

from kyv_program import STAMP, Program, base_config, write_config  # puts tests/support on the path
from kyv_peer_check import run_tests
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]

ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")


def test_stopped_recording_is_logged():
    d = tempfile.mkdtemp(prefix="kyvrecstop-")
    sent = []
    lock = threading.Lock()

    def voice(conn):
        with lock:
            sent.append(time.monotonic())
        return P.voice(1)

    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(150, [S.call(voice), S.wait(200)]), S.hold(30000)])
    port = srv.start()
    rec_dir = os.path.join(d, "rec")
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, port, Recorder={"Enabled": "YES", "Dir": rec_dir}, System={"LogRecorder": "YES"}))
    prog = Program(exe, ["debug", cfg], d)
    try:
        assert prog.wait_line("^" + STAMP + r"RX is started: ", 30), "no reception: %r" % prog.out[-20:]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with lock:
                if len(sent) >= 20:
                    break
            time.sleep(0.01)
        code = prog.finish(signal.SIGTERM, timeout=20)
    finally:
        srv.stop()
    files = [os.path.join(r, f) for r, _, fs in os.walk(rec_dir) for f in fs if f.endswith(".wav")]
    assert code == 0, "exit %r: %r" % (code, prog.out[-20:])
    assert len(files) == 1, "one recording, got %r" % files
    out = prog.out
    written = [i for i, l in enumerate(out) if re.match("^" + STAMP + "RECORDER: file is written: ", l)]
    aborted = [i for i, l in enumerate(out) if re.match("^" + STAMP + r"Aborted \[SIGTERM\]$", l)]
    assert len(written) == 1 and aborted and written[0] < aborted[0], "the recorder's line: %r" % out[-20:]
    assert os.path.basename(files[0]) in out[written[0]], "names the file %r: %r" % (files[0], out[written[0]])


sys.exit(run_tests([test_stopped_recording_is_logged]))
