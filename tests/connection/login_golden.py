"""Builds the login line from its description alone, with Python's codecs,
as the oracle of the C++ login line tests.

argv[1] is a JSON array of cases; each line is printed as hex on a line of
its own.
"""
import json
import sys


def tag(name, value):
    return b"<" + name + b">" + value + b"</" + name + b">"


def hex_len_prefixed(data):
    n = len(data)
    if n <= 127:
        return b"%02X" % n + data
    count = 1 if n <= 0xFF else 2 if n <= 0xFFFF else 3 if n <= 0xFFFFFF else 4
    return b"%02X" % (0x80 + count) + n.to_bytes(count, "big").hex().upper().encode() + data


def utf8_item(tag_byte, text):
    return b"" if not text else tag_byte + hex_len_prefixed(text.encode("utf-8"))


def trim_truncate(text, count):
    return text.strip()[:count].strip()


def limited(text, charset, limit):
    while len(text.encode(charset)) > limit:
        text = text[:-1]
    return text.encode(charset)


def login_line(a):
    cs = a["charset"]
    digit = {"CROSSLINK": b"0", "GATEWAY": b"1", "PC": b"2"}[a["type"]]
    callsign_opname = ", ".join(x for x in (a["callsign"].strip(), a["opname"].strip()) if x)
    city = " - ".join(x for x in (a["city"].strip(), a["citypart"].strip()) if x)
    band = {"CROSSLINK": "Crosslink", "PC": "PC Only", "GATEWAY": a["band"]}[a["type"]]
    s = b"CT:" + tag(b"VX", str(a["version"]).encode())
    s += tag(b"EA", a["email"].encode(cs)) + tag(b"PW", a["password"].encode(cs))
    s += tag(b"ON", callsign_opname.encode(cs)) + tag(b"CL", digit)
    s += tag(b"BC", limited(band.strip(), cs, 22))
    s += tag(b"DS", limited(a["description"].strip(), cs, 50))
    s += tag(b"NN", a["country"].encode(cs))
    s += tag(b"CT", limited(city.strip(), cs, 43))
    s += tag(b"NT", limited(a["network"].strip(), cs, 20))
    flags = a["flags"]
    if flags:
        s += tag(b"CEF", str(flags).encode())
        if flags & 8:
            u = digit
            u += utf8_item(b"0", a["email"]) + utf8_item(b"1", a["password"])
            u += utf8_item(b"2", trim_truncate(callsign_opname, 64))
            u += utf8_item(b"3", trim_truncate(band, 40))
            u += utf8_item(b"4", trim_truncate(a["description"], 80))
            u += utf8_item(b"5", trim_truncate(a["country"], 80))
            u += utf8_item(b"6", trim_truncate(city, 64))
            u += utf8_item(b"7", trim_truncate(a["network"], 32))
            s += tag(b"U8TF", u)
    return s + b"\r\n"


for case in json.loads(sys.argv[1]):
    print(login_line(case).hex())
