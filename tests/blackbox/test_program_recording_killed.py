"""A recording cut by a crash: the program is killed (SIGKILL) twelve
seconds into a reception. What it recorded is still a WAVE file that sox and
Python's wave module read, holding all of the received audio but at most
its last two seconds."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

from kyv_program import Program, base_config, write_config  # puts tests/support on the path
from kyv_peer_check import require_tool, run_tests
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]

ALICE = P.client_line_tags(S="0", BC="145.500", ON="Alice", CT="Paris", NN="France", ID="201")
FRAME_SECONDS = 0.2  # five blocks of 40 ms


def test_killed_recording_is_a_valid_wave_file():
    require_tool("sox")
    d = tempfile.mkdtemp(prefix="kyvreckill-")
    sent = []
    lock = threading.Lock()

    def voice(conn):
        with lock:
            sent.append(time.monotonic())
        return P.voice(1)

    # a little slower than real time, so that nothing is dropped to catch up
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                         S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([ALICE])),
                         S.repeat(150, [S.call(voice), S.wait(200)]), S.hold(30000)])
    port = srv.start()
    rec_dir = os.path.join(d, "rec")
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(
        d, port, Recorder={"Enabled": "YES", "Dir": rec_dir}))
    prog = Program(exe, ["debug", cfg], d)
    try:
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            with lock:
                if len(sent) >= 60:
                    break
            time.sleep(0.01)
        with lock:
            frames = len(sent)
        prog.p.send_signal(signal.SIGKILL)
        prog.finish(timeout=20)
    finally:
        srv.stop()
    assert frames >= 60, "the voice did not run: %r" % prog.out[-20:]
    files = [os.path.join(r, f) for r, _, fs in os.walk(rec_dir) for f in fs if f.endswith(".wav")]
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


sys.exit(run_tests([test_killed_recording_is_a_valid_wave_file]))
