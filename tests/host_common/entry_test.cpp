// The Windows host's entry arguments and DPI arithmetic.
#include "host/common/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how UTF-16 program arguments become UTF-8 and how window sizes follow the monitor's DPI,
// on plain values with no window involved. An argument is converted whole or becomes empty, and an
// empty one keeps its place in the list so that those after it do not move up. Sizes are scaled
// from a base of 96 DPI, and fractions are dropped.
TEST(EntryArguments, ConvertedStrictlyFromUtf16) {
  const std::u16string longA(40000, u'a');
  // One unit short of the limit plus a two-unit pair: the last unit read is the pair's high half,
  // so the result is empty, not the text before it.
  std::u16string cutPair(host::kMaxArgumentUnits - 1, u'a');
  cutPair += u"\U0001F33F";  // the pair's low half lies past the units read
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"ascii", u"--flag=1", "--flag=1"},
      {"empty", u"", ""},
      {"chinese", u"标本 管理", "标本 管理"},
      {"a surrogate pair", u"叶\U0001F33F", "叶\U0001F33F"},
      {"an unpaired high surrogate", std::u16string(u"ab") + char16_t(0xD83C) + u"cd", ""},
      {"a high surrogate at the end", std::u16string(u"ab") + char16_t(0xD83C), ""},
      {"an unpaired low surrogate", std::u16string(u"ab") + char16_t(0xDF3F), ""},
      {"longer than the units read", longA, std::string(host::kMaxArgumentUnits, 'a')},
      {"a pair cut by the limit", cutPair, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::argumentToUtf8(c.in), c.out);
  }
  // The program's path goes; an argument that cannot be converted stays, empty.
  EXPECT_EQ(host::entryArguments(
                {u"C:\\quenmark.exe", u"一", std::u16string(1, char16_t(0xDC00)), u"three"}),
            (std::vector<std::string>{"一", "", "three"}));
  EXPECT_TRUE(host::entryArguments({u"C:\\quenmark.exe"}).empty());
  // Without even a program path there is nothing to drop, and the result is still an empty list.
  EXPECT_TRUE(host::entryArguments({}).empty());
}

TEST(EntryArguments, WindowGeometryScalesWithTheMonitor) {
  struct Case {
    unsigned dpi;
    int origin, width, height;
  } cases[] = {
      {96, 10, 1280, 720},    // 100 %
      {120, 12, 1600, 900},   // 125 %: 12.5 truncates to 12
      {144, 15, 1920, 1080},  // 150 %
      {168, 17, 2240, 1260},  // 175 %: 17.5 truncates to 17
      {192, 20, 2560, 1440},  // 200 %
  };
  // For example, 1280 at 168 DPI is 1280 * 168 / 96 = 2240.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(host::scaleForDpi(10, c.dpi), c.origin);
    EXPECT_EQ(host::scaleForDpi(1280, c.dpi), c.width);
    EXPECT_EQ(host::scaleForDpi(720, c.dpi), c.height);
  }
}

}  // namespace
