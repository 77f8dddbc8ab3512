"""The Windows program starts no script. Run under Wine with the program's
path. Every script setting names a batch file that writes a marker when it
runs: the reception and transmission hook, the recorder's script, the
refused-password script, the connect, hour and informer sound scripts, the
audio time-out script. A talker whose callsign and city hold what cmd.exe
reads as commands of its own ('&', a quote) is received, its reception
starts and stops, and is recorded: no batch file runs and no command of the
texts runs. The recorder reports its script's command line as run (the
Windows build's "EXEC:" line) and the hooks report nothing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

from kyv_program import STAMP, Program, Results, wine_env, wine_sound_devices, write_config
from kyv_program import win_path as win
from kyv_test_server import KyvTestServer, P, S

exe = os.path.abspath(sys.argv[1])
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
if not exe.lower().endswith(".exe"):
    print("FAIL: the Windows program is needed: %r" % exe)
    sys.exit(1)
R = Results()
d = tempfile.mkdtemp(prefix="kyvwinscripts-")


RAN = os.path.join(d, "ran.txt")
BAT = os.path.join(d, "hook.bat")
with open(BAT, "w", newline="") as f:
    f.write('@echo %%*>>"%s"\r\n' % win(RAN))
PLANTED = [os.path.join(d, "pwned1.txt"), os.path.join(d, "pwned2.txt")]
TALKER = P.client_line_tags(S="0", BC="145.500", ON="N0X&echo>%s" % win(PLANTED[0]),
                            CT='"&echo>%s&"' % win(PLANTED[1]), NN='a\\" & b', ID="201")

in_dev, out_dev = wine_sound_devices(prefix, exe, d)
R.check(in_dev and out_dev, "the program lists Wine's sound devices: %r %r" % (in_dev, out_dev))
srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"),
                     S.expect_line(b"RX0"), S.send(P.networks(["Net1"]) + P.clients_tags([TALKER])),
                     S.repeat(20, [S.send(P.voice(1)), S.wait(100)]), S.send(P.keepalive()), S.hold(60000)])
port = srv.start()
script = win(BAT)
cfg = write_config(os.path.join(d, "kyvconsole.cfg.win"), {
    "Auth": {"Callsign": "N0CALL", "OperatorName": "Op", "Password": "s3cret", "EMailAddress": "op@example.net",
             "City": 'C&echo>%s' % win(PLANTED[0]), "Country": "Land", "ClientType": "GATEWAY",
             "BandChannel": "145.500"},
    "Server": {"ServerAddress": "127.0.0.1", "ServerPort": port, "Network": "Net1", "RxTxHookScript": script,
               "InvalidStaticPasswordScript": script},
    "Internet": {"ConnectTimeout": 5, "ActivityTimeout": 30},
    "Manager": {"DynamicPasswordMode": "NO"},
    "Audio": {"InDevice": in_dev or "", "OutDevice": out_dev or "", "AudioDeadScript": script},
    "Radio": {"PTT": "FILE:%s" % win(d + "/ptt"), "COS": "FILE:%s" % win(d + "/cos"), "PTTEnabled": "YES"},
    "Sounds": {"ConnectSoundExtEnabled": "YES", "ConnectSoundExtScript": script, "EnableConnect": "YES"},
    "Hours": {"ExtEnabled": "YES", "ExtScript": script},
    "Informer": {"ExtEnabled": "1", "ExtScript": script},
    "Recorder": {"Enabled": "YES", "Dir": win(d + "/rec"), "Script": script},
    "System": {"WriteDir": win(d), "LogRx": "YES", "LogExec": "YES", "LogRecorder": "YES"}})
prog = Program(prefix[0], prefix[1:] + [exe, "debug", win(cfg)], d, cwd=d, env=wine_env(d))
R.check(prog.wait_line(r"RX is stopped|RX stop", 90), "the reception starts and stops: %r" % prog.out[-8:])
# The recorder's line comes once the recording is closed.
R.check(prog.wait_line("^" + STAMP + r"EXEC: .*hook\.bat", 30),
        "the recorder reports its script's command line as run: %r" % prog.out[-8:])
time.sleep(3)  # what a started script would write has come by now
prog.p.kill()
prog.finish(timeout=30)
srv.stop()
R.check(not [l for l in prog.out if "RXTX hook exec" in l or "EXEC: error" in l or "EXEC: Busy" in l],
        "no hook line, no error of a start: %r" % [l for l in prog.out if "EXEC" in l])
# The recording is a WAVE file whose header gives its length, as standard
# readers take it, and the "EXEC:" line ends in that length in ms.
recs = [os.path.join(root, n) for root, _, names in os.walk(os.path.join(d, "rec")) for n in names
        if n.endswith(".wav")]
R.check(len(recs) == 1, "one recording: %r" % recs)
execs = [l.rstrip("\r") for l in prog.out if re.search(r"EXEC: .*hook\.bat", l)]
for rec in recs[:1]:
    data = os.path.getsize(rec) - 44
    try:
        with wave.open(rec, "rb") as w:
            frames, rate, width, channels = w.getnframes(), w.getframerate(), w.getsampwidth(), w.getnchannels()
    except (wave.Error, EOFError) as e:
        frames, rate, width, channels = -1, 0, 0, 0
        R.check(False, "the recording is a WAVE file: %s" % e)
    R.check(data > 0 and frames == data // 2 and (rate, width, channels) == (8000, 2, 1),
            "the header gives the %d bytes of sound: %d frames, %d Hz, %d bytes, %d channels"
            % (data, frames, rate, width, channels))
    soxi = shutil.which("soxi")
    R.check(soxi is not None, "soxi is there to read the recording")
    if soxi:
        r = subprocess.run([soxi, "-s", rec], capture_output=True)
        R.check(r.returncode == 0 and r.stdout.strip() == str(data // 2).encode(),
                "sox reads %d samples: %r %r" % (data // 2, r.stdout, r.stderr))
    R.check(len(execs) == 1 and execs[0].endswith(" %d" % (data // 2 // 8)),
            "the EXEC line gives the length, %d ms: %r" % (data // 2 // 8, execs))
R.check(not os.path.exists(RAN), "no batch file ran: %r" % (open(RAN).read() if os.path.exists(RAN) else ""))
for p in PLANTED:
    R.check(not os.path.exists(p), "no command of the texts ran: %s" % p)
R.done()
