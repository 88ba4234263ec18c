#include "web/multipart.h"

#include <Poco/Exception.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>

#include <algorithm>

namespace web {
namespace {

// Reads one part through to its end and no further. POCO's part stream reads on past the
// closing boundary when asked again after its end, so the end is remembered here, and what
// the caller left unread can be skipped safely.
class PartBuf : public std::streambuf {
 public:
  explicit PartBuf(std::istream& src) : src_(src) {}
  void drain() {
    while (underflow() != traits_type::eof()) setg(buf_, egptr(), egptr());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_) return traits_type::eof();
    // Take only what the part stream has buffered: asking it for more in one call makes it
    // read across the boundary into the next part.
    auto* src = src_.rdbuf();
    if (src->in_avail() <= 0 && traits_type::eq_int_type(src->sgetc(), traits_type::eof())) {
      done_ = true;
      return traits_type::eof();
    }
    auto avail =
        std::min<std::streamsize>(std::max<std::streamsize>(src->in_avail(), 1), sizeof buf_);
    auto n = src->sgetn(buf_, avail);
    if (n <= 0) {
      done_ = true;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& src_;
  char buf_[16384];
  bool done_ = false;
};

}  // namespace

std::expected<void, std::string> readMultipart(Context& c, const PartCallback& onPart) {
  std::istream* in = c.bodyStream();
  if (in == nullptr) return std::unexpected("request has no body");
  try {
    Poco::Net::MediaType type(c.header("Content-Type"));
    if (!type.matches("multipart", "form-data") || !type.hasParameter("boundary")) {
      return std::unexpected("request Content-Type isn't multipart/form-data");
    }
    Poco::Net::MultipartReader reader(*in, type.getParameter("boundary"));
    bool read = false;
    while (reader.hasNextPart()) {
      read = true;
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      PartBuf buf(reader.stream());
      std::istream data(&buf);
      FormPart part{.name = {}, .fileName = {}, .contentType = {}, .data = data};
      if (header.has("Content-Disposition")) {
        std::string disposition;
        Poco::Net::NameValueCollection params;
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition,
                                                  params);
        part.name = params.get("name", "");
        part.fileName = params.get("filename", "");
      }
      part.contentType = header.get("Content-Type", "");
      if (auto r = onPart(part); !r) return r;
      // Skip what the callback left unread so the next boundary can be found.
      buf.drain();
    }
    // POCO's reader stops quietly at the end of the body, so a body cut short would pass for a
    // whole one, its last part ending where the cut fell: only the closing boundary
    // ("--boundary--") shows that the last part is complete.
    const auto* parts = dynamic_cast<const Poco::Net::MultipartIOS*>(&reader.stream());
    if (read && (parts == nullptr || !parts->lastPart())) {
      return std::unexpected("the body ends before the form's closing boundary");
    }
  } catch (const Poco::Exception& e) {
    return std::unexpected(e.displayText());
  }
  return {};
}

}  // namespace web
