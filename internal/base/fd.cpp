/*
 * Moves bytes between streams and POSIX file descriptors. copyToFd hands each block to writeAll,
 * which writes at the descriptor's own offset, while FdReadBuf reads with pread at a private
 * offset, so it can read a just-written file from the start without a seek. Failures come back as
 * text, except in FdReadBuf, which throws.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

std::expected<int, std::string> unnamedTempFile(const std::filesystem::path& dir) {
  std::error_code ec;
  auto folder = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  std::string name = (folder / "tmp-XXXXXX").string();
  // mkostemp replaces the X's inside name itself, so the unlink below removes the file actually
  // created.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("temporary file in " + folder.string() + ": " + std::strerror(errno));
  }
  ::unlink(name.c_str());
  return fd;
}

std::expected<void, std::string> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

std::expected<std::int64_t, std::string> copyToFd(std::istream& data, int fd) {
  std::array<char, 64 * 1024> buf;
  std::int64_t total = 0;
  while (data) {
    data.read(buf.data(), buf.size());
    // The read that meets the end also sets failbit, but its bytes still count: 100000 bytes come
    // as 65536, then 34464.
    auto n = data.gcount();
    if (auto r = writeAll(fd, {buf.data(), static_cast<std::size_t>(n)}); !r) {
      return std::unexpected(r.error());
    }
    total += n;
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
  // Advances by what arrived, not by the buffer size, so a short read skips nothing.
  offset_ += n;
  setg(buf_.data(), buf_.data(), buf_.data() + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace base
