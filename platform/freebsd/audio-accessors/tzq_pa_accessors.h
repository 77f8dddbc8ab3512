// Field-by-field copies between PortAudio's records and separate values, so
// the program never depends on the records' layout. Plain C functions: the
// Windows build takes them from the PortAudio module built with them.
#pragma once

#include <portaudio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each out-parameter is written unconditionally, and no pointer, the record included, is checked
// for null.
void Pa_tzq_ExtractDeviceInfo(const PaDeviceInfo* aInfo, int* aStructVersion, const char** aName,
                              int* aHostApi, int* aMaxInputChannels, int* aMaxOutputChannels,
                              double* aDefaultLowInputLatency, double* aDefaultLowOutputLatency,
                              double* aDefaultHighInputLatency, double* aDefaultHighOutputLatency,
                              double* aDefaultSampleRate);

void Pa_tzq_ExtractStreamInfo(const PaStreamInfo* aInfo, int* aStructVersion, double* aInputLatency,
                              double* aOutputLatency, double* aSampleRate);

// The only call here that writes into a PortAudio record; every other call only reads one.
void Pa_tzq_PopulateStreamParameters(PaStreamParameters* aParams, int aDevice, int aChannelCount,
                                     unsigned long aSampleFormat, double aSuggestedLatency,
                                     void* aHostApiSpecificStreamInfo);

// aType carries the record's host API enum as a plain int; aHostApiType in the error call below
// does the same.
void Pa_tzq_ExtractHostApiInfo(const PaHostApiInfo* aInfo, int* aStructVersion, int* aType,
                               const char** aName, int* aDeviceCount, int* aDefaultInputDevice,
                               int* aDefaultOutputDevice);

// aErrorText receives the record's own text pointer; the characters are not copied.
void Pa_tzq_ExtractHostErrorInfo(const PaHostErrorInfo* aInfo, int* aHostApiType, long* aErrorCode,
                                 const char** aErrorText);

// The three times are copied unchanged as doubles, in whatever units the record holds them.
void Pa_tzq_ExtractStreamCallbackTimeInfo(const PaStreamCallbackTimeInfo* aInfo,
                                          double* aInputBufferAdcTime, double* aCurrentTime,
                                          double* aOutputBufferDacTime);

#ifdef __cplusplus
}
#endif
