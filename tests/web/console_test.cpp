// The admin console folder served by the server's real router over real HTTP: the single-page
// fallback, redirects, the ".." refusal, conditional and range requests, and that nothing
// outside the folder can be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "support/services.h"
#include "web/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LiveServer;
using testsupport::Response;

// The fallback tests recognise the console page by these exact bytes, so no other file that SetUp
// writes may hold the same text; dist/sub/index.html differs on purpose.
constexpr auto kIndex = "<!doctype html><title>console</title><div id=app></div>";
constexpr auto kAppJS = "console.log('app');\n";
// Planted in two files outside dist. The reach test looks for the prefix "TOP-SECRET" in response
// bodies, so keep that prefix here and out of every file under dist.
constexpr auto kSecret = "TOP-SECRET-OUTSIDE-THE-CONSOLE";
// Last-Modified of app.js: Tue, 05 Mar 2024 00:30:00 GMT, plus 0.7 s that the header drops.
constexpr time_t kAppJSModified = 1709598600;

// Byte i is i * 7 mod 251: byte 10 is 70 and byte 36 is 252 - 251 = 1. Since 251 is prime, the
// sequence repeats only every 251 bytes, which doesn't line up with power-of-two buffers, so a
// range cut at a wrong offset shows up as different bytes. The data includes NULs.
std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7) % 251));
  return s;
}

// Sets the access and the modification time to the same instant. It throws on failure, because the
// conditional tests would otherwise run against the time at which the file was written.
void setModified(const fs::path& file, time_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + file.string());
  }
}

// One pool and Redis client for the whole suite; the console routes never use them.
class Console : public ::testing::Test {
 protected:
  // The pool opens on the new database's URL, so the database has to be created first.
  static void SetUpTestSuite() {
    database_ = std::make_unique<testsupport::TestDatabase>("console");
    auto pool = db::Pool::open(database_->url());
    if (!pool) throw std::runtime_error("open pool: " + pool.error().message);
    pool_ = std::move(*pool);
    redis_ = std::make_unique<redis::Client>(testsupport::redisAddr(), "");
  }
  static void TearDownTestSuite() {
    // Releases in the reverse of the order of creation, the pool before the database it is
    // connected to. Being static, these would otherwise live until the process exits.
    redis_.reset();
    pool_.reset();
    database_.reset();
  }

  // The layout: <tmp>/secret.txt next to the console folder <tmp>/dist.
  void SetUp() override {
    tmp_.write("secret.txt", kSecret);
    // The folder name begins with "dist", so a containment check that merely compared text
    // prefixes would accept <tmp>/dist-evil/x.txt as part of <tmp>/dist.
    tmp_.write("dist-evil/x.txt", kSecret);
    dist_ = tmp_.mkdir("dist");
    tmp_.write("dist/index.html", kIndex);
    // The time is set after the write, since writing would move it to now. The 700,000,000 ns are
    // what lets the conditional test tell a comparison in whole seconds from an exact one.
    setModified(tmp_.write("dist/assets/app.js", kAppJS), kAppJSModified, 700'000'000);
    tmp_.write("dist/assets/style.css", "body{}");
    tmp_.write("dist/sub/index.html", "<html>sub</html>");
    tmp_.write("dist/big.bin", pattern(kBigSize));
    tmp_.write("dist/notes", "plain words, no extension");

    config::Config cfg;
    cfg.AdminDist = dist_.string();
    server_ = httpserver::New(cfg, *pool_, *redis_);
    router_ = server_->Router();
    // The live server works on the router by reference to the object router_ owns, so router_ must
    // outlast live_.
    live_ = std::make_unique<LiveServer>(*router_);
  }
  void TearDown() override {
    // The listener goes first, so no request can reach a router or server that is already
    // destroyed.
    live_.reset();
    router_.reset();
    server_.reset();
  }

