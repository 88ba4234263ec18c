#pragma once

#include <cstdint>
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
  // The part's length in bytes should it be the form's last, with only the closing delimiter
  // and a line break after it, as browsers and curl send a form; -1 when the body's length is
  // not given. Worked out from the request's Content-Length before the data is read: a guess
  // that the data's end confirms or not, never a limit.
  std::int64_t sizeIfLast = -1;
};

using PartCallback = std::function<std::expected<void, std::string>(FormPart&)>;

// Reads the request body as multipart/form-data, part by part, without holding the body in
// memory. Stops at the first error of the body or of the callback and returns its text.
std::expected<void, std::string> readMultipart(Context& c, const PartCallback& onPart);

}  // namespace web
