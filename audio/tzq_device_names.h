// Display names of sound devices made unique within a list, so that a name
// written into the configuration finds the same device again as long as the
// devices are enumerated in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using TDeviceNamesList = std::vector<std::u16string>;

// A name is numbered when its last "{" is directly followed by decimal digits
// forming a number above 0; aNumber gets that number (saturated at INT32_MAX),
// else -1. aBareName gets the name before the suffix (trimmed) when the digits
// close the name with "}", the whole name when it is not numbered, and is left
// as it was for a numbered name without the final "}".
void SplitDeviceNumberSuffix(const std::u16string& aName, std::u16string& aBareName,
                             int32_t& aNumber);

// Every name that is not numbered and occurs more than once gets " {1}",
// " {2}", ... in list order; all other names stay as they are.
void MakeDeviceNamesUnique(TDeviceNamesList& aNames);
