// Every list reader and change line of the server's markers, fed with bytes
// as the protocol thread would read them after the marker byte.
// Input: one byte picks the reader and charset, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "connection/tzq_kyv_proto_lists.h"
#include "foundation/tzq_ansi_unicode_converter.h"

namespace {

TKyvClientsArray StartList() {
  TKyvClientsArray a(3);
  const char* ids[] = {"A", "B", "C"};
  for (size_t i = 0; i < a.size(); ++i) {
    a[i].cr_ClientID = ids[i];
    a[i].cr_ClientIDU = std::u16string(1, char16_t(ids[i][0]));
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  static TAnsiUnicodeConverter latin, bin, utf8;
  static bool once = [] {
    latin.SetCharsetName(u"ISO-8859-1");
    bin.SetCharsetName(u"BIN");
    utf8.SetCharsetName(u"UTF-8");
    return true;
  }();
  (void)once;
  const uint8_t pick = aData[0];
  const TAnsiUnicodeConverter& conv = (pick & 0xC0) == 0 ? latin : (pick & 0xC0) == 0x40 ? bin : utf8;
  std::string bytes(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  TKyvListBytesInput in(bytes);
  try {
    switch (pick % 21) {
      case 0: ReadClientListTags(in, conv); break;
      case 1: ReadClientCount(in); break;
      case 2: ReadClientListTlv(in, conv); break;
      case 3: {
        const TKyvClientsArray current = StartList();
        const TKyvClientsArray changed = ReadClientListDelta(in, conv, current);
        if (current.size() != 3) abort();  // the current list stays as it was
        (void)changed;
        break;
      }
      case 4: ReadBanMuteListTags(in, conv); break;
      case 5: ReadBanMuteListTlv(in, conv); break;
      case 6: ReadAdminListTags(in, conv); break;
      case 7: ReadAdminListTlv(in, conv); break;
      case 8: ReadAccessListTags(in, conv); break;
      case 9: ReadAccessListTlv(in, conv); break;
      case 10: ReadAccessModes(in); break;
      case 11: ReadNotices(in, conv, (pick & 0x20) != 0); break;
      case 12: ReadNetworks(in, conv, pick & 0x20 ? 8u : 0u); break;
      case 13: ReadSpeakerInfo(in, conv, StartList()[0]); break;
      case 14: ReadMessengerInfo(in, conv, StartList()[1]); break;
      case 15: ListOfSomething(in, pick); break;
      case 16: {
        // Change lines one by one on a list; a failing line leaves it unchanged.
        TKyvClientsArray list = StartList();
        for (int i = 0; i < 64 && in.Remaining() > 0; ++i) {
          const std::string line = in.ReadListLine();
          const TKyvClientsArray before = list;
          try {
            ApplyClientChangeLine(line, conv, list);
          } catch (const std::exception&) {
            if (list.size() != before.size()) abort();
          }
        }
        break;
      }
      case 17: {
        TKyvClientRec r;
        ParseClientLineTlv(bytes, 0, conv, r);
        break;
      }
      case 18: {
        TKyvClientRec r;
        ParseClientLineTags(bytes, conv, r);
        break;
      }
      case 19:
      case 20: {
        // One moderation line of each list, in the length-prefixed (19) or
        // tag (20) form.
        const bool tlv = pick % 21 == 19;
        TKyvBlockMuteRec b;
        TKyvAdminRec a;
        TKyvRightRec r;
        try { tlv ? ParseBanMuteLineTlv(bytes, conv, b) : ParseBanMuteLineTags(bytes, conv, b); } catch (const std::exception&) {}
        try { tlv ? ParseAdminLineTlv(bytes, conv, a) : ParseAdminLineTags(bytes, conv, a); } catch (const std::exception&) {}
        tlv ? ParseAccessLineTlv(bytes, conv, r) : ParseAccessLineTags(bytes, conv, r);
        break;
      }
    }
  } catch (const std::exception&) {
    // A refused list is the expected answer to most inputs.
  }
  return 0;
}
