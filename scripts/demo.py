#!/usr/bin/env python3
"""A whole session of the client against the bundled test server, for a
first look: it connects and logs in, receives a voice message (the radio's
transmit line goes on while it plays), gets a private message and answers it
automatically, transmits when the carrier file appears, and stops cleanly.

    python3 scripts/demo.py <path of KyvClientConsole> [work directory]

The configuration it runs with is kyvconsole.cfg.sample with the test
server's port and the work directory filled in; the radio lines are marker
files in that directory and the sound devices are the card-less ALSA devices
of tests/support/alsa. Ends with the client's exit code (0 after a clean
stop), or 1 when a step of the session did not happen.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from kyv_test_server import KyvTestServer, P, S  # noqa: E402


def main():
    exe = os.path.abspath(sys.argv[1])
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="kyvdemo-")
    os.makedirs(work, exist_ok=True)
    cos = os.path.join(work, "cos")
    ptt = os.path.join(work, "ptt")
    for f in (cos, ptt):
        if os.path.exists(f):
            os.remove(f)
    seen = {"ptt_during_rx": False}
    done = threading.Event()

    def watch_ptt(conn):
        # The transmit line is keyed while the received voice plays.
        end = time.monotonic() + 5
        while time.monotonic() < end and not seen["ptt_during_rx"]:
            seen["ptt_during_rx"] = os.path.exists(ptt)
            time.sleep(0.02)

    def carrier_on(conn):
        open(cos, "w").close()

    def carrier_off(conn):
        os.remove(cos)

    speaker = P.client_line_tags(ID="101", ON="DL1ABC Anna", BC="PC Only", CL="Berlin", NN="Germany",
                                 S=P.status_pair(client_type=2))
    own = P.client_line_tags(ID="7", ON="N0CALL Demo", BC="145.500 FM", CL="Springfield", NN="Nowhere",
                             S=P.status_pair(client_type=1))
    voice = []
    for _ in range(10):  # two seconds of voice
        voice += [S.send(P.voice(1)), S.wait(200)]
    voice.append(S.send(P.keepalive()))  # the talker's end
    script = [
        S.expect_login(),
        S.handshake(SV=2014000, AL="OK", ID="7", NT="DemoNet"),
        S.expect_line(b"RX0"),
        S.send(P.networks(["DemoNet"]) + P.clients_tags([speaker, own])),
        S.wait(1500),
    ] + voice + [
        S.call(watch_ptt),
        S.wait(1500),
        S.send(P.message("101", ["Hello from Berlin"], private=True)),
        S.expect(rb"unattended[^\n]*\n", timeout_ms=5000),
        S.wait(1000),
        S.call(carrier_on),
        S.expect_line(b"TX0", timeout_ms=10000),
        S.send(P.tx_approve(2)),
        S.expect(rb"TX1\r\n", timeout_ms=10000),
        S.wait(1500),
        S.call(carrier_off),
        # The last, padded frame ends the transmission; the receive request follows.
        S.expect(rb"RX0\r\n", timeout_ms=10000),
        S.wait(1500),
        S.call(lambda conn: done.set()),
    ]
    srv = KyvTestServer(script)
    port = srv.start()

    with open(os.path.join(ROOT, "kyvconsole.cfg.sample"), encoding="utf-8") as f:
        cfg_text = f.read().replace("@SERVER_PORT@", str(port)).replace("@DEMO_DIR@", work)
    cfg = os.path.join(work, "kyvconsole.cfg.unix")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write(cfg_text)

    env = dict(os.environ)
    env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + os.path.join(ROOT, "tests", "support", "alsa",
                                                                        "kyv-asound.conf")
    env["KYV_ALSA_DIR"] = work
    env["JACK_NO_START_SERVER"] = "1"
    print("demo: test server on 127.0.0.1:%d, configuration %s" % (port, cfg), flush=True)
    client = subprocess.Popen([exe, "debug", cfg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = []

    def pump():
        for raw in client.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            out.append(line)
            print(line, flush=True)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    problems = []
    end = time.monotonic() + 90
    while time.monotonic() < end and not done.is_set() and not srv.errors and client.poll() is None:
        time.sleep(0.1)
    if not done.is_set() and not srv.errors:
        problems.append("the session did not reach its end")
    if client.poll() is None:
        client.send_signal(signal.SIGINT)
    try:
        code = client.wait(timeout=20)
    except subprocess.TimeoutExpired:
        client.kill()
        code = client.wait()
    reader.join(timeout=5)
    srv.stop()
    problems += list(srv.errors)
    if not seen["ptt_during_rx"]:
        problems.append("the transmit line was not keyed while the voice played")
    print("demo: client ended with exit code %d" % code, flush=True)
    for p in problems:
        print("demo: PROBLEM: %s" % p, flush=True)
    sys.exit(code if code != 0 else (1 if problems else 0))


if __name__ == "__main__":
    main()
