#!/usr/bin/env python3
"""A whole session of the client against the bundled test server, for a
first look: it connects and logs in, receives a voice message (the radio's
transmit line goes on while it plays), gets a private message and answers it
automatically, transmits when the carrier file appears, and stops cleanly.

    python3 scripts/demo.py <path of KyvClientConsole> [work directory]

Without a work directory it makes one (kyvdemo-* in the temporary folder)
and removes it at its end, also when it is stopped with Ctrl-C, SIGTERM or
SIGHUP; a work directory given is left as it is.

The configuration it runs with is a copy of kyvconsole.cfg.sample with the
demo's own values: the test server, radio lines that are marker files in the
work directory, and the card-less ALSA devices kyvpacedin and kyvpacedout of
tests/support/alsa, whose pipes this script feeds and drains at the rates
below, so the client runs at a sound card's pace (tests/support/kyv_pacer.py).
At the end it shows the rates the devices kept and the client's processor
time while it was idle. Ends with the client's exit code (0 after a clean
stop), or 1 when a step of the session did not happen.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from kyv_pacer import PacedPipes  # noqa: E402
from kyv_test_server import KyvTestServer, P, S  # noqa: E402

CAPT_RATE = 48000
PLAY_RATE = 44100
CAPT_FACTOR = 2  # the client's capture reads, in 40 ms blocks (the sample's InFactor)


def config_from_sample(text, values):
    """The sample's text with values ({section: {key: value}}) set: a key's
    line, commented out or not, takes the value; a key the section lacks is
    added under its heading."""
    lines = text.splitlines()
    section = None
    left = {s: dict(kv) for s, kv in values.items()}
    for i, line in enumerate(lines):
        m = re.match(r"\s*\[([^]]+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"\s*;?\s*([A-Za-z]+)\s*=", line)
        if m and section in left and m.group(1) in left[section]:
            lines[i] = "%s=%s" % (m.group(1), left[section].pop(m.group(1)))
    for s, kv in left.items():
        if not kv:
            continue
        add = ["%s=%s" % item for item in kv.items()]
        heads = [i for i, line in enumerate(lines) if line.strip() == "[%s]" % s]
        if heads:
            lines[heads[0] + 1:heads[0] + 1] = add
        else:
            lines += ["", "[%s]" % s] + add
    return "\n".join(lines) + "\n"


def cpu_seconds(pid):
    """The user and system time of a process so far (Linux), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


class Stopped(Exception):
    """SIGTERM or SIGHUP: the demo ends as after Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def stop_by_signal(signum, frame):
    raise Stopped(signum)


def hold_signals():
    """From now on the demo is ending: a further Ctrl-C, SIGTERM or SIGHUP
    must not cut its clean-up short."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)


def main():
    exe = os.path.abspath(sys.argv[1])
    own_work = len(sys.argv) <= 2
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_by_signal)
    work = os.path.abspath(sys.argv[2]) if not own_work else tempfile.mkdtemp(prefix="kyvdemo-")
    code = 1
    try:
        code = session(exe, work)
    except KeyboardInterrupt:
        code = 128 + signal.SIGINT
    except Stopped as e:
        code = 128 + e.signum
    finally:
        hold_signals()
        if own_work:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


def session(exe, work):
    """The whole session in work; returns the exit code. Whatever ends it (a
    signal included), the client is stopped and waited for, and the server
    and the pacer are stopped, before it returns."""
    os.makedirs(work, exist_ok=True)
    cos = os.path.join(work, "cos")
    ptt = os.path.join(work, "ptt")
    for f in (cos, ptt):
        if os.path.exists(f):
            os.remove(f)
    seen = {"ptt_during_rx": False}
    done = threading.Event()
    marks = {}
    pacer = PacedPipes(work, CAPT_RATE, PLAY_RATE, CAPT_RATE // 25 * CAPT_FACTOR)
    state = {}

    def mark(name):
        # The pacer's counters and the client's processor time at a step.
        def take(conn):
            client = state.get("client")
            marks[name] = (time.monotonic(), pacer.stats(), cpu_seconds(client.pid) if client else None)
        return take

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
    voice_start = []

    def voice_due(k):
        # Message k of the voice is due 0.2 s * k after the first: a talker's
        # pace, not stretched by the time the sending itself takes.
        def wait(conn):
            if not voice_start:
                voice_start.append(time.monotonic())
            delay = voice_start[0] + 0.2 * k - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return wait

    voice = []
    for i in range(10):  # two seconds of voice, five 40 ms blocks a message
        voice += [S.call(voice_due(i)), S.send(P.voice(1))]
        if i in (3, 9):  # the playback's pace, between these two
            voice.append(S.call(mark("play%d" % i)))
    voice.append(S.call(voice_due(10)))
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
        # The courtesy sound, then the client idles, capturing in the background.
        S.wait(1000),
        S.call(mark("idle0")),
        S.wait(2500),
        S.call(mark("idle1")),
        S.call(lambda conn: done.set()),
    ]
    srv = KyvTestServer(script)
    port = srv.start()
    try:
        return run_client(exe, work, srv, port, pacer, state, marks, seen, done)
    finally:
        # Reached on a signal too: nothing the session started outlives it,
        # and a second signal does not cut this short.
        hold_signals()
        if not state.get("stopped"):
            state["stopped"] = True
            client = state.get("client")
            if client is not None:
                end_client(client)
            srv.stop()
            try:
                pacer.stop()
            except AttributeError:  # stopped before it started
                pass


