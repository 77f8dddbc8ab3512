"""Scripted loopback server that speaks the network server's side of the
protocol, for connection, protocol and engine tests.

Python:
    from kyv_test_server import KyvTestServer, S, P
    srv = KyvTestServer([
        S.expect_login(),                                   # reads the "CT:" line
        S.handshake(SV=2014000, AL="OK", SEF=16, ID="7", NT="Net1"),
        S.send(P.networks(["Net1"]) + P.keepalive()),
        S.expect_line(b"RX0"),                              # next client line
        S.expect(rb"P\r\n", timeout_ms=2000),               # regex, searched on
        S.send(P.voice_short(1, P.SILENT_GSM_BLOCK)),
        S.wait(200), S.close()])                            # or S.hold(), S.close(reset=True)
    port = srv.start()          # 127.0.0.1, port 0
    ... run the client against port ...
    srv.wait_handled(); srv.stop()
    assert srv.errors == []
    c = srv.connections[0]; c.login["PW"]; c.received; client_items(c.chunks)
The script runs for every connection; with per_connection=True each connection
has its own (KyvTestServer([script0, script1], per_connection=True)) and
connections beyond the last script are recorded and closed at once.
A script that ends without close() stays silent and records until the client
closes or the server stops.

Steps (plain dicts, so JSON scripts use the same words; byte values are bytes or
str (UTF-8) in Python, "text" or {"hex": ...} in JSON):
    expect_login(timeout_ms)    next line must start with "CT:"; parsed into conn.login
    expect_line(line, timeout_ms)  next client line must equal line
    expect(regex, timeout_ms)   regex searched from the cursor, cursor moves past it
    expect_close(timeout_ms)    the client must close the link
    handshake(last_version=2014004, **items)  the two handshake lines
                                (JSON: {"op":"handshake","last_version":..,"items":{"SV":..}})
    send(data)                  raw bytes (JSON: "hex" or "text", text as Latin-1)
    {"op":"send_payload","builder":"voice_short","args":{..}}  JSON only: a P.* builder
    garbage(count, seed)        pseudo-random bytes
    wait(ms); repeat(count, steps); hold(timeout_ms); close(reset=False)
    call(fn)                    Python only: fn(conn) may return bytes to send

Command line (for C++ tests, see kyv_test_peers.h):
    python3 kyv_test_server.py --script file.json|- --record out.json|-
prints "PORT <n>"; the JSON script is a list of steps or
{"connections": [[steps], [steps]]}; stops on stdin end of file.
"""
import json
import random
import re
import struct
import sys

from kyv_peer_base import Peer, StepFailed, as_bytes, run_cli

CRLF = b"\r\n"


# ---------------------------------------------------------------------------
# Wire items
# ---------------------------------------------------------------------------
def make_tag(name, value):
    name = as_bytes(name)
    if not name:
        return b""
    return b"<" + name + b">" + as_bytes(value) + b"</" + name + b">"


def hex_len(n):
    """The length part of a length-prefixed item: 2 hex digits up to 127, else
    a count byte 81..84 followed by that many length bytes, all as hex."""
    if n <= 127:
        return b"%02X" % n
    for k in (1, 2, 3, 4):
        if n < (1 << (8 * k)):
            return (b"%02X" % (0x80 + k)) + (b"%0*X" % (2 * k, n))
    raise ValueError("length too large")


def make_hex_len_prefixed(data):
    data = as_bytes(data)
    return hex_len(len(data)) + data


def make_len_tag(tag, data):
    """One tag byte, the hex length, the data (an empty value is left out)."""
    data = as_bytes(data)
    if not data:
        return b""
    return as_bytes(tag)[:1] + make_hex_len_prefixed(data)


def parse_tags(line):
    """Sequential tag items "<N>v</N>..." into an ordered dict of bytes keys.
    The value runs to the first closing tag of the same name."""
    out = {}
    i = 0
    while i < len(line):
        if line[i:i + 1] != b"<":
            raise ValueError("no tag at %d: %r" % (i, line[i:i + 20]))
        j = line.index(b">", i)
        name = line[i + 1:j]
        k = line.index(b"</" + name + b">", j + 1)
        out[name.decode("latin-1")] = line[j + 1:k]
        i = k + len(name) + 3
    return out


