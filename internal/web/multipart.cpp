#include "web/multipart.h"

#include <Poco/Exception.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>

namespace web {

std::expected<void, std::string> readMultipart(Context& c, const PartCallback& onPart) {
  std::istream* in = c.bodyStream();
  if (in == nullptr) return std::unexpected("request has no body");
  try {
    Poco::Net::MediaType type(c.header("Content-Type"));
    if (!type.matches("multipart", "form-data") || !type.hasParameter("boundary")) {
      return std::unexpected("request Content-Type isn't multipart/form-data");
    }
    Poco::Net::MultipartReader reader(*in, type.getParameter("boundary"));
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      FormPart part{.name = {}, .fileName = {}, .contentType = {}, .data = reader.stream()};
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
      part.data.ignore(std::numeric_limits<std::streamsize>::max());
    }
  } catch (const Poco::Exception& e) {
    return std::unexpected(e.displayText());
  }
  return {};
}

}  // namespace web
