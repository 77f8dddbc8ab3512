/*
 * Starts PortAudio, builds the lists of capture and playback devices from every allowed host API,
 * and answers name lookups over those lists. Every public method takes the recursive lock, so its
 * calls can nest inside a caller's LockDevices. Initialize fills the lists right after the library
 * starts, and terminates the library again if the listing throws. Reinitialize tears the library
 * down and starts it again only while the stream count kept by StreamBegin and StreamEnd is zero.
 * Each record carries several forms of its name: lookups match the unique visual name first, then
 * the trimmed API:device name.
 */
#include "audio/tzq_kyv_paudio_rt.h"

#include <portaudio.h>

#include "audio/tzq_portaudio.h"
#include "audio/tzq_stderr.h"
#include "foundation/tzq_types.h"
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"

namespace {

// Copies the visual names in list order, so entry i of the result belongs to record i.
void NamesOf(const TPaRTNamesArr& aList, TDeviceNamesList& aNames) {
  aNames.clear();
  aNames.reserve(aList.size());
  for (const auto& r : aList) aNames.push_back(r.nr_VisualName);
}

}  // namespace

TPaRTNameRec PaRTMakeNameRec(int32_t aHostApiIndex, int32_t aHostApiDeviceIndex,
                             int32_t aDeviceIndex, const std::u16string& aApiName,
                             const std::u16string& aDevName) {
  TPaRTNameRec r;
  r.nr_HostApiIndex = aHostApiIndex;
  r.nr_HostApiDeviceIndex = aHostApiDeviceIndex;
  r.nr_DeviceIndex = aDeviceIndex;
  r.nr_ApiName = aApiName;
  r.nr_DevName = aDevName;
  // The trimmed forms are what the fallback lookup compares against. The API prefix keeps the same
  // device name under two host APIs apart: API "A" and device "Mic" give "A:Mic".
  r.nr_DevNameTrimmed = TrimUnicode(aDevName);
  r.nr_ApiDevName = aApiName + u":" + aDevName;
  r.nr_ApiDevNameTrimmed = aApiName + u":" + r.nr_DevNameTrimmed;
  return r;
}

void PaRTMakeVisualNames(TPaRTNamesArr& aList) {
  TDeviceNamesList names;
  names.reserve(aList.size());
  for (const auto& r : aList) names.push_back(r.nr_ApiDevName);
  // The loop below relies on names keeping one entry per record, in the same order.
  MakeDeviceNamesUnique(names);
  for (size_t i = 0; i < aList.size(); ++i) aList[i].nr_VisualName = names[i];
}

int32_t PaRTFindVisual(const TPaRTNamesArr& aList, const std::u16string& aName) {
  // The first match wins; visual names are made unique, so at most one record matches.
  for (const auto& r : aList)
    if (r.nr_VisualName == aName) return r.nr_DeviceIndex;
  return -1;
}

int32_t PaRTFindTrimmed(const TPaRTNamesArr& aList, const std::u16string& aName) {
  // Trimmed names can repeat across records, so the earliest record in list order is returned.
  for (const auto& r : aList)
    if (r.nr_ApiDevNameTrimmed == aName) return r.nr_DeviceIndex;
  return -1;
}

void TKyvAudioRT::Initialize() {
  {
    // The back ends print their probing of absent cards to stderr; keep that
    // off the console.
    TStdErrMuted muted;
    f_PaInitResult = Pa_Initialize();
  }
  // A failed start needs no undoing: f_PaInitResult keeps the error, so the destructor skips
  // Pa_Terminate.
  if (f_PaInitResult != paNoError) throw EPortAudioException(PaErrorText(f_PaInitResult));
  // Lists that cannot be built leave no library started behind them.
  struct TTerminateUnlessListed {
    // If RefreshDevicesNamesList throws, the guard terminates the library and sets f_PaInitResult
    // to -1, so later calls see a library that is not started and the destructor does not
    // terminate it a second time.
    bool listed = false;
    int32_t& result;
    ~TTerminateUnlessListed() {
      if (listed) return;
      Pa_Terminate();
      result = -1;
    }
  } guard{false, f_PaInitResult};
  RefreshDevicesNamesList();
  guard.listed = true;
}

TKyvAudioRT::TKyvAudioRT() {
  // The lock is held because Initialize requires it; an exception from Initialize leaves the
  // constructor.
  TTzqRecursiveLockGuard lock(f_Lock);
  Initialize();
}

TKyvAudioRT::~TKyvAudioRT() {
  TTzqRecursiveLockGuard lock(f_Lock);
  f_In.clear();
  f_Out.clear();
  if (f_PaInitResult == paNoError) Pa_Terminate();
}

