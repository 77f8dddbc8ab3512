/*
 * Turns the lines of the connect-sound file into rules and finds the first rule that matches a
 * login. ParseConnectSoundsFile reads the file, drops a UTF-8 byte order mark from the first line
 * and appends each line that ParseConnectSoundLine accepts. FindConnectSound then walks the rules
 * in file order, where an empty field or port 0 matches anything.
 */
#include "audio/tzq_kyv_cli_net_sound.h"

#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_types.h"

namespace {

// A port field: 1..65535 after trimming.
bool ParsePortField(const std::string& aField, int32_t& aPort) {
  int32_t n;
  // Text such as "abc" or "70000" fails here and rejects the whole line.
  if (!TryAnsiStrToInt(TrimAnsi(aField), n) || n < 1 || n > 65535) return false;
  aPort = n;
  return true;
}

std::u16string FromUtf8(const std::string& aBytes) {
  return Utf8BufToUnicode(aBytes.data(), static_cast<int>(aBytes.size()));
}

}  // namespace

bool ParseConnectSoundLine(const std::string& aLine, TKyvConnectSoundRec& aRec) {
  const std::string line = TrimAnsi(aLine);
  if (line.empty() || line[0] == '#' || line[0] == ';') return false;
  // Fields after the fourth are ignored.
  if (FieldCountA(line, '|') < 4) return false;
  std::string f[4];
  for (int i = 0; i < 4; ++i) {
    if (!ExtractFieldA(line, '|', i + 1, f[i])) return false;
    f[i] = TrimAnsi(f[i]);
  }
  TKyvConnectSoundRec rec;
  // An empty port is accepted and leaves kcsr_Port at 0.
  if (!f[1].empty() && !ParsePortField(f[1], rec.kcsr_Port)) return false;
  if (f[3].empty()) return false;
  // Server and network are upper-cased in ASCII only, so letters outside ASCII must match exactly.
  rec.kcsr_Server_UpperCase = AsciiUpperCaseW(FromUtf8(f[0]));
  rec.kcsr_NetworkName_ORIG = FromUtf8(f[2]);
  rec.kcsr_NetworkName_UC = AsciiUpperCaseW(rec.kcsr_NetworkName_ORIG);
  rec.kcsr_SoundFileName = FromUtf8(f[3]);
  aRec = std::move(rec);
  return true;
}

void ParseConnectSoundsFile(const std::u16string& aFileName, TKyvConnectSoundArray& aList,
                            int32_t aBufferSize) {
  // A buffer size of zero or less falls back to 8192 bytes.
  std::vector<char> buf(static_cast<size_t>(aBufferSize > 0 ? aBufferSize : 8192));
  TTextFile f;
  // It names what is played on the air: read only where no other user
  // could have put it, as the configuration is.
  RaiseOpenError(AssignResetOwnTextCode(f, aFileName, ofOwnData, buf.data(), buf.size()), aFileName);
  bool first = true;
  std::string line;
  while (!EofText(f)) {
    ReadTextLine(f, line);
    if (first) {
      first = false;
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    }
    TKyvConnectSoundRec rec;
    if (ParseConnectSoundLine(line, rec)) aList.push_back(std::move(rec));
  }
  CloseTextCode(f);
}

bool FindConnectSound(const TKyvConnectSoundArray& aList, const std::u16string& aServerAddress,
                      int32_t aServerPort, const std::u16string& aNetworkName, std::u16string& aSoundFileName) {
  // The keys are upper-cased once, not for each rule.
  const std::u16string server = AsciiUpperCaseW(aServerAddress);
  const std::u16string network = AsciiUpperCaseW(aNetworkName);
  for (const TKyvConnectSoundRec& r : aList) {
    if (!r.kcsr_Server_UpperCase.empty() && r.kcsr_Server_UpperCase != server) continue;
    if (r.kcsr_Port != 0 && r.kcsr_Port != aServerPort) continue;
    // The network matches either exactly or by ASCII upper case.
    if (!r.kcsr_NetworkName_ORIG.empty() && r.kcsr_NetworkName_ORIG != aNetworkName &&
        r.kcsr_NetworkName_UC != network)
      continue;
    aSoundFileName = r.kcsr_SoundFileName;
    return true;
  }
  return false;
}
