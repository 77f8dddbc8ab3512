"""The shared test peers behave as the protocol tests rely on: driven here by a
raw socket client (the program's path in argv[1] is not needed)."""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from kyv_peer_base import now_ms  # noqa: E402
from kyv_test_server import (KyvTestServer, P, S, client_items, hex_len, make_len_tag,  # noqa: E402
                             make_tag, parse_login_line, tx_blocks)
from kyv_sysmgr_server import KyvSysMgrServer  # noqa: E402
from kyv_proxies import Danted, HttpProxyStub, Tinyproxy  # noqa: E402
from kyv_peer_check import run_tests  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
LOGIN = (b"CT:" + make_tag("VX", "2014004") + make_tag("EA", "a@b.c") + make_tag("PW", "pw")
         + make_tag("ON", "AB1CD, Op") + make_tag("CL", "2") + make_tag("BC", "PC Only")
         + make_tag("DS", "") + make_tag("NN", "Land") + make_tag("CT", "Town")
         + make_tag("NT", "Net1") + make_tag("CEF", "8")
         + make_tag("U8TF", b"2" + make_len_tag("0", "a@b.c") + make_len_tag("7", "Net1")) + b"\r\n")


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def recv_line(s):
    b = b""
    while not b.endswith(b"\r\n"):
        c = s.recv(1)
        if not c:
            raise EOFError("closed in a line: %r" % b)
        b += c
    return b[:-2]


def recv_all(s):
    b = b""
    while True:
        c = s.recv(65536)
        if not c:
            return b
        b += c


# --------------------------------------------------------------------------
def test_wire_items():
    assert hex_len(127) == b"7F"
    assert hex_len(128) == b"8180"
    assert hex_len(256) == b"820100"
    assert hex_len(65536) == b"83010000"
    assert make_len_tag("2", "") == b""
    assert make_tag("SV", "") == b"<SV></SV>"
    assert len(P.SILENT_GSM_BLOCK) == 65
    assert len(P.voice(3)) == 1 + 2 + 325 and P.voice(3)[:3] == b"\x02\x00\x03"
    assert P.voice_short(258, b"\x11" * 65)[:3] == b"\x81\x01\x02"
    assert P.tx_approve(2) == b"\x01\x00\x02"
    assert P.status_pair(1, muted=True, client_type=0, unicode=True) == b"89"
    assert P.client_line_tlv(id="12", callsign="Ab", status=0, client_type=2) == b"20" + b"202Ab" + b"80212"
    assert P.clients_tags([P.client_line_tags(ID="1", ON="X")]) == \
        b"\x03\x00\x00" + b"1\r\n<ON>X</ON><ID>1</ID>\r\n"
    assert P.client_count(3) == b"\x82" + b"3\r\n"
    assert P.clients_delta([P.delta_delete(0, 2), P.delta_status(5, "89")]) == \
        b"\x84\x00\x002\r\n0000-2\r\n0005*89\r\n"
    assert P.message("42", ["hello"], private=True) == b"\x04" + b"3\r\n42\r\nhello\r\nP\r\n"
    assert P.message("42", [], utf8=True) == b"\x85" + b"2\r\n42\r\nA\r\n"
    assert P.networks(["N1", "N2"]) == b"\x05" + b"2\r\nN1\r\nN2\r\n"
    assert P.ban_line_tlv(client_type=1, callsign="C", admin_utf8="Ad") == b"01" + b"201C" + b"A02Ad"
    assert P.access_line_tlv(marked=True, email_or_id="e@x") == b"00" + b"003e@x"
    assert P.handshake(SV=2014000, AL="OK", SEF=16, ID="7") == \
        b"2014004\r\n<SV>2014000</SV><AL>OK</AL><SEF>16</SEF><ID>7</ID>\r\n"
    d = parse_login_line(LOGIN)
    assert d["VX"] == b"2014004" and d["PW"] == b"pw" and d["CT"] == b"Town"
    assert d["U8TF_type"] == b"2" and d["U8TF_items"] == {"0": b"a@b.c", "7": b"Net1"}
    tx1 = b"TX1\r\n" + P.SILENT_GSM_BLOCK * 5
    tx8 = b"TX8\r\n" + b"\x01" * 65
    items = [i for _, i in client_items(b"P\r\n" + tx1 + tx8 + b"U" + b"N" * 49 + b"RX0\r\nTX")]
    assert items == [b"P", tx1, tx8, b"U" + b"N" * 49, b"RX0"], items
    assert tx_blocks(tx1) == [P.SILENT_GSM_BLOCK] * 5 and tx_blocks(tx8) == [b"\x01" * 65]


