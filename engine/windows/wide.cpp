/*
 * Converts text between UTF-8 and UTF-16, and builds on that to give paths and system error codes
 * as UTF-8. It also holds the deleter and the wrapping function behind UniqueHandle.
 */
#include "wide.h"

#include <windows.h>

namespace engine::win {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring wide(std::size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Measures first, then fills a string of exactly that size; "é" is one UTF-16 unit and gives
  // length = 2.
  int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(std::size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr,
                      nullptr);
  return utf8;
}

std::string pathText(const std::filesystem::path& path) { return toUtf8(path.native()); }

std::string systemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) LocalFree(buffer);
  // System messages usually end in a line break, which would split the text from the number:
  // "Access is denied.\r\n" for code 5 becomes "Access is denied. (error 5)".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  std::string number = "(error " + std::to_string(code) + ")";
  return text.empty() ? number : toUtf8(text) + " " + number;
}

void HandleCloser::operator()(void* handle) const {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

UniqueHandle ownHandle(void* handle) {
  // Some calls, such as CreateFileW, report failure as INVALID_HANDLE_VALUE, which is not null;
  // mapping it to null lets callers test the owner as a bool.
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace engine::win
