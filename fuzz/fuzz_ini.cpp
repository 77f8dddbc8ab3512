// The INI reader on a configuration file: every kind of value read from the
// sections and keys that the file itself names, and a save of a change.
// Input: the file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/tzq_inifile.h"
#include "fuzz/kyv_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 1 << 16) return 0;
  auto& dir = kyvfuzz::ScratchDir::Get();
  dir.Clear();
  const std::u16string name = dir.Write("kyv.ini", aData, aSize);
  try {
    TIniFileUTF8 ini(name, true);
    // Names the file may hold, as the configuration loader asks for them.
    static const char16_t* sections[] = {u"Server", u"Audio", u"", u"server", u"Radio ", u"[x]"};
    static const char16_t* keys[] = {u"Address", u"Port", u"", u"a", u"Key ", u"=", u"Gain"};
    for (const char16_t* s : sections)
      for (const char16_t* k : keys) {
        ini.ReadStringOriginal(s, k, u"d");
        ini.ReadStringTrimLeft(s, k, u"d");
        ini.ReadStringDef2(s, k, u"n", u"e");
        ini.ReadIntegerDef3(s, k, 1, 2, 3);
        ini.ReadInt64(s, k, 4);
        ini.ReadLogical(s, k, true);
        ini.ReadLogicalInt(s, k, -1);
        ini.ReadSingle(s, k, 1.5f);
        ini.ReadSingle(s, k, 1.5f, u',');
      }
    // A write and save: re-reads the file under its lock and applies the change.
    ini.WriteString(u"Server", u"Port", u"5200");
    ini.Save();
    TIniFileUTF8 again(name, true);
    again.ReadString(u"Server", u"Port", u"");
  } catch (const std::exception&) {
  }
  return 0;
}
