/*
 * Reads and writes the record lines of small '|'-separated data files and converts their fields
 * between UTF-8 bytes and UTF-16 text. Reading opens the file by name or through a
 * TFileUpdateLock, and both paths share ReadLines for trimming and skipping comments. Writing goes
 * through a TFileRewriteProtector built on the same lock.
 */
#include "connection/tzq_kyv_data_lines.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

// The file is closed here after the last line, whichever overload opened it.
std::vector<std::string> ReadLines(TTextFile& f) {
  std::vector<std::string> lines;
  std::string line;
  while (!EofText(f)) {
    ReadTextLine(f, line);
    line = TrimAnsi(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    lines.push_back(line);
  }
  CloseTextCode(f);
  return lines;
}

}  // namespace

std::vector<std::string> ReadDataFileLines(const std::u16string& aFileName) {
  TTextFile f;
  // Another user's file (or link) at the name is not this account's data.
  const int rc = AssignResetOwnTextCode(f, aFileName, ofOwnData);
  // A missing file gives an empty list rather than an error, so a first run reads as no records.
  if (IsMissingFileCode(rc)) return {};
  if (rc != 0) RaiseOpenError(rc, aFileName);
  return ReadLines(f);
}

std::vector<std::string> ReadDataFileLines(const TFileUpdateLock& aLock) {
  TTextFile f;
  const int rc = aLock.ReadTargetCode(f);
  if (IsMissingFileCode(rc)) return {};
  if (rc != 0) RaiseOpenError(rc, aLock.Target());
  return ReadLines(f);
}

void WriteDataFileLines(const TFileUpdateLock& aLock, const std::vector<std::string>& aLines,
                        mode_t aNewFileMode) {
  TFileRewriteProtector protector(aLock, aNewFileMode);
  {
    TTextFile f;
    protector.RewriteTmpText(f);
    for (const std::string& line : aLines) {
      WriteTextBytes(f, line.data(), line.size());
      WriteTextBytes(f, "\r\n", 2);
    }
    // Write failures can surface at the close, which flushes the file; raising here comes before
    // Update, so the old file is not replaced.
    const int rc = CloseTextCode(f);
    if (rc != 0) RaiseWriteError(rc, protector.TmpFileName());
  }
  protector.Update();
}

bool DataLineField(const std::string& aLine, int aIndex, std::string& aField) {
  return ExtractFieldA(aLine, '|', aIndex, aField);
}

std::string DataFileTimeStampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0; a leap second of 60 is written as 59, so the stamp
  // stays a valid time of day of 14 digits.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec > 59 ? 59 : local.tm_sec);
  return buf;
}

void CheckDataFieldText(const std::u16string& aWhat, const std::u16string& aValue, const std::u16string& aFileName) {
  // What cannot stand in one line of a text file cannot stand in a record
  // either; the '|' is the records' own.
  std::u16string fault = TIniFileUTF8::ValueFault(aValue);
  // The '|' check runs only when ValueFault found nothing, so the message names a single fault.
  if (fault.empty() && aValue.find(u'|') != std::u16string::npos) fault = u"the field delimiter '|'";
  if (!fault.empty())
    throw Exception(aWhat + u" holds " + fault + u", which would change other records of \"" + aFileName +
                    u"\"; it is not stored");
}

bool SameTextIgnoringAsciiCase(const std::u16string& a, const std::u16string& b) {
  // Strings of different length are unequal without converting either one.
  if (a.size() != b.size()) return false;
  return AsciiUpperCaseW(a) == AsciiUpperCaseW(b);
}

std::u16string DataFieldToText(const std::string& aUtf8) {
  return Utf8BufToUnicodeW(aUtf8.data(), static_cast<int>(aUtf8.size()));
}

std::string TextToDataField(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

bool DataFieldText(const std::string& aField, std::u16string& aText) {
  const std::string bytes = TrimAnsi(aField);
  aText = DataFieldToText(bytes);
  return TextToDataField(aText) == bytes;
}
