// The configuration file: a UTF-8 INI file held whole in memory (UTF-16 behind
// its byte-order mark is read as well, as editors on Windows save it). Reads
// answer with defaults and never raise; writes only change the model, which
// Save() writes back through a new file and a rename, so that a failed save
// leaves the old file in place. A file that could not be read as the text it
// is, or that holds a line read as neither a comment, a section nor a key of
// a section, is never saved: the save would drop what the reader did not see.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/tzq_fileutils.h"

// How the file's text is coded: UTF-8 (with or without its byte-order mark;
// a save writes the mark), or UTF-16 of either byte order behind its mark.
enum class TIniTextForm { Utf8, Utf16LE, Utf16BE };

class TIniFileUTF8 {
 public:
  TIniFileUTF8(const std::u16string& aIniFileName, bool aCheckFileExists);
  // Saves when modified, unless an explicit Save() failed: the caller has
  // seen that error, and the change must not land behind its back. A
  // failure here is swallowed (destructors never throw); call Save() where
  // the failure must be seen.
  ~TIniFileUTF8();
  TIniFileUTF8(const TIniFileUTF8&) = delete;
  TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;

  // Writes the file when the model was modified; raises EFileException.
  // Saves of one file by several programs or threads take turns under the
  // file's lock (TFileUpdateLock), and each re-reads the file under the lock
  // and applies its own writes to what it finds, so that a change another
  // writer saved since this object was loaded is kept. A symbolic link is
  // rewritten at its target.
  void Save();

  // Permission bits of a file that the save creates (one that did not exist
  // before); an existing file keeps its own mode and owner. Pass
  // SecretCreateMode when the file will hold a password.
  void SetNewFileMode(mode_t aMode) { f_NewFileMode = aMode; }

  std::u16string ReadStringOriginal(const std::u16string& aSectionName,
                                    const std::u16string& aParamName,
                                    const std::u16string& aDefaultValue) const;
  std::u16string ReadString(const std::u16string& aSectionName, const std::u16string& aParamName,
                            const std::u16string& aDefaultValue) const;
  std::u16string ReadStringTrimLeft(const std::u16string& aSectionName,
                                    const std::u16string& aParamName,
                                    const std::u16string& aDefaultValue) const;
  std::u16string ReadStringDef2(const std::u16string& aSectionName,
                                const std::u16string& aParamName,
                                const std::u16string& aDefaultNotExist,
                                const std::u16string& aDefaultEmpty) const;
  int32_t ReadInteger(const std::u16string& aSectionName, const std::u16string& aParamName,
                      int32_t aDefaultValue) const;
  int32_t ReadIntegerDef3(const std::u16string& aSectionName, const std::u16string& aParamName,
                          int32_t aDefaultIfNotExist, int32_t aDefaultIfEmpty,
                          int32_t aDefaultIfInvalid) const;
  int64_t ReadInt64(const std::u16string& aSectionName, const std::u16string& aParamName,
                    int64_t aDefaultValue) const;
  bool ReadLogical(const std::u16string& aSectionName, const std::u16string& aParamName,
                   bool aDefaultValue) const;
  int32_t ReadLogicalInt(const std::u16string& aSectionName, const std::u16string& aParamName,
                         int32_t aDefaultValue) const;
  // aDecimalSeparator stands for the format settings: it is the only one that
  // a number without thousands separators needs.
  float ReadSingle(const std::u16string& aSectionName, const std::u16string& aParamName,
                   float aDefaultValue, char16_t aDecimalSeparator = u'.') const;
  // Raises, changing nothing, when ValueFault finds a fault in the value
  // (or the name): a write never reaches beyond its own key.
  void WriteString(const std::u16string& aSectionName, const std::u16string& aParamName,
                   const std::u16string& aParamValue);
  // Why aValue cannot be the value of one key: a line end (CR or LF) would
  // end the key there and make what follows other keys or sections, and a
  // NUL makes the file unreadable as text; empty when it can. Every other
  // text (spaces, '=', ';', '#', any script) is stored and read back as it
  // is.
  static std::u16string ValueFault(const std::u16string& aValue);
  // Raises what WriteString raises for a key it refuses; nothing else.
  static void CheckKey(const std::u16string& aSectionName, const std::u16string& aParamName,
                       const std::u16string& aParamValue);

  bool Modified() const { return f_Modified; }
  bool Exists() const { return f_Exists; }
  TIniTextForm TextForm() const { return f_Model.Form; }
  const std::u16string& FileName() const { return f_IniFileName; }

 private:
  using TKey = std::pair<std::u16string, std::u16string>;
  struct TSection {
    std::u16string Name;
    std::vector<TKey> Keys;
  };
  // Names are found ignoring letter case through indexes, so that a file of
  // many keys loads in linear time: a section's name with its ASCII letters
  // upper-cased gives its place in the list of sections; the section's place
  // and a key's name so upper-cased give the key's place in its section.
  using TKeyId = std::pair<size_t, std::u16string>;
  struct TKeyIdHash {
    size_t operator()(const TKeyId& aId) const {
      return std::hash<std::u16string>()(aId.second) ^ (aId.first * 0x9E3779B97F4A7C15ull);
    }
  };
  struct TModel {
    std::vector<TSection> Sections;
    std::unordered_map<std::u16string, size_t> SectionIndex;
    std::unordered_map<TKeyId, size_t, TKeyIdHash> KeyIndex;
    TIniTextForm Form = TIniTextForm::Utf8;
    // Empty, or why the file could not be read as the text it is (and so
    // may not be saved from the model).
    std::u16string Unreadable;
  };

  void Load();
  void Parse(const std::u16string& aFileName);
  void Parse(TTextFile& f);
  void ParseText(const std::string& aBytes);
  void ParseLine(const std::string& aText, size_t aBegin, size_t aEnd, int32_t aLineNo, size_t& aCurrent);
  // The UTF-8 bytes as text; notes the line as unreadable when the text
  // would not give those bytes back.
  std::u16string Utf8Kept(const std::string& aText, size_t aFrom, size_t aCount, int32_t aLineNo);
  // The index of the section of that name, appended when missing.
  size_t SectionFor(std::u16string&& aName);
  // Sets the key's value in the section at aSection, or appends the key
  // with the value.
  void SetKey(size_t aSection, std::u16string&& aParamName, std::u16string&& aParamValue);
  void Apply(const std::u16string& aSectionName, const std::u16string& aParamName,
             const std::u16string& aParamValue);
  const std::u16string* FindValue(const std::u16string& aSectionName,
                                  const std::u16string& aParamName) const;
  // Writes the model to the open new file f and closes it, forced to the
  // disk.
  void WriteBody(TTextFile& f, const std::u16string& aNewName);

  bool f_Modified = false;
  bool f_Exists = false;
  std::u16string f_IniFileName;
  TModel f_Model;
  bool f_CheckFileExists;
  mode_t f_NewFileMode = DefaultCreateMode;
  // The writes since the last load or save, in order: a save applies them to
  // the file as it finds it.
  std::vector<std::pair<TKey, std::u16string>> f_Writes;
  bool f_SaveFailed = false;
};

std::u16string BoolToTrueFalse(bool aValue);
std::u16string BoolToYesNo(bool aValue);
