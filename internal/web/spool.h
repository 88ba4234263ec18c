#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

namespace web {

// An upload body on its way into its spool file while a worker already reads it. The I/O
// thread appends and tells how far the file is written and how the body ended; the worker
// waits for bytes that have not come yet.
struct Spool {
  enum class End { kNone, kDone, kCut, kTooLarge };

  std::mutex mutex;
  std::condition_variable grown;
  std::uint64_t written = 0;
  End end = End::kNone;

  void wrote(std::uint64_t total) {
    {
      std::lock_guard lock(mutex);
      written = total;
    }
    grown.notify_all();
  }
  void ended(End how) {
    {
      std::lock_guard lock(mutex);
      if (end == End::kNone) end = how;
    }
    grown.notify_all();
  }
  End endState() {
    std::lock_guard lock(mutex);
    return end;
  }
};

// Reads a spool file as it grows: a read past what is written waits for more, up to the
// body time-out at a time. The end of a whole body is the end of the stream; a body cut short
// (the client went away or stalled, or passed the limit) throws std::ios_base::failure, which
// an istream turns into badbit, so a cut body never passes for a shorter whole one.
class SpoolReadBuf : public std::streambuf {
 public:
  SpoolReadBuf(int fd, std::shared_ptr<Spool> spool, std::chrono::milliseconds patience)
      : fd_(fd), spool_(std::move(spool)), patience_(patience) {}

 protected:
  int_type underflow() override;
  // Large reads go straight into the caller's buffer.
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  // Reads up to size bytes at the current offset once some are written; 0 at the body's end.
  std::size_t readAt(char* out, std::size_t size);

  int fd_;
  std::shared_ptr<Spool> spool_;
  std::chrono::milliseconds patience_;
  std::uint64_t offset_ = 0;
  std::array<char, 64 * 1024> buf_;
};

// Reads a body held in memory.
class StringBuf : public std::streambuf {
 public:
  explicit StringBuf(std::string& s) { setg(s.data(), s.data(), s.data() + s.size()); }
};

}  // namespace web
