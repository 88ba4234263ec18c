#include "base/utf8.h"

namespace base {

std::size_t utf8Char(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == 0) return 0;
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (s.size() <= n) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return n + 1;
}

bool validText(std::string_view s) {
  while (!s.empty()) {
    auto n = utf8Char(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8Tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  text.remove_prefix(text.size() - max);
  // A continuation byte (10xxxxxx) belongs to a character begun before the cut; a character
  // has at most three of them.
  for (int i = 0;
       i < 3 && !text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80; ++i) {
    text.remove_prefix(1);
  }
  return std::string(text);
}

}  // namespace base
