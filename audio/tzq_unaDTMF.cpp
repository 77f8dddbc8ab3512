/*
 * Detects DTMF key tones in 16-bit mono audio at 8000 Hz. Write buffers the samples, and
 * _processDTMFBuf cuts them into 200-sample frames (25 ms) that overlap by half. Run_G measures
 * each frame's energy and its level at four low and four high tone frequencies by the Goertzel
 * method. Decod_DTMF runs a state machine over the frames and reports at most one key per tone
 * through f_onCode.
 */
#include "audio/tzq_unaDTMF.h"

#include <cmath>
#include <cstring>

#include "foundation/tzq_sysutils.h"

namespace {

constexpr double kLowFreq[4] = {697, 770, 852, 941};
constexpr double kHighFreq[4] = {1209, 1336, 1477, 1633};
constexpr char kKeys[] = "147*2580369#ABCD";
constexpr int kBufSize = 1000;

// Re-raises the exception in flight with the routine's text before its message.
[[noreturn]] void Reraise(const char* aPrefix) {
  // Must run inside a catch block, since the bare throw rethrows the exception in flight; other
  // types pass through unchanged. Prefixes stack, so a Run_G failure reaches the caller as
  // "unaDspDTMFDecoder.Write: unaDspDTMFDecoder._processDTMFBuf: Run_G: ...".
  try {
    throw;
  } catch (const Exception& e) {
    throw Exception(AsciiToText(aPrefix) + e.Message());
  } catch (const std::exception& e) {
    throw Exception(AsciiToText(aPrefix) + AsciiToText(e.what()));
  }
}

double Goertzel(const std::int16_t* aX, int aN, double aCoef) {
  double s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < aN; ++i) {
    // With c = 2cos(2πf/8000), the last two states give the squared magnitude at f, and dividing
    // by N scales it with the frame length.
    const double s = aCoef * s1 - s2 + aX[i];
    s2 = s1;
    s1 = s;
  }
  double m = s1 * s1 + s2 * s2 - aCoef * s1 * s2;
  if (m < 0.0) m = 0.0;  // rounding can make a vanishing power slightly negative
  return std::sqrt(m) / aN;
}

}  // namespace

unaDspDTMFDecoder::unaDspDTMFDecoder() {
  std::memset(f_MX, 0, sizeof f_MX);
  f_dtmfd_LVS = 500;
  // Must be set before setFormat, whose ResetDTMF copies it into f_factor_cnt.
  f_factor = 1;
  setFormat(8000, 16, 1);
  SetQualityThreshold(25);
}

void unaDspDTMFDecoder::setFormat(int aSamplingRate, int aBitsPerSample, int aNumChannels) {
  try {
    if (aSamplingRate < 1 || aBitsPerSample < 8 || aNumChannels < 1) throw Exception("Invalid arguments");
    f_samplingRate = aSamplingRate;
    f_bitNum = aBitsPerSample;
    f_numChannels = aNumChannels;
    const double twoPi = 2.0 * M_PI;
    for (int i = 0; i < 4; ++i) {
      // The coefficients use 8000 Hz, the only rate Write accepts.
      f_KGL[i] = 2.0 * std::cos(twoPi * kLowFreq[i] / 8000.0);
      f_KGH[i] = 2.0 * std::cos(twoPi * kHighFreq[i] / 8000.0);
    }
    f_NG = 200;
    ResetDTMF();
  } catch (...) {
    Reraise("unaDspDTMFDecoder.setFormat: ");
  }
}

void unaDspDTMFDecoder::ResetDTMF() {
  f_NMX = 0;
  f_BMX = 0;
  f_state = 0;
  f_last_dtmf = -1;
  f_factor_cnt = f_factor;
  f_cand = Candidate{};
}

void unaDspDTMFDecoder::SetQualityThreshold(int aValue) {
  f_quality_i = aValue;
  f_quality_f = static_cast<float>(aValue) / 10.0f;
}

void unaDspDTMFDecoder::Write(const std::int16_t* aData, int aSamples) {
  try {
    if (aSamples == 0) return;
    // Only a negative count is harmless without data; copying a positive
    // count from nowhere is refused as well.
    if (aData == nullptr) throw Exception("Invalid arguments");
    if (f_numChannels != 1) throw Exception("Wrong channels number (<>1)");
    if (f_samplingRate != 8000) throw Exception("Wrong sample rate (<>8000)");
    if (f_bitNum != 16) throw Exception("Wrong sample formant (not signed int16)");
    while (aSamples > 0) {
      // Each _processDTMFBuf leaves fewer than 200 samples, so every pass copies at least 801. For
      // example, 1000 samples into an empty buffer give 9 frames (starting at 0, 100, ..., 800)
      // and leave 100.
      int n = kBufSize - f_NMX;
      if (n > aSamples) n = aSamples;
      std::memcpy(f_MX + f_NMX, aData, sizeof(std::int16_t) * static_cast<size_t>(n));
      f_NMX += n;
      aData += n;
      aSamples -= n;
      _processDTMFBuf();
    }
  } catch (...) {
    Reraise("unaDspDTMFDecoder.Write: ");
  }
}

