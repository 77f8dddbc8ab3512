/*
 * Tests the resampler, libsamplerate and PortAudio accessors against their return codes and output
 * values. The resampler tests open a handle with a factor range, run it, copy it and close it,
 * then check each failure code against the table in ErrorTexts. The libsamplerate test fills an
 * opaque record through the setter and hands its bytes straight to src_process. The PortAudio test
 * fills each struct with a distinct value per field, so any field copied to the wrong output shows
 * up.
 */
#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"
#include "platform/freebsd/audio-accessors/tzq_resample.h"
#include "platform/freebsd/audio-accessors/tzq_src_accessors.h"

TEST(ResampleAccessors, OpenChecksFactors) {
  // Each row is quality flag, lowest factor, highest factor and expected code. Codes follow
  // ErrorTexts: 3 is a lowest factor that is zero, negative or NaN, 4 a highest factor that is not
  // positive, and 5 a lowest above the highest, as in {2, 1}. A fixed factor of 6 or 1/6 is
  // allowed.
  struct Case { int hq; double minF, maxF; int code; } cases[] = {
      {1, 6, 6, 0}, {0, 0.5, 4, 0}, {1, 1.0 / 6, 1.0 / 6, 0},
      {1, 0, 1, 3}, {1, -1, 1, 3}, {1, NAN, 1, 3},
      {1, 1, 0, 4}, {0, 1, -2, 4},
      {1, 2, 1, 5},
  };
  for (const auto& c : cases) {
    // The non-null sentinel shows that a failed open never writes the handle, neither a null nor a
    // partly built converter.
    void* h = reinterpret_cast<void*>(0x1);  // must stay untouched on failure
    EXPECT_EQ(tzq_resample_open(c.hq, c.minF, c.maxF, &h), c.code) << c.minF << " " << c.maxF;
    if (c.code == 0) {
      ASSERT_NE(h, nullptr);
      // Close must reset the caller's pointer to null, which is what makes the second close in
      // DupWidthAndDoubleClose return 1.
      EXPECT_EQ(tzq_resample_close(&h), 0);
      EXPECT_EQ(h, nullptr);
    } else {
      EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
    }
  }
}

TEST(ResampleAccessors, ProcessRefusesFactorOutsideRangeAndBadHandle) {
  void* h = nullptr;
  ASSERT_EQ(tzq_resample_open(1, 6, 6, &h), 0);
  std::vector<float> in(320, 100.0f), out(1920 * 2);
  int used = 77, error = 77;
  // A factor of 5 lies outside the opened range [6, 6], so the call returns -1 with code 6
  // ("Invalid factor"). It also sets used to 0, overwriting the 77 put there beforehand.
  EXPECT_EQ(tzq_resample_process(h, 5, in.data(), 320, 0, &used, out.data(), 3840, &error), -1);
  EXPECT_EQ(error, 6);
  EXPECT_EQ(used, 0);
  int n = tzq_resample_process(h, 6, in.data(), 320, 0, &used, out.data(), 3840, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(used, 320);
  EXPECT_GT(n, 0);
  // At factor 6, 320 input frames can give at most 320 * 6 = 1920 output frames. Fewer may come
  // out because the converter holds some samples back.
  EXPECT_LE(n, 1920);

  // A block that is not a converter, and a null handle.
  struct { unsigned mark; void* lib; } fake = {0x12345678u, nullptr};
  // Both the made-up record and null must be refused as code 1 ("Invalid handle") before any
  // conversion is tried.
  for (void* bad : {static_cast<void*>(&fake), static_cast<void*>(nullptr)}) {
    error = 0;
    EXPECT_EQ(tzq_resample_process(bad, 6, in.data(), 320, 0, &used, out.data(), 3840, &error), -1);
    EXPECT_EQ(error, 1);
  }
  EXPECT_EQ(tzq_resample_close(&h), 0);
}

TEST(ResampleAccessors, DupWidthAndDoubleClose) {
  void* h = nullptr;
  ASSERT_EQ(tzq_resample_open(1, 6, 6, &h), 0);
  int width = 0;
  EXPECT_EQ(tzq_resample_get_filter_width(h, &width), 0);
  // The test pins the filter width for each quality setting: 28 for the high-quality handle and 22
  // for the low one.
  EXPECT_EQ(width, 28);
  void* low = nullptr;
  ASSERT_EQ(tzq_resample_open(0, 0.5, 4, &low), 0);
  EXPECT_EQ(tzq_resample_get_filter_width(low, &width), 0);
  EXPECT_EQ(width, 22);

  void* copy = nullptr;
  EXPECT_EQ(tzq_resample_dup(h, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, h);
  // The copy continues from the same state as the original.
  std::vector<float> in(320);
  for (int i = 0; i < 320; ++i) in[i] = 8000.0f * std::sin(i * 0.3f);
  std::vector<float> a(1920), b(1920);
  int used, error;
  // Both handles get the same sine input from the same starting state, so the frame counts and the
  // bytes must match exactly. A copy that only shared the original's buffers would not pass this.
  int na = tzq_resample_process(h, 6, in.data(), 320, 0, &used, a.data(), 1920, &error);
  int nb = tzq_resample_process(copy, 6, in.data(), 320, 0, &used, b.data(), 1920, &error);
  ASSERT_EQ(na, nb);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * na));

  EXPECT_EQ(tzq_resample_close(&copy), 0);
  EXPECT_EQ(tzq_resample_close(&low), 0);
  EXPECT_EQ(tzq_resample_close(&h), 0);
  // Handle h is already null after the close above, so this close is refused with code 1, the same
  // as a null pointer-to-handle.
  EXPECT_EQ(tzq_resample_close(&h), 1);
  EXPECT_EQ(tzq_resample_close(nullptr), 1);
  EXPECT_EQ(tzq_resample_get_filter_width(nullptr, &width), 1);
  EXPECT_EQ(tzq_resample_dup(nullptr, &copy), 1);
}