  Response get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return live_->call("GET", target, headers);
  }

  // The range cases spell this size out as "/100000" and count their offsets from it, so changing
  // it means changing them too.
  static constexpr std::size_t kBigSize = 100'000;

  static inline std::unique_ptr<testsupport::TestDatabase> database_;
  static inline std::unique_ptr<db::Pool> pool_;
  static inline std::unique_ptr<redis::Client> redis_;

  // Declared before the server objects and so destroyed after them; the folder exists as long as
  // anything may serve from it.
  testsupport::TempDir tmp_;
  fs::path dist_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(Console, ServesFilesAndFallsBackToIndex) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // checked on redirects
    const char* body;      // nullptr: not checked
    const char* type;      // nullptr: not checked
  };
  const char* html = "text/html; charset=utf-8";
  // A path that names no regular file gets the console page with status 200, even
  // /admin/missing.js, and a directory gets neither a listing nor its own index. "./" is relative:
  // from /admin/sub/index.html it leads to /admin/sub/, which answers with the console's page. A
  // body of "" is still checked, unlike nullptr, so OPTIONS must answer with no bytes.
  const Case cases[] = {
      {"GET", "/", 302, "/admin/", nullptr, nullptr},
      {"GET", "/admin", 302, "/admin/", nullptr, nullptr},
      {"GET", "/admin/", 200, "", kIndex, html},
      {"GET", "/admin/assets/app.js", 200, "", kAppJS, "text/javascript; charset=utf-8"},
      {"GET", "/admin/assets/app.js?v=3", 200, "", kAppJS, nullptr},
      {"GET", "/admin/assets/./app.js", 200, "", kAppJS, nullptr},
      {"GET", "/admin/assets//app.js", 200, "", kAppJS, nullptr},
      {"GET", "/admin/assets/style.css", 200, "", "body{}", "text/css; charset=utf-8"},
      {"GET", "/admin/notes", 200, "", "plain words, no extension", "text/plain; charset=utf-8"},
      {"GET", "/admin/users/list", 200, "", kIndex, html},
      {"GET", "/admin/missing.js", 200, "", kIndex, html},
      {"GET", "/admin/assets", 200, "", kIndex, html},
      {"GET", "/admin/assets/", 200, "", kIndex, html},
      {"GET", "/admin/sub/", 200, "", kIndex, html},
      {"GET", "/admin/index.html", 301, "./", nullptr, nullptr},
      {"GET", "/admin/sub/index.html", 301, "./", nullptr, nullptr},
      {"GET", "/admin/../secret", 400, "", "invalid URL path", "text/plain; charset=utf-8"},
      {"GET", "/admin/%2e%2e/x", 400, "", "invalid URL path", "text/plain; charset=utf-8"},
      // A NUL would end the file name before the extension that chose the content type.
      {"GET", "/admin/assets/app.js%00.png", 400, "", "invalid URL path",
       "text/plain; charset=utf-8"},
      {"GET", "/admin/%00", 400, "", "invalid URL path", "text/plain; charset=utf-8"},
      {"POST", "/admin/assets/app.js", 404, "", "404 page not found", nullptr},
      {"DELETE", "/admin/", 404, "", "404 page not found", nullptr},
      {"OPTIONS", "/admin/assets/app.js", 204, "", "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = live_->call(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 301 || tc.status == 302) {
      EXPECT_EQ(r.header("Location"), tc.location);
    }
    if (tc.body != nullptr) {
      EXPECT_EQ(r.body, tc.body);
    }
    if (tc.type != nullptr) {
      EXPECT_EQ(r.header("Content-Type"), tc.type);
    }
    // Holds for every row, redirects and refusals included.
    EXPECT_EQ(r.header("Cache-Control"), "");
  }
}

