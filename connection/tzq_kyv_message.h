// One text message of the network, received or to be sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"

class TKyvMessage {
 public:
  TKyvMessage() = default;
  ~TKyvMessage() { Clean(); }
  TKyvMessage(const TKyvMessage&) = delete;
  TKyvMessage& operator=(const TKyvMessage&) = delete;

  // Empties the ids and the lines; the sender texts and the private flag stay.
  void Clean();
  void AddLine(const std::u16string& aStr) { f_Lines.push_back(aStr); }
  int32_t Count() const { return static_cast<int32_t>(f_Lines.size()); }
  // Both raise ERangeError "Invalid line index" outside 0..Count - 1.
  const std::u16string& Lines(int32_t aIndex) const;
  void SetLines(int32_t aIndex, const std::u16string& aValue);

  std::string ClientIdTo;    // empty for a public message
  std::string ClientIdFrom;  // the sender's client id
  std::u16string ClientFromCallsignOpName;
  std::u16string ClientFromCityCityPart;
  bool PrivateMessage = false;

 private:
  void CheckIndex(int32_t aIndex) const;

  std::vector<std::u16string> f_Lines;
};
