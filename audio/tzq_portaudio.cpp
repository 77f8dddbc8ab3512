/*
 * Wraps PortAudio calls so that each failure raises EPortAudioException with the library's text.
 * For stream opening, that text is extended with the host API's own error or with the rejected
 * rate. Host error and host API records are read through the accessor functions rather than their
 * fields.
 */
#include "audio/tzq_portaudio.h"

#include <cstdio>
#include <cstring>

#include "foundation/tzq_charset.h"

#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"

namespace {

// Byte by byte, so only ASCII keeps its meaning; a null pointer gives empty text.
std::u16string Widen(const char* a) {
  std::u16string r;
  if (a == nullptr) return r;
  for (; *a != 0; ++a) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*a)));
  return r;
}

std::u16string AsciiText(const std::string& a) { return std::u16string(a.begin(), a.end()); }

}  // namespace

std::u16string PaErrorText(PaError aCode) { return Widen(Pa_GetErrorText(aCode)); }

std::u16string PaUtf8ToText(const char* aUtf8) {
  if (aUtf8 == nullptr) return std::u16string();
  // Decoded as UTF-8, unlike the byte-wise Widen.
  return Utf8BufToUnicode(aUtf8, static_cast<int>(std::strlen(aUtf8)));
}

const PaDeviceInfo* PaGetDeviceInfoChecked(PaDeviceIndex aIndex) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(aIndex);
  if (info == nullptr) throw EPortAudioException("invalid device index");
  return info;
}

std::u16string PaOpenStreamErrorText(PaError aCode, double aSampleRate) {
  std::u16string text = PaErrorText(aCode);
  if (aCode == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    int apiType = 0;
    long code = 0;
    const char* hostText = nullptr;
    // Without a host error record, the type and code stay 0 and the host text stays null.
    if (host != nullptr) Pa_tzq_ExtractHostErrorInfo(host, &apiType, &code, &hostText);
    std::u16string apiName;
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(apiType));
    // When the host API can't be found, its name stays empty and the text reads like "; : error N"
    // after the library's message.
    const PaHostApiInfo* apiInfo = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (apiInfo != nullptr) {
      int version, type, count, defIn, defOut;
      const char* name = nullptr;
      Pa_tzq_ExtractHostApiInfo(apiInfo, &version, &type, &name, &count, &defIn, &defOut);
      apiName = PaUtf8ToText(name);
    }
    text += u"; " + apiName + u": error " + AsciiText(std::to_string(code));
    if (hostText != nullptr && *hostText != 0) text += u": " + Widen(hostText);
  } else if (aCode == paInvalidSampleRate) {
    char buf[64];
    // %.15g prints 44100 as "44100" and 22050.5 as "22050.5", without trailing zeros.
    std::snprintf(buf, sizeof buf, "%.15g", aSampleRate);
    text += u": " + AsciiText(buf);
  }
  return text;
}

void PaOpenStreamChecked(PaStream*& aStream, const PaStreamParameters* aInputParameters,
                         const PaStreamParameters* aOutputParameters, double aSampleRate,
                         unsigned long aFramesPerBuffer, PaStreamFlags aStreamFlags) {
  // Cleared first, so the caller's pointer is nullptr whenever this throws; the null callback and
  // user data make the stream a blocking one.
  aStream = nullptr;
  PaStream* stream = nullptr;
  const PaError code = Pa_OpenStream(&stream, aInputParameters, aOutputParameters, aSampleRate,
                                     aFramesPerBuffer, aStreamFlags, nullptr, nullptr);
  if (code != paNoError) throw EPortAudioException(PaOpenStreamErrorText(code, aSampleRate));
  aStream = stream;
}

void PaStartStreamChecked(PaStream* aStream) {
  const PaError code = Pa_StartStream(aStream);
  if (code != paNoError) throw EPortAudioException(PaErrorText(code));
}

const PaStreamInfo* PaGetStreamInfoChecked(PaStream* aStream) {
  const PaStreamInfo* info = Pa_GetStreamInfo(aStream);
  // A null record means PortAudio did not recognise the stream.
  if (info == nullptr) throw EPortAudioException("Invalid PA stream");
  return info;
}
