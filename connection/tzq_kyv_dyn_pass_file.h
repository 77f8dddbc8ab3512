// The dynamic-password file: for each e-mail address and server, the last
// dynamic password that the system manager issued. One UTF-8 record per line:
//   EMail|Server|DynPass|Timing
// Timing is the local time of the last store, YYYYMMDDhhmmss. The file holds
// passwords, so it is created owner-only (0600) and a rewrite keeps the mode
// of the file it replaces.
//
// The file names here are full data-file names: the caller resolves the
// [System] name (DynamicPasswordFileNameOf) in the data directory.
#pragma once

#include <string>
#include <vector>

inline constexpr char16_t DefaultDynamicPasswordFileName[] = u"dynpass1.dat";

// The configured name, or "dynpass1.dat" when it is empty.
std::u16string DynamicPasswordFileNameOf(const std::u16string& aConfiguredName);

struct TDynPassArrayRecord {
  std::u16string EMail;
  std::u16string Server;
  std::u16string DynPass;
  std::string Timing;
};

using TDynPassArray = std::vector<TDynPassArrayRecord>;

// True when a record's time stamp was missing or malformed and was replaced by
// the time of reading.
bool LoadDynPassFile(const std::u16string& aFileName, TDynPassArray& aArray);
void SaveDynPassFile(const std::u16string& aFileName, const TDynPassArray& aArray);

void StoreDynamicPassword(const std::u16string& aFileName, const std::u16string& aEMail,
                          const std::u16string& aServer, const std::u16string& aPassword);
// Records read without a time stamp get the time of reading, and the file is
// written back with them, so that later reads order the records alike. That
// write is housekeeping, no part of the answer: the caller says whether to
// try it, and when it fails (the file held by another program, a folder or
// disk that takes no writes) the passwords read are still the answer and
// Error tells why; the stamps then go out with the next save of the file.
struct TDynPassStampWrite {
  bool Write = true;
  std::u16string Error;
};

// aPassword: the password of this e-mail on this server; aNewestPassword: the
// newest password of this e-mail on any server. Both empty when none. Raises
// when the file cannot be read; a failed write of the stamps only fills
// aStamps->Error (dropped when aStamps is null).
void FindDynamicPassword(const std::u16string& aFileName, const std::u16string& aEMail,
                         const std::u16string& aServer, std::u16string& aPassword,
                         std::u16string& aNewestPassword, TDynPassStampWrite* aStamps = nullptr);

// "[" e-mail "/" server "]": how the console names an entry.
std::u16string FormatDynPassKey(const std::u16string& aEMail, const std::u16string& aServer);
