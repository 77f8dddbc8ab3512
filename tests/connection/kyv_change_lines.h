// Client-list change lines for the list tests and the list benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kyv_change_lines {

// The index of a change line: four hex digits.
inline std::string Hex4(uint32_t aValue) {
  char b[8];
  snprintf(b, sizeof b, "%04X", aValue);
  return b;
}

// The length-prefixed line of an available PC client with this id (ids up
// to 127 bytes).
inline std::string ClientLine(const std::string& aId) {
  char len[4];
  snprintf(len, sizeof len, "%02X", static_cast<unsigned>(aId.size()));
  return "208" + std::string(len) + aId;
}

// A change-line block as it follows the marker: the two ignored bytes, the
// count line, the lines.
inline std::string ChangeBlock(const std::vector<std::string>& aLines) {
  std::string s = std::string("\0\0", 2) + std::to_string(aLines.size()) + "\r\n";
  for (const auto& l : aLines) s += l + "\r\n";
  return s;
}

}  // namespace kyv_change_lines
