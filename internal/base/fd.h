#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace base {

// A new temporary file in dir, unlinked at once so that nothing is left behind whatever
// happens: its descriptor (close-on-exec), or the error's text.
std::expected<int, std::string> unnamedTempFile(const std::filesystem::path& dir);

// Writes all of bytes to the file descriptor, through short writes and interruptions.
std::expected<void, std::string> writeAll(int fd, std::string_view bytes);

// Copies data to its end into the file descriptor; gives the number of bytes written. A read
// failure of data (badbit) or a failed write is an error.
std::expected<std::int64_t, std::string> copyToFd(std::istream& data, int fd);

// Reads a file descriptor from its start without moving its offset, so several readers may
// share one descriptor. A failed read throws std::ios_base::failure, which an istream reading
// through this buffer turns into badbit: a broken file never passes for a shorter one.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  off_t offset_ = 0;
  std::array<char, 64 * 1024> buf_;
};

}  // namespace base
