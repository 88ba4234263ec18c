#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_wire.h"

namespace web {
namespace {

constexpr auto kPlainText = "text/plain; charset=utf-8";
constexpr auto kHTML = "text/html; charset=utf-8";
constexpr std::size_t kSniffLength = 512;
constexpr std::size_t kChunk = 64 * 1024;

// An open file descriptor, closed when the last owner goes. The body writer runs after the
// handler chain has finished, so it shares ownership with the handler.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Reads up to n bytes at offset, retrying on EINTR; the count read, -1 on error.
  ssize_t readAt(char* buf, std::size_t n, std::int64_t offset) const {
    while (true) {
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0 || errno != EINTR) return r;
    }
  }

 private:
  int fd_;
};

void plainError(Context& c, int status, std::string body) {
  c.setHeader("X-Content-Type-Options", "nosniff");
  c.text(status, kPlainText, std::move(body));
}

bool isSeparator(char ch) { return ch == '/' || ch == '\\'; }

// True when a segment of the path, split at "/" or "\", is exactly "..".
bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::optional<std::string> typeByExtension(const std::filesystem::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", kHTML},
      {".htm", kHTML},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", kPlainText},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto ext = lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// A byte that does not occur in text (the binary data bytes of the WHATWG sniffing rules).
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML marker at the start of data (after white space), case-insensitive, followed by a
// blank or ">" as the WHATWG sniffing rules ask.
bool looksLikeHTML(std::string_view data) {
  static constexpr std::string_view kMarkers[] = {
      "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
      "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
      "<!--",
  };
  auto start = data.find_first_not_of("\t\n\x0C\r ");
  if (start == std::string_view::npos) return false;
  auto rest = lower(data.substr(start, 16));
  for (auto marker : kMarkers) {
    if (rest.size() <= marker.size() || !startsWith(rest, marker)) continue;
    char after = rest[marker.size()];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

// The content type told by the first bytes of a file.
std::string sniff(std::string_view data) {
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", kPlainText},
  };
  if (looksLikeHTML(data)) return kHTML;
  auto start = data.find_first_not_of("\t\n\x0C\r ");
  if (start != std::string_view::npos && startsWith(data.substr(start), "<?xml")) {
    return "text/xml; charset=utf-8";
  }
  for (const auto& [signature, type] : kSignatures) {
    if (startsWith(data, signature)) return std::string(type);
  }
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char ch) { return isBinaryByte(static_cast<unsigned char>(ch)); });
  return binary ? "application/octet-stream" : kPlainText;
}

bool parseCount(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeOutcome { kIgnore, kInvalid, kUnsatisfiable, kRanges };

// Reads a Range header (RFC 9110 section 14.1.2) against a file of the given size: the
// satisfiable ranges in the order given; ranges that start beyond the end are dropped, and
// when nothing is left the request is unsatisfiable. Other units than bytes, and a list
// without any range, are ignored.
RangeOutcome parseRange(std::string_view header, std::int64_t size,
                        std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeOutcome::kIgnore;
  std::string_view rest = header.substr(kPrefix.size());
  bool skipped = false;
  while (true) {
    auto comma = rest.find(',');
    auto item = trimOWS(rest.substr(0, comma));
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string::npos) return RangeOutcome::kInvalid;
      auto first = trimOWS(item.substr(0, dash));
      auto last = trimOWS(item.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (!parseCount(last, n)) return RangeOutcome::kInvalid;
        if (n == 0 || size == 0) {
          skipped = true;
        } else {
          n = std::min(n, size);
          ranges.push_back({size - n, n});
        }
      } else {
        std::int64_t a = 0;
        if (!parseCount(first, a)) return RangeOutcome::kInvalid;
        std::int64_t b = size - 1;
        if (!last.empty()) {
          if (!parseCount(last, b) || b < a) return RangeOutcome::kInvalid;
          b = std::min(b, size - 1);
        }
        if (a >= size) {
          skipped = true;
        } else {
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (ranges.empty()) return skipped ? RangeOutcome::kUnsatisfiable : RangeOutcome::kIgnore;
  return RangeOutcome::kRanges;
}

enum class Precondition { kProceed, kNotModified, kFailed };

// RFC 9110 section 13.2.2, for a file without an entity tag: If-Unmodified-Since, then
// If-None-Match (which, when present, replaces If-Modified-Since), then If-Modified-Since.
// Dates are compared at second precision, the precision of Last-Modified.
Precondition checkPreconditions(const Context& c, time_t modified) {
  bool safe = c.method() == "GET" || c.method() == "HEAD";
  if (auto ius = c.header("If-Unmodified-Since"); !ius.empty() && c.header("If-Match").empty()) {
    if (auto t = parseHTTPDate(trimOWS(ius)); t && modified > *t) return Precondition::kFailed;
  }
  if (auto inm = std::string(trimOWS(c.header("If-None-Match"))); !inm.empty()) {
    // No entity tag is ever sent, so only "*" (any current file) can match.
    if (inm == "*") return safe ? Precondition::kNotModified : Precondition::kFailed;
    return Precondition::kProceed;
  }
  if (!safe || modified <= 0) return Precondition::kProceed;
  if (auto ims = c.header("If-Modified-Since"); !ims.empty()) {
    if (auto t = parseHTTPDate(trimOWS(ims)); t && modified <= *t)
      return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// If-Range (RFC 9110 section 13.1.5): the range applies only when the date given is exactly
// the file's Last-Modified; an entity tag never matches because none is sent.
bool rangeStillApplies(const Context& c, time_t modified) {
  auto ir = std::string(trimOWS(c.header("If-Range")));
  if (ir.empty()) return true;
  auto t = parseHTTPDate(ir);
  return t && *t == modified;
}

// Streams length bytes of the file from offset, in chunks, until the client goes away.
BodyWriter fileWriter(std::shared_ptr<File> file, std::int64_t offset, std::int64_t length) {
  return [file = std::move(file), offset, length](std::ostream& out) {
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)));
    std::int64_t pos = offset;
    std::int64_t left = length;
    while (left > 0 && out) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
      ssize_t n = file->readAt(buf.data(), want, pos);
      if (n <= 0) break;  // the file shrank or failed after the answer's head went out
      out.write(buf.data(), n);
      pos += n;
      left -= n;
    }
    out.flush();
  };
}

}  // namespace