def parse_len_items(data):
    """Length-prefixed items (tag byte, hex length, value) into a list of
    (tag char, bytes)."""
    out = []
    i = 0
    while i < len(data):
        tag = chr(data[i])
        b = int(data[i + 1:i + 3], 16)
        i += 3
        if b > 128:
            k = b - 128
            n = int(data[i:i + 2 * k], 16)
            i += 2 * k
        else:
            n = b
        out.append((tag, data[i:i + n]))
        i += n
    return out


def parse_login_line(line):
    """The client's login line (with or without CR LF) into a dict of its tag
    values (bytes): VX, EA, PW, ON, CL, BC, DS, NN, CT, NT, CEF, U8TF; the UTF-8
    block, when there, is parsed into "U8TF_type" and "U8TF_items" ({'0': ...})."""
    if line.endswith(CRLF):
        line = line[:-2]
    if not line.startswith(b"CT:"):
        raise ValueError("login line does not start with CT:")
    d = parse_tags(line[3:])
    if "U8TF" in d and d["U8TF"]:
        blk = d["U8TF"]
        d["U8TF_type"] = blk[:1]
        d["U8TF_items"] = dict(parse_len_items(blk[1:]))
    return d


# ---------------------------------------------------------------------------
# Payloads the server sends (P.*)
# ---------------------------------------------------------------------------
class P:
    KEEPALIVE = 0
    TX_APPROVE = 1
    VOICE = 2
    CLIENTS_TAGS = 3
    MESSAGE = 4
    NETWORKS = 5
    ADMINS_TAGS = 6
    ACCESS_TAGS = 7
    BLOCKS_TAGS = 8
    MUTES_TAGS = 9
    ACCESS_MODES = 10
    NOTICES = 11
    NOLIST = 0x80
    VOICE_SHORT = 0x81
    CLIENT_COUNT = 0x82
    CLIENTS_TLV = 0x83
    CLIENTS_DELTA = 0x84
    MESSAGE_UTF8 = 0x85
    BLOCKS_TLV = 0x86
    MUTES_TLV = 0x87
    ADMINS_TLV = 0x88
    SOUND_ACK = 0x89
    NOTICES_UTF8 = 0x8A
    ACCESS_TLV = 0x8B
    COMPRESSED_8C = 0x8C
    COMPRESSED_8D = 0x8D
    SPEAKER_INFO = 0x8E
    MESSENGER_INFO = 0x8F

    # Extension flag values (the SEF and CEF items); bits 0-1 are the list format.
    LIST_FULL, LIST_NOLIST, LIST_COUNT, LIST_DIFF = 0, 1, 2, 3
    SEF_SOUND_ACK = 4
    SEF_UTF8 = 8
    SEF_SHORT_FRAMES = 0x10
    SEF_COMPRESSED = 0x40
    SEF_SPEAKER_INFO = 0x80

    SILENT_GSM_BLOCK = bytes.fromhex(
        "20 48 17 d6 84 02 80 24 49 92 24 89 02 80 24 49 92 24 89 02 80 24 49 92 24 89 02 80 "
        "24 49 92 24 09 82 74 61 4d 28 00 48 92 24 49 92 28 00 48 92 24 49 92 28 00 48 92 24 "
        "49 92 28 00 48 92 24 49 92")

    @staticmethod
    def marker(code, payload=b""):
        return bytes([code]) + as_bytes(payload)

    @staticmethod
    def keepalive():
        return b"\x00"

    @staticmethod
    def tx_approve(index):
        return b"\x01" + struct.pack(">H", index)

    @staticmethod
    def sound_ack():
        return b"\x89"

    @staticmethod
    def gsm_frame(blocks):
        """Five 65-byte GSM blocks (a list, or one 325-byte string)."""
        if isinstance(blocks, (list, tuple)):
            blocks = b"".join(as_bytes(b) for b in blocks)
        blocks = as_bytes(blocks)
        if len(blocks) != 325:
            raise ValueError("a GSM frame is 5 blocks of 65 bytes, got %d bytes" % len(blocks))
        return blocks

    @staticmethod
    def voice(speaker_index, blocks=None):
        """Marker 2: big-endian 1-based speaker index and five GSM blocks
        (silent blocks when none are given)."""
        if blocks is None:
            blocks = [P.SILENT_GSM_BLOCK] * 5
        return b"\x02" + struct.pack(">H", speaker_index) + P.gsm_frame(blocks)

    @staticmethod
    def voice_short(speaker_index, block=None):
        """Marker 0x81: speaker index and one 65-byte GSM block."""
        block = P.SILENT_GSM_BLOCK if block is None else as_bytes(block)
        if len(block) != 65:
            raise ValueError("a GSM block has 65 bytes, got %d" % len(block))
        return b"\x81" + struct.pack(">H", speaker_index) + block

    @staticmethod
    def count_line(n):
        return as_bytes(n) + CRLF

    @staticmethod
    def lines(items):
        return b"".join(as_bytes(x) + CRLF for x in items)

    @staticmethod
    def counted(code, items, prefix=b""):
        """A marker, an optional prefix (the 2 ignored bytes of client lists),
        the count line and the lines."""
        items = list(items)
        return bytes([code]) + as_bytes(prefix) + P.count_line(len(items)) + P.lines(items)

    # -- client records ----------------------------------------------------
    @staticmethod
    def status_pair(status=0, listen_only=False, muted=False, client_type=2, unicode=False):
        """Two hex digits: bits 0-1 visible status, 2 listen-only, 3 muted,
        4-5 client type (0 crosslink, 1 gateway, 2 PC), 7 UTF-8 texts."""
        b = (status & 3) | (4 if listen_only else 0) | (8 if muted else 0) \
            | ((client_type & 3) << 4) | (0x80 if unicode else 0)
        return b"%02X" % b

    @staticmethod
    def client_line_tags(ID=None, ON=None, BC=None, CL=None, NN=None, CT=None, DS=None,
                         S=None, M=None):
        """Tag-form client line; items in the order given, None left out."""
        items = [("S", S), ("M", M), ("NN", NN), ("CT", CT), ("BC", BC), ("CL", CL),
                 ("ON", ON), ("ID", ID), ("DS", DS)]
        return b"".join(make_tag(n, v) for n, v in items if v is not None)

    @staticmethod
    def client_line_tlv(id=None, callsign=None, band=None, description=None, country=None,
                        city=None, status=0, listen_only=False, muted=False, client_type=2,
                        unicode=False, pair=None):
        """Length-prefixed client line: status pair and items '2' callsign,
        '3' band, '4' description, '5' country, '6' city, '8' id."""
        head = as_bytes(pair) if pair is not None else \
            P.status_pair(status, listen_only, muted, client_type, unicode)
        return head + make_len_tag("2", callsign) + make_len_tag("3", band) \
            + make_len_tag("4", description) + make_len_tag("5", country) \
            + make_len_tag("6", city) + make_len_tag("8", id)

    @staticmethod
    def clients_tags(lines, prefix=b"\x00\x00"):
        return P.counted(P.CLIENTS_TAGS, lines, prefix)

    @staticmethod
    def clients_tlv(lines, prefix=b"\x00\x00"):
        return P.counted(P.CLIENTS_TLV, lines, prefix)

    @staticmethod
    def client_count(n):
        return b"\x82" + P.count_line(n)

    @staticmethod
    def delta_status(index, pair):
        return b"%04X*" % index + as_bytes(pair)

    @staticmethod
    def delta_insert(index, tlv_line):
        return b"%04X+" % index + as_bytes(tlv_line)

    @staticmethod
    def delta_delete(index, count):
        return b"%04X-%d" % (index, count)

    @staticmethod
    def delta_replace(index, tlv_line):
        return b"%04X=" % index + as_bytes(tlv_line)

    @staticmethod
    def clients_delta(lines, prefix=b"\x00\x00"):
        return P.counted(P.CLIENTS_DELTA, lines, prefix)

    @staticmethod
    def speaker_info(tlv_line):
        return b"\x8e" + as_bytes(tlv_line) + CRLF

    @staticmethod
    def messenger_info(tlv_line):
        return b"\x8f" + as_bytes(tlv_line) + CRLF

    # -- moderation lists --------------------------------------------------
    @staticmethod
    def ban_line_tags(AI="", NN="", CT="", BC="", CM="", ON="", ID=""):
        return b"".join(make_tag(n, v) for n, v in
                        (("AI", AI), ("NN", NN), ("CT", CT), ("BC", BC), ("CM", CM),
                         ("ON", ON), ("ID", ID)))

    @staticmethod
    def ban_line_tlv(client_type=2, utf8=False, callsign=None, band=None, country=None,
                     city=None, id=None, admin=None, admin_utf8=None):
        """Charset flag, client type digit, items '2','3','5','6','8',
        '9' admin (server charset), 'A' admin (UTF-8)."""
        return (b"1" if utf8 else b"0") + b"%d" % client_type + make_len_tag("2", callsign) \
            + make_len_tag("3", band) + make_len_tag("5", country) + make_len_tag("6", city) \
            + make_len_tag("8", id) + make_len_tag("9", admin) + make_len_tag("A", admin_utf8)

    @staticmethod
    def admin_line_tags(NN="", CT="", BC="", CM="2", ON="", ID=""):
        return b"".join(make_tag(n, v) for n, v in
                        (("NN", NN), ("CT", CT), ("BC", BC), ("CM", CM), ("ON", ON), ("ID", ID)))

    @staticmethod
    def admin_line_tlv(client_type=2, utf8=False, callsign=None, band=None, country=None,
                       city=None, id=None):
        return (b"1" if utf8 else b"0") + b"%d" % client_type + make_len_tag("2", callsign) \
            + make_len_tag("3", band) + make_len_tag("5", country) + make_len_tag("6", city) \
            + make_len_tag("8", id)

    @staticmethod
    def access_line_tags(AI="1", NN="", CT="", BC="", ON="", ID=""):
        return b"".join(make_tag(n, v) for n, v in
                        (("AI", AI), ("NN", NN), ("CT", CT), ("BC", BC), ("ON", ON), ("ID", ID)))

    @staticmethod
    def access_line_tlv(marked=False, utf8=False, email_or_id=None, callsign=None, band=None,
                        country=None, city=None):
        """Charset flag, mark ('0' marked, '1' not), items '0','2','3','5','6'."""
        return (b"1" if utf8 else b"0") + (b"0" if marked else b"1") \
            + make_len_tag("0", email_or_id) + make_len_tag("2", callsign) \
            + make_len_tag("3", band) + make_len_tag("5", country) + make_len_tag("6", city)

    @staticmethod
    def blocks(lines, tlv=False):
        return P.counted(P.BLOCKS_TLV if tlv else P.BLOCKS_TAGS, lines)

    @staticmethod
    def mutes(lines, tlv=False):
        return P.counted(P.MUTES_TLV if tlv else P.MUTES_TAGS, lines)

    @staticmethod
    def admins(lines, tlv=False):
        return P.counted(P.ADMINS_TLV if tlv else P.ADMINS_TAGS, lines)

    @staticmethod
    def access_list(lines, tlv=False):
        return P.counted(P.ACCESS_TLV if tlv else P.ACCESS_TAGS, lines)

    @staticmethod
    def access_modes(modes):
        return P.counted(P.ACCESS_MODES, modes)

    @staticmethod
    def notices(texts, utf8=False):
        return P.counted(P.NOTICES_UTF8 if utf8 else P.NOTICES, texts)

    @staticmethod
    def networks(names):
        return P.counted(P.NETWORKS, names)

    @staticmethod
    def message(sender_id, text_lines, private=False, utf8=False, count=None, last=None):
        """Marker 4 (or 0x85): count line n = text lines + 2, the sender id
        line, the text lines, "A" or "P". count/last override for faults."""
        text_lines = list(text_lines)
        n = len(text_lines) + 2 if count is None else count
        last = (b"P" if private else b"A") if last is None else as_bytes(last)
        return bytes([P.MESSAGE_UTF8 if utf8 else P.MESSAGE]) + P.count_line(n) \
            + as_bytes(sender_id) + CRLF + P.lines(text_lines) + last + CRLF

    @staticmethod
    def handshake(last_version=2014004, items=None, **kw):
        """The two handshake lines: the last client version the server knows,
        then the login answer items (SV, AL, SEF, ID, NT, BN, BP, MT, MTU, KP in
        the order given; any value, any name)."""
        pairs = list(items.items()) if isinstance(items, dict) else list(items or [])
        pairs += list(kw.items())
        return as_bytes(last_version) + CRLF + b"".join(make_tag(n, v) for n, v in pairs) + CRLF


