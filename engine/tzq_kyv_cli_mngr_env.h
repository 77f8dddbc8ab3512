// What the engine manager takes from the world around it: its clock, the
// sleep between passes, and the worker objects it owns. The manager is built
// with one of these; the default gives the real workers, the system tick and
// the platform waiter. Tests hand in a fake clock and sleep, keep the worker
// threads from starting (their events are then raised by the test), or make
// one worker fail to be built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/tzq_kyv_audio_params.h"
#include "audio/tzq_kyv_cli_net_sound_obj.h"
#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_kyv_paudio_io.h"
#include "audio/tzq_kyv_sound_reader.h"
#include "connection/tzq_kyv_checkmain.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_dyn_pass.h"
#include "connection/tzq_kyv_proto.h"
#include "common/tzq_kyv_setup_records.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_waiter2_socket.h"
#include "foundation/tzq_waiter_types.h"
#include "radio/tzq_kyv_cli_signaler.h"

class TKyvAudioRT;

class TKyvManagerEnv {
 public:
  virtual ~TKyvManagerEnv() = default;

  // ---- clock and sleep of the manager thread
  virtual TTzqTick32 Ticks() = 0;
  // The wait at the end of a pass (manager thread only); Interrupt ends it
  // early from any thread, also when it comes before the wait starts.
  virtual TWaiterResult Wait(TTzqTick32 aTimeout) = 0;
  virtual void Interrupt() = 0;
  // A plain blocking delay of the manager thread.
  virtual void Sleep(TTzqTick32 aMs) = 0;

  // ---- workers; each raises when it cannot be built
  // The engine's thread starts inside (after aBind); free it with Destroy.
  virtual TKyvAudioPA* CreateAudio(int32_t aAudioFlags, TKyvAudioRT* aAudioRT, TTzqPoolBuffers* aPool,
                                   const TKyvAudioParams* pParams,
                                   const std::function<void(TKyvAudioPA&)>& aBind) = 0;
  virtual std::unique_ptr<TKyvSoundReader> CreateSoundReader(TTzqPoolBuffers& aPool, bool aAudioFilesConvert,
                                                             const TKyvSoundReaderSounds& aSounds) = 0;
  virtual std::unique_ptr<TKyvProtocol> CreateProtocol(TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool,
                                                       TKyvQueueFlat* aFlat, TKyvProtoSettings aSettings,
                                                       TKyvConnectionMaker* aMaker,
                                                       int32_t aPreCapturedTime) = 0;
  virtual std::unique_ptr<TKyvDynamicPassword> CreateDynamicPassword(TKyvConnectionMaker& aMaker) = 0;
  virtual std::unique_ptr<TKyvSignaler> CreateSignaler() = 0;
  virtual std::unique_ptr<TKyvCheckMain> CreateChecker(const TKyvConfigLinker& aCfg,
                                                       TKyvConnectionMaker& aMaker) = 0;
  virtual std::unique_ptr<TKyvConnectSounds> CreateConnectSounds(const std::u16string& aFileName) = 0;
  // Starts a worker thread once the manager has bound its events.
  virtual void StartWorker(TThread& aWorker) = 0;
};

// The real workers, GetTicks and the platform waiter. AudioIO, when set,
// replaces the PortAudio calls under the audio engine; SerialCalls, when
// set, the serial calls under the radio's COM lines.
class TKyvManagerRealEnv : public TKyvManagerEnv {
 public:
  TKyvManagerRealEnv();
  ~TKyvManagerRealEnv() override;

  TTzqTick32 Ticks() override;
  TWaiterResult Wait(TTzqTick32 aTimeout) override;
  void Interrupt() override;
  void Sleep(TTzqTick32 aMs) override;

  TKyvAudioPA* CreateAudio(int32_t aAudioFlags, TKyvAudioRT* aAudioRT, TTzqPoolBuffers* aPool,
                           const TKyvAudioParams* pParams,
                           const std::function<void(TKyvAudioPA&)>& aBind) override;
  std::unique_ptr<TKyvSoundReader> CreateSoundReader(TTzqPoolBuffers& aPool, bool aAudioFilesConvert,
                                                     const TKyvSoundReaderSounds& aSounds) override;
  std::unique_ptr<TKyvProtocol> CreateProtocol(TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool,
                                               TKyvQueueFlat* aFlat, TKyvProtoSettings aSettings,
                                               TKyvConnectionMaker* aMaker, int32_t aPreCapturedTime) override;
  std::unique_ptr<TKyvDynamicPassword> CreateDynamicPassword(TKyvConnectionMaker& aMaker) override;
  std::unique_ptr<TKyvSignaler> CreateSignaler() override;
  std::unique_ptr<TKyvCheckMain> CreateChecker(const TKyvConfigLinker& aCfg,
                                               TKyvConnectionMaker& aMaker) override;
  std::unique_ptr<TKyvConnectSounds> CreateConnectSounds(const std::u16string& aFileName) override;
  void StartWorker(TThread& aWorker) override;

  std::shared_ptr<TKyvAudioDeviceIO> AudioIO;
  TSerialCalls* SerialCalls = nullptr;

 private:
  TWaiter2Socket f_Wait;
};
