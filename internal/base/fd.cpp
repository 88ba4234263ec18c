#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

std::expected<std::int64_t, std::string> copyToFd(std::istream& data, int fd) {
  std::array<char, 64 * 1024> buf;
  std::int64_t total = 0;
  while (data) {
    data.read(buf.data(), buf.size());
    auto n = data.gcount();
    for (std::streamsize done = 0; done < n;) {
      auto w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
      done += w;
      total += w;
    }
  }
  if (data.bad()) return std::unexpected("read failed");
  return total;
}

FdReadBuf::int_type FdReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do {
    n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::ios_base::failure(std::string("read: ") + std::strerror(errno));
  if (n == 0) return traits_type::eof();
  offset_ += n;
  setg(buf_.data(), buf_.data(), buf_.data() + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace base