def test_server_login_handshake_markers_recording():
    hs = dict(SV=2014000, AL="OK", SEF=P.SEF_SHORT_FRAMES | P.SEF_UTF8, ID="7", NT="Net1",
              BN="backup.test", BP=7001)
    markers = P.keepalive() + P.networks(["Net1"]) + P.voice(1) + P.voice_short(2) + P.tx_approve(1)
    srv = KyvTestServer([S.expect_login(), S.handshake(**hs), S.expect_line(b"RX0"),
                         S.send(markers), S.expect(rb"TX8\r\n.{65}"), S.expect_line(b"P"),
                         S.close()])
    with srv:
        t0 = now_ms()
        c = connect(srv.port)
        c.sendall(LOGIN[:10])
        time.sleep(0.25)
        c.sendall(LOGIN[10:])
        assert recv_line(c) == b"2014004"
        assert recv_line(c) == b"<SV>2014000</SV><AL>OK</AL><SEF>24</SEF><ID>7</ID><NT>Net1</NT>" \
                               b"<BN>backup.test</BN><BP>7001</BP>"
        c.sendall(b"RX0\r\n")
        assert recv_exact(c, len(markers)) == markers
        c.sendall(b"TX0\r\nTX8\r\n" + P.SILENT_GSM_BLOCK + b"P\r\n")
        assert recv_all(c) == b""          # the script closes
        c.close()
        srv.wait_handled()
        t1 = now_ms()
    assert srv.errors == [], srv.errors
    conn = srv.connections[0]
    sent = LOGIN + b"RX0\r\nTX0\r\nTX8\r\n" + P.SILENT_GSM_BLOCK + b"P\r\n"
    assert conn.received == sent
    assert conn.login["NT"] == b"Net1" and conn.login["CEF"] == b"8"
    assert len(conn.chunks) >= 2                      # the login came in two pieces
    ts = [t for t, _ in conn.chunks]
    assert ts == sorted(ts) and t0 <= ts[0] and ts[-1] <= t1
    assert ts[1] - ts[0] >= 100                       # 250 ms pause; the reader may wake late
    items = [i for _, i in client_items(conn.chunks)]
    assert items == [LOGIN[:-2], b"RX0", b"TX0", b"TX8\r\n" + P.SILENT_GSM_BLOCK, b"P"]
    evs = [e["ev"] for e in srv.events]
    assert evs[0] == "accept" and "close" in evs and "send" in evs
    rec = json.loads(srv.record_json())
    assert bytes.fromhex("".join(e["hex"] for e in rec["events"] if e["ev"] == "recv")) == sent


def test_server_close_mid_handshake_and_reset():
    srv = KyvTestServer([[S.expect_login(), S.send(b"2014004\r\n<SV>20"), S.close()],
                         [S.expect_login(), S.close(reset=True)]], per_connection=True)
    with srv:
        c = connect(srv.port)
        c.sendall(LOGIN)
        assert recv_all(c) == b"2014004\r\n<SV>20"
        c.close()
        c = connect(srv.port)
        c.sendall(LOGIN)
        try:
            b = recv_all(c)
            raise AssertionError("no reset, got %r" % b)
        except ConnectionResetError:
            pass
        c.close()
        c = connect(srv.port)                 # beyond the scripts: closed at once
        assert recv_all(c) == b""
        c.close()
        srv.wait_handled()
    assert srv.errors == [], srv.errors
    assert [x.closed_by for x in srv.connections] == ["server"] * 3


