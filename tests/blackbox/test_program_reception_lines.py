"""Every reception that the server sends has its start and end lines ("RX is
started", "RX is stopped") and the hook's RXSTART and RXSTOP calls, whether or
not the server names its talker, end to end with the test server and FILE
lines: the server grants no list at all (SEF 1, NOLIST) and sends no speaker
information, two receptions in a row; a count-only list (granted, and sent
where a full list was granted); the talker named by speaker information; a
talker without an ID in a full list, followed without a gap by a named one
(the change of talker is reported, the reception ends once). A talker that
nobody names is reported by the bare "RX is started"; the hook gets its empty
client ID as the program passes every empty argument (a blank)."""
import os
import re
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, Results, base_config, logging_hook, run_parallel, wait_for, write_config
from kyv_test_server import KyvTestServer, P, S

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvrxlines-")
ALICE = P.client_line_tags(ID="5", ON="Alice")


def voice(index, seconds):
    return [S.repeat(int(seconds * 5), [S.send(P.voice(index)), S.wait(200)])]


STOP = [S.send(b"\x00")]

# (name, the server's extension flags, what it sends after the networks,
#  the receptions, the "RX is" lines expected, the hook's calls expected)
CASES = [
    ("nolist", 1, b"", voice(1, 2) + STOP + [S.wait(1500)] + voice(1, 1) + STOP,
     ["RX is started", "RX is stopped", "RX is started", "RX is stopped"],
     ["RXSTART [ ]", "RXSTOP [ ]", "RXSTART [ ]", "RXSTOP [ ]"]),
    ("count-list", 2, P.client_count(3), voice(1, 2) + STOP,
     ["RX is started", "RX is stopped"], ["RXSTART [ ]", "RXSTOP [ ]"]),
    ("count-list-for-a-full-one", 0, P.clients_tags([ALICE]) + P.client_count(3), voice(2, 2) + STOP,
     ["RX is started", "RX is stopped"], ["RXSTART [ ]", "RXSTOP [ ]"]),
    ("speaker-info", 1 | P.SEF_SPEAKER_INFO, P.speaker_info(P.client_line_tlv(id="9", callsign="Bob")),
     voice(1, 2) + STOP, ["RX is started: Bob", "RX is stopped"], ["RXSTART [9]", "RXSTOP [9]"]),
    ("talker-without-id-then-named", 0, P.clients_tags([P.client_line_tags(ON="Ghost"), ALICE]),
     voice(1, 1) + voice(2, 1) + STOP, ["RX is started: Ghost", "RX is started: Alice", "RX is stopped"],
     ["RXSTART [ ]", "RXSTART [5]", "RXSTOP [5]"]),
]


def rx_lines(out):
    return [re.sub("^" + STAMP, "", l) for l in out if re.match(STAMP + "RX is ", l)]


def read_calls(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def case(name, sef, lists, rx, want_lines, want_calls):
    d = os.path.join(tmp, name)
    os.mkdir(d)
    hook = logging_hook(d, '"$1 [$9]"')
    script = [S.expect_login(), S.handshake(SV=2014000, AL="OK", SEF=sef, ID="7", NT="Net1"), S.expect_line(b"RX0"),
              S.send(P.networks(["Net1"]) + lists), S.wait(500)] + rx + [S.hold(60000)]
    srv = KyvTestServer(script)
    port = srv.start()
    cfg = write_config(os.path.join(d, "run.cfg"), base_config(d, port, Server={"RxTxHookScript": hook}))
    prog = Program(exe, ["debug", cfg], d)
    done = wait_for(lambda: len(rx_lines(prog.out)) >= len(want_lines) and
                    len(read_calls(hook + ".log")) >= len(want_calls), 20)
    time.sleep(0.5)  # nothing more comes
    code = prog.finish(signal.SIGINT, timeout=20)
    srv.stop()
    R.check(done and code == 0, "%s: the receptions end, a clean stop (%r): %r" % (name, code, prog.out[-6:]))
    R.check(rx_lines(prog.out) == want_lines, "%s: the reception lines: %r" % (name, rx_lines(prog.out)))
    R.check(read_calls(hook + ".log") == want_calls, "%s: the hook's calls: %r" % (name, read_calls(hook + ".log")))
    R.check(not os.path.exists(os.path.join(d, "ptt")), "%s: PTT down" % name)


run_parallel(case, CASES)
R.done()
