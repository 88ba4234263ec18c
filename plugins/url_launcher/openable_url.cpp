/*
 * Checks a text without decoding or changing it: first the scheme, up to the first colon, then the
 * characters after it.
 */
#include "plugins/url_launcher/openable_url.h"

#include <string_view>

namespace plugins {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and reserved characters of RFC 3986, besides "%" (checked with what follows it).
bool isUrlCharacter(char c) {
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and miss this
  // test.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

bool isOpenableUrl(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon < 2 || !isAlpha(url[0])) return false;
  for (char c : url.substr(1, colon - 1)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (std::size_t i = colon + 1; i < url.size(); ++i) {
    if (url[i] == '%') {
      // In "ab:%4" i is 3 and the size 5, so 3 + 2 >= 5 refuses the cut-off escape before url[i +
      // 2] is read.
      if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) return false;
      i += 2;
    } else if (!isUrlCharacter(url[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace plugins
