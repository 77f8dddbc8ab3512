#include "foundation/tzq_inifile.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/tzq_types.h"

namespace {

constexpr size_t kIniBufSize = 131072;

// Names match ignoring the case of ASCII letters only.
std::u16string FoldedName(const std::u16string& aName) {
  std::u16string f(aName);
  for (char16_t& c : f)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return f;
}

std::u16string Utf8(const std::string& aBytes, size_t aFrom, size_t aCount) {
  if (aCount == 0) return std::u16string();
  return Utf8BufToUnicode(aBytes.data() + aFrom, static_cast<int>(aCount));
}

// A number with the given decimal separator, no thousands separators, an
// optional exponent; the whole text must be the number.
bool TryTextToSingle(const std::u16string& aText, char16_t aSep, float& aValue) {
  std::string s;
  size_t i = 0;
  if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) {
    if (aText[i] == u'-') s += '-';
    ++i;
  }
  size_t digits = 0;
  auto takeDigits = [&](size_t& count) {
    while (i < aText.size() && aText[i] >= u'0' && aText[i] <= u'9') {
      s += static_cast<char>(aText[i++]);
      ++count;
    }
  };
  takeDigits(digits);
  if (i < aText.size() && aText[i] == aSep) {
    s += '.';
    ++i;
    takeDigits(digits);
  }
  if (digits == 0) return false;
  if (i < aText.size() && (aText[i] == u'e' || aText[i] == u'E')) {
    s += 'e';
    ++i;
    if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) s += static_cast<char>(aText[i++]);
    size_t expDigits = 0;
    takeDigits(expDigits);
    if (expDigits == 0) return false;
  }
  if (i != aText.size()) return false;
  float v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  aValue = v;
  return true;
}

std::u16string SingleToText(float aValue, char16_t aSep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(aValue));
  std::u16string out;
  for (const char* p = buf; *p; ++p) out += *p == '.' ? aSep : static_cast<char16_t>(*p);
  return out;
}

}  // namespace

std::u16string BoolToTrueFalse(bool aValue) { return aValue ? u"TRUE" : u"FALSE"; }
std::u16string BoolToYesNo(bool aValue) { return aValue ? u"Yes" : u"No"; }

TIniFileUTF8::TIniFileUTF8(const std::u16string& aIniFileName, bool aCheckFileExists)
    : f_IniFileName(aIniFileName), f_CheckFileExists(aCheckFileExists) {
  Load();
}

TIniFileUTF8::~TIniFileUTF8() {
  if (f_SaveFailed) return;
  try {
    Save();
  } catch (...) {
    // Nothing can be reported from here; callers that care call Save().
  }
}

void TIniFileUTF8::Load() {
  if (!f_CheckFileExists) {
    uint32_t attr;
    if (GetAttrCode(f_IniFileName, attr) != 0) return;
  }
  Parse(f_IniFileName);
  f_Exists = true;
}

void TIniFileUTF8::Parse(const std::u16string& aFileName) {
  std::vector<char> buf(kIniBufSize);
  TTextFile f;
  // The configuration says what the program runs and where it writes: it
  // is read only where no other user could have put it or a link to it.
  RaiseOpenError(AssignResetOwnTextCode(f, aFileName, ofOwnData, buf.data(), buf.size()), aFileName);
  Parse(f);
}

void TIniFileUTF8::Parse(TTextFile& f) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  bool first = true;
  std::string line;
  while (!EofText(f)) {
    ReadTextLine(f, line);
    size_t b = 0;
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) b = 3;
    first = false;
    while (b < line.size() && static_cast<unsigned char>(line[b]) <= 32) ++b;
    if (b >= line.size() || line[b] == ';' || line[b] == '#') continue;
    if (line[b] == '[' && line.size() - b >= 2) {
      size_t close = line.find(']', b + 1);
      if (close == std::string::npos || close == b + 1) continue;
      current = SectionFor(Utf8(line, b + 1, close - b - 1));
      continue;
    }
    if (current == kNone) continue;
    size_t eq = line.find('=', b);
    if (eq == std::string::npos || eq == b) continue;
    size_t keyEnd = eq;
    while (keyEnd > b && (line[keyEnd - 1] == ' ' || line[keyEnd - 1] == '\t')) --keyEnd;
    SetKey(current, Utf8(line, b, keyEnd - b),
           Utf8(line, eq + 1, line.size() - eq - 1));
  }
  CloseTextCode(f);
}

