// What the Win32 services share: paths and error texts as UTF-8, and kernel handles closed in
// one place. Text conversion itself is unicode_win.h's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace engine::win {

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
