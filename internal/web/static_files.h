#pragma once

#include <filesystem>

#include "web/context.h"

namespace web {

// Answers with one file from disk the way a browser expects of a file server:
// - a request path with a ".." segment (between "/" or "\") or a NUL byte is refused with
//   400 "invalid URL path", whichever file was chosen;
// - a request path ending in "/index.html" is redirected (301) to "./";
// - the content type comes from the file name's extension, else from its first bytes;
// - "Last-Modified" is sent, If-Modified-Since answers 304, and a Range header answers 206
//   with Content-Range (416 when no range can be satisfied);
// - a missing file answers 404 "404 page not found".
void serveFile(Context& c, const std::filesystem::path& file);

}  // namespace web
