"""Independent reader and writer of the backup-servers and dynamic-password
files, the oracle of the C++ data-file tests.

    datafile_oracle.py make backup|dynpass PATH
        writes the fixture file of that kind and prints the records a reader
        must take from it, one per line, fields separated by TAB; a time stamp
        the reader must replace is printed as NOW.
    datafile_oracle.py check backup|dynpass PATH
        checks the file as a writer must leave it (no byte-order mark, every
        line ended by CR LF, 14-digit time stamps) and prints its records the
        same way, then a last line "MODE <octal>". A fault is printed as a
        line "FAULT <text>" and the exit code is 1.
"""
import os
import stat
import sys

BACKUP_FIXTURE = [
    # (raw line bytes, expected record or None when the reader skips the line)
    (b"main.example.net|7010|backup.example.net|7011|20240102030405\r\n",
     ["main.example.net", "7010", "backup.example.net", "7011", "20240102030405"]),
    (b"# a comment|1|b|2|20240102030405\r\n", None),
    (b"; another comment\r\n", None),
    (b"\r\n", None),
    (b"   \t  \r\n", None),
    (b"  spaced.example | 7020 |  other.example  | 7021 |20230101000000\n",
     ["spaced.example", "7020", "other.example", "7021", "20230101000000"]),
    (b"bad.port|70x0|b.example|7011|20240102030405\r\n", None),
    (b"three.fields|7010|b.example\r\n", None),
    (b"empty.backup|7010||7011|20240102030405\r\n", None),
    (b"|7010|nohost.example|7011|20240102030405\r\n", None),
    (b"noport.example||b.example|7011|20240102030405\r\n", None),
    (b"badbport.example|7010|b.example|x|20240102030405\r\n", None),
    (b"short.stamp|7030|b3.example|7031|202401020304\r\n",
     ["short.stamp", "7030", "b3.example", "7031", "NOW"]),
    (b"four.fields|7040|b4.example|7041\r\n",
     ["four.fields", "7040", "b4.example", "7041", "NOW"]),
    ("\u043a\u0438\u0435\u0432.example|7050|\u0437\u0430\u043f\u0430\u0441.example|-7051|20240202020202\r\n"
     .encode("utf-8"),
     ["\u043a\u0438\u0435\u0432.example", "7050", "\u0437\u0430\u043f\u0430\u0441.example", "-7051",
      "20240202020202"]),
    (b"main.example.net|7010|duplicate.example.net|7012|20240102030406",  # no line end at all
     ["main.example.net", "7010", "duplicate.example.net", "7012", "20240102030406"]),
]

DYNPASS_FIXTURE = [
    (b"op@example.org|srv1.example|Pass123|20240101010101\r\n",
     ["op@example.org", "srv1.example", "Pass123", "20240101010101"]),
    (b"op@example.org||NoServer1|20240101010102\r\n",
     ["op@example.org", "", "NoServer1", "20240101010102"]),
    (b"#op@example.org|srv1.example|Hidden|20240101010101\r\n", None),
    (b"op@example.org\r\n", None),
    (b"op@example.org|srv2.example\r\n", None),
    (b"op@example.org|srv2.example||20240101010101\r\n", None),
    (b"|srv2.example|NoMail|20240101010101\r\n", None),
    (b" other@example.org | srv2.example | Abc9 \n",
     ["other@example.org", "srv2.example", "Abc9", "NOW"]),
    (b"other@example.org|srv3.example|Xyz7|2024\r\n",
     ["other@example.org", "srv3.example", "Xyz7", "NOW"]),
]

FIELDS = {"backup": 5, "dynpass": 4}


def fixture(kind):
    return BACKUP_FIXTURE if kind == "backup" else DYNPASS_FIXTURE


def make(kind, path):
    with open(path, "wb") as f:
        for raw, _ in fixture(kind):
            f.write(raw)
    for _, rec in fixture(kind):
        if rec is not None:
            print("\t".join(rec))


def check(kind, path):
    faults = []
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        faults.append("byte-order mark")
    if data and not data.endswith(b"\r\n"):
        faults.append("last line not ended by CR LF")
    lines = data.split(b"\r\n")[:-1] if data else []
    out = []
    for line in lines:
        if b"\n" in line or b"\r" in line:
            faults.append("bare CR or LF in %r" % line)
        fields = line.split(b"|")
        if len(fields) != FIELDS[kind]:
            faults.append("field count in %r" % line)
            continue
        stamp = fields[-1]
        if len(stamp) != 14 or not stamp.isdigit():
            faults.append("time stamp in %r" % line)
        out.append("\t".join(x.decode("utf-8") for x in fields))
    for line in out:
        print(line)
    print("MODE %o" % stat.S_IMODE(os.stat(path).st_mode))
    for fault in faults:
        print("FAULT " + fault)
    return 1 if faults else 0


def main():
    sys.stdout.reconfigure(encoding="utf-8", newline="\n")
    cmd, kind, path = sys.argv[1:4]
    if cmd == "make":
        make(kind, path)
        return 0
    return check(kind, path)


if __name__ == "__main__":
    sys.exit(main())
