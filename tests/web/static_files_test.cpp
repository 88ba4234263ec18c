// web::serveFile driven through the same Context the HTTP adapter builds: content types,
// the ".." refusal, the index.html redirect, missing files and the streamed body.
#include "web/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "web/context.h"
#include "web/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Runs web::serveFile on a hand-made Context and copies the outcome into a plain struct that the
// tests compare. serve() does this for one request, with no router or socket, and runs a streamed
// body's writer at once so that streamed and in-memory answers are read the same way. The tests
// write real files into a TempDir and pass the request target and the file separately, which lets
// them show which of the two decides an answer.
struct Served {
  int status = 0;
  std::string contentType;
  std::string location;
  std::string body;
  // Stays -1 when the answer was not streamed, so a length check also proves that a stream was
  // set.
  std::int64_t length = -1;  // the announced length of a streamed body
  bool streamed = false;
  web::Headers headers;
};

// The file need not match the target: serveFile gets both, and several tests pair one fixed file
// with many targets.
Served serve(const std::string& method, const std::string& target, const fs::path& file,
             web::Headers headers = {}) {
  web::Context c(method, target, std::move(headers), nullptr);
  web::serveFile(c, file);
  Served s;
  s.status = c.status();
  s.contentType = c.responseHeader("Content-Type");
  s.location = c.responseHeader("Location");
  s.headers = c.responseHeaders();
  if (c.hasStream()) {
    std::ostringstream out;
    // The writer is called while the Context is still alive; after serve() returns, only the
    // copied text is left.
    c.streamWriter()(out);
    s.body = out.str();
    s.length = c.streamLength();
    s.streamed = true;
  } else {
    // Short answers such as the 400 and 404 texts are kept in the Context itself.
    s.body = c.responseBody();
  }
  return s;
}

TEST(ServeFile, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The extension is compared without regard to case (UPPER.JPEG), and the last one counts:
  // app.js.map is typed by .map, not by .js.
  const Case cases[] = {
      {"page.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"UPPER.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"m.wasm", "application/wasm"},
      {"doc.pdf", "application/pdf"},
      {"feed.xml", "text/xml; charset=utf-8"},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Plain text in every file: the extension decides, not the bytes.
    auto file = dir.write(tc.name, "just some text\n");
    auto s = serve("GET", std::string("/") + tc.name, file);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, tc.type);
  }
}

TEST(ServeFile, ContentTypeIsSniffedWithoutAKnownExtension) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the content can hold NUL bytes.
    std::string content;
    const char* type;
  };
  const std::string text600(600, 'a');
  // The png, jpeg, zip and binary rows give a length, because a string built from a bare literal
  // ends at its first NUL. The control row is split in two literals, since "\x01cd" would be read
  // as one long hex escape. "<p>" counts as HTML but "<pre-formatted" does not: a tag name has to
  // end where the known name ends. In late-binary the NUL sits at offset 600, past the inspected
  // bytes.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><html><body>x</body></html>", "text/html; charset=utf-8"},
      {"lead-blank", "\n\t  <html>\n<body></body></html>", "text/html; charset=utf-8"},
      {"para", "<p>hello</p>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"not-a-tag", "<pre-formatted text", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {"png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"zip", std::string("PK\x03\x04\x14\0\0\0", 8), "application/zip"},
      {"plain", "hello world\nsecond line\n", "text/plain; charset=utf-8"},
      {"utf8", "标本 specimen", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", std::string("ab\0cd", 5), "application/octet-stream"},
      {"control",
       "ab\x01"
       "cd",
       "application/octet-stream"},
      // Only the first 512 bytes are looked at.
      {"late-binary", text600 + std::string("\0", 1), "text/plain; charset=utf-8"},
      {"file.unknownext", "some words", "text/plain; charset=utf-8"},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto file = dir.write(tc.name, tc.content);
    auto s = serve("GET", std::string("/") + tc.name, file);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, tc.type);
    // Sniffing reads the start of the file, so this checks that those bytes are still sent.
    EXPECT_EQ(s.body, tc.content);
  }
}