# ---------------------------------------------------------------------------
# What the client sends
# ---------------------------------------------------------------------------
UNKNOWN_COMMAND = b"U" + b"N" * 49


def client_items(chunks):
    """Splits the client's byte stream into items: lines without CR LF, sound
    messages whole (b"TX1" CR LF + 325 bytes, b"TX8" CR LF + 65 bytes) and the
    50-byte unknown command. Takes [(t_ms, bytes)] (conn.chunks) or bytes and
    returns [(t_ms, item)] (t = arrival of the item's last byte; None for bytes)."""
    if isinstance(chunks, (bytes, bytearray)):
        chunks = [(None, bytes(chunks))]
    data = b""
    ends = []           # (end offset, t)
    for t, b in chunks:
        data += b
        ends.append((len(data), t))

    def t_at(off):
        for e, t in ends:
            if e >= off:
                return t
        return None
    out = []
    i = 0
    while i < len(data):
        if data.startswith(b"TX1\r\n", i) or data.startswith(b"TX8\r\n", i):
            n = 330 if data[i + 2:i + 3] == b"1" else 70
            if len(data) - i < n:
                break
            out.append((t_at(i + n), data[i:i + n]))
            i += n
        elif data.startswith(UNKNOWN_COMMAND, i):
            out.append((t_at(i + 50), UNKNOWN_COMMAND))
            i += 50
        else:
            j = data.find(CRLF, i)
            if j < 0:
                break
            out.append((t_at(j + 2), data[i:j]))
            i = j + 2
    return out