def test_server_failed_expectations_are_recorded():
    srv = KyvTestServer([S.expect_login(), S.expect_line(b"RX0", timeout_ms=2000)])
    with srv:
        c = connect(srv.port)
        c.sendall(b"HELLO\r\n")
        srv.wait_handled()
        assert recv_all(c) == b""            # a failed step closes the link
        c.close()
    assert len(srv.errors) == 1 and "login line does not start with CT:" in srv.errors[0], srv.errors
    srv = KyvTestServer([S.expect_login(), S.expect(rb"TX0\r\n", timeout_ms=300)])
    with srv:
        c = connect(srv.port)
        c.sendall(LOGIN + b"P\r\n")
        srv.wait_handled()
        c.close()
    assert len(srv.errors) == 1 and "time-out after 300 ms" in srv.errors[0], srv.errors
    srv = KyvTestServer([S.expect_close(timeout_ms=3000)])
    with srv:
        c = connect(srv.port)
        c.close()
        srv.wait_handled()
    assert srv.errors == [] and srv.connections[0].closed_by == "client"


def test_server_silence_garbage_repeat_and_call():
    import random
    rnd = random.Random(5)
    junk = bytes(rnd.randrange(256) for _ in range(40))
    seen = []
    srv = KyvTestServer([S.garbage(40, seed=5), S.repeat(3, [S.send(P.keepalive()), S.wait(100)]),
                         S.call(lambda conn: seen.append(conn.index) or b"X"), S.hold()])
    with srv:
        c = connect(srv.port)
        t = time.monotonic()
        got = recv_exact(c, 44)
        assert time.monotonic() - t >= 0.15
        assert got == junk + b"\x00\x00\x00X"
        c.settimeout(0.3)
        try:
            c.recv(1)
            raise AssertionError("the server should stay silent")
        except socket.timeout:
            pass
        c.sendall(b"late\r\n")
        c.close()
        srv.wait_handled()
    assert srv.errors == [] and seen == [0]
    assert srv.connections[0].received == b"late\r\n"


def _run_cli(args, script_line):
    p = subprocess.Popen([sys.executable] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         cwd=SUPPORT)
    if script_line is not None:
        p.stdin.write(script_line.encode() + b"\n")
        p.stdin.flush()
    first = p.stdout.readline()
    assert first.startswith(b"PORT "), first
    return p, int(first.split()[1])


def _stop_cli(p):
    p.stdin.close()
    out = p.stdout.read()
    assert p.wait(15) == 0
    return json.loads(out)


def test_server_command_line():
    script = {"connections": [[
        {"op": "expect_login"},
        {"op": "handshake", "items": {"SV": "2014000", "AL": "OK", "SEF": "0"}},
        {"op": "send_payload", "builder": "voice_short", "args": {"speaker_index": 1}},
        {"op": "send_payload", "builder": "clients_tlv",
         "args": {"lines": [{"hex": P.client_line_tlv(id="5", callsign="Me").hex()}]}},
        {"op": "send", "hex": "00"},
        {"op": "expect", "text": "P\r\n"},
        {"op": "close"}]]}
    p, port = _run_cli([os.path.join(SUPPORT, "kyv_test_server.py"), "--script", "-",
                        "--record", "-"], json.dumps(script))
    c = connect(port)
    c.sendall(LOGIN)
    want = P.handshake(SV="2014000", AL="OK", SEF="0") + P.voice_short(1) \
        + P.clients_tlv([P.client_line_tlv(id="5", callsign="Me")]) + b"\x00"
    assert recv_exact(c, len(want)) == want
    c.sendall(b"P\r\n")
    assert recv_all(c) == b""
    c.close()
    time.sleep(0.1)
    rec = _stop_cli(p)
    assert rec["errors"] == [], rec
    got = bytes.fromhex("".join(e["hex"] for e in rec["events"] if e["ev"] == "recv"))
    assert got == LOGIN + b"P\r\n"
    assert [e["ev"] for e in rec["events"]][0] == "accept"
    assert all(isinstance(e["t"], int) for e in rec["events"])