void unaDspDTMFDecoder::_processDTMFBuf() {
  try {
    while (f_NMX - f_BMX >= f_NG) {
      Frame frame;
      Run_G(f_MX + f_BMX, frame);
      Decod_DTMF(frame);
      // Half a frame, 100 samples or 12.5 ms, so each tone is seen by overlapping frames.
      f_BMX += f_NG / 2;
    }
    if (f_BMX > 0) {
      std::memmove(f_MX, f_MX + f_BMX, sizeof(std::int16_t) * static_cast<size_t>(f_NMX - f_BMX));
      f_NMX -= f_BMX;
      f_BMX = 0;
    }
  } catch (...) {
    Reraise("unaDspDTMFDecoder._processDTMFBuf: ");
  }
}

void unaDspDTMFDecoder::Run_G(const std::int16_t* aFrame, Frame& aOut) const {
  try {
    const int n = f_NG;
    double sumSq = 0.0;
    for (int i = 0; i < n; ++i) sumSq += static_cast<double>(aFrame[i]) * aFrame[i];
    // E is the root of the summed squares divided by n, the same scaling Goertzel uses, while L, H
    // and T combine the low, high and all eight levels.
    aOut.E = std::sqrt(sumSq) / n;
    double l2 = 0.0, h2 = 0.0;
    for (int i = 0; i < 4; ++i) {
      aOut.magL[i] = Goertzel(aFrame, n, f_KGL[i]);
      aOut.magH[i] = Goertzel(aFrame, n, f_KGH[i]);
      l2 += aOut.magL[i] * aOut.magL[i];
      h2 += aOut.magH[i] * aOut.magH[i];
    }
    aOut.L = std::sqrt(l2);
    aOut.H = std::sqrt(h2);
    aOut.T = std::sqrt(l2 + h2);
  } catch (...) {
    Reraise("Run_G: ");
  }
}

void unaDspDTMFDecoder::Save(const Frame& aFrame) {
  int iL = 0, iH = 0;
  // Strict > keeps the lower frequency on a tie; iL and iH are stored counting from 1.
  for (int i = 1; i < 4; ++i) {
    if (aFrame.magL[i] > aFrame.magL[iL]) iL = i;
    if (aFrame.magH[i] > aFrame.magH[iH]) iH = i;
  }
  float q = 0.0f;
  // A frame without energy in one group has no quality (the ratios would be
  // 0/0).
  if (aFrame.E > 0.0 && aFrame.T > 0.0 && aFrame.L > 0.0 && aFrame.H > 0.0) {
    // The product rises with tonal against total energy, with both groups present, and with one
    // frequency dominating each group; the default threshold 25 makes f_quality_f 2.5.
    q = static_cast<float>(aFrame.T / aFrame.E) * static_cast<float>(aFrame.L / aFrame.T) *
        static_cast<float>(aFrame.H / aFrame.T) * static_cast<float>(aFrame.magL[iL] / aFrame.L) *
        static_cast<float>(aFrame.magH[iH] / aFrame.H);
  }
  f_cand.level = aFrame.T;
  f_cand.quality = q;
  f_cand.iL = iL + 1;
  f_cand.iH = iH + 1;
}

void unaDspDTMFDecoder::EndTone() {
  f_cand.level = 0.0;
  f_state = 3;
  f_factor_cnt = f_factor;
  f_last_dtmf = -1;
}

void unaDspDTMFDecoder::ResetState() {
  f_state = 0;
  f_factor_cnt = f_factor;
  f_last_dtmf = -1;
}

void unaDspDTMFDecoder::Report() {
  if (f_onCode) f_onCode(kKeys[f_cand.KeyIndex()], f_cand.quality);
}

void unaDspDTMFDecoder::Decod_DTMF(const Frame& aFrame) {
  try {
    // f_dtmfd_LVS (500 by default) is the level T a frame needs to count as sound.
    const bool quiet = aFrame.T < f_dtmfd_LVS;
    switch (f_state) {
      // State 0 is silence: a loud frame starts a tone and clears the peak, so the next frame is
      // saved.
      case 0:
        if (!quiet) {
          f_state = 1;
          f_cand.level = 0.0;
        }
        break;
      // State 1 follows the level up, keeping the loudest frame. Once the level falls, a good
      // enough candidate counts f_factor_cnt down, and with the default f_factor of 1 it is
      // reported at once.
      case 1:
        if (aFrame.T > f_cand.level) {
          Save(aFrame);
        } else if (f_cand.quality >= f_quality_f) {
          if (--f_factor_cnt <= 0) {
            Report();
            EndTone();
          } else if (quiet) {
            ResetState();
          } else {
            f_last_dtmf = f_cand.KeyIndex();
            Save(aFrame);
            f_state = 2;
          }
        } else if (quiet) {
          ResetState();
        } else {
          EndTone();
        }
        break;
      // State 2: the candidate must keep its quality and the key of f_last_dtmf until the count
      // runs out.
      case 2:
        if (f_cand.quality < f_quality_f || f_cand.KeyIndex() != f_last_dtmf) {
          EndTone();
        } else if (--f_factor_cnt <= 0) {
          Report();
          EndTone();
        } else if (quiet) {
          ResetState();
        } else {
          Save(aFrame);
        }
        break;
      default:  // 3: wait for the tone to end
        if (quiet) ResetState();
        break;
    }
  } catch (...) {
    Reraise("Decod_DTMF: ");
  }
}
