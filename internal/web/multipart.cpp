#include "web/multipart.h"

#include <Poco/Exception.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "web/http_wire.h"

namespace web {
namespace {

// How much of the body is looked at at a time; a file part passes through in pieces of
// about this size.
constexpr std::size_t kWindow = 256 * 1024;
// A part's header fields together; a longer header is no form's.
constexpr std::size_t kMaxPartHeader = 16 * 1024;

// Splits a body into its parts by searching a window of it for the delimiter ("\r\n--" and
// the boundary) with memmem, so that the bytes of a large file part are looked at once and
// handed on in large pieces.
class FormReader {
 public:
  FormReader(std::istream& in, std::string_view boundary)
      : in_(in), delimiter_("\r\n--" + std::string(boundary)) {
    // A body opens with the delimiter without its line break: the break is put in front, so
    // that one search finds the first delimiter as it finds the others.
    window_.resize(kWindow + delimiter_.size());
    window_[0] = '\r';
    window_[1] = '\n';
    end_ = 2;
  }

  const std::string& error() const { return error_; }

  // How many bytes of the body come before the next byte to be handed out.
  std::int64_t offset() const { return windowStart_ + static_cast<std::int64_t>(pos_); }

  // The closing delimiter's length with the line break that ends a body after it.
  std::int64_t closingLength() const { return static_cast<std::int64_t>(delimiter_.size()) + 4; }

  // Skips to the first delimiter and past the line that ends it. False at the closing
  // delimiter ("--boundary--"), or on an error.
  bool firstPart() { return nextPart(); }

  // The next piece of the current part's data: empty at its end (which is past the
  // delimiter's line when another part follows) or on an error.
  std::string_view dataPiece() {
    if (partEnded_) return {};
    while (true) {
      std::string_view held(window_.data() + pos_, end_ - pos_);
      auto* hit = static_cast<const char*>(
          ::memmem(held.data(), held.size(), delimiter_.data(), delimiter_.size()));
      if (hit != nullptr) {
        auto n = static_cast<std::size_t>(hit - held.data());
        if (n > 0) {
          pos_ += n;
          return held.substr(0, n);
        }
        pos_ += delimiter_.size();
        partEnded_ = true;
        return {};
      }
      // Bytes that could begin a delimiter stay until the next ones show whether they do.
      std::size_t keep = std::min(held.size(), delimiter_.size() - 1);
      if (held.size() > keep && (held.size() - keep >= kWindow / 4 || sourceEnded_)) {
        auto n = held.size() - keep;
        pos_ += n;
        return held.substr(0, n);
      }
      if (!fill()) {
        if (error_.empty()) error_ = "the body ends before the form's closing boundary";
        return {};
      }
    }
  }

  // After a part's data: true when another part follows, its delimiter line read.
  bool nextPart() {
    while (!dataPiece().empty()) {
    }
    return error_.empty() && afterDelimiter();
  }

  // Reads the header of the part that begins here; false (with an error) when it is broken.
  bool readPartHeader(std::string& name, std::string& fileName, std::string& contentType) {
    std::string field;  // a field with the continuation lines joined
    auto take = [&]() -> bool {
      if (field.empty()) return true;
      auto colon = field.find(':');
      if (colon == std::string::npos) {
        error_ = "a form part's header has a line without a colon";
        return false;
      }
      auto key = trimOWS(std::string_view(field).substr(0, colon));
      auto value = trimOWS(std::string_view(field).substr(colon + 1));
      if (sameName(key, "Content-Disposition")) {
        try {
          std::string disposition;
          Poco::Net::NameValueCollection params;
          Poco::Net::MessageHeader::splitParameters(std::string(value), disposition, params);
          name = params.get("name", "");
          fileName = params.get("filename", "");
        } catch (const Poco::Exception& e) {
          error_ = e.displayText();
          return false;
        }
      } else if (sameName(key, "Content-Type")) {
        contentType = std::string(value);
      }
      field.clear();
      return true;
    };
    std::size_t total = 0;
    while (true) {
      auto line = readLine(total);
      if (!line) return false;
      if (line->empty()) return take();
      if (line->front() == ' ' || line->front() == '\t') {
        field.append(*line);
        continue;
      }
      if (!take()) return false;
      field = std::move(*line);
    }
  }

  void partBegins() { partEnded_ = false; }

  // Reads what follows the closing delimiter (a line break, as a rule) to the body's end, so
  // that the whole body has been taken when the form has. It means nothing: a failure to
  // read it is not the form's.
  void skipEpilogue() {
    pos_ = end_;
    while (fill()) pos_ = end_;
  }