def test_sysmgr_answers():
    table = {"DP": ["-", {"close": True}, {"answer": "Abc123", "latency_ms": 300}, {"silent": True}],
             "IG": ["NU"]}
    with KyvSysMgrServer(table) as mgr:
        line = b"DP:" + make_tag("EA", "a@b.c") + make_tag("PW", "stat") + make_tag("Sr", "srv.test")
        answers = []
        for _ in range(3):
            c = connect(mgr.port)
            t = time.monotonic()
            c.sendall(line + b"\r\n")
            answers.append((recv_all(c), time.monotonic() - t))
            c.close()
        assert [a for a, _ in answers] == [b"-\r\n", b"", b"Abc123\r\n"]
        assert answers[2][1] >= 0.25
        c = connect(mgr.port)
        c.sendall(line + b"\r\n")
        c.settimeout(0.3)
        try:
            c.recv(1)
            raise AssertionError("silent answer expected")
        except socket.timeout:
            pass
        c.close()
        c = connect(mgr.port)
        ig = b"IG:" + b"".join(make_tag(n, v) for n, v in
                               (("ON", "AB1CD"), ("EA", "a@b.c"), ("BC", "PC Only"), ("DS", ""),
                                ("NN", "Land"), ("CT", "Town")))
        c.sendall(ig + b"\r\n")
        assert recv_all(c) == b"NU\r\n"
        c.close()
        connect(mgr.port).close()             # no request line: recorded, no error
        c = connect(mgr.port)
        c.sendall(b"XX:nothing\r\n")
        assert recv_all(c) == b""
        c.close()
        mgr.wait_handled()
    assert mgr.errors == [], mgr.errors
    r = mgr.requests
    assert [x["kind"] for x in r] == ["DP"] * 4 + ["IG", "XX"]
    assert r[0]["items"] == {"EA": b"a@b.c", "PW": b"stat", "Sr": b"srv.test"}
    assert r[4]["items"]["ON"] == b"AB1CD" and r[4]["line"] == ig


