// Text between the channels' UTF-8 and the Windows API's UTF-16, for the plug-ins' Win32 side.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace plugins {

// UTF-8 to UTF-16; empty when the text is not valid UTF-8.
inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(std::size_t(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(),
                      units);
  return out;
}

// UTF-16 (zero-terminated) to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(std::size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

}  // namespace plugins
