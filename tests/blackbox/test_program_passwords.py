"""register and dynpass against a scripted system manager: the request line,
the lines printed, the stored dynamic password and every exit code,
including a manager that cannot be reached."""
import os
import sys
import tempfile

from kyv_program import STAMP, Results, base_config, has_line, lines, run, write_config
from kyv_proxies import free_port
from kyv_sysmgr_server import KyvSysMgrServer

exe = sys.argv[1]
R = Results()
tmp = tempfile.mkdtemp(prefix="kyvpw-")


def config(name, mgr_port, **over):
    return write_config(os.path.join(tmp, name), base_config(
        tmp, 5555, Manager={"ManagerAddress": "127.0.0.1", "ManagerPort": mgr_port, "DynamicPasswordMode": "NO",
                            "Latency": 0}, **over))


# ---- register: the IG request and the exit code of each answer
for answer, code, line in [
        ("OK", 0, r"New static password was sent by email: op@example\.net$"),
        ("NOK", 14, r"KYV System Manager error: PROTOCOL: Wrong auth value\(s\) or user is online$"),
        ("NU", 13, r"KYV System Manager error: PROTOCOL: Callsign/User "),
        ("Maybe", 12, r"KYV System Manager error: PROTOCOL: got unknown answer$")]:
    with KyvSysMgrServer({"IG": [answer]}) as mgr:
        cfg = config("reg.cfg", mgr.port)
        r = run(exe, ["register", cfg], tmp, timeout=60)
        out = lines(r.stdout)
        R.check(r.returncode == code, "register %s: exit %d, got %d %r" % (answer, code, r.returncode, out))
        R.check(out[:2] == ["Getting new static password for:", "CallsignOpname: N0CALL, Op"], "register head: %r" % out[:2])
        R.check("Manager: 127.0.0.1:%d" % mgr.port in out, "register names the manager")
        R.check(has_line(out, "^" + STAMP + line), "register %s line: %r" % (answer, out))
        reqs = [q for q in mgr.requests if q["kind"] == "IG"]
        R.check(len(reqs) == 1, "one IG request: %r" % mgr.requests)
        if reqs:
            it = reqs[0]["items"]
            R.check(it.get("EA") == b"op@example.net" and it.get("ON") == b"N0CALL, Op" and it.get("BC") == b"145.500"
                    and it.get("NN") == b"Land" and it.get("CT") == b"Town", "IG items: %r" % it)
            R.check(b"s3cret" not in reqs[0]["line"], "the static password is not sent with IG")
        R.check(all("s3cret" not in l for l in out), "no password in the output")

# ---- a manager that cannot be reached: non-zero
port = free_port()
cfg = config("down.cfg", port)
for cmd in ("register", "dynpass"):
    r = run(exe, [cmd, cfg], tmp, timeout=90)
    out = lines(r.stdout)
    R.check(r.returncode != 0, "%s with no manager: exit non-zero, got %d %r" % (cmd, r.returncode, out[-3:]))
    R.check(has_line(out, "KYV System Manager error: CONNECT: "), "%s connect error line: %r" % (cmd, out[-3:]))

# ---- a proxy that cannot be reached: non-zero as well
cfg = config("noproxy.cfg", free_port(), Internet={"ProxyType": "HTTP", "ProxyAddress": "127.0.0.1", "ProxyPort": free_port()})
for cmd in ("register", "dynpass"):
    r = run(exe, [cmd, cfg], tmp, timeout=90)
    out = lines(r.stdout)
    R.check(r.returncode != 0, "%s with no proxy: exit non-zero, got %d %r" % (cmd, r.returncode, out[-3:]))
    R.check(has_line(out, "^" + STAMP + "Error of connecting to proxy-server: HTTP: "),
            "%s proxy error line: %r" % (cmd, out[-3:]))

# ---- dynpass: the DP request, the stored password, the exit codes
for answer, code in [("Pass123", 0), ("-", 11), ("abc-1", 15)]:
    for f in os.listdir(tmp):
        if f.startswith("dynpass"):
            os.remove(os.path.join(tmp, f))
    with KyvSysMgrServer({"DP": [answer]}) as mgr:
        cfg = config("dp.cfg", mgr.port)
        r = run(exe, ["dynpass", cfg], tmp, timeout=60)
        out = lines(r.stdout)
        R.check(r.returncode == code, "dynpass %s: exit %d, got %d %r" % (answer, code, r.returncode, out))
        R.check(out[:1] == ["Getting new dynamic password for:"] and "Server: 127.0.0.1:5555" in out,
                "dynpass head: %r" % out[:10])
        reqs = [q for q in mgr.requests if q["kind"] == "DP"]
        R.check(len(reqs) >= 1 and reqs[0]["items"].get("EA") == b"op@example.net"
                and reqs[0]["items"].get("PW") == b"s3cret" and reqs[0]["items"].get("Sr") == b"127.0.0.1",
                "DP items: %r" % [q["items"] for q in reqs])
        R.check(all("s3cret" not in l and "Pass123" not in l for l in out), "no password in the output: %r" % out)
        if code == 0:
            R.check(has_line(out, "^" + STAMP + r"New dynamic password is saved$"), "saved line: %r" % out)
            stored = [f for f in os.listdir(tmp) if f.startswith("dynpass")]
            R.check(stored and b"Pass123" in open(os.path.join(tmp, stored[0]), "rb").read(),
                    "password stored: %r" % stored)
            R.check(stored and (os.stat(os.path.join(tmp, stored[0])).st_mode & 0o077) == 0,
                    "the password file is the owner's only")

R.done()