// The request path decides, whichever file the caller chose to serve.
TEST(ServeFile, RefusesRequestPathsWithDotDotSegments) {
  struct Case {
    const char* target;
    bool refused;
  };
  // The path is percent-decoded first, then split at both slash and backslash, and refused if a
  // whole segment is "..". So /admin/%2e%2e/x is refused, while "..x", "x.." and "..." are
  // ordinary names. Text after the question mark is not part of the path.
  const Case cases[] = {
      {"/admin/../secret", true}, {"/admin/%2e%2e/x", true},
      {"/admin/%2E%2E/x", true},  {"/admin/..%2fx", true},
      {"/admin/..\\x", true},     {"/admin\\..\\x", true},
      {"/admin/..%5cx", true},    {"/..", true},
      {"/admin/..", true},        {"..", true},
      {"/admin/a/../../b", true}, {"/admin/..x", false},
      {"/admin/x..", false},      {"/admin/.../x", false},
      {"/admin/./x", false},      {"/admin/x?q=..", false},
      {"/admin/x?q=/../", false},
  };
  TempDir dir;
  // One existing file serves all rows, so a 400 can come from the target alone.
  auto file = dir.write("x.txt", "content");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto s = serve("GET", tc.target, file);
    if (tc.refused) {
      EXPECT_EQ(s.status, 400);
      EXPECT_EQ(s.body, "invalid URL path");
      EXPECT_EQ(s.contentType, "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, "content");
    }
  }
}

TEST(ServeFile, RedirectsIndexHTMLToItsFolder) {
  struct Case {
    const char* target;
    const char* location;  // empty: the file is served
  };
  // The relative "./" works under whatever prefix the file is served: from /admin/sub/index.html
  // it leads to /admin/sub/. The query is carried along. /admin/ serves the same index.html
  // without a redirect; otherwise the browser would go round in circles.
  const Case cases[] = {
      {"/admin/index.html", "./"},     {"/index.html", "./"},
      {"/admin/sub/index.html", "./"}, {"/admin/index.html?x=1", "./?x=1"},
      {"/admin/%69ndex.html", "./"},   {"/admin/", ""},
      {"/admin/myindex.html", ""},     {"/admin/index.html.bak", ""},
      {"/admin/index.htm", ""},
  };
  TempDir dir;
  auto file = dir.write("index.html", "<!doctype html><title>console</title>");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto s = serve("GET", tc.target, file);
    if (*tc.location != '\0') {
      EXPECT_EQ(s.status, 301);
      EXPECT_EQ(s.location, tc.location);
    } else {
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.location, "");
      EXPECT_EQ(s.body, "<!doctype html><title>console</title>");
    }
  }
  // The ".." refusal comes first, even for an index.html path.
  EXPECT_EQ(serve("GET", "/admin/../index.html", file).status, 400);
}

TEST(ServeFile, MissingFileOrFolderAnswers404) {
  TempDir dir;
  auto regular = dir.write("regular.txt", "x");
  auto folder = dir.mkdir("folder");
  dir.write("folder/index.html", "<html>");
  // The folder holds an index.html, yet asking for the folder itself is a 404. A path below a
  // regular file fails in the file system with a different error than a missing name, and must
  // still answer 404.
  const fs::path cases[] = {dir.path() / "missing.html", folder, regular / "below-a-file",
                            dir.path() / "no" / "such" / "folder" / "index.html"};
  for (const auto& file : cases) {
    SCOPED_TRACE(file.string());
    auto s = serve("GET", "/admin/x", file);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 page not found");
    EXPECT_EQ(s.contentType, "text/plain; charset=utf-8");
  }
}

TEST(ServeFile, StreamsTheWholeFileWithItsHeaders) {
  TempDir dir;
  // Larger than one read chunk, with a pattern that shows a misplaced chunk.
  std::string content;
  // The pattern repeats every 251 bytes. That is a prime, so it does not line up with chunks of a
  // power-of-two size, and a swapped or repeated chunk changes the text.
  for (int i = 0; i < 200'003; ++i) content.push_back(static_cast<char>((i * 7) % 251));
  auto file = dir.write("big.bin", content);

  auto s = serve("GET", "/big.bin", file);
  EXPECT_EQ(s.status, 200);
  // Fatal, because the length below is filled in for streamed answers alone.
  ASSERT_TRUE(s.streamed) << "a file body is streamed, not held in memory";
  EXPECT_EQ(s.length, static_cast<std::int64_t>(content.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 200,003 bytes twice.
  EXPECT_TRUE(s.body == content) << "streamed body differs from the file";
  EXPECT_EQ(s.contentType, "application/octet-stream");
  EXPECT_EQ(s.headers["Accept-Ranges"], "bytes");
  EXPECT_FALSE(s.headers["Last-Modified"].empty());
  // serveFile sets no caching rule of its own.
  EXPECT_EQ(s.headers.count("Cache-Control"), 0u);

  // HEAD announces the same length and writes no body.
  auto h = serve("HEAD", "/big.bin", file);
  EXPECT_EQ(h.status, 200);
  // The length is copied from the stream, so HEAD also sets a stream, one whose writer writes
  // nothing.
  EXPECT_EQ(h.length, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(h.body, "");
}

}  // namespace
