/*
 * These tests check how ANSI keys are padded with NUL bytes to a multiple of 4 and compared as
 * runs of little-endian 32-bit words, a shorter run coming first. They also check
 * TKyvSortedAnsiStringList built on that order: Find gives the insertion index when a key is
 * absent, and AddObjectIfNotExist returns the new index or -(index+1) for a key already present.
 * The last test checks a long random run against a std::set using the same comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/tzq_kyv_classes.h"

using namespace std::string_literals;

// Keys are padded with NUL up to the next multiple of 4, an empty key stays empty, and a NUL
// inside the input counts as a byte, so "ab\0" becomes 4 bytes.
TEST(SortedKeys, PadAnsiTo4) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "a\0\0\0"s},
      {"abcd", "abcd"},
      {"abcde", "abcde\0\0\0"s},
      {"abcdefgh", "abcdefgh"},
      {"ab\0"s, "ab\0\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(PadAnsiTo4(c.in), c.out);
}

TEST(SortedKeys, KeysAreComparedAsLittleEndianWords) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"\x01\0\0\0"s, "\0\x01\0\0"s, -1},  // 1 < 256, though bytewise greater
      {"\0\0\0\x01"s, "\xff\xff\xff\0"s, 1},
      {"abcd", "abcd", 0},
      {"abcd", "abcdabcd", -1},  // fewer words first
      {"zzzz", "abcdabcd", 1},
      {"", "abcd", -1},
      {"", "", 0},
  };
  // Each pair is compared both ways, and only the sign is checked, which must flip.
  for (const auto& c : cases) {
    const int r = CompareKeyWords(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int back = CompareKeyWords(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(SortedKeys, PrefixKeysAreDistinct) {
  TKyvSortedAnsiStringList shortList, longList;
  ASSERT_EQ(shortList.AddObjectIfNotExist("abcd", nullptr), 0);
  ASSERT_EQ(longList.AddObjectIfNotExist("abcdefgh", nullptr), 0);
  // An absent key reports where it would go: after "abcd" at 1, or before "abcdefgh" at 0.
  int index = -1;
  EXPECT_FALSE(shortList.Find("abcdefgh", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(longList.Find("abcd", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(shortList.Find("abcd", index));
  EXPECT_EQ(index, 0);
}

TEST(SortedKeys, KeysArePaddedOnTheWayIn) {
  TKyvSortedAnsiStringList list;
  int obj = 0;
  ASSERT_EQ(list.AddObjectIfNotExist("12345", &obj), 0);
  // The stored key is the padded 8-byte form, and both the raw and the padded form find it.
  EXPECT_EQ(list.Item(0).f_String, "12345\0\0\0"s);
  EXPECT_EQ(list.Item(0).f_Object, &obj);
  int index = -1;
  EXPECT_TRUE(list.Find("12345", index));
  EXPECT_TRUE(list.Find("12345\0\0\0"s, index));
  EXPECT_FALSE(list.Find("1234", index));
  // "12345\0" pads to the same 8 bytes, so it is found at index 0 and reported as -(0+1).
  EXPECT_EQ(list.AddObjectIfNotExist("12345\0"s, nullptr), -1);  // the same key once padded
  EXPECT_EQ(list.Count(), 1);
}

TEST(SortedKeys, AddReportsPresentKeysAndGrows) {
  TKyvSortedAnsiStringList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 64);
  int index = -1;
  EXPECT_FALSE(list.Find("x", index));
  EXPECT_EQ(index, 0);

  // The bytes of key(i) are i in little-endian order, so word order matches numeric order and
  // key(i) ends up at index i.
  auto key = [](int i) {  // ascending in word order: the first word is i
    std::string k(4, '\0');
    for (int b = 0; b < 4; ++b) k[b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    return k;
  };
  // Insert 0..64 in a scrambled order so insertion shifts items about.
  std::vector<int> order;
  // 37 and 65 share no factor, so this gives each of 0..64 exactly once.
  for (int i = 0; i < 65; ++i) order.push_back((i * 37) % 65);
  for (size_t n = 0; n < order.size(); ++n) {
    const int r = list.AddObjectIfNotExist(key(order[n]), nullptr);
    ASSERT_GE(r, 0);
    // Capacity stays 64 up to 64 items, grows to 84 on the 65th, and later grows to 109 on the
    // 85th.
    EXPECT_EQ(list.Capacity(), n < 64 ? 64 : 84) << n;
  }
  EXPECT_EQ(list.Count(), 65);
  EXPECT_EQ(list.AddObjectIfNotExist(key(0), nullptr), -1);
  // key(10) sits at index 10, so the duplicate comes back as -11.
  EXPECT_EQ(list.AddObjectIfNotExist(key(10), nullptr), -11);
  EXPECT_EQ(list.AddObjectIfNotExist(key(64), nullptr), -65);
  EXPECT_EQ(list.Count(), 65);
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(list.Find(key(i), index));
    EXPECT_EQ(index, i);
  }
  for (int i = 65; i < 84; ++i) list.AddObjectIfNotExist(key(i), nullptr);
  EXPECT_EQ(list.Capacity(), 84);
  list.AddObjectIfNotExist(key(84), nullptr);
  EXPECT_EQ(list.Capacity(), 109);
}

TEST(SortedKeys, AgreesWithAnOrderedSet) {
  std::mt19937 rng(12345);
  auto less = [](const std::string& a, const std::string& b) { return CompareKeyWords(a, b) < 0; };
  std::set<std::string, decltype(less)> model(less);
  TKyvSortedAnsiStringList list;
  for (int n = 0; n < 2000; ++n) {
    // Keys of 0 to 9 bytes drawn from 'a', 'b', NUL and 0xFF, so padding and embedded NULs collide
    // often.
    std::string k(rng() % 10, '\0');
    for (char& c : k) c = static_cast<char>("ab\0\xff"[rng() % 4]);
    const bool fresh = model.insert(PadAnsiTo4(k)).second;
    const int r = list.AddObjectIfNotExist(k, nullptr);
    EXPECT_EQ(r >= 0, fresh);
    // A negative result is turned back into the index of the key already present.
    const int pos = r >= 0 ? r : -r - 1;
    EXPECT_EQ(static_cast<size_t>(pos), static_cast<size_t>(std::distance(model.begin(), model.find(PadAnsiTo4(k)))));
  }
  ASSERT_EQ(static_cast<size_t>(list.Count()), model.size());
  int i = 0;
  for (const auto& k : model) EXPECT_EQ(list.Item(i++).f_String, k);
}
