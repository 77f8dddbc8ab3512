// A fake device behind the audio engine's seam: streams that run in real
// time (or a chosen multiple of it), a capture source, a record of what was
// played, and failures on demand. Header-only so the benchmark can use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_paudio_io.h"
#include "audio/tzq_portaudio.h"
#include "foundation/tzq_types.h"

class TKyvFakeAudioIO : public TKyvAudioDeviceIO {
 public:
  using Clock = std::chrono::steady_clock;

  struct OpenRecord {
    bool Input;
    int32_t Device;
    double Rate;
    unsigned long Frames;
    unsigned long Flags;
    double SuggestedLatency;
  };

  // Device lists: capture devices have indices 0.., playback 100...
  std::vector<std::u16string> InDevices{u"ALSA:fake"};
  std::vector<std::u16string> OutDevices{u"ALSA:fake"};
  double DeviceLatencyIn = 0.01, DeviceLatencyOut = 0.05;
  double StreamLatencyIn = 0.02, StreamLatencyOut = 0.06;
  double Speed = 1.0;  // 1 = real time; 0 = no pacing (change it with SetSpeed once a stream runs)
  // Capture audio arrives in lumps of this many ms (a driver with long
  // periods): a read returns once the lump holding its last frame is in.
  // 0: each frame as its time comes.
  double LumpMs = 0;
  // Capture sample n (at the device rate) of the current stream.
  std::function<int16_t(uint64_t)> Source = [](uint64_t) { return int16_t(0); };
  // When set, capture repeats this table instead (one copy per read, as a
  // device's read is): for measurements, where a call per sample would cost
  // more than some of the engine's own work.
  std::shared_ptr<const std::vector<int16_t>> SourceTable;
  size_t WrittenCap = 1 << 20;

