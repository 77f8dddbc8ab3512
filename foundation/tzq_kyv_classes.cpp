/*
 * Pads byte-string keys with zero bytes to whole 32-bit words, orders them by comparing those
 * words as little-endian integers, and keeps them in a sorted array searched by binary search.
 * Find pads the sought key the same way AddObjectIfNotExist pads stored keys, so both sides
 * compare as word sequences of equal form. AddObjectIfNotExist relies on Find for the insertion
 * position and shifts later items up one slot.
 */
#include "foundation/tzq_kyv_classes.h"

#include <cstdint>
#include <utility>

std::string PadAnsiTo4(const std::string& aKey) {
  const size_t rest = aKey.size() % 4;
  if (rest == 0) return aKey;
  std::string padded(aKey);
  // Example: a 5-byte key has rest 1 and gains 3 zero bytes, giving 8.
  padded.append(4 - rest, '\0');
  return padded;
}

namespace {

inline uint32_t WordAt(const std::string& s, size_t aWord) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + aWord * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int CompareKeyWords(const std::string& aLeft, const std::string& aRight) {
  // Only whole words are read: a key not yet padded cannot be read past its end.
  const size_t nl = aLeft.size() / 4, nr = aRight.size() / 4;
  const size_t n = nl < nr ? nl : nr;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = WordAt(aLeft, i), b = WordAt(aRight, i);
    if (a != b) return a < b ? -1 : 1;
  }
  if (nl == nr) return 0;
  // Equal leading words, different lengths: an 8-byte key sorts after a 4-byte key, giving 1 here.
  return nl < nr ? -1 : 1;
}

TKyvSortedAnsiStringList::TKyvSortedAnsiStringList()
    : f_List(kMinCapacity), f_Count(0), f_Capacity(kMinCapacity) {}

bool TKyvSortedAnsiStringList::Find(const std::string& aKey, int& Index) const {
  const std::string key = PadAnsiTo4(aKey);
  bool found = false;
  // An empty list gives hi = -1, so the loop is skipped and Index is 0.
  int lo = 0, hi = f_Count - 1;
  while (hi >= lo) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareKeyWords(f_List[mid].f_String, key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        // With lo = mid and hi = mid - 1 the loop ends at once, and Index becomes the match's
        // position.
        lo = mid;
        found = true;
      }
    }
  }
  Index = lo;
  return found;
}

int TKyvSortedAnsiStringList::AddObjectIfNotExist(const std::string& aKey, void* AObject) {
  int pos = 0;
  // A key found at position 0 returns -1, at position 3 returns -4.
  if (Find(aKey, pos)) return -pos - 1;
  if (f_Count == f_Capacity) {
    // Growth example: 64 slots become 64 + 16 + 4 = 84.
    f_Capacity = f_Capacity + f_Capacity / 4 + 4;
    f_List.resize(f_Capacity);
  }
  // Moves from the end downward so no item is overwritten before it is moved.
  for (int i = f_Count; i > pos; --i) f_List[i] = std::move(f_List[i - 1]);
  f_List[pos].f_String = PadAnsiTo4(aKey);
  f_List[pos].f_Object = AObject;
  ++f_Count;
  return pos;
}
