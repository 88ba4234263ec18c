// Which texts the URL launcher hands to the system's "open", on either platform.
#include "plugins/url_launcher/openable_url.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenableUrl, OnlyAbsoluteUrlsWithAScheme) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"http://127.0.0.1:8090/admin/", true},
      {"https://example.com/a?b=c&d=%2F#top", true},
      {"mailto:lab@example.com", true},
      {"ms-settings:display", true},
      {"svn+ssh://host/repo", true},
      {"https://例子.测试/标本", true},  // UTF-8 text is left to the system to encode
      {"", false},
      {"example.com", false},               // no scheme
      {"//example.com/path", false},        // no scheme
      {":8090/admin", false},               // an empty scheme
      {"C:\\Windows\\notepad.exe", false},  // a drive letter is no scheme
      {"c:/Windows/notepad.exe", false},
      {"a:b", false},
      {"notepad.exe", false},
      {"1http://example.com", false},  // a scheme starts with a letter
      {"ht_tp://example.com", false},
      {"https://example.com/a b", false},  // spaces would split it into program arguments
      {"https://example.com/\"x\"", false},
      {"https://example.com/<x>", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/{x}", false},
      {"https://example.com/a|b", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\nx", false},
      {"https://example.com/%zz", false},  // "%" only before two hex digits
      {"https://example.com/%4", false},
      {"https://example.com/%", false},
      {"https://example.com/%4a%4B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(plugins::isOpenableUrl(c.url), c.openable);
  }
}

}  // namespace
