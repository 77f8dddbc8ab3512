/*
 * Writes a conversion request into libsamplerate's SRC_DATA laid over the caller's opaque block,
 * and after a run reads back the frame counts the library wrote there. The static checks stop the
 * build if that record ever outgrows the block's size or alignment.
 */
#include "platform/freebsd/audio-accessors/tzq_src_accessors.h"

#include <samplerate.h>

static_assert(sizeof(SRC_DATA) <= sizeof(TSecretRabbitCodeData),
              "libsamplerate's request record outgrew the opaque block");
static_assert(alignof(SRC_DATA) <= alignof(TSecretRabbitCodeData),
              "libsamplerate's request record needs a stronger alignment");

extern "C" {

int tzq_src_set_data(TSecretRabbitCodeData* aData, double aSrcRatio, const float* aDataIn,
                     float* aDataOut, long aInputFrames, long aOutputFrames, int aEndOfInput) {
  if (aData == nullptr) return TZQ_SRC_ERR_BAD_DATA;
  auto* d = reinterpret_cast<SRC_DATA*>(aData->u.bytes);
  d->src_ratio = aSrcRatio;
  d->data_in = aDataIn;
  d->data_out = aDataOut;
  d->input_frames = aInputFrames;
  d->output_frames = aOutputFrames;
  d->end_of_input = aEndOfInput;
  return 0;
}

int tzq_src_get_data(const TSecretRabbitCodeData* aData, int32_t* aInputFramesUsed,
                     int32_t* aOutputFramesGen) {
  if (aData == nullptr) return TZQ_SRC_ERR_BAD_DATA;
  // Only aData is checked, so both out-pointers must be valid, and the record's long counts are
  // narrowed to int32_t.
  const auto* d = reinterpret_cast<const SRC_DATA*>(aData->u.bytes);
  *aInputFramesUsed = static_cast<int32_t>(d->input_frames_used);
  *aOutputFramesGen = static_cast<int32_t>(d->output_frames_gen);
  return 0;
}

}  // extern "C"
