#pragma once

#include <expected>
#include <functional>
#include <istream>
#include <string>

#include "web/context.h"

namespace web {

// One part of a multipart/form-data body (RFC 7578). data streams the part's bytes; it is
// valid only inside the callback. It ends where the body breaks as well as where the part
// ends: what a part's bytes went into is kept only once readMultipart has succeeded.
struct FormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::istream& data;
};

using PartCallback = std::function<std::expected<void, std::string>(FormPart&)>;

// Reads the request body as multipart/form-data, part by part, without holding the body in
// memory. Stops at the first error of the body or of the callback and returns its text.
std::expected<void, std::string> readMultipart(Context& c, const PartCallback& onPart);

}  // namespace web
