#include "audio/tzq_gsmprocessor.h"

#include <string>

TGSM49Processor::TGsmContext TGSM49Processor::NewContext() {
  TGsmContext h(gsm_create());
  if (h == nullptr) throw EGSMProcessorCanNotCreateContext("Could not create GSM context");
  int one = 1;
  if (gsm_option(h.get(), GSM_OPT_WAV49, &one) < 0 || gsm_option(h.get(), GSM_OPT_FRAME_CHAIN, &one) < 0)
    throw EGSMProcessorInvalidOperation("Invalid GSM operation");
  return h;
}

TGSM49Processor::TGSM49Processor() : f_Handle(NewContext()), f_DecHandle(NewContext()) {}

TGSM49Processor::~TGSM49Processor() = default;

void TGSM49Processor::EncodeBlock49(TKyvPCMBlock& aSourcePCMBlock49, TKyvGSMBlock& aTargetGSMBlock49) {
  if (f_Encode8Bit) {
    for (auto& s : aSourcePCMBlock49) s = static_cast<std::int16_t>(s & ~0xFF);
  }
  // The WAV49 packing: the first half fills 32.5 bytes, written as 33, and
  // the second call starts on the shared byte 32.
  gsm_encode(f_Handle.get(), aSourcePCMBlock49.data(), aTargetGSMBlock49.data());
  gsm_encode(f_Handle.get(), aSourcePCMBlock49.data() + 160, aTargetGSMBlock49.data() + 32);
}

int TGSM49Processor::DecodeHalf(TGsmHandle aHandle, const std::uint8_t* aSource, std::int16_t* aTarget) {
  // libgsm does not write to the source; its prototype just lacks the const.
  return gsm_decode(aHandle, const_cast<std::uint8_t*>(aSource), aTarget);
}

int TGSM49Processor::DecodeBlock49(const TKyvGSMBlock& aSourceGSMBlock49, TKyvPCMBlock& aTargetPCMBlock49) {
  int code = DecodeHalf(f_DecHandle.get(), aSourceGSMBlock49.data(), aTargetPCMBlock49.data());
  if (code == 0) code = DecodeHalf(f_DecHandle.get(), aSourceGSMBlock49.data() + 33, aTargetPCMBlock49.data() + 160);
  if (code != 0) {
    // A failed half leaves the context's parity unknown, and a context out of
    // step would garble every later block. A fresh context is in step with
    // the next block; when none can be made the old one stays.
    try {
      f_DecHandle = NewContext();
    } catch (const EGSMProcessorError&) {
    }
  }
  return code;
}

void TGSM49Processor::DecodeBlock49Exc(const TKyvGSMBlock& aSourceGSMBlock49, TKyvPCMBlock& aTargetPCMBlock49) {
  const int code = DecodeBlock49(aSourceGSMBlock49, aTargetPCMBlock49);
  if (code != 0) {
    throw EGSMProcessorDecodeError(u"GSM decode error: " + AsciiToText(std::to_string(code).c_str()));
  }
}