def _connect_through_http(proxy_port, target_port, auth=None):
    c = connect(proxy_port)
    req = b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n" % target_port
    if auth:
        req += b"Proxy-Authorization: Basic " + base64.b64encode(auth) + b"\r\n"
    c.sendall(req + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        b = c.recv(1)
        if not b:
            break
        head += b
    return c, head


def test_tinyproxy_connect_and_auth():
    srv = KyvTestServer([S.expect_login(), S.handshake(SV=2014000, AL="OK"), S.hold()])
    with srv:
        with Tinyproxy() as tp:
            c, head = _connect_through_http(tp.port, srv.port)
            assert head.startswith(b"HTTP/1.0 200"), head
            c.sendall(LOGIN)
            assert recv_line(c) == b"2014004"
            c.close()
        with Tinyproxy(auth=("kyv", "pw1")) as tp:
            c, head = _connect_through_http(tp.port, srv.port)
            assert head.split(b"\r\n")[0].split(b" ")[1] == b"407", head
            c.close()
            c, head = _connect_through_http(tp.port, srv.port, auth=b"kyv:pw1")
            assert head.startswith(b"HTTP/1.0 200"), head
            c.close()
        srv.wait_connections(2)
    assert srv.connections[0].received == LOGIN


def test_http_stub_answers_and_recording():
    actions = [{"status": "HTTP/1.1 503 Service Unavailable"},
               {"status": "HTTP/1.0 504 Gateway Time-out", "headers": ["X-A: 1"]},
               {"raw": "SOCKS?\r\n"},
               {"silent": True},
               {"status": "HTTP/1.1 200 OK", "headers": ["Via: stub"], "tunnel": True}]
    srv = KyvTestServer([S.expect_login(), S.send(b"2014004\r\n"), S.hold()])
    with srv, HttpProxyStub(actions) as stub:
        got = []
        for i in range(3):
            c = connect(stub.port)
            c.sendall(b"CONNECT [::1]:%d HTTP/1.0\r\n\r\n" % (7000 + i))
            got.append(recv_all(c))
            c.close()
        assert got == [b"HTTP/1.1 503 Service Unavailable\r\n\r\n",
                       b"HTTP/1.0 504 Gateway Time-out\r\nX-A: 1\r\n\r\n", b"SOCKS?\r\n"]
        c = connect(stub.port)
        c.sendall(b"CONNECT h:1 HTTP/1.0\r\n\r\n")
        c.settimeout(0.3)
        try:
            c.recv(1)
            raise AssertionError("silence expected")
        except socket.timeout:
            pass
        c.close()
        req = b"CONNECT 127.0.0.1:%d HTTP/1.0\r\nProxy-Authorization: Basic " \
              b"dTpw\r\n\r\n" % srv.port
        c = connect(stub.port)
        c.sendall(req + LOGIN)        # the client may send at once behind the request
        assert recv_exact(c, 39) == b"HTTP/1.1 200 OK\r\nVia: stub\r\n\r\n2014004\r\n"
        c.close()
        srv.wait_connections(1)
        time.sleep(0.2)
    assert stub.requests[0]["request"] == b"CONNECT [::1]:7000 HTTP/1.0\r\n\r\n"
    assert stub.requests[0]["target"] == ("::1", 7000)
    assert stub.requests[4]["request"] == req
    assert srv.connections[0].received == LOGIN
    assert stub.errors == [] and srv.errors == [], (stub.errors, srv.errors)


def _socks4(port, target_port):
    c = connect(port)
    c.sendall(b"\x04\x01" + struct.pack(">H", target_port) + socket.inet_aton("127.0.0.1") + b"kyv\x00")
    return c, recv_exact(c, 8)


def _socks5(port, target_port, auth=None, host=None):
    c = connect(port)
    c.sendall(b"\x05\x01" + (b"\x02" if auth else b"\x00"))
    method = recv_exact(c, 2)
    if auth:
        assert method == b"\x05\x02", method
        u, p = auth
        c.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        st = recv_exact(c, 2)
        if st != b"\x01\x00":
            return c, st
    else:
        assert method == b"\x05\x00", method
    if host:
        addr = b"\x03" + bytes([len(host)]) + host
    else:
        addr = b"\x01" + socket.inet_aton("127.0.0.1")
    c.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", target_port))
    return c, recv_exact(c, 10)


def test_danted_socks4_and_socks5():
    srv = KyvTestServer([S.expect_login(), S.send(b"2014004\r\n"), S.hold()])
    with srv, Danted() as d:
        c, r = _socks4(d.port, srv.port)
        assert r[:2] == b"\x00\x5a", r
        c.sendall(LOGIN)
        assert recv_line(c) == b"2014004"
        c.close()
        for host in (None, b"localhost"):
            c, r = _socks5(d.port, srv.port, host=host)
            assert r[:2] == b"\x05\x00", r
            c.sendall(LOGIN)
            assert recv_line(c) == b"2014004"
            c.close()
        srv.wait_connections(3)
    assert srv.errors == []


def test_danted_socks5_user_password():
    srv = KyvTestServer([S.expect_login(), S.send(b"2014004\r\n"), S.hold()])
    with srv, Danted(auth=("kyvsocks", "s3cret")) as d:
        c, st = _socks5(d.port, srv.port, auth=(b"kyvsocks", b"wrong"))
        assert st == b"\x01\x01", st
        c.close()
        c, r = _socks5(d.port, srv.port, auth=(b"kyvsocks", b"s3cret"))
        assert r[:2] == b"\x05\x00", r
        c.sendall(LOGIN)
        assert recv_line(c) == b"2014004"
        c.close()
    with open("/etc/passwd") as f:
        assert "kyvsocks" not in f.read()        # no account left on the machine


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