TEST(ResampleAccessors, ErrorTexts) {
  const char* texts[] = {"Success",         "Invalid handle",     "Out of memory",
                         "Invalid min factor", "Invalid max factor", "Invalid factors",
                         "Invalid factor",  "Output array overflow"};
  // Codes 0 to 7 each have their own text. Any other value, above the range or negative, gets the
  // same fallback.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(tzq_resample_error_str(i), texts[i]);
  for (int code : {8, -1, 1000}) EXPECT_STREQ(tzq_resample_error_str(code), "Unknown error");
}

TEST(SrcAccessors, SetAndGetThroughOpaqueRecord) {
  TSecretRabbitCodeData data;
  // Filling the record with 0xAB first means every field the converter reads must have been
  // written by tzq_src_set_data.
  std::memset(&data, 0xAB, sizeof data);
  std::vector<float> in(320, 0.25f), out(1764);
  // The ratio is 44100 / 8000 = 5.5125, so 320 input frames give up to 320 * 5.5125 = 1764 output
  // frames, which is exactly the output buffer's size.
  EXPECT_EQ(tzq_src_set_data(&data, 44100.0 / 8000, in.data(), out.data(), 320, 1764, 0), 0);
  int err = 0;
  SRC_STATE* st = src_new(SRC_LINEAR, 1, &err);
  ASSERT_NE(st, nullptr);
  // The record's byte storage is used directly as libsamplerate's SRC_DATA, so its layout must
  // match that struct.
  ASSERT_EQ(src_process(st, reinterpret_cast<SRC_DATA*>(data.u.bytes)), 0);
  int32_t used = -1, gen = -1;
  EXPECT_EQ(tzq_src_get_data(&data, &used, &gen), 0);
  EXPECT_EQ(used, 320);
  // The linear converter keeps a few samples back on a call that is not the last, so the count
  // falls a little short of 1764 instead of matching it exactly.
  EXPECT_GT(gen, 1700);
  EXPECT_LE(gen, 1764);
  src_delete(st);

  EXPECT_EQ(tzq_src_set_data(nullptr, 1.0, in.data(), out.data(), 1, 1, 0), 3);
  used = gen = 99;
  // A null record returns 3, the same number libsamplerate uses for a null SRC_DATA pointer, and
  // the outputs keep their old value of 99.
  EXPECT_EQ(tzq_src_get_data(nullptr, &used, &gen), 3);
  EXPECT_EQ(used, 99);
  EXPECT_EQ(gen, 99);
  EXPECT_STREQ(src_strerror(3), "SRC_DATA pointer is NULL.");
}

