// The connect-sound table: the rules of the connect-sound file, read again
// whenever the file's time stamp changes, so the file can be edited while
// the client runs. Used by the manager thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/tzq_kyv_cli_net_sound.h"
#include "foundation/tzq_charset.h"

// What identifies one version of the file. The modification time is kept
// to the nanosecond, so a rewrite within the same second is seen.
struct TKyvConnectSoundFileRec {
  bool Read = false;  // false: never read
  int64_t MTimeSec = 0;
  int64_t MTimeNSec = 0;
  int64_t Size = 0;
  uint64_t Inode = 0;

  bool operator==(const TKyvConnectSoundFileRec& a) const {
    return Read == a.Read && MTimeSec == a.MTimeSec && MTimeNSec == a.MTimeNSec && Size == a.Size &&
           Inode == a.Inode;
  }
  bool operator!=(const TKyvConnectSoundFileRec& a) const { return !(*this == a); }
};

class TKyvConnectSounds {
 public:
  explicit TKyvConnectSounds(const std::u16string& aConfigSoundConfigFileName);

  const std::u16string& ConnectSoundConfigFileName() const { return f_ConnSoundConfigFileNameU; }
  // A different name reads the new file at once.
  void SetConnectSoundConfigFileName(const std::u16string& aFileName);

  // Reloads when the file changed, then looks the rule up.
  bool FindSoundFileName(const std::u16string& aServerAddress, int32_t aServerPort,
                         const std::u16string& aNetworkName, std::u16string& aSoundFileName);
  void Reload();

  const TKyvConnectSoundArray& List() const { return f_List; }

  std::function<void(const std::u16string& aText)> OnError;

 private:
  void SetName(const std::u16string& aFileName);

  std::u16string f_ConnSoundConfigFileNameU;
  TKyvConnectSoundFileRec f_FileRec;
  TKyvConnectSoundArray f_List;
};