def tx_blocks(message):
    """The GSM blocks of one client sound message (330 or 70 bytes)."""
    body = message[5:]
    return [body[k:k + 65] for k in range(0, len(body), 65)]


# ---------------------------------------------------------------------------
# Script steps (S.*)
# ---------------------------------------------------------------------------
class S:
    @staticmethod
    def expect_login(timeout_ms=5000):
        return {"op": "expect_login", "timeout_ms": timeout_ms}

    @staticmethod
    def expect_line(line, timeout_ms=5000):
        return {"op": "expect_line", "data": as_bytes(line), "timeout_ms": timeout_ms}

    @staticmethod
    def expect(regex, timeout_ms=5000):
        return {"op": "expect", "data": as_bytes(regex), "timeout_ms": timeout_ms}

    @staticmethod
    def expect_close(timeout_ms=5000):
        return {"op": "expect_close", "timeout_ms": timeout_ms}

    @staticmethod
    def handshake(last_version=2014004, items=None, **kw):
        return {"op": "send", "data": P.handshake(last_version, items, **kw)}

    @staticmethod
    def send(data):
        return {"op": "send", "data": as_bytes(data)}

    @staticmethod
    def garbage(count, seed=1):
        return {"op": "garbage", "count": count, "seed": seed}

    @staticmethod
    def wait(ms):
        return {"op": "wait", "ms": ms}

    @staticmethod
    def repeat(count, steps):
        return {"op": "repeat", "count": count, "steps": list(steps)}

    @staticmethod
    def hold(timeout_ms=None):
        return {"op": "hold", "timeout_ms": timeout_ms}

    @staticmethod
    def close(reset=False):
        return {"op": "close", "reset": reset}

    @staticmethod
    def call(fn):
        return {"op": "call", "fn": fn}


