/*
 * Empties a message and checks every indexed line access: Lines and SetLines reject an index
 * outside 0 to Count - 1 before touching the vector.
 */
#include "connection/tzq_kyv_message.h"

void TKyvMessage::Clean() {
  ClientIdTo.clear();
  ClientIdFrom.clear();
  f_Lines.clear();
}

void TKyvMessage::CheckIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError("Invalid line index");
}

const std::u16string& TKyvMessage::Lines(int32_t aIndex) const {
  CheckIndex(aIndex);
  return f_Lines[static_cast<size_t>(aIndex)];
}

void TKyvMessage::SetLines(int32_t aIndex, const std::u16string& aValue) {
  CheckIndex(aIndex);
  f_Lines[static_cast<size_t>(aIndex)] = aValue;
}
