#include <gtest/gtest.h>

#include "audio/tzq_device_names.h"
#include "audio/tzq_kyv_paudio_mode.h"

TEST(DeviceNames, SplitNumberSuffix) {
  const std::u16string unset = u"<unset>";
  struct Case { std::u16string name, bare; int32_t n; } cases[] = {
      {u"MME:Mic {2}", u"MME:Mic", 2},
      {u"MME:Mic  {12}", u"MME:Mic", 12},         // the one unit before "{" goes, the rest is trimmed
      {u"MME:Mic{3}", u"MME:Mi", 3},              // the unit before "{" is dropped whatever it is
      {u"{7}", u"", 7},
      {u"MME:Mic {0}", u"MME:Mic {0}", -1},       // 0 is not a number
      {u"MME:Mic {}", u"MME:Mic {}", -1},
      {u"MME:Mic {x1}", u"MME:Mic {x1}", -1},
      {u"MME:Mic", u"MME:Mic", -1},
      {u"MME:Mic {3} x", unset, 3},               // numbered, but no final "}"
      {u"MME:Mic {3", unset, 3},
      {u"A {1} {2}", u"A {1}", 2},                 // the last brace counts
      {u"B {99999999999}", u"B", 2147483647},
  };
  for (const auto& c : cases) {
    std::u16string bare = unset;
    int32_t n = 0;
    SplitDeviceNumberSuffix(c.name, bare, n);
    EXPECT_EQ(bare, c.bare) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(n, c.n) << std::string(c.name.begin(), c.name.end());
  }
}

TEST(DeviceNames, MakeUnique) {
  struct Case { TDeviceNamesList in, out; } cases[] = {
      {{u"MME:Mic", u"MME:Mic", u"MME:Line"}, {u"MME:Mic {1}", u"MME:Mic {2}", u"MME:Line"}},
      {{u"A", u"B", u"A", u"B", u"A"}, {u"A {1}", u"B {1}", u"A {2}", u"B {2}", u"A {3}"}},
      // Already numbered names keep their number and take no further one.
      {{u"MME:Dev {3}", u"MME:Dev {3}"}, {u"MME:Dev {3}", u"MME:Dev {3}"}},
      {{u"Dev {0}", u"Dev {0}"}, {u"Dev {0} {1}", u"Dev {0} {2}"}},
      // Exact, case-sensitive comparison.
      {{u"mic", u"Mic", u"mic "}, {u"mic", u"Mic", u"mic "}},
      {{u"Solo"}, {u"Solo"}},
      {{}, {}},
  };
  for (auto& c : cases) {
    TDeviceNamesList names = c.in;
    MakeDeviceNamesUnique(names);
    EXPECT_EQ(names, c.out);
  }
}

TEST(AudioModeNames, DisplayNames) {
  EXPECT_EQ(KyvAudioModeName(AMODE_STOP), u"STOP");
  EXPECT_EQ(KyvAudioModeName(AMODE_CAPT_BACK), u"CAPT_BACK");
  EXPECT_EQ(KyvAudioModeName(AMODE_CAPT), u"CAPT");
  EXPECT_EQ(KyvAudioModeName(AMODE_PLAY), u"PLAY");
  EXPECT_EQ(std::u16string(KyvAudioModeNames[AMODE_PLAY]), u"PLAY");
}