  int32_t FindDevice(bool aInput, const std::u16string& aName, int32_t& aListCount) override {
    std::lock_guard<std::mutex> lock(m);
    const auto& list = aInput ? InDevices : OutDevices;
    aListCount = static_cast<int32_t>(list.size());
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < list.size(); ++i) {
        const bool match = pass == 0 ? list[i] == aName : TrimUnicode(list[i]) == TrimUnicode(aName);
        if (match) return static_cast<int32_t>(i) + (aInput ? 0 : 100);
      }
    return -1;
  }

  double DeviceLatency(int32_t, bool aInput) override {
    std::lock_guard<std::mutex> lock(m);
    return aInput ? DeviceLatencyIn : DeviceLatencyOut;
  }

  void OpenStream(PaStream*& aStream, const PaStreamParameters* aInput,
                  const PaStreamParameters* aOutput, double aRate, unsigned long aFrames,
                  PaStreamFlags aFlags) override {
    aStream = nullptr;
    int hang = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      hang = f_HangNextOpenMs;
      f_HangNextOpenMs = 0;
    }
    if (hang > 0) {
      std::unique_lock<std::mutex> lock(m);
      ++f_Hanging;
      cv.wait_for(lock, std::chrono::milliseconds(hang), [&] { return f_ReleaseHang; });
      --f_Hanging;
    }
    std::lock_guard<std::mutex> lock(m);
    const PaStreamParameters* p = aInput ? aInput : aOutput;
    Opens.push_back({aInput != nullptr, p->device, aRate, aFrames, aFlags, p->suggestedLatency});
    Log.push_back(aInput ? "open-in" : "open-out");
    if (f_FailOpens > 0) {
      --f_FailOpens;
      throw EPortAudioException(f_FailOpenText);
    }
    f_Rate = aRate;
    f_Frames = 0;
    f_SourcePos = 0;
    ++f_StreamId;
    MaxLive = std::max(MaxLive, ++Live);
    aStream = reinterpret_cast<PaStream*>(&f_Token[f_StreamId % 4]);
  }

  double StreamLatency(PaStream*, bool aInput) override {
    std::lock_guard<std::mutex> lock(m);
    return aInput ? StreamLatencyIn : StreamLatencyOut;
  }

  void StartStream(PaStream*) override {
    std::lock_guard<std::mutex> lock(m);
    Log.push_back("start");
    f_Start = Clock::now();
  }

  PaError ReadStream(PaStream*, void* aBuffer, unsigned long aFrames) override {
    PaError r = Transfer(aFrames, true);
    std::lock_guard<std::mutex> lock(m);
    auto* out = static_cast<int16_t*>(aBuffer);
    if (SourceTable && !SourceTable->empty()) {
      const std::vector<int16_t>& t = *SourceTable;
      for (unsigned long i = 0; i < aFrames;) {
        const size_t at = static_cast<size_t>(f_SourcePos % t.size());
        const size_t n = std::min<size_t>(t.size() - at, aFrames - i);
        std::copy_n(t.data() + at, n, out + i);
        i += n;
        f_SourcePos += n;
      }
    } else {
      for (unsigned long i = 0; i < aFrames; ++i) out[i] = Source(f_SourcePos++);
    }
    ++Reads;
    return r;
  }

  PaError WriteStream(PaStream*, const void* aBuffer, unsigned long aFrames) override {
    PaError r = Transfer(aFrames, false);
    std::lock_guard<std::mutex> lock(m);
    const auto* in = static_cast<const int16_t*>(aBuffer);
    const size_t room = WrittenCap > Written.size() ? WrittenCap - Written.size() : 0;
    Written.insert(Written.end(), in, in + std::min<size_t>(room, aFrames));
    ++Writes;
    return r;
  }

  PaError StopStream(PaStream*) override { return Note("stop", f_StopResult); }
  PaError AbortStream(PaStream*) override { return Note("abort", paNoError); }
  PaError CloseStream(PaStream*) override {
    {
      std::lock_guard<std::mutex> l(m);
      --Live;
    }
    return Note("close", paNoError);
  }

  // The engine's clock for its failure reports: the real one, or a manual
  // one once SetClock was called.
  TTzqTick32 Ticks() override {
    std::lock_guard<std::mutex> l(m);
    return f_ManualClock ? f_Clock : TKyvAudioDeviceIO::Ticks();
  }
  // The device's pace as the engine measures it: a device that runs Speed
  // times real time with reads that wait keeps its own pace; one without any
  // (Speed 0) is measured against real time.
  TTzqTick32 PaceTicks() override {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> l(m);
    return static_cast<TTzqTick32>(static_cast<uint64_t>(ms * (Speed > 0 ? Speed : 1.0)));
  }
  // The device's pace from now on: the stream carries on from where it is
  // (a device that stopped waiting, or waits again).
  void SetSpeed(double aSpeed) {
    std::lock_guard<std::mutex> l(m);
    Speed = aSpeed;
    if (aSpeed > 0)
      f_Start = Clock::now() - std::chrono::microseconds(
                                   static_cast<int64_t>(static_cast<double>(f_Frames) * 1e6 / f_Rate / aSpeed));
  }
  // How far the stream's reads or writes are behind the device's clock, in
  // ms of audio (negative: ahead).
  double BehindMs() {
    std::lock_guard<std::mutex> l(m);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f_Start).count();
    return ms * Speed - static_cast<double>(f_Frames) * 1000 / f_Rate;
  }
  void SetClock(TTzqTick32 aTicks) {
    std::lock_guard<std::mutex> l(m);
    f_ManualClock = true;
    f_Clock = aTicks;
  }

  // Failures on demand.
  void PushReadResult(PaError a) { std::lock_guard<std::mutex> l(m); f_ReadResults.push_back(a); }
  void PushWriteResult(PaError a) { std::lock_guard<std::mutex> l(m); f_WriteResults.push_back(a); }
  // Every read (or write) fails with a until it is set back to paNoError.
  void FailAll(bool aRead, PaError a) {
    std::lock_guard<std::mutex> l(m);
    (aRead ? f_FailAllReads : f_FailAllWrites) = a;
  }
  void FailOpens(int aCount, const std::u16string& aText) {
    std::lock_guard<std::mutex> l(m);
    f_FailOpens = aCount;
    f_FailOpenText = aText;
  }
  void HangNextOpen(int aMs) { std::lock_guard<std::mutex> l(m); f_HangNextOpenMs = aMs; }
  void SetStopResult(PaError a) { std::lock_guard<std::mutex> l(m); f_StopResult = a; }
  // A closed gate holds every read and write until it opens.
  void SetGate(bool aOpen) {
    {
      std::lock_guard<std::mutex> l(m);
      f_GateOpen = aOpen;
      if (aOpen) f_ReleaseHang = true;
    }
    cv.notify_all();
  }
  int Waiting() { std::lock_guard<std::mutex> l(m); return f_Waiting; }
  int Hanging() { std::lock_guard<std::mutex> l(m); return f_Hanging; }

  template <typename T>
  T Get(const T& aField) { std::lock_guard<std::mutex> l(m); return aField; }
  size_t OpenCount() { std::lock_guard<std::mutex> l(m); return Opens.size(); }
  size_t CountLog(const std::string& a) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count(Log.begin(), Log.end(), a));
  }
  double FramesDone() { std::lock_guard<std::mutex> l(m); return static_cast<double>(f_Frames); }

  std::mutex m;
  std::condition_variable cv;
  std::vector<OpenRecord> Opens;  // GUARDED_BY m
  std::vector<std::string> Log;   // GUARDED_BY m
  std::vector<int16_t> Written;   // GUARDED_BY m
  uint64_t Reads = 0, Writes = 0;  // GUARDED_BY m
  // Paced capture reads: when the last frame of each was due (ms since the
  // stream started) and how long after that the read returned.
  struct ReadTime {
    double DueMs;
    double LateMs;
  };
  std::vector<ReadTime> ReadTimes;  // GUARDED_BY m
  int Live = 0, MaxLive = 0;       // GUARDED_BY m; streams open now, and at most at once

 private:
  PaError Note(const char* aWhat, PaError aResult) {
    std::lock_guard<std::mutex> l(m);
    Log.push_back(aWhat);
    return aResult;
  }

  PaError Transfer(unsigned long aFrames, bool aRead) {
    Clock::time_point due;
    double dueMs = 0;
    PaError r = paNoError;
    {
      std::unique_lock<std::mutex> lock(m);
      ++f_Waiting;
      cv.wait(lock, [&] { return f_GateOpen; });
      --f_Waiting;
      auto& results = aRead ? f_ReadResults : f_WriteResults;
      if (!results.empty()) {
        r = results.front();
        results.pop_front();
      }
      const PaError all = aRead ? f_FailAllReads : f_FailAllWrites;
      if (all != paNoError) r = all;
      f_Frames += aFrames;
      if (Speed <= 0) return r;
      double frames = static_cast<double>(f_Frames);
      if (aRead && LumpMs > 0) {
        const double lump = LumpMs * f_Rate / 1000;
        frames = std::ceil(frames / lump) * lump;
      }
      dueMs = frames * 1000 / f_Rate / Speed;
      due = f_Start + std::chrono::microseconds(static_cast<int64_t>(dueMs * 1000));
    }
    std::this_thread::sleep_until(due);
    if (aRead) {
      const double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      std::lock_guard<std::mutex> lock(m);
      if (ReadTimes.size() < 100000) ReadTimes.push_back({dueMs, late});
    }
    return r;
  }

  std::deque<PaError> f_ReadResults, f_WriteResults;
  int f_FailOpens = 0;
  std::u16string f_FailOpenText;
  int f_HangNextOpenMs = 0;
  bool f_ReleaseHang = false;
  PaError f_StopResult = paNoError;
  bool f_GateOpen = true;
  int f_Waiting = 0;
  int f_Hanging = 0;
  PaError f_FailAllReads = paNoError, f_FailAllWrites = paNoError;
  bool f_ManualClock = false;
  TTzqTick32 f_Clock = 0;
  double f_Rate = 8000;
  uint64_t f_Frames = 0;
  uint64_t f_SourcePos = 0;
  uint64_t f_StreamId = 0;
  Clock::time_point f_Start = Clock::now();
  char f_Token[4] = {};
};