def end_client(client):
    """Stops the client as Ctrl-C does and returns its exit code."""
    if client.poll() is None:
        client.send_signal(signal.SIGINT)
    try:
        return client.wait(timeout=20)
    except subprocess.TimeoutExpired:
        client.kill()
        return client.wait()


def run_client(exe, work, srv, port, pacer, state, marks, seen, done):
    ptt = os.path.join(work, "ptt")
    cos = os.path.join(work, "cos")

    with open(os.path.join(ROOT, "kyvconsole.cfg.sample"), encoding="utf-8") as f:
        cfg_text = config_from_sample(f.read(), {
            "Server": {"ServerAddress": "127.0.0.1", "ServerPort": port},
            "Audio": {"InDevice": "ALSA:kyvpacedin", "OutDevice": "ALSA:kyvpacedout", "InSampleRate": CAPT_RATE,
                      "OutSampleRate": PLAY_RATE, "InFactor": CAPT_FACTOR},
            "Radio": {"PTT": "FILE:%s" % ptt, "COS": "FILE:%s" % cos, "LIGHT": "FILE:%s" % os.path.join(work, "light")},
            "System": {"WriteDir": work, "LogFile": os.path.join(work, "kyvclient.log"),
                       "PidFile": os.path.join(work, "kyvclient.pid")}})
    cfg = os.path.join(work, "kyvconsole.cfg.unix")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write(cfg_text)

    env = dict(os.environ)
    env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + os.path.join(ROOT, "tests", "support", "alsa",
                                                                        "kyv-asound.conf")
    env["KYV_ALSA_DIR"] = work
    env["JACK_NO_START_SERVER"] = "1"
    print("demo: test server on 127.0.0.1:%d, configuration %s" % (port, cfg), flush=True)
    pacer.start()
    client = subprocess.Popen([exe, "debug", cfg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    state["client"] = client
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
    code = end_client(client)
    reader.join(timeout=5)
    state["stopped"] = True
    srv.stop()
    pacer.stop()
    show_pace(marks)
    problems += list(srv.errors)
    if not seen["ptt_during_rx"]:
        problems.append("the transmit line was not keyed while the voice played")
    print("demo: client ended with exit code %d" % code, flush=True)
    for p in problems:
        print("demo: PROBLEM: %s" % p, flush=True)
    return code if code != 0 else (1 if problems else 0)


def show_pace(marks):
    """The rates at which the devices' data really went, from the pacer's
    counters between two steps, and the client's processor time while idle."""
    for side, a, b in (("capture", "idle0", "idle1"), ("playback", "play3", "play9")):
        if a in marks and b in marks:
            s0, s1 = marks[a][1][side], marks[b][1][side]
            span = s1["data_time"] - s0["data_time"]
            if span > 0:
                print("demo: %s device: %d frames/s over %.2f s (its rate %d Hz)"
                      % (side, round((s1["data_frames"] - s0["data_frames"]) / span), span, s1["nominal"]),
                      flush=True)
    if "idle0" in marks and "idle1" in marks and marks["idle0"][2] is not None and marks["idle1"][2] is not None:
        (t0, _, c0), (t1, _, c1) = marks["idle0"], marks["idle1"]
        print("demo: the client idle: %.1f %% of a core over %.2f s" % (100 * (c1 - c0) / (t1 - t0), t1 - t0),
              flush=True)


if __name__ == "__main__":
    main()
