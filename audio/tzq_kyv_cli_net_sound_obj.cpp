#include "audio/tzq_kyv_cli_net_sound_obj.h"

#include <sys/stat.h>

#include "foundation/tzq_fileutils.h"

TKyvConnectSounds::TKyvConnectSounds(const std::u16string& aConfigSoundConfigFileName) {
  SetName(aConfigSoundConfigFileName);
}

void TKyvConnectSounds::SetName(const std::u16string& aFileName) {
  f_ConnSoundConfigFileNameU = aFileName;
  f_ConnSoundConfigFileNameS = ToSystemTextHook(aFileName);
  f_List.clear();
  f_FileRec = TKyvConnectSoundFileRec();
}

void TKyvConnectSounds::SetConnectSoundConfigFileName(const std::u16string& aFileName) {
  if (aFileName == f_ConnSoundConfigFileNameU) return;
  SetName(aFileName);
  Reload();
}

void TKyvConnectSounds::Reload() {
  try {
    struct stat st;
    if (::stat(f_ConnSoundConfigFileNameS.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      RaiseOpenError(2, f_ConnSoundConfigFileNameU);
    TKyvConnectSoundFileRec rec;
    rec.Read = true;
    rec.MTimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    rec.MTimeNSec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    rec.Size = static_cast<int64_t>(st.st_size);
    rec.Inode = static_cast<uint64_t>(st.st_ino);
    if (rec != f_FileRec) {
      f_FileRec = rec;
      f_List.clear();
      try {
        ParseConnectSoundsFile(f_ConnSoundConfigFileNameU, f_List, 8192);
      } catch (...) {
        f_List.clear();
        throw;
      }
    }
  } catch (const Exception& e) {
    if (OnError) OnError(e.Message());
  }
}

bool TKyvConnectSounds::FindSoundFileName(const std::u16string& aServerAddress, int32_t aServerPort,
                                          const std::u16string& aNetworkName, std::u16string& aSoundFileName) {
  Reload();
  return FindConnectSound(f_List, aServerAddress, aServerPort, aNetworkName, aSoundFileName);
}
