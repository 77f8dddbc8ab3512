"""Writes the list payloads of the list reader tests as C++ literals, made by
the test server's own builders (tests/support/kyv_test_server.py, P.*) and
not by the parser under test.

    python3 tests/connection/lists_golden.py > tests/connection/kyv_lists_golden.h

Each payload is what follows the marker byte on the wire.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kyv_test_server import P  # noqa: E402


def L1(s):
    return s.encode("latin-1")


def U8(s):
    return s.encode("utf-8")


def payload(built):
    return built[1:]   # the marker byte is read by the protocol thread


LONG_DESC = "D" * 130  # a length above 127 takes the 81 form

CASES = [
    ("kClientsTags", payload(P.clients_tags([
        P.client_line_tags(S="6", M="00", NN=L1("\u00d6sterreich"), CT=L1("Wien - Mitte"),
                           BC="PC Only", ON=L1("OE1ABC, J\u00fcrgen"), ID="101", DS="first"),
        P.client_line_tags(S="5", M="x", BC="Crosslink", CL="1", ID="102"),
        # The later of BC and CL decides the client type; a closing tag of
        # another name belongs to the value.
        b"<CL>0</CL><BC>145.500</BC><ON>a</ID>b</ON><XX>skip</XX><ID>103</ID><DS></DS>",
        P.client_line_tags(S="2", M="12", CL="", ID="104"),
        P.client_line_tags(S="9", M="0", CL="77", ID="105"),
    ]))),
    ("kClientsTlv", payload(P.clients_tlv([
        P.client_line_tlv(id="201", callsign=U8("\u041f\u0435\u0442\u0440"), band="2m",
                          description=LONG_DESC, country=U8("\u0420\u043e\u0441\u0441\u0438\u044f"),
                          city="Omsk", status=1, muted=True, client_type=0, unicode=True),
        P.client_line_tlv(id="202", callsign=L1("K\u00f6nig"), band="70cm", status=2,
                          listen_only=True, client_type=1) + b"7" + b"03xyz",
        P.client_line_tlv(id="203", pair="c2"),
    ]))),
    ("kClientCount3", payload(P.client_count(3))),
    ("kClientCount0", payload(P.client_count(0))),
    # The list the change lines below work on: ids A to F.
    ("kDeltaBase", payload(P.clients_tlv([
        P.client_line_tlv(id=c, callsign="Call" + c, description="Desc" + c, client_type=2)
        for c in "ABCDEF"]))),
    ("kDeltaChanges", payload(P.clients_delta([
        P.delta_replace(5, P.status_pair(status=1, muted=True, client_type=0, unicode=True)),
        P.delta_delete(0, 2),
        P.delta_status(1, P.status_pair(status=2, listen_only=True, client_type=1)),
        P.delta_insert(4, P.client_line_tlv(id="G", callsign="CallG", country="GG")),
        P.delta_replace(0, P.client_line_tlv(id="C", callsign="NewC")),
        P.delta_insert(0, P.client_line_tlv(id="H")),
    ]))),
    ("kSpeakerInfo", payload(P.speaker_info(P.client_line_tlv(id="301", callsign="Spk", status=1)))),
    ("kMessengerInfo", payload(P.messenger_info(P.client_line_tlv(
        callsign=U8("\u00c9mile"), unicode=True)))),
    ("kBansTags", payload(P.blocks([
        P.ban_line_tags(AI="Admin1", NN="DE", CT="Berlin", BC="145.500", CM="1", ON="DL1ABC",
                        ID="55"),
        P.ban_line_tags(AI="Admin2", BC="PC Only", CM="DL2XYZ", ID="56"),
        P.ban_line_tags(AI="Admin3", BC="PC Only", CM="2", ID="57"),
        P.ban_line_tags(AI=L1("\u00c4dmin"), BC="Crosslink", CM="name", ON="ON1", ID="58"),
    ]))),
    ("kMutesTlv", payload(P.mutes([
        P.ban_line_tlv(client_type=1, utf8=True, callsign=U8("J\u00fcrgen"), band="2m",
                       country="DE", city=U8("K\u00f6ln"), id="99", admin=L1("adm\u00e9"),
                       admin_utf8=U8("\u0410\u0434\u043c\u0438\u043d")),
        P.ban_line_tlv(client_type=0, callsign=L1("M\u00fcller"), id="98", admin=L1("adm\u00e9")),
        P.ban_line_tlv(client_type=2) + b"Z02zz",
    ], tlv=True))),
    ("kAdminsTags", payload(P.admins([
        P.admin_line_tags(NN="FR", CT="Paris", BC="Crosslink", CM="0", ON="F1AAA", ID="401"),
        P.admin_line_tags(NN="", CT="", BC="", CM="2", ON="", ID=""),
    ]))),
    ("kAdminsTlv", payload(P.admins([
        P.admin_line_tlv(client_type=1, utf8=True, callsign=U8("\u00c9ric"), band="10m",
                         country="FR", city="Lyon", id="402"),
        P.admin_line_tlv(client_type=2, id="403"),
    ], tlv=True))),
    ("kAccessTags", payload(P.access_list([
        P.access_line_tags(AI="0", NN="IT", CT="Roma", BC="PC Only", ON="I0AAA", ID="a@b.it"),
        P.access_line_tags(AI="1", ID="501"),
    ]))),
    ("kAccessTlv", payload(P.access_list([
        P.access_line_tlv(marked=True, utf8=True, email_or_id="x@y.z", callsign=U8("\u00d8ystein"),
                          band="6m", country="NO", city="Oslo"),
        P.access_line_tlv(marked=False, email_or_id="502", callsign=L1("\u00d8"),),
    ], tlv=True))),
    ("kAccessModes", payload(P.access_modes([1, -5, 2147483647, " 7"]))),
    ("kNotices8", payload(P.notices([L1("Gr\u00fc\u00dfe"), "", "line 3"]))),
    ("kNoticesUtf8", payload(P.notices([U8("\u041f\u0440\u0438\u0432\u0435\u0442"), "x"],
                                       utf8=True))),
    ("kNetworks8", payload(P.networks(["Net1", L1("R\u00e9seau")]))),
    ("kNetworksUtf8", payload(P.networks([U8("\u0421\u0435\u0442\u044c"), "Net2"]))),
]


def literal(data):
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x22:
            out.append('\\"')
        elif 0x20 <= b < 0x7F and b != 0x3F:
            out.append(chr(b))
        else:
            out.append('\\%03o' % b)   # octal: never runs on into the next digit
    return '"' + "".join(out) + '"'


def main():
    print("// Generated by tests/connection/lists_golden.py from the test server's")
    print("// payload builders; do not edit.")
    print("#pragma once")
    print()
    print("#include <string>")
    print()
    print("namespace kyv_lists_golden {")
    for name, data in CASES:
        parts = []
        step = 48
        for i in range(0, len(data), step):
            parts.append("    " + literal(data[i:i + step]))
        body = "\n".join(parts) if parts else '    ""'
        print("inline const std::string %s(\n%s,\n    %d);" % (name, body, len(data)))
    print("}  // namespace kyv_lists_golden")


if __name__ == "__main__":
    main()
