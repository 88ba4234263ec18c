#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <istream>
#include <streambuf>
#include <string>

namespace base {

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
