/*
 * Feeds form bodies held in memory to web::readMultipart and checks both what its callback sees
 * and what the call returns. The body goes into a string stream, a web::Context takes a pointer to
 * that stream along with the headers, and the callback reads a part's bytes from p.data before it
 * returns. readAll wraps this path for the tests that need whole parts or only success or failure.
 * The tests that look at sizeIfLast, leave data unread or return an error set up the context
 * themselves.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Seen {
  std::string name, fileName, contentType, data;
};

// Copies the parts out inside the callback and returns them in body order, or the reader's error
// text if it refuses the body. The context holds a pointer to the local stream, so reading has to
// finish before this returns, which it does.
std::expected<std::vector<Seen>, std::string> readAll(const std::string& contentType,
                                                      const std::string& body) {
  std::istringstream in(body);
  web::Headers headers{{"Content-Type", contentType}};
  web::Context c("POST", "/files", headers, &in);
  std::vector<Seen> seen;
  auto r = web::readMultipart(c, [&](web::FormPart& p) -> std::expected<void, std::string> {
    std::string data(std::istreambuf_iterator<char>(p.data), {});
    seen.push_back({p.name, p.fileName, p.contentType, data});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return seen;
}

TEST(Multipart, ReadsFieldsAndFilesInOrder) {
  std::string big(300000, 'x');
  big[123] = '\0';  // binary content survives
  std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"biz_type\"\r\n\r\n"
      "specimen\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"photo 1.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      big + "\r\n--XyZ--\r\n";
  auto parts = readAll("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "biz_type");
  EXPECT_EQ((*parts)[0].data, "specimen");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].fileName, "photo 1.png");
  EXPECT_EQ((*parts)[1].contentType, "image/png");
  // Compared as std::string, so the length and the bytes after the NUL at index 123 count too.
  EXPECT_EQ((*parts)[1].data, big);
}

// The last part's length, worked out before its data is read, is its true length for a body as
// forms send it, also after the reader's window has moved on through a large earlier part.
TEST(Multipart, TellsTheLastPartsLengthFromTheBodyLength) {
  // The expected guess is Content-Length minus the offset where the data starts minus the 11 bytes
  // of "\r\n--XyZ--\r\n". With the exact length that gives 700001; the 5 bytes of "more\n" after
  // the closing line cannot be told from data and make it 700006.
  const std::string file(700001, 'f');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
      std::string(600000, 'n') +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"biz_id\"\r\n\r\n7\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
      file + "\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string length;  // the Content-Length header; empty: none
    std::string epilogue;
    std::int64_t fileGuess;  // the file part's sizeIfLast
  } cases[] = {
      {"as forms send it", std::to_string(body.size()), "", 700001},
      {"with text after the closing line", std::to_string(body.size() + 5), "more\n", 700006},
      {"no length", "", "", -1},
      {"a length that is no number", "12x", "", -1},
      {"a length shorter than the parts", "100", "", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::istringstream in(body + tc.epilogue);
    web::Headers headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    if (!tc.length.empty()) headers.emplace("Content-Length", tc.length);
    web::Context c("POST", "/files", headers, &in);
    std::vector<std::pair<std::string, std::int64_t>> guesses;
    std::string data;
    auto r = web::readMultipart(c, [&](web::FormPart& p) -> std::expected<void, std::string> {
      guesses.emplace_back(p.name, p.sizeIfLast);
      if (p.name == "file") data.assign(std::istreambuf_iterator<char>(p.data), {});
      return {};
    });
    ASSERT_TRUE(r) << r.error();
    // Stops here on a wrong count, since the checks below index up to guesses[2].
    ASSERT_EQ(guesses.size(), 3u);
    EXPECT_EQ(data, file);
    EXPECT_EQ(guesses[2].second, tc.fileGuess);
    // The earlier parts are shorter than their guess: the ones after them count too.
    if (tc.fileGuess >= 0) {
      EXPECT_GT(guesses[0].second, 600000);
      EXPECT_GT(guesses[1].second, 1);
    }
  }
}

TEST(Multipart, RefusesWhatIsNotMultipart) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"json body", "application/json", "{}"},
      {"no boundary", "multipart/form-data", "--a\r\n\r\n--a--\r\n"},
  };
  for (const auto& tc : cases) {
    auto r = readAll(tc.contentType, tc.body);
    EXPECT_FALSE(r) << tc.name;
  }
}

// A body cut short must not pass for a whole one whose last part ends at the cut.
TEST(Multipart, RefusesABodyWithoutItsClosingBoundary) {
  const std::string whole =
      "--b\r\nContent-Disposition: form-data; name=\"biz_id\"\r\n\r\n7\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n"
      "0123456789\r\n--b--\r\n";
  // The uncut body reads well, so the failures below come from the cut alone.
  ASSERT_TRUE(readAll("multipart/form-data; boundary=b", whole));
  struct Case {
    const char* name;
    std::size_t cut;  // bytes taken off the end
  } cases[] = {
      {"inside the closing boundary", 4},
      {"before the closing boundary", 9},
      {"inside the file's bytes", 14},
  };
  for (const auto& tc : cases) {
    auto r = readAll("multipart/form-data; boundary=b", whole.substr(0, whole.size() - tc.cut));
    EXPECT_FALSE(r) << tc.name;
  }
}

// The callback takes nothing from the 50000 bytes of "one", so the reader itself has to move on to
// the next boundary before it can offer "two".
TEST(Multipart, PartsLeftUnreadAreSkipped) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n" + std::string(50000, 'a') +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"two\"\r\n\r\n2\r\n--b--\r\n";
  std::istringstream in(body);
  web::Context c("POST", "/", web::Headers{{"Content-Type", "multipart/form-data; boundary=b"}},
                 &in);
  std::vector<std::string> names;
  std::string last;
  auto r = web::readMultipart(c, [&](web::FormPart& p) -> std::expected<void, std::string> {
    names.push_back(p.name);
    if (p.name == "two") last.assign(std::istreambuf_iterator<char>(p.data), {});
    return {};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(last, "2");
}

// The callback's own error comes back unchanged as the result, and "two" is never offered.
TEST(Multipart, CallbackErrorStopsReading) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"two\"\r\n\r\n2\r\n--b--\r\n";
  std::istringstream in(body);
  web::Context c("POST", "/", web::Headers{{"Content-Type", "multipart/form-data; boundary=b"}},
                 &in);
  int calls = 0;
  auto r = web::readMultipart(c, [&](web::FormPart&) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("stop");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