bool TKyvAudioRT::Reinitialize() {
  TTzqRecursiveLockGuard lock(f_Lock);
  // Terminating the library would end every open stream, so the restart is refused while any
  // stream is counted.
  if (f_StreamsInUse > 0) return false;
  // Counts each restart attempt, including one whose Initialize then fails.
  ++f_ReinitCount;
  f_In.clear();
  f_Out.clear();
  if (f_PaInitResult == paNoError) Pa_Terminate();
  // Marked not started before the new start, so a failure leaves empty lists and a destructor that
  // skips Pa_Terminate, and the next call can try again.
  f_PaInitResult = -1;
  try {
    Initialize();
  } catch (const Exception&) {
    // Reported as a missing device by the lookup that follows.
  }
  // True even when the start failed; the caller's lookup then finds nothing.
  return true;
}

void TKyvAudioRT::StreamBegin() {
  TTzqRecursiveLockGuard lock(f_Lock);
  ++f_StreamsInUse;
}

void TKyvAudioRT::StreamEnd() {
  TTzqRecursiveLockGuard lock(f_Lock);
  // An unmatched StreamEnd leaves the count at zero instead of going negative.
  if (f_StreamsInUse > 0) --f_StreamsInUse;
}

int32_t TKyvAudioRT::ReinitCount() const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return f_ReinitCount;
}

void TKyvAudioRT::RefreshDevicesNamesList() {
  TTzqRecursiveLockGuard lock(f_Lock);
  f_In.clear();
  f_Out.clear();
  // With no library started, both lists stay empty.
  if (f_PaInitResult != paNoError) return;
  const PaHostApiIndex apiCount = Pa_GetHostApiCount();
  for (PaHostApiIndex api = 0; api < apiCount; ++api) {
    const PaHostApiInfo* apiInfo = Pa_GetHostApiInfo(api);
    if (apiInfo == nullptr) continue;
    int version, type, deviceCount, defIn, defOut;
    const char* apiNameUtf8 = nullptr;
    Pa_tzq_ExtractHostApiInfo(apiInfo, &version, &type, &apiNameUtf8, &deviceCount, &defIn,
                              &defOut);
    const std::u16string apiName = PaUtf8ToText(apiNameUtf8);
    // Host APIs that are not allowed contribute no devices at all.
    if (!PaRTHostApiAllowed(apiName)) continue;
    for (int d = 0; d < deviceCount; ++d) {
      // Turns the API-local index into the global index that streams are opened with; a negative
      // result is an error, and that device is skipped.
      const PaDeviceIndex global = Pa_HostApiDeviceIndexToDeviceIndex(api, d);
      if (global < 0) continue;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(global);
      if (info == nullptr) continue;
      int devVersion, hostApi, maxIn, maxOut;
      const char* devNameUtf8 = nullptr;
      double lowIn, lowOut, highIn, highOut, rate;
      Pa_tzq_ExtractDeviceInfo(info, &devVersion, &devNameUtf8, &hostApi, &maxIn, &maxOut, &lowIn,
                               &lowOut, &highIn, &highOut, &rate);
      const TPaRTNameRec rec =
          PaRTMakeNameRec(api, d, global, apiName, PaUtf8ToText(devNameUtf8));
      // A device with both input and output channels goes into both lists.
      if (maxIn > 0) f_In.push_back(rec);
      if (maxOut > 0) f_Out.push_back(rec);
    }
  }
  // Visual names are assigned only after every API has been listed, so uniqueness covers the whole
  // list for each direction.
  PaRTMakeVisualNames(f_In);
  PaRTMakeVisualNames(f_Out);
}

void TKyvAudioRT::DevicesNamesListIn(TDeviceNamesList& aInDevices) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  NamesOf(f_In, aInDevices);
}

void TKyvAudioRT::DevicesNamesListOut(TDeviceNamesList& aOutDevices) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  NamesOf(f_Out, aOutDevices);
}

int32_t TKyvAudioRT::DeviceIndexIn(const std::u16string& aInDeviceName) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return PaRTFindVisual(f_In, aInDeviceName);
}

int32_t TKyvAudioRT::DeviceIndexOut(const std::u16string& aOutDeviceName) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return PaRTFindVisual(f_Out, aOutDeviceName);
}

int32_t TKyvAudioRT::DeviceIndexInTrimmed(const std::u16string& aInDeviceNameTrimmed) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return PaRTFindTrimmed(f_In, aInDeviceNameTrimmed);
}

int32_t TKyvAudioRT::DeviceIndexOutTrimmed(const std::u16string& aOutDeviceNameTrimmed) const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return PaRTFindTrimmed(f_Out, aOutDeviceNameTrimmed);
}

int32_t TKyvAudioRT::InDevicesCount() const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return static_cast<int32_t>(f_In.size());
}

int32_t TKyvAudioRT::OutDevicesCount() const {
  TTzqRecursiveLockGuard lock(f_Lock);
  return static_cast<int32_t>(f_Out.size());
}
