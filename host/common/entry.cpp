#include "host/common/entry.h"

namespace host {

std::string argumentToUtf8(std::u16string_view argument) {
  if (argument.size() > kMaxArgumentUnits) argument = argument.substr(0, kMaxArgumentUnits);
  std::string out;
  out.reserve(argument.size());
  for (std::size_t i = 0; i < argument.size(); ++i) {
    char32_t c = argument[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one.
      if (i + 1 >= argument.size() || argument[i + 1] < 0xDC00 || argument[i + 1] > 0xDFFF)
        return {};
      c = 0x10000 + ((c - 0xD800) << 10) + (argument[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return {};  // a low surrogate without its high one
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::vector<std::string> entryArguments(const std::vector<std::u16string>& commandLine) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < commandLine.size(); ++i)
    out.push_back(argumentToUtf8(commandLine[i]));
  return out;
}

int scaleForDpi(int logical, unsigned dpi) {
  // In whole numbers: the product is exact, and the division truncates toward zero as the
  // conversion of logical x (dpi / 96) to an integer does.
  return int(static_cast<long long>(logical) * dpi / 96);
}

}  // namespace host
