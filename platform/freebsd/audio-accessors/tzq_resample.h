// libresample behind result codes: invalid arguments and handles are reported
// as codes instead of a nil handle or a bare -1, and nothing is printed.
//
// Codes: 0 success, 1 invalid handle, 2 out of memory, 3 invalid min factor,
// 4 invalid max factor, 5 invalid factors (min above max), 6 factor outside
// the opened range, 7 the converter's output store would overflow.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TZQ_RESAMPLE_OK = 0,
  TZQ_RESAMPLE_INVALID_HANDLE = 1,
  TZQ_RESAMPLE_OUT_OF_MEMORY = 2,
  TZQ_RESAMPLE_INVALID_MIN_FACTOR = 3,
  TZQ_RESAMPLE_INVALID_MAX_FACTOR = 4,
  TZQ_RESAMPLE_INVALID_FACTORS = 5,
  TZQ_RESAMPLE_INVALID_FACTOR = 6,
  TZQ_RESAMPLE_OUTPUT_OVERFLOW = 7
};

int tzq_resample_open(int aHighQuality, double aMinFactor, double aMaxFactor, void** aHandle);

// Returns the number of output samples written, or -1 with *aError set.
int tzq_resample_process(void* aHandle, double aFactor, float* aInBuffer, int aInBufferLen,
                         int aLastFlag, int* aInBufferUsed, float* aOutBuffer, int aOutBufferLen,
                         int* aError);

int tzq_resample_dup(const void* aHandle, void** aNewHandle);

int tzq_resample_get_filter_width(const void* aHandle, int* aWidth);

int tzq_resample_close(void** aHandle);

const char* tzq_resample_error_str(int aCode);

#ifdef __cplusplus
}
#endif
