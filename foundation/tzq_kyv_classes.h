// A set of byte-string keys kept sorted for binary search, each with a pointer
// it does not own.
#pragma once

#include <string>
#include <vector>

// Extends a byte string with zero bytes to a multiple of 4 (empty stays empty).
std::string PadAnsiTo4(const std::string& aKey);

struct TKyvSortedAnsiStringItem {
  std::string f_String;
  void* f_Object = nullptr;
};

// Keys are compared as sequences of 32-bit little-endian words, so every key
// is padded with PadAnsiTo4 before it is stored or sought. Not locked: fill it
// first, share it afterwards for searching only.
class TKyvSortedAnsiStringList {
 public:
  TKyvSortedAnsiStringList();

  // True and the key's position when present; otherwise false and the
  // position at which it would be inserted.
  bool Find(const std::string& aKey, int& Index) const;
  // The new position, or -(position) - 1 when the key is already present.
  int AddObjectIfNotExist(const std::string& aKey, void* AObject);

  int Count() const { return f_Count; }
  int Capacity() const { return f_Capacity; }
  // REQUIRES: 0 <= aIndex < Count().
  const TKyvSortedAnsiStringItem& Item(int aIndex) const { return f_List[aIndex]; }

 private:
  static constexpr int kMinCapacity = 64;

  std::vector<TKyvSortedAnsiStringItem> f_List;  // f_Capacity slots, f_Count in use
  int f_Count = 0;
  int f_Capacity = 0;
};

// <0, 0, >0 in the list's key order (word-wise, then the shorter key first).
int CompareKeyWords(const std::string& aLeft, const std::string& aRight);
