/*
 * Turns native paths and system error codes into UTF-8 text through narrowToUtf8, and supplies the
 * deleter by which UniqueHandle closes kernel handles.
 */
#include "services_win.h"

#include <windows.h>

#include "unicode_win.h"

namespace engine::win {

std::string pathText(const std::filesystem::path& path) { return narrowToUtf8(path.native()); }

std::string systemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast; LocalFree must release it. An unknown code leaves buffer null and length 0, so only the
  // number is returned.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  std::string number = "(error " + std::to_string(code) + ")";
  return text.empty() ? number : narrowToUtf8(text) + " " + number;
}

void HandleCloser::operator()(void* handle) const {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

UniqueHandle ownHandle(void* handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace engine::win
