#include "platform/freebsd/audio-accessors/tzq_resample.h"

#include <libresample.h>

#include <new>

namespace {

// Stamped into every live converter so that a stray or closed pointer is
// refused instead of being handed to the library.
constexpr unsigned kValidMark = 0x55AADF17u;

struct TzqResampler {
  unsigned mark;
  void* lib;  // libresample's own converter
  double minFactor;
  double maxFactor;
};

TzqResampler* Checked(const void* aHandle) {
  auto* r = static_cast<TzqResampler*>(const_cast<void*>(aHandle));
  if (r == nullptr || r->mark != kValidMark || r->lib == nullptr) return nullptr;
  return r;
}

}  // namespace

extern "C" {

int tzq_resample_open(int aHighQuality, double aMinFactor, double aMaxFactor, void** aHandle) {
  if (aHandle == nullptr) return TZQ_RESAMPLE_INVALID_HANDLE;
  // Negated comparisons so that NaN is refused too.
  if (!(aMinFactor > 0.0)) return TZQ_RESAMPLE_INVALID_MIN_FACTOR;
  if (!(aMaxFactor > 0.0)) return TZQ_RESAMPLE_INVALID_MAX_FACTOR;
  if (aMinFactor > aMaxFactor) return TZQ_RESAMPLE_INVALID_FACTORS;
  auto* r = new (std::nothrow) TzqResampler{0, nullptr, aMinFactor, aMaxFactor};
  if (r == nullptr) return TZQ_RESAMPLE_OUT_OF_MEMORY;
  // With the factors checked above, the library fails only for lack of memory.
  r->lib = resample_open(aHighQuality != 0 ? 1 : 0, aMinFactor, aMaxFactor);
  if (r->lib == nullptr) {
    delete r;
    return TZQ_RESAMPLE_OUT_OF_MEMORY;
  }
  r->mark = kValidMark;
  *aHandle = r;
  return TZQ_RESAMPLE_OK;
}

int tzq_resample_process(void* aHandle, double aFactor, float* aInBuffer, int aInBufferLen,
                         int aLastFlag, int* aInBufferUsed, float* aOutBuffer, int aOutBufferLen,
                         int* aError) {
  int used = 0;
  int error = TZQ_RESAMPLE_OK;
  int count = -1;
  TzqResampler* r = Checked(aHandle);
  if (r == nullptr) {
    error = TZQ_RESAMPLE_INVALID_HANDLE;
  } else if (!(aFactor >= r->minFactor && aFactor <= r->maxFactor)) {
    // The library would answer a bare -1 here, indistinguishable from its
    // other failures, so the range is checked before the call.
    error = TZQ_RESAMPLE_INVALID_FACTOR;
  } else {
    count = resample_process(r->lib, aFactor, aInBuffer, aInBufferLen, aLastFlag, &used,
                             aOutBuffer, aOutBufferLen);
    // Handle and factor are good, so the library's only remaining failure is
    // its internal output store running over.
    if (count < 0) {
      count = -1;
      error = TZQ_RESAMPLE_OUTPUT_OVERFLOW;
    }
  }
  if (aInBufferUsed != nullptr) *aInBufferUsed = used;
  if (aError != nullptr) *aError = error;
  return count;
}

int tzq_resample_dup(const void* aHandle, void** aNewHandle) {
  const TzqResampler* r = Checked(aHandle);
  if (r == nullptr || aNewHandle == nullptr) return TZQ_RESAMPLE_INVALID_HANDLE;
  auto* copy = new (std::nothrow) TzqResampler{0, nullptr, r->minFactor, r->maxFactor};
  if (copy == nullptr) return TZQ_RESAMPLE_OUT_OF_MEMORY;
  copy->lib = resample_dup(r->lib);
  if (copy->lib == nullptr) {
    delete copy;
    return TZQ_RESAMPLE_OUT_OF_MEMORY;
  }
  copy->mark = kValidMark;
  *aNewHandle = copy;
  return TZQ_RESAMPLE_OK;
}

int tzq_resample_get_filter_width(const void* aHandle, int* aWidth) {
  const TzqResampler* r = Checked(aHandle);
  if (r == nullptr || aWidth == nullptr) return TZQ_RESAMPLE_INVALID_HANDLE;
  *aWidth = resample_get_filter_width(r->lib);
  return TZQ_RESAMPLE_OK;
}

int tzq_resample_close(void** aHandle) {
  if (aHandle == nullptr) return TZQ_RESAMPLE_INVALID_HANDLE;
  TzqResampler* r = Checked(*aHandle);
  if (r == nullptr) return TZQ_RESAMPLE_INVALID_HANDLE;
  resample_close(r->lib);
  r->lib = nullptr;
  r->mark = 0;
  delete r;
  *aHandle = nullptr;
  return TZQ_RESAMPLE_OK;
}

const char* tzq_resample_error_str(int aCode) {
  switch (aCode) {
    case TZQ_RESAMPLE_OK: return "Success";
    case TZQ_RESAMPLE_INVALID_HANDLE: return "Invalid handle";
    case TZQ_RESAMPLE_OUT_OF_MEMORY: return "Out of memory";
    case TZQ_RESAMPLE_INVALID_MIN_FACTOR: return "Invalid min factor";
    case TZQ_RESAMPLE_INVALID_MAX_FACTOR: return "Invalid max factor";
    case TZQ_RESAMPLE_INVALID_FACTORS: return "Invalid factors";
    case TZQ_RESAMPLE_INVALID_FACTOR: return "Invalid factor";
    case TZQ_RESAMPLE_OUTPUT_OVERFLOW: return "Output array overflow";
    default: return "Unknown error";
  }
}

}  // extern "C"