def _step_bytes(step):
    if "data" in step:
        return as_bytes(step["data"])
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    if "text" in step:
        return step["text"].encode("latin-1")
    return b""


def _to_bytes_args(args):
    """JSON builder arguments: strings stay str (UTF-8 later), {"hex"} objects
    become bytes, lists are converted element-wise."""
    if isinstance(args, dict) and ("hex" in args or "latin1" in args):
        return as_bytes(args)
    if isinstance(args, dict):
        return {k: _to_bytes_args(v) for k, v in args.items()}
    if isinstance(args, list):
        return [_to_bytes_args(v) for v in args]
    return args


class KyvTestServer(Peer):
    def __init__(self, script=None, per_connection=False):
        super().__init__()
        self.per_connection = per_connection
        if per_connection:
            self.scripts = [list(s) for s in script]
        else:
            self.scripts = [list(script or [])]

    @classmethod
    def from_json(cls, obj):
        if obj is None:
            return cls([])
        if isinstance(obj, dict):
            return cls(obj.get("connections", []), per_connection=True)
        return cls(obj)

    def handle(self, conn):
        conn.login = None
        if self.per_connection and conn.index >= len(self.scripts):
            self.note(conn, "no script for this connection")
            conn.close()
            return
        self._run(conn, self.scripts[conn.index if self.per_connection else 0])
        conn.hold()

    def answered_probe(self, conn, hold_ms=2000):
        """Reads the client's login; a login without a password (the
        checker's probe) is answered as a server that is up, and True is
        returned."""
        conn.login = None
        self._step(conn, S.expect_login())
        if (conn.login or {}).get("PW"):
            return False
        self._run(conn, [S.handshake(SV=2014000, AL="OK", MT="probe")])
        conn.hold(hold_ms)
        return True

    def _run(self, conn, steps):
        for step in steps:
            if conn.closed:
                return
            self._step(conn, step)

    def _step(self, conn, st):
        op = st["op"]
        tmo = st.get("timeout_ms") or 5000
        if op == "expect_login":
            line = conn.read_line(tmo, "expect_login")
            conn.notes["login_line"] = line + CRLF
            try:
                conn.login = parse_login_line(line)
            except ValueError as e:
                conn.login = {}
                raise StepFailed("expect_login: %s: %r" % (e, line[:80]))
        elif op == "expect_line":
            want = _step_bytes(st)
            got = conn.read_line(tmo, "expect_line %r" % want)
            if got != want:
                raise StepFailed("expect_line: wanted %r, got %r" % (want, got[:200]))
        elif op == "expect":
            rx = re.compile(_step_bytes(st), re.S)

            def fn(d, c):
                m = rx.search(d, c)
                return m.end() if m else None
            conn.wait_for(fn, tmo, "expect %r" % rx.pattern)
        elif op == "expect_close":
            conn.wait_close(tmo)
        elif op == "send":
            conn.send(_step_bytes(st))
        elif op == "send_payload":
            fn = getattr(P, st["builder"], None)
            if fn is None or st["builder"].startswith("_"):
                raise StepFailed("unknown builder %r" % st["builder"])
            conn.send(fn(**_to_bytes_args(st.get("args", {}))))
        elif op == "handshake":    # JSON form: {"op":"handshake","last_version":..,"items":{..}}
            conn.send(P.handshake(st.get("last_version", 2014004),
                                  _to_bytes_args(st.get("items", {}))))
        elif op == "garbage":
            rnd = random.Random(st.get("seed", 1))
            conn.send(bytes(rnd.randrange(256) for _ in range(st["count"])))
        elif op == "wait":
            conn.sleep(st["ms"])
        elif op == "repeat":
            for _ in range(st["count"]):
                if conn.closed or self.stopping:
                    return
                self._run(conn, st["steps"])
        elif op == "hold":
            conn.hold(st.get("timeout_ms"))
        elif op == "close":
            conn.close(reset=bool(st.get("reset")))
        elif op == "call":
            r = st["fn"](conn)
            if r:
                conn.send(r)
        else:
            raise StepFailed("unknown step %r" % op)


def main(argv=None):
    return run_cli("Scripted protocol test server", KyvTestServer.from_json, argv)


if __name__ == "__main__":
    sys.exit(main())
