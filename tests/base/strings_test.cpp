#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, RemovesASCIIAndUnicodeSpacesAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" admin ", "admin"},
      {"\u3000张老师\u3000", "张老师"},  // ideographic space from Chinese input
      {"\u00A0a b\u00A0", "a b"},        // inner blanks stay
      {"\u3000\u3000", ""},
      {"柜\u3000", "柜"},
      {"\u2003x\u205F", "x"},
      {"中", "中"},              // multi-byte text is not cut
      {"\xE3\x80", "\xE3\x80"},  // a truncated sequence is left alone
  };
  for (const auto& tc : cases) EXPECT_EQ(base::trimSpace(tc.in), tc.want) << "input: " << tc.in;
}

}  // namespace
