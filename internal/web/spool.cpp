/*
 * Presents a spool file that is still being filled as a blocking input stream. Both read paths end
 * in readAt(), which waits under the spool's mutex until bytes past offset_ are written or the
 * body has ended, then reads the file with the mutex released.
 */
#include "web/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>

namespace web {

SpoolReadBuf::int_type SpoolReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  auto n = readAt(buf_.data(), buf_.size());
  if (n == 0) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + n);
  return traits_type::to_int_type(*gptr());
}

std::streamsize SpoolReadBuf::xsgetn(char* s, std::streamsize n) {
  // Buffered bytes go first, since offset_ already lies past them; the rest is read around buf_.
  std::streamsize got = std::min<std::streamsize>(n, egptr() - gptr());
  if (got > 0) {
    std::memcpy(s, gptr(), static_cast<std::size_t>(got));
    gbump(static_cast<int>(got));
  }
  while (got < n) {
    auto r = readAt(s + got, static_cast<std::size_t>(n - got));
    if (r == 0) break;
    got += static_cast<std::streamsize>(r);
  }
  return got;
}

std::size_t SpoolReadBuf::readAt(char* out, std::size_t size) {
  std::uint64_t avail = 0;
  {
    std::unique_lock lock(spool_->mutex);
    while (spool_->written <= offset_ && spool_->end == Spool::End::kNone) {
      if (spool_->grown.wait_for(lock, patience_) == std::cv_status::timeout &&
          spool_->written <= offset_) {
        throw std::ios_base::failure("the request body stopped coming");
      }
    }
    // Bytes already written are handed out before a cut is reported: with written at 100 and
    // offset_ at 40, avail is 60 even if end is kCut.
    if (spool_->written > offset_) {
      avail = spool_->written - offset_;
    } else if (spool_->end != Spool::End::kDone) {
      throw std::ios_base::failure("the request body was cut short");
    }
  }
  // Still 0 only when the body ended whole.
  if (avail == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(fd_, out, static_cast<std::size_t>(std::min<std::uint64_t>(avail, size)),
                static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::ios_base::failure(std::string("read: ") + std::strerror(errno));
  if (n == 0) throw std::ios_base::failure("the spool file is shorter than written");
  offset_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace web
