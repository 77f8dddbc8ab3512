// What the recorder tests of every system check a recording against: the
// header written out by hand, and a clock that stands still.
#pragma once

#include <cstdint>
#include <string>

#include "audio/tzq_kyv_sound_writer.h"

namespace recorder_test {

inline std::string Le32(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i) & 0xFF);
  return b;
}
inline std::string Le16(uint16_t v) { return Le32(v).substr(0, 2); }

// The header a recording of aData bytes must start with.
inline std::string ExpectedHeader(uint32_t aData) {
  return "RIFF" + Le32(aData + 36) + "WAVE" + "fmt " + Le32(16) + Le16(1) + Le16(1) + Le32(8000) +
         Le32(16000) + Le16(2) + Le16(16) + "data" + Le32(aData);
}

inline TKyvWriterTime FixedTime() {
  TKyvWriterTime t;
  t.Year = 2024;
  t.Month = 1;
  t.Day = 31;
  t.Hour = 23;
  t.Minute = 59;
  t.Second = 59;
  t.MSec = 123;
  return t;
}

}  // namespace recorder_test
