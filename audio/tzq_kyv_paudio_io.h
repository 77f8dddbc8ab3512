// The audio engine's one seam to the device: looking a device up and the
// blocking stream calls. The PortAudio body is the default; tests put a fake
// stream that runs in real time and fails on demand behind the same calls.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <string>

#include "foundation/tzq_types.h"

class TKyvAudioRT;

class TKyvAudioDeviceIO {
 public:
  virtual ~TKyvAudioDeviceIO() = default;

  // Rebuilds the device lists and finds aName among the capture (aInput) or
  // playback devices: the display name first, then the trimmed name; a name
  // not found is looked up once more after the library restarted, when no
  // stream is in use. Returns the global device index or -1; aListCount gets
  // the number of devices of that direction. Called from the engine's callers
  // and from the engine thread.
  virtual int32_t FindDevice(bool aInput, const std::u16string& aName, int32_t& aListCount) = 0;

  // Default low input latency (aInput) or default high output latency of a
  // device, in seconds. Raises EPortAudioException.
  virtual double DeviceLatency(int32_t aDevice, bool aInput) = 0;
  // Raises EPortAudioException; aStream is nullptr after a failure. A stream
  // opened here is in use until CloseStream.
  virtual void OpenStream(PaStream*& aStream, const PaStreamParameters* aInput,
                          const PaStreamParameters* aOutput, double aSampleRate,
                          unsigned long aFramesPerBuffer, PaStreamFlags aFlags) = 0;
  // Input (aInput) or output latency of an open stream, in seconds.
  virtual double StreamLatency(PaStream* aStream, bool aInput) = 0;
  virtual void StartStream(PaStream* aStream) = 0;
  virtual PaError ReadStream(PaStream* aStream, void* aBuffer, unsigned long aFrames) = 0;
  virtual PaError WriteStream(PaStream* aStream, const void* aBuffer, unsigned long aFrames) = 0;
  virtual PaError StopStream(PaStream* aStream) = 0;
  virtual PaError AbortStream(PaStream* aStream) = 0;
  virtual PaError CloseStream(PaStream* aStream) = 0;
  // The clock by which the engine spaces its reports of a failure that
  // repeats.
  virtual TTzqTick32 Ticks();
  // The clock against which the device's capture pace is measured (real
  // time for a real device).
  virtual TTzqTick32 PaceTicks();
  // How long a caller waits for the engine thread to open and start a
  // device (a stop waits this long plus the device's buffers), and how long
  // Destroy waits for the thread to end. A device slower than this counts as
  // hung: the engine is marked dead.
  virtual TTzqTick32 StartTimeout() const { return 1500; }
  virtual TTzqTick32 DestroyWait() const { return 2000; }
};

// The real device: the runtime's lists and PortAudio's blocking streams.
class TKyvAudioDeviceIOPa : public TKyvAudioDeviceIO {
 public:
  explicit TKyvAudioDeviceIOPa(TKyvAudioRT* aAudioRT) : e_ART(aAudioRT) {}

  int32_t FindDevice(bool aInput, const std::u16string& aName, int32_t& aListCount) override;
  double DeviceLatency(int32_t aDevice, bool aInput) override;
  void OpenStream(PaStream*& aStream, const PaStreamParameters* aInput,
                  const PaStreamParameters* aOutput, double aSampleRate,
                  unsigned long aFramesPerBuffer, PaStreamFlags aFlags) override;
  double StreamLatency(PaStream* aStream, bool aInput) override;
  void StartStream(PaStream* aStream) override;
  PaError ReadStream(PaStream* aStream, void* aBuffer, unsigned long aFrames) override;
  PaError WriteStream(PaStream* aStream, const void* aBuffer, unsigned long aFrames) override;
  PaError StopStream(PaStream* aStream) override;
  PaError AbortStream(PaStream* aStream) override;
  PaError CloseStream(PaStream* aStream) override;

 private:
  int32_t Lookup(bool aInput, const std::u16string& aName, int32_t& aListCount);

  TKyvAudioRT* const e_ART;  // not owned; may be nullptr (no devices)
};
