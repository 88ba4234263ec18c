// Text and handles at the edge of the Win32 API: the engine speaks UTF-8, Windows speaks UTF-16,
// and every kernel handle the backend opens is closed in one place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace engine::win {

// UTF-8 to UTF-16 and back; ill-formed input becomes U+FFFD rather than failing.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// A path as UTF-8, for error texts and callers. std::filesystem::path::string() would convert
// through the ANSI code page and lose every character that the code page lacks.
std::string pathText(const std::filesystem::path& path);

// The system's description of a Win32 (or Winsock) error code, as UTF-8, on one line, with the
// code itself: "The system cannot find the file specified. (error 2)".
std::string systemErrorText(unsigned long code);

// Owns a kernel handle (file, pipe, event, process, thread); null and INVALID_HANDLE_VALUE mean
// none.
struct HandleCloser {
  void operator()(void* handle) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
// Wraps a handle returned by the API; INVALID_HANDLE_VALUE becomes an empty owner.
UniqueHandle ownHandle(void* handle);

}  // namespace engine::win
