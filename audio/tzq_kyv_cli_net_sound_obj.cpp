/*
 * Holds the rules of one connect-sound file and reads them again only when the file's stamp
 * changes. FindSoundFileName calls Reload before each lookup. Reload compares the current stamp
 * with f_FileRec and parses the file again when they differ; failures go to OnError and are not
 * thrown.
 */
#include "audio/tzq_kyv_cli_net_sound_obj.h"

#include "foundation/tzq_fileutils.h"

TKyvConnectSounds::TKyvConnectSounds(const std::u16string& aConfigSoundConfigFileName) {
  // Nothing is read here: the first lookup loads the file.
  SetName(aConfigSoundConfigFileName);
}

void TKyvConnectSounds::SetName(const std::u16string& aFileName) {
  f_ConnSoundConfigFileNameU = aFileName;
  f_List.clear();
  // Read is false after this reset, so the next Reload parses the file even if the new one has the
  // same stamp.
  f_FileRec = TKyvConnectSoundFileRec();
}

void TKyvConnectSounds::SetConnectSoundConfigFileName(const std::u16string& aFileName) {
  if (aFileName == f_ConnSoundConfigFileNameU) return;
  SetName(aFileName);
  Reload();
}

void TKyvConnectSounds::Reload() {
  try {
    TFileStamp st;
    // A missing stamp is raised as open error 2 and goes to OnError, with the old rules kept.
    if (GetFileStampCode(f_ConnSoundConfigFileNameU, st) != 0) RaiseOpenError(2, f_ConnSoundConfigFileNameU);
    TKyvConnectSoundFileRec rec;
    rec.Read = true;
    rec.MTimeSec = st.MTimeSec;
    rec.MTimeNSec = st.MTimeNSec;
    rec.Size = st.Size;
    rec.Inode = st.FileId;
    if (rec != f_FileRec) {
      // The stamp is stored before parsing, so a file that fails to parse is not read again until
      // it changes.
      f_FileRec = rec;
      f_List.clear();
      try {
        ParseConnectSoundsFile(f_ConnSoundConfigFileNameU, f_List, 8192);
      } catch (...) {
        // The list is emptied so that no half-read file is left in it.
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
