// GSM 06.10 full-rate coding of 40 ms blocks in the WAV49 packing, over libgsm.
#pragma once

#include <gsm.h>

#include <memory>
#include <type_traits>

#include "common/tzq_kyv_blocks.h"
#include "foundation/tzq_sysutils.h"

class EGSMProcessorError : public Exception {
 public:
  using Exception::Exception;
};
class EGSMProcessorInvalidOperation : public EGSMProcessorError {
 public:
  using EGSMProcessorError::EGSMProcessorError;
};
class EGSMProcessorCanNotCreateContext : public EGSMProcessorError {
 public:
  using EGSMProcessorError::EGSMProcessorError;
};
class EGSMProcessorDecodeError : public EGSMProcessorError {
 public:
  using EGSMProcessorError::EGSMProcessorError;
};

using TGsmHandle = gsm;

// A libgsm context carries the WAV49 half-block parity and the filter state
// from call to call, for the encoder and the decoder alike. Each direction
// therefore has a context of its own; every block is coded as its two halves
// in order, so a whole block leaves the parity as it found it.
// A processor belongs to one thread at a time.
class TGSM49Processor {
 public:
  TGSM49Processor();
  virtual ~TGSM49Processor();
  TGSM49Processor(const TGSM49Processor&) = delete;
  TGSM49Processor& operator=(const TGSM49Processor&) = delete;

  void SetEnabled(bool aValue) { f_Enabled = aValue; }
  bool Encode8Bit() const { return f_Encode8Bit; }
  void SetEncode8Bit(bool aValue) { f_Encode8Bit = aValue; }

  // With Encode8Bit the low 8 bits of the source samples are cleared first,
  // in the source block itself.
  void EncodeBlock49(TKyvPCMBlock& aSourcePCMBlock49, TKyvGSMBlock& aTargetGSMBlock49);
  // 0, or libgsm's code of the first half that failed. After a failure the
  // decoder starts afresh with the next block, in step with the halves.
  int DecodeBlock49(const TKyvGSMBlock& aSourceGSMBlock49, TKyvPCMBlock& aTargetPCMBlock49);
  // Raises EGSMProcessorDecodeError "GSM decode error: <code>".
  void DecodeBlock49Exc(const TKyvGSMBlock& aSourceGSMBlock49, TKyvPCMBlock& aTargetPCMBlock49);

 protected:
  // One half-block decode; the seam for tests of the failure path.
  virtual int DecodeHalf(TGsmHandle aHandle, const std::uint8_t* aSource, std::int16_t* aTarget);

 private:
  struct TGsmDestroyer {
    void operator()(TGsmHandle aHandle) const { gsm_destroy(aHandle); }
  };
  using TGsmContext = std::unique_ptr<std::remove_pointer_t<TGsmHandle>, TGsmDestroyer>;

  static TGsmContext NewContext();

  bool f_Enabled = false;  // stored, not consulted
  bool f_Encode8Bit = false;
  TGsmContext f_Handle;     // encoder context
  TGsmContext f_DecHandle;  // decoder context
};
