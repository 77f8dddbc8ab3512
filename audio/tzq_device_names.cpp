/*
 * Gives every repeated display name in a list a numbered suffix " {k}", and splits such a suffix
 * off again. MakeDeviceNamesUnique uses SplitDeviceNumberSuffix, through IsNumbered, to leave
 * numbered names alone, so running it again over its own output changes nothing.
 */
#include "audio/tzq_device_names.h"

#include <limits>

#include "foundation/tzq_types.h"

namespace {

// Only the number counts here, so a name such as "Mic {3" is numbered too, though it lacks the
// closing brace.
bool IsNumbered(const std::u16string& aName) {
  std::u16string bare;
  int32_t n;
  SplitDeviceNumberSuffix(aName, bare, n);
  return n > 0;
}

}  // namespace

void SplitDeviceNumberSuffix(const std::u16string& aName, std::u16string& aBareName,
                             int32_t& aNumber) {
  const size_t brace = aName.rfind(u'{');
  if (brace != std::u16string::npos) {
    size_t p = brace + 1;
    int64_t n = 0;
    while (p < aName.size() && aName[p] >= u'0' && aName[p] <= u'9') {
      // Once n passes INT32_MAX it stops growing, so a long run of digits cannot overflow the
      // int64 and is clamped below.
      if (n <= std::numeric_limits<int32_t>::max()) n = n * 10 + (aName[p] - u'0');
      ++p;
    }
    // For "Line {2}" the brace is at 5, the digits end at p = 7 with n = 2, and since p + 1 is the
    // size 8 with "}" at 7, the bare name is "Line".
    if (p > brace + 1 && n > 0) {
      aNumber = n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                         : static_cast<int32_t>(n);
      if (p + 1 == aName.size() && aName[p] == u'}') {
        // Drop the blank (or whatever unit) that precedes the brace.
        aBareName = TrimUnicode(aName.substr(0, brace == 0 ? 0 : brace - 1));
      }
      return;
    }
  }
  aBareName = aName;
  aNumber = -1;
}

void MakeDeviceNamesUnique(TDeviceNamesList& aNames) {
  const size_t count = aNames.size();
  for (size_t i = 0; i < count; ++i) {
    if (IsNumbered(aNames[i])) continue;
    const std::u16string name = aNames[i];
    bool repeated = false;
    for (size_t j = i + 1; j < count && !repeated; ++j) repeated = aNames[j] == name;
    if (!repeated) continue;
    // k restarts for each name, and the copy at i gets " {1}" as well; the renamed copies are
    // numbered, so the outer loop skips them later.
    int k = 0;
    for (size_t j = i; j < count; ++j) {
      if (aNames[j] != name) continue;
      ++k;
      std::string digits = std::to_string(k);
      aNames[j] = name + u" {" + std::u16string(digits.begin(), digits.end()) + u"}";
    }
  }
}
