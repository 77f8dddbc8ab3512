// Access to libsamplerate's request record (SRC_DATA) without knowing its
// layout. The library has no such functions; they carry our tzq_ prefix so
// that they never collide with a name a later libsamplerate might add.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The request record as the program holds it: an opaque, suitably aligned
// block large enough for the library's record.
typedef struct TSecretRabbitCodeData {
  union {
    unsigned char bytes[128];
    double align_;
  } u;
} TSecretRabbitCodeData;

// libsamplerate's code for a missing request record ("SRC_DATA pointer is
// NULL."); the library keeps its code list private.
enum { TZQ_SRC_ERR_BAD_DATA = 3 };

int tzq_src_set_data(TSecretRabbitCodeData* aData, double aSrcRatio, const float* aDataIn,
                     float* aDataOut, long aInputFrames, long aOutputFrames, int aEndOfInput);

int tzq_src_get_data(const TSecretRabbitCodeData* aData, int32_t* aInputFramesUsed,
                     int32_t* aOutputFramesGen);

#ifdef __cplusplus
}
#endif