TEST(PaAccessors, CopyFieldsInOrder) {
  PaDeviceInfo dev{};
  dev.structVersion = 2;
  dev.name = "dev";
  dev.hostApi = 3;
  dev.maxInputChannels = 4;
  dev.maxOutputChannels = 5;
  dev.defaultLowInputLatency = 0.1;
  dev.defaultLowOutputLatency = 0.2;
  dev.defaultHighInputLatency = 0.3;
  dev.defaultHighOutputLatency = 0.4;
  dev.defaultSampleRate = 44100;
  int sv, api, in, out;
  const char* name;
  double d[5];
  // Every field has a different value, so outputs written in the wrong order would fail at least
  // one check below.
  Pa_tzq_ExtractDeviceInfo(&dev, &sv, &name, &api, &in, &out, &d[0], &d[1], &d[2], &d[3], &d[4]);
  EXPECT_EQ(sv, 2);
  EXPECT_STREQ(name, "dev");
  EXPECT_EQ(api, 3);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(d[0], 0.1);
  EXPECT_EQ(d[1], 0.2);
  EXPECT_EQ(d[2], 0.3);
  EXPECT_EQ(d[3], 0.4);
  EXPECT_EQ(d[4], 44100);

  PaStreamInfo si{};
  si.structVersion = 1;
  si.inputLatency = 0.04;
  si.outputLatency = 0.08;
  si.sampleRate = 48000;
  Pa_tzq_ExtractStreamInfo(&si, &sv, &d[0], &d[1], &d[2]);
  EXPECT_EQ(sv, 1);
  EXPECT_EQ(d[0], 0.04);
  EXPECT_EQ(d[1], 0.08);
  EXPECT_EQ(d[2], 48000);

  PaStreamParameters p{};
  int marker = 0;
  Pa_tzq_PopulateStreamParameters(&p, 7, 1, paInt16, 0.12, &marker);
  EXPECT_EQ(p.device, 7);
  EXPECT_EQ(p.channelCount, 1);
  // PortAudio's paInt16 has the value 8. The test checks the number itself, so the format must
  // pass through unchanged.
  EXPECT_EQ(p.sampleFormat, 8u);
  EXPECT_EQ(p.suggestedLatency, 0.12);
  EXPECT_EQ(p.hostApiSpecificStreamInfo, &marker);

  PaHostApiInfo hi{};
  hi.structVersion = 1;
  hi.type = paALSA;
  hi.name = "ALSA";
  hi.deviceCount = 2;
  hi.defaultInputDevice = 0;
  hi.defaultOutputDevice = 1;
  int type, count, defIn, defOut;
  Pa_tzq_ExtractHostApiInfo(&hi, &sv, &type, &name, &count, &defIn, &defOut);
  EXPECT_EQ(sv, 1);
  // paALSA has the value 8 and paOSS the value 7 in PortAudio's host API enum. The extractors
  // return the type as a plain int.
  EXPECT_EQ(type, 8);
  EXPECT_STREQ(name, "ALSA");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(defIn, 0);
  EXPECT_EQ(defOut, 1);

  PaHostErrorInfo he{};
  he.hostApiType = paOSS;
  he.errorCode = -16;
  he.errorText = "busy";
  long code;
  Pa_tzq_ExtractHostErrorInfo(&he, &type, &code, &name);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(code, -16);
  EXPECT_STREQ(name, "busy");

  PaStreamCallbackTimeInfo ti{1.5, 2.5, 3.5};
  Pa_tzq_ExtractStreamCallbackTimeInfo(&ti, &d[0], &d[1], &d[2]);
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(d[1], 2.5);
  EXPECT_EQ(d[2], 3.5);
}
