// The connect-sound rules: which sound file to play after a login to a given
// server, port and network. Read from a small text file of lines
// "server | port | network | sound file"; the first matching rule wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TKyvConnectSoundRec {
  std::u16string kcsr_Server_UpperCase;  // empty matches any server
  int32_t kcsr_Port = 0;                 // 0 matches any port
  std::u16string kcsr_NetworkName_ORIG;  // empty matches any network
  std::u16string kcsr_NetworkName_UC;
  std::u16string kcsr_SoundFileName;
};

using TKyvConnectSoundArray = std::vector<TKyvConnectSoundRec>;

// One line of the file as a rule; false for a line that carries none
// (empty, a comment, too few fields, a bad port, no sound file).
bool ParseConnectSoundLine(const std::string& aLine, TKyvConnectSoundRec& aRec);
// Appends the file's rules to aList. Raises the file layer's EFileException
// when the file cannot be read.
void ParseConnectSoundsFile(const std::u16string& aFileName, TKyvConnectSoundArray& aList,
                            int32_t aBufferSize = 8192);
bool FindConnectSound(const TKyvConnectSoundArray& aList, const std::u16string& aServerAddress,
                      int32_t aServerPort, const std::u16string& aNetworkName, std::u16string& aSoundFileName);
