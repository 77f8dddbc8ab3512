// Checked calls into PortAudio: a failing call raises EPortAudioException with
// the library's text. Records are read through the accessor functions only.
#pragma once

#include <portaudio.h>

#include <string>

#include "foundation/tzq_sysutils.h"

class EPortAudioException : public Exception {
 public:
  using Exception::Exception;
};

// The library's text for a PortAudio result code.
std::u16string PaErrorText(PaError aCode);

// UTF-8 from the library (host API and device names) as text.
std::u16string PaUtf8ToText(const char* aUtf8);

const PaDeviceInfo* PaGetDeviceInfoChecked(PaDeviceIndex aIndex);

// Opens a blocking stream (no callback). aStream is nullptr after a failure.
void PaOpenStreamChecked(PaStream*& aStream, const PaStreamParameters* aInputParameters,
                         const PaStreamParameters* aOutputParameters, double aSampleRate,
                         unsigned long aFramesPerBuffer, PaStreamFlags aStreamFlags);

void PaStartStreamChecked(PaStream* aStream);

const PaStreamInfo* PaGetStreamInfoChecked(PaStream* aStream);

// The failure text of PaOpenStreamChecked for aCode: the host's error for
// paUnanticipatedHostError, the rate for paInvalidSampleRate.
std::u16string PaOpenStreamErrorText(PaError aCode, double aSampleRate);
