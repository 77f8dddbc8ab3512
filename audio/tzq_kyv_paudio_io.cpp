/*
 * Puts the engine's device seam on top of PortAudio and the runtime's device lists. FindDevice
 * rebuilds the lists under the runtime's lock and looks a name up, restarting the library once
 * when the name is missing. The stream calls pass straight to the library. OpenStream and
 * CloseStream bracket every stream with the runtime's StreamBegin and StreamEnd, so its count of
 * streams in use matches the streams actually open and a library restart is refused while any
 * stream is open.
 */
#include "audio/tzq_kyv_paudio_io.h"

#include "audio/tzq_kyv_paudio_rt.h"
#include "audio/tzq_portaudio.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_types.h"
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"

// In the base class both clocks read the same system tick count; PaceTicks is a separate virtual
// so an override can measure pace against another clock.
TTzqTick32 TKyvAudioDeviceIO::Ticks() { return GetTicks(); }
TTzqTick32 TKyvAudioDeviceIO::PaceTicks() { return GetTicks(); }

int32_t TKyvAudioDeviceIOPa::FindDevice(bool aInput, const std::u16string& aName,
                                        int32_t& aListCount) {
  aListCount = 0;
  // Without a runtime there are no lists: aListCount stays 0 and no device is found.
  if (e_ART == nullptr) return -1;
  // The engine thread rebuilds the lists too (after a device error): keep the
  // rebuild and the lookups after it together.
  auto lock = e_ART->LockDevices();
  e_ART->RefreshDevicesNamesList();
  // Reinitialize returns false while any stream is open, so the second lookup runs only after a
  // real restart, and that Lookup sets aListCount again from the rebuilt lists.
  int32_t idx = Lookup(aInput, aName, aListCount);
  // A card plugged in after the library started (or back under another
  // index) shows only once the library starts again.
  if (idx == -1 && e_ART->Reinitialize()) idx = Lookup(aInput, aName, aListCount);
  return idx;
}

int32_t TKyvAudioDeviceIOPa::Lookup(bool aInput, const std::u16string& aName, int32_t& aListCount) {
  // The count comes from the same direction's list as the lookup below.
  aListCount = aInput ? e_ART->InDevicesCount() : e_ART->OutDevicesCount();
  int32_t idx = aInput ? e_ART->DeviceIndexIn(aName) : e_ART->DeviceIndexOut(aName);
  // When the display name misses, the name goes through TrimUnicode and is compared with each
  // record's trimmed API:device name, so a stored name that differs only in what TrimUnicode
  // strips still matches.
  if (idx == -1) {
    const std::u16string trimmed = TrimUnicode(aName);
    idx = aInput ? e_ART->DeviceIndexInTrimmed(trimmed) : e_ART->DeviceIndexOutTrimmed(trimmed);
  }
  return idx;
}

double TKyvAudioDeviceIOPa::DeviceLatency(int32_t aDevice, bool aInput) {
  const PaDeviceInfo* info = PaGetDeviceInfoChecked(aDevice);
  int version = 0, api = 0, maxIn = 0, maxOut = 0;
  const char* name = nullptr;
  double lowIn = 0, lowOut = 0, highIn = 0, highOut = 0, rate = 0;
  Pa_tzq_ExtractDeviceInfo(info, &version, &name, &api, &maxIn, &maxOut, &lowIn, &lowOut, &highIn,
                           &highOut, &rate);
  // Only the low input or high output default is used; the other extracted values are discarded.
  return aInput ? lowIn : highOut;
}

void TKyvAudioDeviceIOPa::OpenStream(PaStream*& aStream, const PaStreamParameters* aInput,
                                     const PaStreamParameters* aOutput, double aSampleRate,
                                     unsigned long aFramesPerBuffer, PaStreamFlags aFlags) {
  // Counted before the open, so that no restart of the library comes
  // between the open and the count.
  struct TStreamClaim {
    // Non-null while the open can still fail; the destructor then undoes StreamBegin, including
    // when PaOpenStreamChecked throws.
    TKyvAudioRT* rt;
    ~TStreamClaim() {
      if (rt != nullptr) rt->StreamEnd();
    }
  } claim{e_ART};
  // The claim was built with e_ART even when it is null; both the begin and the destructor skip a
  // null runtime.
  if (e_ART != nullptr) e_ART->StreamBegin();
  PaOpenStreamChecked(aStream, aInput, aOutput, aSampleRate, aFramesPerBuffer, aFlags);
  claim.rt = nullptr;  // open: counted until CloseStream
}

double TKyvAudioDeviceIOPa::StreamLatency(PaStream* aStream, bool aInput) {
  int version = 0;
  double in = 0, out = 0, rate = 0;
  Pa_tzq_ExtractStreamInfo(PaGetStreamInfoChecked(aStream), &version, &in, &out, &rate);
  return aInput ? in : out;
}

void TKyvAudioDeviceIOPa::StartStream(PaStream* aStream) { PaStartStreamChecked(aStream); }

PaError TKyvAudioDeviceIOPa::ReadStream(PaStream* aStream, void* aBuffer, unsigned long aFrames) {
  return Pa_ReadStream(aStream, aBuffer, aFrames);
}

PaError TKyvAudioDeviceIOPa::WriteStream(PaStream* aStream, const void* aBuffer,
                                         unsigned long aFrames) {
  return Pa_WriteStream(aStream, aBuffer, aFrames);
}

PaError TKyvAudioDeviceIOPa::StopStream(PaStream* aStream) { return Pa_StopStream(aStream); }
PaError TKyvAudioDeviceIOPa::AbortStream(PaStream* aStream) { return Pa_AbortStream(aStream); }
// StreamEnd runs whatever Pa_CloseStream returned, so a failed close still releases the stream's
// count.
PaError TKyvAudioDeviceIOPa::CloseStream(PaStream* aStream) {
  const PaError r = Pa_CloseStream(aStream);
  if (e_ART != nullptr) e_ART->StreamEnd();
  return r;
}
