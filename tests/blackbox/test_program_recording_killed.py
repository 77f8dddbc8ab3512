"""A recording cut by a crash: the program is killed (SIGKILL) twelve
seconds into a reception. What it recorded is still a WAVE file that sox and
Python's wave module read, holding all of the received audio but at most
its last two seconds. And one cut by a stop: SIGTERM four seconds into a
reception; the recorder finishes the file, and its "RECORDER: file is
written" line names it before the run's "Aborted [SIGTERM]"; exit 0."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

from kyv_program import STAMP, Program, base_config, write_config  # puts tests/support on the path
from kyv_peer_check import require_tool, run_tests
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]

ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")
FRAME_SECONDS = 0.2  # five blocks of 40 ms


class Reception:
    """A server that sends voice of Alice after the login, a frame every
    200 ms, to a `debug` run that records it into rec_dir."""

    def __init__(self, prefix, **system):
        d = tempfile.mkdtemp(prefix=prefix)
        self.sent = []
        self.lock = threading.Lock()

        def voice(conn):
            with self.lock:
                self.sent.append(time.monotonic())
            return P.voice(1)

        # a little slower than real time, so that nothing is dropped to catch up
        self.srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                                  S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                                  S.repeat(150, [S.call(voice), S.wait(200)]), S.hold(30000)])
        port = self.srv.start()
        self.rec_dir = os.path.join(d, "rec")
        cfg = write_config(os.path.join(d, "run.cfg"), base_config(
            d, port, Recorder={"Enabled": "YES", "Dir": self.rec_dir}, System=system))
        self.prog = Program(exe, ["debug", cfg], d)

    def frames(self, count, timeout=40):
        """The frames sent once count were, or the timeout passed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.sent) >= count:
                    break
            time.sleep(0.01)
        with self.lock:
            return len(self.sent)

    def files(self):
        return [os.path.join(r, f) for r, _, fs in os.walk(self.rec_dir) for f in fs if f.endswith(".wav")]


def test_killed_recording_is_a_valid_wave_file():
    require_tool("sox")
    r = Reception("kyvreckill-")
    prog = r.prog
    try:
        frames = r.frames(60)
        prog.p.send_signal(signal.SIGKILL)
        prog.finish(timeout=20)
    finally:
        r.srv.stop()
    assert frames >= 60, "the voice did not run: %r" % prog.out[-20:]
    files = r.files()
    assert len(files) == 1, "one recording, got %r" % files
    name = files[0]
    received = frames * FRAME_SECONDS
    size = os.path.getsize(name)

    # sox by the header and by what it decodes
    header_samples = int(subprocess.run(["soxi", "-s", name], capture_output=True, check=True).stdout)
    decoded = subprocess.run(["sox", name, "-t", "raw", "-e", "signed", "-b", "16", "-"], capture_output=True)
    assert decoded.returncode == 0, decoded.stderr
    decoded_samples = len(decoded.stdout) // 2
    with wave.open(name, "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 8000)
        wave_frames = w.getnframes()
        wave_read = len(w.readframes(wave_frames)) // 2
    detail = "file %d bytes, %d frames received: sox header %d, decoded %d, wave %d/%d samples" % (
        size, frames, header_samples, decoded_samples, wave_frames, wave_read)
    assert header_samples == decoded_samples == wave_frames == wave_read, detail
    assert header_samples * 2 + 44 <= size, detail
    assert header_samples >= (received - 2.0) * 8000, detail
    assert header_samples <= received * 8000, detail


def test_stopped_recording_is_logged():
    r = Reception("kyvrecstop-", LogRecorder="YES")
    prog = r.prog
    try:
        assert prog.wait_line("^" + STAMP + r"RX is started: ", 30), "no reception: %r" % prog.out[-20:]
        r.frames(20, 30)
        code = prog.finish(signal.SIGTERM, timeout=20)
    finally:
        r.srv.stop()
    files = r.files()
    assert code == 0, "exit %r: %r" % (code, prog.out[-20:])
    assert len(files) == 1, "one recording, got %r" % files
    out = prog.out
    written = [i for i, l in enumerate(out) if re.match("^" + STAMP + "RECORDER: file is written: ", l)]
    aborted = [i for i, l in enumerate(out) if re.match("^" + STAMP + r"Aborted \[SIGTERM\]$", l)]
    assert len(written) == 1 and aborted and written[0] < aborted[0], "the recorder's line: %r" % out[-20:]
    assert os.path.basename(files[0]) in out[written[0]], "names the file %r: %r" % (files[0], out[written[0]])


sys.exit(run_tests([test_killed_recording_is_a_valid_wave_file, test_stopped_recording_is_logged]))