 private:
  // After a delimiter: "--" closes the form; else white space may follow before the line
  // break that ends the delimiter's line.
  bool afterDelimiter() {
    if (!want(2)) return false;
    if (window_[pos_] == '-' && window_[pos_ + 1] == '-') {
      closed_ = true;
      return false;
    }
    while (true) {
      if (!want(1)) return false;
      char ch = window_[pos_];
      if (ch != ' ' && ch != '\t') break;
      ++pos_;
    }
    if (!want(2) || window_[pos_] != '\r' || window_[pos_ + 1] != '\n') {
      if (error_.empty()) error_ = "a form boundary is not followed by a line break";
      return false;
    }
    pos_ += 2;
    return true;
  }

 public:
  bool closed() const { return closed_; }

 private:
  // A header line without its line break ("\r\n", or a bare "\n").
  std::optional<std::string> readLine(std::size_t& total) {
    std::size_t from = 0;
    while (true) {
      std::string_view held(window_.data() + pos_, end_ - pos_);
      auto at = held.find('\n', from);
      if (at != std::string_view::npos) {
        total += at + 1;
        if (total > kMaxPartHeader) break;
        std::string line(held.substr(0, at));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ += at + 1;
        return line;
      }
      from = held.size();
      if (total + held.size() > kMaxPartHeader) break;
      if (!fill()) {
        if (error_.empty()) error_ = "the body ends inside a form part's header";
        return std::nullopt;
      }
    }
    error_ = "a form part's header is too long";
    return std::nullopt;
  }

  // Makes sure n bytes are held from pos_.
  bool want(std::size_t n) {
    while (end_ - pos_ < n) {
      if (!fill()) {
        if (error_.empty()) error_ = "the body ends before the form's closing boundary";
        return false;
      }
    }
    return true;
  }

  // Moves what is held to the front of the window and reads more after it. False at the end
  // of the body (or when it fails, with the error set).
  bool fill() {
    if (sourceEnded_) return false;
    if (pos_ > 0) {
      std::memmove(window_.data(), window_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      windowStart_ += static_cast<std::int64_t>(pos_);
      pos_ = 0;
    }
    if (end_ == window_.size()) window_.resize(window_.size() * 2);
    in_.read(window_.data() + end_, static_cast<std::streamsize>(window_.size() - end_));
    auto n = static_cast<std::size_t>(in_.gcount());
    end_ += n;
    if (in_.bad()) {
      error_ = "the request body could not be read";
      sourceEnded_ = true;
      return false;
    }
    if (!in_) sourceEnded_ = true;
    return n > 0 || !sourceEnded_;
  }

  std::istream& in_;
  const std::string delimiter_;
  std::vector<char> window_;
  std::size_t pos_ = 0, end_ = 0;
  // The body offset of window_[0]: the line break put in front of the body is none of it.
  std::int64_t windowStart_ = -2;
  bool sourceEnded_ = false;
  bool partEnded_ = false;
  bool closed_ = false;
  std::string error_;
};

// A part's data as a stream. It ends where the body breaks, too: only readMultipart's
// result tells a whole part from a cut one.
class PartBuf : public std::streambuf {
 public:
  explicit PartBuf(FormReader& reader) : reader_(reader) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto piece = reader_.dataPiece();
    if (piece.empty()) return traits_type::eof();
    // The piece stays valid until the reader is asked again.
    char* p = const_cast<char*>(piece.data());
    setg(p, p, p + piece.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  FormReader& reader_;
};

// The request's Content-Length, or -1 when it has none that reads as one.
std::int64_t bodyLength(const Context& c) {
  auto text = c.header("Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::expected<void, std::string> readMultipart(Context& c, const PartCallback& onPart) {
  std::istream* in = c.bodyStream();
  if (in == nullptr) return std::unexpected("request has no body");
  std::string boundary;
  try {
    Poco::Net::MediaType type(c.header("Content-Type"));
    if (!type.matches("multipart", "form-data") || !type.hasParameter("boundary")) {
      return std::unexpected("request Content-Type isn't multipart/form-data");
    }
    boundary = type.getParameter("boundary");
  } catch (const Poco::Exception& e) {
    return std::unexpected(e.displayText());
  }
  if (boundary.empty()) return std::unexpected("the form's boundary is empty");
  const std::int64_t length = bodyLength(c);
  FormReader reader(*in, boundary);
  bool more = reader.firstPart();
  while (more) {
    std::string name, fileName, contentType;
    if (!reader.readPartHeader(name, fileName, contentType)) break;
    reader.partBegins();
    PartBuf buf(reader);
    std::istream data(&buf);
    FormPart part{.name = name, .fileName = fileName, .contentType = contentType, .data = data};
    if (length >= 0) {
      auto left = length - reader.offset() - reader.closingLength();
      if (left >= 0) part.sizeIfLast = left;
    }
    if (auto r = onPart(part); !r) return r;
    // What the callback left unread is skipped on the way to the next delimiter.
    more = reader.nextPart();
  }
  if (!reader.error().empty()) return std::unexpected(reader.error());
  if (!reader.closed()) return std::unexpected("the body ends before the form's closing boundary");
  reader.skipEpilogue();
  return {};
}

}  // namespace web