size_t TIniFileUTF8::SectionFor(std::u16string&& aName) {
  auto placed = f_Model.SectionIndex.try_emplace(FoldedName(aName), f_Model.Sections.size());
  if (placed.second) f_Model.Sections.push_back(TSection{std::move(aName), {}});
  return placed.first->second;
}

void TIniFileUTF8::SetKey(size_t aSection, std::u16string&& aParamName,
                          std::u16string&& aParamValue) {
  std::vector<TKey>& keys = f_Model.Sections[aSection].Keys;
  auto placed = f_Model.KeyIndex.try_emplace(TKeyId(aSection, FoldedName(aParamName)), keys.size());
  if (placed.second)
    keys.emplace_back(std::move(aParamName), std::move(aParamValue));
  else
    keys[placed.first->second].second = std::move(aParamValue);
}

const std::u16string* TIniFileUTF8::FindValue(const std::u16string& aSectionName,
                                              const std::u16string& aParamName) const {
  auto s = f_Model.SectionIndex.find(FoldedName(aSectionName));
  if (s == f_Model.SectionIndex.end()) return nullptr;
  auto k = f_Model.KeyIndex.find(TKeyId(s->second, FoldedName(aParamName)));
  return k != f_Model.KeyIndex.end() ? &f_Model.Sections[s->second].Keys[k->second].second : nullptr;
}

std::u16string TIniFileUTF8::ReadStringOriginal(const std::u16string& aSectionName,
                                                const std::u16string& aParamName,
                                                const std::u16string& aDefaultValue) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  return v != nullptr ? *v : aDefaultValue;
}

std::u16string TIniFileUTF8::ReadString(const std::u16string& aSectionName,
                                        const std::u16string& aParamName,
                                        const std::u16string& aDefaultValue) const {
  return TrimUnicode(ReadStringOriginal(aSectionName, aParamName, aDefaultValue));
}

std::u16string TIniFileUTF8::ReadStringTrimLeft(const std::u16string& aSectionName,
                                                const std::u16string& aParamName,
                                                const std::u16string& aDefaultValue) const {
  return TrimLeftW(ReadStringOriginal(aSectionName, aParamName, aDefaultValue));
}

std::u16string TIniFileUTF8::ReadStringDef2(const std::u16string& aSectionName,
                                            const std::u16string& aParamName,
                                            const std::u16string& aDefaultNotExist,
                                            const std::u16string& aDefaultEmpty) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  if (v == nullptr) return aDefaultNotExist;
  std::u16string t = TrimUnicode(*v);
  return t.empty() ? aDefaultEmpty : t;
}

int32_t TIniFileUTF8::ReadInteger(const std::u16string& aSectionName,
                                  const std::u16string& aParamName, int32_t aDefaultValue) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  int32_t r;
  if (v != nullptr && TryStrToIntW(TrimUnicode(*v), r)) return r;
  return aDefaultValue;
}

int32_t TIniFileUTF8::ReadIntegerDef3(const std::u16string& aSectionName,
                                      const std::u16string& aParamName, int32_t aDefaultIfNotExist,
                                      int32_t aDefaultIfEmpty, int32_t aDefaultIfInvalid) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  if (v == nullptr) return aDefaultIfNotExist;
  std::u16string t = TrimUnicode(*v);
  if (t.empty()) return aDefaultIfEmpty;
  int32_t r;
  return TryStrToIntW(t, r) ? r : aDefaultIfInvalid;
}

int64_t TIniFileUTF8::ReadInt64(const std::u16string& aSectionName,
                                const std::u16string& aParamName, int64_t aDefaultValue) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  int64_t r;
  if (v != nullptr && TryStrToInt64W(TrimUnicode(*v), r)) return r;
  return aDefaultValue;
}

bool TIniFileUTF8::ReadLogical(const std::u16string& aSectionName,
                               const std::u16string& aParamName, bool aDefaultValue) const {
  bool r = aDefaultValue;
  if (TryTextToBool(ReadString(aSectionName, aParamName, BoolToTrueFalse(aDefaultValue)), r))
    return r;
  return aDefaultValue;
}