void serveFile(Context& c, const std::filesystem::path& file) {
  // A NUL byte would cut the file name short of what the extension check saw
  // ("app.js%00.png"), so such a path names no file at all.
  if (containsDotDot(c.path()) || c.path().find('\0') != std::string::npos) {
    plainError(c, 400, "invalid URL path");
    return;
  }
  // Redirects ".../index.html" to its folder with a relative location, which stays right
  // whatever prefix the path is served under.
  constexpr std::string_view kIndex = "/index.html";
  const auto& path = c.path();
  if (path.size() >= kIndex.size() &&
      path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex.data(), kIndex.size()) == 0) {
    std::string location = "./";
    if (!c.rawQuery().empty()) location += "?" + c.rawQuery();
    c.redirect(301, location);
    return;
  }

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
      plainError(c, 404, "404 page not found");
    } else if (err == EACCES || err == EPERM) {
      plainError(c, 403, "403 Forbidden");
    } else {
      plainError(c, 500, "500 Internal Server Error");
    }
    return;
  }
  auto f = std::make_shared<File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    plainError(c, 500, "500 Internal Server Error");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    plainError(c, 404, "404 page not found");
    return;
  }
  const std::int64_t size = st.st_size;
  const time_t modified = st.st_mtim.tv_sec;

  if (modified > 0) c.setHeader("Last-Modified", httpDate(modified));
  switch (checkPreconditions(c, modified)) {
    case Precondition::kNotModified:
      c.removeHeader("Content-Type");
      c.setStatus(304);
      return;
    case Precondition::kFailed:
      c.setStatus(412);
      return;
    case Precondition::kProceed:
      break;
  }

  std::string type;
  if (auto byExt = typeByExtension(file)) {
    type = *byExt;
  } else {
    std::string head(kSniffLength, '\0');
    ssize_t n = f->readAt(head.data(), head.size(), 0);
    if (n < 0) {
      plainError(c, 500, "500 Internal Server Error");
      return;
    }
    head.resize(static_cast<std::size_t>(n));
    type = sniff(head);
  }

  int status = 200;
  std::int64_t offset = 0;
  std::int64_t length = size;
  auto rangeHeader = c.header("Range");
  bool rangeable = c.method() == "GET" || c.method() == "HEAD";
  if (rangeable && !rangeHeader.empty() && rangeStillApplies(c, modified)) {
    std::vector<ByteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
      case RangeOutcome::kInvalid:
        c.setHeader("Content-Range", "bytes */" + std::to_string(size));
        plainError(c, 416, "invalid range");
        return;
      case RangeOutcome::kUnsatisfiable:
        c.setHeader("Content-Range", "bytes */" + std::to_string(size));
        plainError(c, 416, "invalid range: failed to overlap");
        return;
      case RangeOutcome::kRanges:
        // Several ranges are answered with the whole file, which RFC 9110 allows.
        if (ranges.size() == 1) {
          status = 206;
          offset = ranges[0].start;
          length = ranges[0].length;
          c.setHeader("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                           std::to_string(offset + length - 1) + "/" +
                                           std::to_string(size));
        }
        break;
      case RangeOutcome::kIgnore:
        break;
    }
  }

  c.setHeader("Content-Type", type);
  c.setHeader("Accept-Ranges", "bytes");
  if (c.method() == "HEAD") {
    // The head carries the length of the body a GET would get, and no body.
    c.stream(status, length, [](std::ostream&) {});
    return;
  }
  c.stream(status, length, fileWriter(std::move(f), offset, length));
}

}  // namespace web
