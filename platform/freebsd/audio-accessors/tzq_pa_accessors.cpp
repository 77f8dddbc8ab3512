/*
 * Carries data between PortAudio's records and separate values in both directions. Each Extract
 * function reads one record through its pointer and writes each field it covers to the matching
 * out-parameter, while Pa_tzq_PopulateStreamParameters fills a caller's PaStreamParameters from
 * separate values. No function checks a pointer, so the record and every out-parameter must be
 * valid. Text fields pass as the record's own char pointers, and the characters are not copied.
 */
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"

extern "C" {

// Copies ten fields of the device record; aName receives the record's own pointer to the name, not
// a copy of its text.
void Pa_tzq_ExtractDeviceInfo(const PaDeviceInfo* aInfo, int* aStructVersion, const char** aName,
                              int* aHostApi, int* aMaxInputChannels, int* aMaxOutputChannels,
                              double* aDefaultLowInputLatency, double* aDefaultLowOutputLatency,
                              double* aDefaultHighInputLatency, double* aDefaultHighOutputLatency,
                              double* aDefaultSampleRate) {
  *aStructVersion = aInfo->structVersion;
  *aName = aInfo->name;
  *aHostApi = aInfo->hostApi;
  *aMaxInputChannels = aInfo->maxInputChannels;
  *aMaxOutputChannels = aInfo->maxOutputChannels;
  *aDefaultLowInputLatency = aInfo->defaultLowInputLatency;
  *aDefaultLowOutputLatency = aInfo->defaultLowOutputLatency;
  *aDefaultHighInputLatency = aInfo->defaultHighInputLatency;
  *aDefaultHighOutputLatency = aInfo->defaultHighOutputLatency;
  *aDefaultSampleRate = aInfo->defaultSampleRate;
}

void Pa_tzq_ExtractStreamInfo(const PaStreamInfo* aInfo, int* aStructVersion, double* aInputLatency,
                              double* aOutputLatency, double* aSampleRate) {
  *aStructVersion = aInfo->structVersion;
  *aInputLatency = aInfo->inputLatency;
  *aOutputLatency = aInfo->outputLatency;
  *aSampleRate = aInfo->sampleRate;
}

void Pa_tzq_PopulateStreamParameters(PaStreamParameters* aParams, int aDevice, int aChannelCount,
                                     unsigned long aSampleFormat, double aSuggestedLatency,
                                     void* aHostApiSpecificStreamInfo) {
  // Each of the record's five fields is written, so an uninitialized PaStreamParameters from the
  // caller is left with nothing undefined; hostApiSpecificStreamInfo keeps the caller's pointer
  // exactly as given.
  aParams->device = aDevice;
  aParams->channelCount = aChannelCount;
  aParams->sampleFormat = aSampleFormat;
  aParams->suggestedLatency = aSuggestedLatency;
  aParams->hostApiSpecificStreamInfo = aHostApiSpecificStreamInfo;
}

// The host API type is an enum in the record and is handed out as int, so the caller needs no
// PortAudio enum type.
void Pa_tzq_ExtractHostApiInfo(const PaHostApiInfo* aInfo, int* aStructVersion, int* aType,
                               const char** aName, int* aDeviceCount, int* aDefaultInputDevice,
                               int* aDefaultOutputDevice) {
  *aStructVersion = aInfo->structVersion;
  *aType = static_cast<int>(aInfo->type);
  *aName = aInfo->name;
  *aDeviceCount = aInfo->deviceCount;
  *aDefaultInputDevice = aInfo->defaultInputDevice;
  *aDefaultOutputDevice = aInfo->defaultOutputDevice;
}

// The error code is a long, as in the record, and aErrorText is the record's pointer, not a copy.
void Pa_tzq_ExtractHostErrorInfo(const PaHostErrorInfo* aInfo, int* aHostApiType, long* aErrorCode,
                                 const char** aErrorText) {
  *aHostApiType = static_cast<int>(aInfo->hostApiType);
  *aErrorCode = aInfo->errorCode;
  *aErrorText = aInfo->errorText;
}

void Pa_tzq_ExtractStreamCallbackTimeInfo(const PaStreamCallbackTimeInfo* aInfo,
                                          double* aInputBufferAdcTime, double* aCurrentTime,
                                          double* aOutputBufferDacTime) {
  *aInputBufferAdcTime = aInfo->inputBufferAdcTime;
  *aCurrentTime = aInfo->currentTime;
  *aOutputBufferDacTime = aInfo->outputBufferDacTime;
}

}  // extern "C"
