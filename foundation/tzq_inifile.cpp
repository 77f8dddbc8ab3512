#include "foundation/tzq_inifile.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_sysutils.h"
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

bool IsAscii(const std::string& aBytes, size_t aFrom, size_t aCount) {
  for (size_t i = aFrom; i < aFrom + aCount; ++i)
    if (static_cast<unsigned char>(aBytes[i]) >= 0x80) return false;
  return true;
}

// Whether the bytes hold nothing but white space, read as UTF-8 (bytes that
// are no UTF-8 are not white space). An ASCII character first is none of
// the blanks already passed over: most lines are answered by one byte.
bool IsWhiteSpaceOnly(const std::string& aBytes, size_t aFrom, size_t aTo) {
  if (aFrom >= aTo || static_cast<unsigned char>(aBytes[aFrom]) < 0x80) return false;
  const std::u16string text = Utf8(aBytes, aFrom, aTo - aFrom);
  if (UnicodeToUtf8(text) != aBytes.substr(aFrom, aTo - aFrom)) return false;
  for (char16_t c : text)
    if (!IsUnicodeWhiteSpace(c)) return false;
  return true;
}

std::u16string IntToText(int32_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

// The text of a UTF-16 file (after its byte-order mark) as UTF-8 bytes.
// aUnreadable tells the first place that is no UTF-16 text (half a unit at
// the end, a surrogate without its pair), which reads as U+FFFD.
std::string Utf16FileToUtf8(const std::string& aBytes, bool aBigEndian, std::u16string& aUnreadable) {
  std::u16string t;
  t.reserve(aBytes.size() / 2);
  for (size_t i = 2; i + 1 < aBytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(aBytes[aBigEndian ? i + 1 : i]);
    const auto hi = static_cast<unsigned char>(aBytes[aBigEndian ? i : i + 1]);
    t += static_cast<char16_t>(lo | (hi << 8));
  }
  int32_t line = 1;
  for (size_t i = 0; i < t.size() && aUnreadable.empty(); ++i) {
    const char16_t c = t[i];
    if (c == u'\n' || (c == u'\r' && (i + 1 == t.size() || t[i + 1] != u'\n'))) ++line;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      aUnreadable = u"line " + IntToText(line) + u" is not UTF-16 text";
    }
  }
  if (aUnreadable.empty() && aBytes.size() % 2 != 0)
    aUnreadable = u"the file ends in half a UTF-16 character";
  return Utf16ToUtf8Simple(t);
}

// The bytes of aText in the form of the file.
void AppendInForm(std::string& aOut, const std::u16string& aText, TIniTextForm aForm) {
  if (aForm == TIniTextForm::Utf8) {
    aOut += UnicodeToUtf8(aText);
    return;
  }
  const bool be = aForm == TIniTextForm::Utf16BE;
  for (char16_t c : aText) {
    const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    aOut += be ? hi : lo;
    aOut += be ? lo : hi;
  }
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
  std::string bytes;
  RaiseReadError(ReadTextRestCode(f, bytes), f.Name);
  CloseTextCode(f);
  ParseText(bytes);
}