int32_t TIniFileUTF8::ReadLogicalInt(const std::u16string& aSectionName,
                                     const std::u16string& aParamName,
                                     int32_t aDefaultValue) const {
  const std::u16string* v = FindValue(aSectionName, aParamName);
  if (v == nullptr) return aDefaultValue;
  int32_t n;
  if (TryStrToIntW(*v, n)) return n != 0 ? 1 : 0;
  bool b;
  if (TryTextToBool(*v, b)) return b ? 1 : 0;
  return aDefaultValue;
}

float TIniFileUTF8::ReadSingle(const std::u16string& aSectionName,
                               const std::u16string& aParamName, float aDefaultValue,
                               char16_t aDecimalSeparator) const {
  std::u16string t =
      ReadString(aSectionName, aParamName, SingleToText(aDefaultValue, aDecimalSeparator));
  float r;
  return TryTextToSingle(t, aDecimalSeparator, r) ? r : aDefaultValue;
}

void TIniFileUTF8::WriteString(const std::u16string& aSectionName,
                               const std::u16string& aParamName,
                               const std::u16string& aParamValue) {
  Apply(aSectionName, aParamName, aParamValue);
  f_Writes.emplace_back(TKey(aSectionName, aParamName), aParamValue);
  f_Modified = true;
}

void TIniFileUTF8::Apply(const std::u16string& aSectionName, const std::u16string& aParamName,
                         const std::u16string& aParamValue) {
  const size_t sec = SectionFor(std::u16string(aSectionName));
  SetKey(sec, std::u16string(aParamName), std::u16string(aParamValue));
}

void TIniFileUTF8::WriteBody(TTextFile& f, const std::u16string& aNewName) {
  WriteTextBytes(f, "\xEF\xBB\xBF", 3);
  // The lines go out through one reused text, a flush at a time, whatever
  // the size of a section.
  std::string out;
  auto flush = [&] {
    WriteTextBytes(f, out.data(), out.size());
    out.clear();
  };
  for (size_t i = 0; i < f_Model.Sections.size(); ++i) {
    const TSection& s = f_Model.Sections[i];
    if (s.Keys.empty()) continue;
    if (i != 0) out += TextLineEnd;
    out += '[';
    out += UnicodeToUtf8(s.Name);
    out += ']';
    out += TextLineEnd;
    for (const TKey& k : s.Keys) {
      out += UnicodeToUtf8(k.first);
      out += '=';
      out += UnicodeToUtf8(k.second);
      out += TextLineEnd;
      if (out.size() >= kIniBufSize) flush();
    }
  }
  flush();
  // On the disk before the rename, so that a power cut leaves either the old
  // or the complete new file under the name.
  RaiseWriteError(SyncTextCode(f), aNewName);
  RaiseWriteError(CloseTextCode(f), aNewName);
}

void TIniFileUTF8::Save() {
  if (!f_Modified) return;
  // The model as loaded, put back when the save fails.
  TModel loaded = std::move(f_Model);
  try {
    TFileUpdateLock lock(f_IniFileName);
    const std::u16string& target = lock.Target();
    const std::u16string dir = ExtractFileDir(target);
    // No other save of this file runs now: a new file of an older save
    // that crashed is still there.
    if (lock.Held()) RemoveEntriesByPrefixCode(dir, u"." + ExtractFileName(target) + u".$new");

    // What the file holds now, read from the file that the lock found (not
    // from whatever the name leads to later), with this object's writes
    // applied to it.
    std::vector<char> buf(kIniBufSize);
    f_Model = TModel();
    {
      TTextFile old;
      const int rc = lock.ReadTargetCode(old, buf.data(), buf.size());
      if (rc == 0)
        Parse(old);
      else if (!IsMissingFileCode(rc))
        RaiseOpenError(rc, target);
    }
    for (const auto& w : f_Writes) Apply(w.first.first, w.first.second, w.second);

    // The new file is made and put in place as the data files are: it takes
    // the rights of the file read (the file holds the account password), or
    // this file's own mode when there was none.
    TFileRewriteProtector protector(lock, lock.TargetFd() >= 0 ? SecretCreateMode : f_NewFileMode);
    TTextFile f;
    protector.RewriteTmpText(f, buf.data(), buf.size());
    WriteBody(f, protector.TmpFileName());
    protector.Update();
  } catch (...) {
    f_Model = std::move(loaded);
    f_SaveFailed = true;
    throw;
  }
  f_Exists = true;
  f_Modified = false;
  f_SaveFailed = false;
  f_Writes.clear();
}