TEST_F(Console, MissingIndexAnswers404) {
  // The server is already running here, so the 404s also show that the page is looked up per
  // request and not kept from start-up.
  fs::remove(dist_ / "index.html");
  for (const char* target : {"/admin/", "/admin/users/list", "/admin/assets"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  // Only the fallback depends on index.html; a file that exists is still served.
  EXPECT_EQ(get("/admin/assets/app.js").body, kAppJS);
}

// Files beside the console folder stay out of reach, however the path is spelled: every
// attempt is refused (400) or gets the console's index.html.
TEST_F(Console, NothingOutsideTheFolderIsServed) {
  const std::string abs = (tmp_.path() / "secret.txt").string();
  std::string absEncoded;
  // Encodes the slashes alone: /tmp/a becomes %2Ftmp%2Fa, an absolute path without a literal
  // separator.
  for (char ch : abs) absEncoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
  // The spellings vary the dots, the separators and the number of decodings: %252e decodes once to
  // the literal text %2e, and only a second decoding would make it a dot. As abs begins with a
  // slash, "/admin/" + abs holds a double slash, which a careless path join could take for an
  // absolute path.
  const std::string targets[] = {
      "/admin/../secret.txt",
      "/admin/%2e%2e/secret.txt",
      "/admin/%2E%2E/secret.txt",
      "/admin/.%2e/secret.txt",
      "/admin/..%2fsecret.txt",
      "/admin/%2e%2e%2fsecret.txt",
      "/admin/..%5csecret.txt",
      "/admin/..\\secret.txt",
      "/admin/\\..\\secret.txt",
      "/admin/assets/../../secret.txt",
      "/admin/assets/%2e%2e/%2e%2e/secret.txt",
      "/admin/../dist-evil/x.txt",
      "/admin/....//secret.txt",
      "/admin/%252e%252e/secret.txt",
      "/admin/..;/secret.txt",
      "/admin/" + abs,
      "/admin//" + abs,
      "/admin/" + absEncoded,
      "/admin/%5c" + abs.substr(1),
      "/admin/" + (tmp_.path() / "dist" / ".." / "secret.txt").string(),
      "/admin/~/../secret.txt",
      "/secret.txt",
      "/../secret.txt",
      "/admin/%00../secret.txt",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << "served a file outside the folder";
    bool refused = r.status == 400 && r.body == "invalid URL path";
    bool index = r.status == 200 && r.body == kIndex;
    // Some targets, such as /secret.txt, don't start with /admin, so the router's plain 404 is
    // accepted as well.
    bool notFound = r.status == 404 && r.body == "404 page not found";
    EXPECT_TRUE(refused || index || notFound) << "status " << r.status << " body " << r.body;
  }
}

TEST_F(Console, ConditionalRequestsUseSecondPrecision) {
  auto plain = get("/admin/assets/app.js");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Last-Modified"), "Tue, 05 Mar 2024 00:30:00 GMT");
  EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");

  struct Case {
    const char* header;
    const char* value;
    int status;
  };
  // The file's time is 00:30:00.7. A condition of 00:30:00 must count as unchanged, giving 304 for
  // If-Modified-Since and 200 for If-Unmodified-Since; comparing the fraction too would make the
  // file 0.7 s newer and turn these into 200 and 412. Both older HTTP date forms are understood,
  // and a value that is no HTTP date is ignored.
  const Case cases[] = {
      {"If-Modified-Since", "Tue, 05 Mar 2024 00:30:00 GMT", 304},
      {"If-Modified-Since", "Tue, 05 Mar 2024 00:30:01 GMT", 304},
      {"If-Modified-Since", "Wed, 06 Mar 2024 00:00:00 GMT", 304},
      {"If-Modified-Since", "Tue, 05 Mar 2024 00:29:59 GMT", 200},
      {"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT", 200},
      {"If-Modified-Since", "Tuesday, 05-Mar-24 00:30:00 GMT", 304},
      {"If-Modified-Since", "Tue Mar  5 00:30:00 2024", 304},
      {"If-Modified-Since", "not a date", 200},
      {"If-Modified-Since", "2024-03-05T00:30:00Z", 200},
      {"If-Unmodified-Since", "Tue, 05 Mar 2024 00:29:59 GMT", 412},
      {"If-Unmodified-Since", "Tue, 05 Mar 2024 00:30:00 GMT", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.header) + ": " + tc.value);
    auto r = get("/admin/assets/app.js", {{tc.header, tc.value}});
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Last-Modified"), "Tue, 05 Mar 2024 00:30:00 GMT");
    }
    if (tc.status == 200) {
      EXPECT_EQ(r.body, kAppJS);
    }
  }

  // The console's index.html answers conditional requests the same way.
  auto index = get("/admin/users/list");
  // index.html keeps the time of its writing, so the test sends back the server's own value; an
  // empty one would make the next request unconditional in effect.
  ASSERT_FALSE(index.header("Last-Modified").empty());
  auto again = get("/admin/users/list", {{"If-Modified-Since", index.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(Console, RangeRequests) {
  const std::string whole = pattern(kBigSize);
  const std::string size = std::to_string(kBigSize);
  struct Case {
    const char* range;
    int status;
    const char* contentRange;   // "": no Content-Range
    std::size_t start, length;  // the bytes expected in the body (on 200 and 206)
  };
  // Ends past the file are clamped: 99995-200000 yields 5 bytes, and a suffix of 200000 yields the
  // whole file, still as 206. A suffix of 5 starts at 100000 - 5 = 99995. Of several ranges, those
  // beyond the end are dropped; if one remains it is served as 206, while two that both fit give
  // the whole file as 200. A start at or past 100000 gives 416, as do 5-1 and abc, but an empty
  // list or another unit is ignored.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100000", 0, 10},
      {"bytes=10-10", 206, "bytes 10-10/100000", 10, 1},
      {"bytes=65530-65545", 206, "bytes 65530-65545/100000", 65530, 16},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-5", 206, "bytes 99995-99999/100000", 99995, 5},
      {"bytes=99995-200000", 206, "bytes 99995-99999/100000", 99995, 5},
      {"bytes=-200000", 206, "bytes 0-99999/100000", 0, kBigSize},
      {"bytes=0-", 206, "bytes 0-99999/100000", 0, kBigSize},
      {"bytes= 0-9", 206, "bytes 0-9/100000", 0, 10},
      {"bytes=0-1,200000-300000", 206, "bytes 0-1/100000", 0, 2},
      {"bytes=0-1,5-6", 200, "", 0, kBigSize},
      {"items=0-9", 200, "", 0, kBigSize},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=200000-300000", 416, "bytes */100000", 0, 0},
      {"bytes=-0", 416, "bytes */100000", 0, 0},
      {"bytes=5-1", 416, "bytes */100000", 0, 0},
      {"bytes=abc", 416, "bytes */100000", 0, 0},
      {"bytes=", 200, "", 0, kBigSize},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto r = get("/admin/big.bin", {{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("Content-Range"), tc.contentRange);
    // The 416 rows skip this, so their start and length of 0 mean nothing.
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.length));
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print up to 100,000 binary bytes;
      // the message gives sizes and offsets instead.
      EXPECT_TRUE(r.body == whole.substr(tc.start, tc.length))
          << "body of " << r.body.size() << " bytes differs from bytes " << tc.start << "+"
          << tc.length;
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    }
  }

  // If-Range: the range applies only while the file is unchanged.
  auto lastModified = get("/admin/big.bin").header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  auto same = get("/admin/big.bin", {{"Range", "bytes=0-9"}, {"If-Range", lastModified}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, whole.substr(0, 10));
  auto changed = get("/admin/big.bin",
                     {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  // With a date that doesn't match, the client gets the whole file, so it can't join a piece of
  // the new file to what it kept of an old one.
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.size(), kBigSize);
}

}  // namespace