void TIniFileUTF8::ParseText(const std::string& aBytes) {
  // An editor on Windows saves "Unicode" text as UTF-16 behind its
  // byte-order mark: such a file is read as the text it is, and a save
  // writes it back in the same form.
  std::string utf16Lines;
  const std::string* text = &aBytes;
  size_t pos = 0;
  if (aBytes.size() >= 2 && ((aBytes[0] == '\xFF' && aBytes[1] == '\xFE') ||
                             (aBytes[0] == '\xFE' && aBytes[1] == '\xFF'))) {
    f_Model.Form = aBytes[0] == '\xFF' ? TIniTextForm::Utf16LE : TIniTextForm::Utf16BE;
    utf16Lines = Utf16FileToUtf8(aBytes, f_Model.Form == TIniTextForm::Utf16BE, f_Model.Unreadable);
    text = &utf16Lines;
  } else if (aBytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    pos = 3;
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  int32_t lineNo = 0;
  // A line ends at CR LF, LF, or a CR alone (the line end of some editors).
  while (pos < text->size()) {
    size_t end = text->find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text->size();
    ParseLine(*text, pos, end, ++lineNo, current);
    pos = end;
    if (pos < text->size()) pos += text->compare(pos, 2, "\r\n") == 0 ? 2 : 1;
  }
}

void TIniFileUTF8::ParseLine(const std::string& aText, size_t aBegin, size_t aEnd, int32_t aLineNo,
                             size_t& aCurrent) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t b = aBegin;
  while (b < aEnd && static_cast<unsigned char>(aText[b]) <= 32) ++b;
  if (b >= aEnd || aText[b] == ';' || aText[b] == '#') return;
  // A line of other white space (no-break spaces, ideographic spaces, as
  // text copied from a web page or a mail holds them) names nothing either:
  // it is a blank line, which a save may drop like any other.
  if (IsWhiteSpaceOnly(aText, b, aEnd)) return;
  // A NUL is no part of any text: UTF-16 without its byte-order mark, or no
  // text at all. Such a file can be read for what it gives, but a save
  // would make what it holds into something else.
  if (f_Model.Unreadable.empty() && std::memchr(aText.data() + aBegin, 0, aEnd - aBegin) != nullptr)
    f_Model.Unreadable = u"the file holds NUL bytes (UTF-16 text needs its byte-order mark)";
  // Searches end with the line: a file of many lines is read in linear time.
  auto find = [&](char aWhat, size_t aFrom) {
    const void* p = std::memchr(aText.data() + aFrom, aWhat, aEnd - aFrom);
    return p == nullptr ? aEnd : static_cast<size_t>(static_cast<const char*>(p) - aText.data());
  };
  // Any other line that is not read as a section or as a key of a section
  // is left out of the model, and a save from the model would drop it and
  // every key that it hides (the keys behind a section header that an
  // invisible second byte-order mark or a missing ']' spoils): such a file
  // is read, but not saved.
  auto unread = [&](const char16_t* aWhy) {
    if (f_Model.Unreadable.empty()) f_Model.Unreadable = u"line " + IntToText(aLineNo) + u" " + aWhy;
  };
  if (aText.compare(b, 3, "\xEF\xBB\xBF") == 0)
    return unread(u"begins with an invisible byte-order mark (U+FEFF), so it is not read as a section or a key");
  if (aText[b] == '[' && aEnd - b >= 2) {
    size_t close = find(']', b + 1);
    if (close >= aEnd) return unread(u"opens a section without its ']'");
    if (close == b + 1) return unread(u"names no section");
    aCurrent = SectionFor(Utf8Kept(aText, b + 1, close - b - 1, aLineNo));
    return;
  }
  size_t eq = find('=', b);
  if (eq >= aEnd) return unread(u"is neither a section, a key nor a comment");
  if (eq == b) return unread(u"is a key without a name");
  if (aCurrent == kNone) return unread(u"is a key outside any section");
  size_t keyEnd = eq;
  while (keyEnd > b && (aText[keyEnd - 1] == ' ' || aText[keyEnd - 1] == '\t')) --keyEnd;
  SetKey(aCurrent, Utf8Kept(aText, b, keyEnd - b, aLineNo), Utf8Kept(aText, eq + 1, aEnd - eq - 1, aLineNo));
}

std::u16string TIniFileUTF8::Utf8Kept(const std::string& aText, size_t aFrom, size_t aCount, int32_t aLineNo) {
  std::u16string t = Utf8(aText, aFrom, aCount);
  // What is not UTF-8 (a file saved in a legacy code page) reads as other
  // characters, and a save would write those instead of the bytes found.
  if (f_Model.Unreadable.empty() && !IsAscii(aText, aFrom, aCount) &&
      UnicodeToUtf8(t) != aText.substr(aFrom, aCount))
    f_Model.Unreadable = u"line " + IntToText(aLineNo) + u" is not UTF-8 text";
  return t;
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

std::u16string TIniFileUTF8::ValueFault(const std::u16string& aValue) {
  for (const char16_t c : aValue) {
    if (c == u'\n') return u"a line feed (LF)";
    if (c == u'\r') return u"a carriage return (CR)";
    if (c == 0) return u"a NUL character";
  }
  return std::u16string();
}

void TIniFileUTF8::CheckKey(const std::u16string& aSectionName, const std::u16string& aParamName,
                            const std::u16string& aParamValue) {
  for (const std::u16string* part : {&aSectionName, &aParamName, &aParamValue}) {
    const std::u16string fault = ValueFault(*part);
    if (!fault.empty())
      throw Exception(u"[" + aSectionName + u"] " + aParamName + u": the value holds " + fault +
                      u", which would change other settings of the configuration file");
  }
}

void TIniFileUTF8::WriteString(const std::u16string& aSectionName,
                               const std::u16string& aParamName,
                               const std::u16string& aParamValue) {
  CheckKey(aSectionName, aParamName, aParamValue);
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
  const TIniTextForm form = f_Model.Form;
  static const std::u16string eol = AsciiToText(TextLineEnd);
  // The lines go out through one reused text, a flush at a time, whatever
  // the size of a section.
  std::string out;
  AppendInForm(out, u"\uFEFF", form);
  auto flush = [&] {
    WriteTextBytes(f, out.data(), out.size());
    out.clear();
  };
  for (size_t i = 0; i < f_Model.Sections.size(); ++i) {
    const TSection& s = f_Model.Sections[i];
    if (s.Keys.empty()) continue;
    if (i != 0) AppendInForm(out, eol, form);
    AppendInForm(out, u"[" + s.Name + u"]" + eol, form);
    for (const TKey& k : s.Keys) {
      AppendInForm(out, k.first, form);
      AppendInForm(out, u"=", form);
      AppendInForm(out, k.second, form);
      AppendInForm(out, eol, form);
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
    // A file that was not read as the text it is keeps its bytes: a save
    // from what was read would put other settings in their place.
    if (!f_Model.Unreadable.empty())
      throw EFileException(u"file \"" + target + u"\" is not saved: " + f_Model.Unreadable +
                           u"; it is left as it was");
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
