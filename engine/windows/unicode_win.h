// UTF-8 (the engine's text) to and from UTF-16 (the Windows API's).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace engine::win {

inline std::wstring widenUtf8(std::string_view text) {
  // The API rejects a zero length, so empty text returns before the call.
  if (text.empty()) return {};
  // The first call has no output buffer and only measures. The explicit input length means no
  // terminator is counted: the two bytes of "é" give units = 1.
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(std::size_t(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), units);
  return out;
}

inline std::string narrowToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(bytes > 0 ? bytes : 0), '\0');
  // A failed measurement gives 0, so out stays empty and the second call is skipped.
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), bytes, nullptr,
                        nullptr);
  return out;
}

}  // namespace engine::win
