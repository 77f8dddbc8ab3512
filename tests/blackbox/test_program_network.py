"""Network settings as operators write them, on the running program against
the test server: the system proxy from http_proxy with a trailing slash and
with the proxy's user and password in it (through tinyproxy asking for them),
system proxy settings that cannot be used (another scheme, no host, a port
outside 1..65535: reported once, by where they came from, and the link goes
direct), the server's IPv6 address in brackets (the form the program prints
it in), a SOCKS5 proxy (danted) that refuses the user name and password, and
an HTTP proxy that answers CONNECT with header lines without end as fast as
they are read (the attempt ends within the connect time-out, the next one
comes after the reconnect pause; a stop ends the program at once).
No password reaches a line."""
import os
import re
import signal
import sys
import tempfile
import time

from kyv_program import STAMP, Program, base_config, env, wait_for, write_config
from kyv_peer_check import run_tests
from kyv_proxies import Danted, HttpProxyStub, Tinyproxy
from kyv_test_server import KyvTestServer, S

exe = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="kyvnet-")


def login_script():
    return [S.expect_login(), S.handshake(SV=2014000, AL="OK", ID="7", NT="Net1"), S.expect_line(b"RX0"), S.hold()]


def start(name, port, proxy_env=None, host="127.0.0.1", **over):
    """The program with its own configuration and an environment whose only
    proxy variable is proxy_env (None: none)."""
    d = os.path.join(tmp, name)
    os.makedirs(d)
    sections = base_config(d, port, **over)
    sections["Server"]["ServerAddress"] = host
    cfg = write_config(os.path.join(d, "run.cfg"), sections)
    e = {k: v for k, v in env(d).items() if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")}
    if proxy_env is not None:
        e["http_proxy"] = proxy_env
    return Program(exe, ["debug", cfg], d, env=e), d


def stop(p, d):
    """The exit code, the lines, and the log file where one was written."""
    code = p.finish(signal.SIGINT)
    log = ""
    if os.path.exists(os.path.join(d, "kyv.log")):
        with open(os.path.join(d, "kyv.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
    return code, p.out, log + p.err.decode("utf-8", "replace")


def test_http_proxy_with_slash_and_credentials():
    with Tinyproxy(auth=("kyvuser", "Tiny-Pw7")) as tp:
        for n, form in enumerate(("http://kyvuser:Tiny-Pw7@127.0.0.1:%d/", "http://kyvuser:Tiny-Pw7@127.0.0.1:%d")):
            srv = KyvTestServer(login_script())
            port = srv.start()
            # The configured proxy user is not the proxy's: the variable's counts.
            p, d = start("slash%d" % n, port, form % tp.port,
                         Internet={"ProxyType": "SYSTEM", "ProxyUsername": "other", "ProxyPassword": "Cfg-Pw9"})
            logged = p.wait_line(r"Logged in at phase 1 as ")
            code, out, log = stop(p, d)
            srv.stop()
            assert logged, "not logged in through the proxy (%s):\n%s" % (form, "\n".join(out))
            assert code == 0, code
            assert any(re.match(STAMP + r"Connecting to proxy-server: HTTP:127\.0\.0\.1:%d \.\.\.$" % tp.port, l)
                       for l in out), "\n".join(out)
            assert any(l.endswith("Connected to proxy-server: OK") for l in out), "\n".join(out)
            for text in ("\n".join(out), log):
                assert "Tiny-Pw7" not in text and "Cfg-Pw9" not in text, text


def test_unusable_system_proxy_is_reported_once_and_the_link_goes_direct():
    # Values a daemon may inherit that name nothing reachable: each is said
    # once, with where it came from, and the link goes direct; the program
    # neither stops nor fails every attempt on it.
    cases = [("socks5://kyvuser:Socks-Pw4@127.0.0.1:1080", "it is not an HTTP proxy"),
             ("http://127.0.0.1:65536", "its port is not between 1 and 65535"),
             ("http://kyvuser:Socks-Pw4@127.0.0.1:-5", "its port is not between 1 and 65535"),
             ("http://127.0.0.1:0/", "its port is not between 1 and 65535"),
             ("http://:3128/", "it names no host")]
    for n, (value, reason) in enumerate(cases):
        # The first link is dropped before login: the second attempt reads
        # the setting again and must not report it again.
        srv = KyvTestServer([[S.expect_login(), S.close()], login_script()], per_connection=True)
        port = srv.start()
        p, d = start("unusable%d" % n, port, value,
                     Internet={"ProxyType": "SYSTEM"}, Server={"ServerReconnectInterval": 1000})
        logged = p.wait_line(r"Logged in at phase 1 as ")
        code, out, log = stop(p, d)
        srv.stop()
        where = "%s:\n%s" % (value, "\n".join(out + [log]))
        assert logged, where
        assert code == 0, "%d %s" % (code, where)
        assert len(srv.connections) == 2, "%d %s" % (len(srv.connections), where)
        want = "WARNING: System proxy setting of the environment variable http_proxy cannot be used: " + reason
        assert [l for l in out if "System proxy" in l] == [l for l in out if l.endswith(want)], where
        assert len([l for l in out if l.endswith(want)]) == 1, where
        assert not any("proxy-server" in l or "Invalid argument" in l or "Invalid default proxy" in l
                       for l in out), where
        assert "Socks-Pw4" not in "\n".join(out) and "Socks-Pw4" not in log, where


def test_bracketed_ipv6_server_address():
    srv = KyvTestServer(login_script())
    port = srv.start("::1")
    p, d = start("ipv6", port, host="[::1]")
    logged = p.wait_line(r"Logged in at phase 1 as ")
    code, out, log = stop(p, d)
    srv.stop()
    assert logged, "\n".join(out)
    assert any(re.match(STAMP + r"Connecting to KYV Server: \[::1\]:%d \.\.\.$" % port, l) for l in out), \
        "\n".join(out)
    assert not any("Host not found" in l for l in out), "\n".join(out)


def test_socks5_proxy_refusing_the_credentials():
    with Danted(auth=("kyvsocks", "Socks-Pw5")) as socks:
        srv = KyvTestServer(login_script())
        port = srv.start()
        p, d = start("socks", port, Internet={"ProxyType": "SOCKS5", "ProxyAddress": "127.0.0.1",
                                              "ProxyPort": socks.port, "ProxyUsername": "kyvsocks",
                                              "ProxyPassword": "Wrong-Pw6"})
        said = p.wait_line(r"Error of connecting to proxy-server: ")
        code, out, log = stop(p, d)
        srv.stop()
    want = "Error of connecting to proxy-server: SOCKS5: Proxy refused the user name and password"
    assert said and any(l.endswith(want) for l in out), "\n".join(out)
    assert not any("Connection refused" in l for l in out), "\n".join(out)
    assert "Wrong-Pw6" not in "\n".join(out) and "Wrong-Pw6" not in log
    assert len(srv.connections) == 0, len(srv.connections)


def line_time(line):
    t = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
    return t + int(line[20:23]) / 1000.0


ENDLESS = [{"status": "HTTP/1.0 200 Connection established", "endless_headers": True}]


def http_proxy_config(stub, timeout_s):
    return dict(Internet={"ProxyType": "HTTP", "ProxyAddress": "127.0.0.1", "ProxyPort": stub.port,
                          "ConnectTimeout": timeout_s},
                Server={"ServerReconnectInterval": 2000})


def test_http_proxy_sending_headers_without_end():
    # Each of three attempts: a reader that waits for the time-out only when
    # the proxy falls behind may go on for long.
    with HttpProxyStub(ENDLESS) as stub:
        p, d = start("endless", 9, **http_proxy_config(stub, 3))
        again = wait_for(lambda: len([l for l in list(p.out) if "Connecting to proxy-server: " in l]) >= 4, 40)
        code, out, log = stop(p, d)
    where = "\n".join(out)
    assert again, where
    assert code == 0, "%r %s" % (code, where)
    tries = [line_time(l) for l in out if re.match(STAMP + r"Connecting to proxy-server: ", l)]
    fails = [(line_time(l), l) for l in out if re.match(STAMP + r"Error of connecting to ", l)]
    assert len(fails) >= 3, where
    for n in range(3):
        # The time-out counts from the start of the attempt, whatever the
        # pace; the pause follows the failure.
        assert tries[n] < fails[n][0] <= tries[n] + 3 + 1.0, "attempt %d: %s" % (n, where)
        assert tries[n + 1] - fails[n][0] >= 2.0 - 0.1, "attempt %d: %s" % (n, where)
        assert fails[n][1].endswith("Socket error 110: Connection timed out"), where
    assert not any("Logged in" in l for l in out), where


def test_stop_during_http_proxy_headers_without_end():
    with HttpProxyStub(ENDLESS) as stub:
        p, d = start("endless-stop", 9, **http_proxy_config(stub, 60))
        asked = p.wait_line(r"Connected to proxy-server: OK", 20)
        time.sleep(1.0)
        t0 = time.monotonic()
        code = p.finish(signal.SIGTERM, timeout=20)
        took = time.monotonic() - t0
    where = "\n".join(p.out)
    assert asked and stub.requests, where
    assert code is not None and took < 5.0, "%r after %.1f s: %s" % (code, took, where)


sys.exit(run_tests([test_http_proxy_with_slash_and_credentials,
                    test_unusable_system_proxy_is_reported_once_and_the_link_goes_direct,
                    test_bracketed_ipv6_server_address,
                    test_socks5_proxy_refusing_the_credentials,
                    test_http_proxy_sending_headers_without_end,
                    test_stop_during_http_proxy_headers_without_end]))
