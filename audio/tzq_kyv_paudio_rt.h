// The process's one door to PortAudio: initialises the library, keeps the
// usable capture and playback devices under stable unique display names and
// finds a device by such a name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/tzq_device_names.h"

struct TPaRTNameRec {
  int32_t nr_HostApiIndex = -1;
  int32_t nr_HostApiDeviceIndex = -1;
  int32_t nr_DeviceIndex = -1;  // what streams are opened with
  std::u16string nr_ApiName;
  std::u16string nr_DevName;
  std::u16string nr_DevNameTrimmed;
  std::u16string nr_ApiDevName;
  std::u16string nr_ApiDevNameTrimmed;
  std::u16string nr_VisualName;  // shown to users, written into the configuration
};

using TPaRTNamesArr = std::vector<TPaRTNameRec>;

// Host APIs whose devices are offered; any other is skipped.
bool PaRTHostApiAllowed(const std::u16string& aApiName);

// One record with every name but nr_VisualName.
TPaRTNameRec PaRTMakeNameRec(int32_t aHostApiIndex, int32_t aHostApiDeviceIndex,
                             int32_t aDeviceIndex, const std::u16string& aApiName,
                             const std::u16string& aDevName);

// nr_VisualName := nr_ApiDevName made unique within the list.
void PaRTMakeVisualNames(TPaRTNamesArr& aList);

// nr_DeviceIndex of the first record whose visual (or trimmed API:device)
// name equals aName exactly; -1 when none.
int32_t PaRTFindVisual(const TPaRTNamesArr& aList, const std::u16string& aName);
int32_t PaRTFindTrimmed(const TPaRTNamesArr& aList, const std::u16string& aName);

class TKyvAudioRT {
 public:
  // Raises EPortAudioException with the library's text when it cannot start.
  TKyvAudioRT();
  ~TKyvAudioRT();
  TKyvAudioRT(const TKyvAudioRT&) = delete;
  TKyvAudioRT& operator=(const TKyvAudioRT&) = delete;

  // The manager, engine and main threads all rebuild and read the lists.
  // Every call below locks on its own; a caller that must keep a rebuild and
  // the lookups after it together holds this lock across them.
  std::unique_lock<std::recursive_mutex> LockDevices() const {
    return std::unique_lock<std::recursive_mutex>(f_Lock);
  }

  void RefreshDevicesNamesList();

  void DevicesNamesListIn(TDeviceNamesList& aInDevices) const;
  void DevicesNamesListOut(TDeviceNamesList& aOutDevices) const;

  int32_t DeviceIndexIn(const std::u16string& aInDeviceName) const;
  int32_t DeviceIndexOut(const std::u16string& aOutDeviceName) const;
  int32_t DeviceIndexInTrimmed(const std::u16string& aInDeviceNameTrimmed) const;
  int32_t DeviceIndexOutTrimmed(const std::u16string& aOutDeviceNameTrimmed) const;

  int32_t InDevicesCount() const;
  int32_t OutDevicesCount() const;

  // The library lists its devices only when it starts: a card plugged in
  // later, or back under another index, is found only after a restart of the
  // library, which would also end every open stream. Restarts the library and
  // rebuilds the lists when no stream is in use; false (nothing done) while
  // one is. A library that fails to start again leaves both lists empty, and
  // the next call tries again.
  bool Reinitialize();
  // Every stream opened through the library is counted from just before its
  // open until it is closed (or its open failed), so that Reinitialize never
  // pulls the library from under it.
  void StreamBegin();
  void StreamEnd();
  int32_t ReinitCount() const;

 private:
  void Initialize();  // REQUIRES f_Lock held, the library not initialised

  mutable std::recursive_mutex f_Lock;
  int32_t f_PaInitResult = -1;  // GUARDED_BY(f_Lock); 0 = initialised
  int32_t f_StreamsInUse = 0;   // GUARDED_BY(f_Lock)
  int32_t f_ReinitCount = 0;    // GUARDED_BY(f_Lock)
  TPaRTNamesArr f_In;   // GUARDED_BY(f_Lock)
  TPaRTNamesArr f_Out;  // GUARDED_BY(f_Lock)
};
