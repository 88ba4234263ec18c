// The HTTP listener over raw TCP: one answer per request whatever the handler read, body
// limits per route answered before the body arrives, reason phrases, header limits and
// time-outs, keep-alive, chunked and spooled bodies, failures outside the handlers, and
// stopping with a request in flight.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/services.h"
#include "web/layers.h"
#include "web/multipart.h"
#include "web/router.h"
#include "web/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LiveServer;

// What every request smuggled in a body would become if the body were parsed as a request.
constexpr std::string_view kSmuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

struct Answer {
  std::string statusLine;
  int status = 0;
  std::map<std::string, std::string, web::HeaderLess> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection spoken to byte by byte.
class Conn {
 public:
  // receiveBuffer, when given, is the socket's receive buffer, set before it connects.
  explicit Conn(std::uint16_t port, std::chrono::milliseconds timeout = 10s,
                int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; nothing when the connection ends or the time-out passes first.
  std::optional<Answer> read() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a;
    std::string_view head(buf_.data(), end);
    auto lineEnd = head.find("\r\n");
    a.statusLine = std::string(head.substr(0, lineEnd));
    if (a.statusLine.size() >= 12) a.status = std::stoi(a.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      auto line = head.substr(0, lineEnd);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    bool bodiless = a.status == 204 || a.status == 304 || a.status < 200 || headOnly_;
    if (bodiless) return a;
    if (a.header("Transfer-Encoding") == "chunked") {
      while (true) {
        std::size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        auto size = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        while (buf_.size() < crlf + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        a.body += buf_.substr(crlf + 2, size);
        buf_.erase(0, crlf + 2 + size + 2);
        if (size == 0) return a;
      }
    }
    auto length = a.header("Content-Length");
    if (length.empty()) {
      while (fill()) {
      }
      a.body = std::move(buf_);
      buf_.clear();
      return a;
    }
    auto n = std::stoul(length);
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return a;
  }

  // True when the server ends the connection (without sending more) within the wait.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char ch;
    ssize_t n = ::recv(fd_, &ch, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Everything the server sends until it closes the connection (what read() left over
  // included); nothing when the time-out passes first.
  std::optional<std::string> rest() {
    while (fill()) {
    }
    pollfd p{fd_, POLLIN, 0};
    char ch;
    if (::poll(&p, 1, 0) <= 0 || ::recv(fd_, &ch, 1, MSG_DONTWAIT) != 0) return std::nullopt;
    return std::exchange(buf_, {});
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool headOnly_ = false;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The bytes of a multipart body with one file part of n pattern bytes, produced in pieces.
struct Upload {
  static constexpr std::string_view kBoundary = "XyZbOuNdArY";
  std::size_t size;
  std::string head() const {
    return "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
  }
  std::string tail() const { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }
  std::size_t length() const { return head().size() + size + tail().size(); }
  static char byteAt(std::size_t i) { return static_cast<char>((i * 31 + i / 977) % 256); }
  // The sum that the test route computes over what it read.
  std::uint64_t checksum() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = sum * 131 + static_cast<unsigned char>(byteAt(i));
    return sum;
  }
  bool sendTo(Conn& c) const {
    if (!c.send(head())) return false;
    std::string piece;
    for (std::size_t i = 0; i < size;) {
      piece.clear();
      for (std::size_t j = 0; j < 65536 && i < size; ++j, ++i) piece.push_back(byteAt(i));
      if (!c.send(piece)) return false;
    }
    return c.send(tail());
  }
};

// How far the running "/upload" handlers have read, and what the last one of them ended with:
// empty while none has, "ok", or the reader's error.
std::atomic<std::uint64_t> uploadRead{0};
std::mutex uploadMutex;
std::string lastUpload;

std::string lastUploadResult() {
  std::lock_guard lock(uploadMutex);
  return lastUpload;
}

// What the last "/watch" request saw: 0 while it runs, 1 when its client went away, 2 when
// the client stayed until its wait ended.
std::atomic<int> lastWatch{0};
constexpr auto kWatchWait = 1500ms;

// Routes that answer without reading the body, as guards and unknown paths do, and routes
// that show how bodies arrive.
std::unique_ptr<web::Router> testRouter(bool withRecovery = true) {
  auto e = std::make_unique<web::Router>();
  if (withRecovery) e->use(web::recovery);
  e->use(web::cors);
  // As the server does: /health is answered on the I/O thread, the rest on the workers.
  e->handle("GET", "/health", {[](web::Context& c) {
              c.json(200, {{"ok", true}});
            }},
            {.ioThread = true});
  e->handle("POST", "/refuse401", {[](web::Context& c) { c.json(401, {{"error", "未登录"}}); }});
  e->handle("POST", "/refuse403", {[](web::Context& c) { c.json(403, {{"error", "无权限"}}); }});
  e->handle("POST", "/echo",
            {[](web::Context& c) { c.text(200, "text/plain", std::string(c.body())); }});
  e->handle("GET", "/status/:code",
            {[](web::Context& c) { c.text(std::stoi(c.param("code")), "text/plain", ""); }});
  e->handle("GET", "/slow", {[](web::Context& c) {
              std::this_thread::sleep_for(600ms);
              c.text(200, "text/plain", "slow done");
            }});
  // A short wait on a worker that answers with its own id.
  e->handle("GET", "/nap/:id", {[](web::Context& c) {
              std::this_thread::sleep_for(30ms);
              c.text(200, "text/plain", c.param("id"));
            }});
  e->handle("GET", "/boom", {[](web::Context&) { throw std::runtime_error("boom"); }});
  // Waits for its client to go away, as a handler running a long child process does.
  e->handle("GET", "/watch", {[](web::Context& c) {
              auto end = std::chrono::steady_clock::now() + kWatchWait;
              while (!c.clientGone() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
              }
              lastWatch = c.clientGone() ? 1 : 2;
              c.text(200, "text/plain", c.clientGone() ? "gone" : "stayed");
            }});
  e->handle("GET", "/stream", {[](web::Context& c) {
              c.stream(200, -1, [](std::ostream& out) {
                for (int i = 0; i < 3000; ++i) out << "line " << i << "\n";
              });
            }});
  // A streamed body whose writer gives up after the given number of bytes.
  e->handle("GET", "/stream-cut/:bytes", {[](web::Context& c) {
              auto bytes = std::stoul(c.param("bytes"));
              c.stream(200, -1, [bytes](std::ostream& out) {
                for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>('a' + i % 26));
                out.setstate(std::ios::badbit);
              });
            }});
  // An upload refused by a guard before its body is read.
  e->root().upload("POST", "/upload-refused", {[](web::Context& c) {
                     c.json(401, {{"error", "未登录"}});
                   }});
  e->root().upload("POST", "/upload", {[](web::Context& c) {
                     std::uint64_t size = 0, sum = 0;
                     auto r = web::readMultipart(c, [&](web::FormPart& part) {
                       char buf[8192];
                       while (part.data.read(buf, sizeof buf) || part.data.gcount() > 0) {
                         for (std::streamsize i = 0; i < part.data.gcount(); ++i) {
                           sum = sum * 131 + static_cast<unsigned char>(buf[i]);
                         }
                         size += static_cast<std::uint64_t>(part.data.gcount());
                         uploadRead += static_cast<std::uint64_t>(part.data.gcount());
                       }
                       return std::expected<void, std::string>{};
                     });
                     {
                       std::lock_guard lock(uploadMutex);
                       lastUpload = r ? "ok" : r.error();
                     }
                     if (!r) return c.json(400, {{"error", r.error()}});
                     c.json(200, {{"size", size}, {"sum", std::to_string(sum)}});
                   }});
  return e;
}

web::ServerOptions fastOptions() {
  web::ServerOptions o;
  o.headerLimit = 8 * 1024;
  o.uploadMaxBytes = 32 << 20;
  o.headerTimeout = 1000ms;
  o.bodyTimeout = 2000ms;
  o.idleTimeout = 20s;
  o.writeTimeout = 5s;
  o.stopTimeout = 3s;
  o.workers = 4;
  return o;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = testRouter();
    live_ = std::make_unique<LiveServer>(*router_, fastOptions());
  }
  std::uint16_t port() const { return live_->port(); }

  std::unique_ptr<web::Router> router_;
  std::unique_ptr<LiveServer> live_;
};

// A route that refuses without reading the body must not leave the body to be parsed as
// the next request: the smuggled request gets no answer, the one after it gets its own.
TEST_F(HttpServerTest, BodyIsNeverParsedAsTheNextRequest) {
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {{"/refuse401", 401}, {"/refuse403", 403}, {"/nowhere", 404}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Conn c(port(), 3s);
    ASSERT_TRUE(c.connected());
    std::string req = "POST " + std::string(tc.target) +
                      " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(kSmuggled.size()) + "\r\n\r\n" + std::string(kSmuggled);
    ASSERT_TRUE(c.send(req + get("/status/202", "Connection: close\r\n")));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, tc.status);
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 202) << "the body was answered as a request";
    EXPECT_FALSE(c.read()) << "more answers than requests";
  }
}

// A body over its route's limit is refused from the header (or from the chunk that passes
// the limit), while the client has sent only a little of it.
TEST_F(HttpServerTest, OversizedBodyIsRefusedBeforeItIsSent) {
  struct Case {
    const char* name;
    const char* target;
    std::string header;  // the framing header
    std::string start;   // the first bytes of the body
  };
  const std::string some(64 * 1024, 'x');
  const Case cases[] = {
      {"json route, length", "/echo", "Content-Length: 52428800\r\n", some},
      {"json route, chunked", "/echo", "Transfer-Encoding: chunked\r\n", "200000\r\n" + some},
      {"json route, chunks past the limit", "/echo", "Transfer-Encoding: chunked\r\n",
       "80000\r\n" + std::string(0x80000, 'y') + "\r\n80000\r\n" + std::string(0x80000, 'y') +
           "\r\n80000\r\n" + some},
      {"unknown path", "/nowhere", "Content-Length: 52428800\r\n", some},
      {"upload route over the upload limit", "/upload", "Content-Length: 52428800\r\n", some},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port(), 5s);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST " + std::string(tc.target) + " HTTP/1.1\r\nHost: t\r\n" + tc.header +
                       "Content-Type: application/json\r\n\r\n" + tc.start));
    auto a = c.read();
    ASSERT_TRUE(a) << "no answer while the body is still coming";
    EXPECT_EQ(a->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a->body, R"({"error":"请求内容过大"})");
    EXPECT_EQ(a->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(5s));
  }
  // The limit is the body's, not the header's: a body at the limit is taken.
  Conn c(port());
  std::string body(1 << 20, 'z');
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), body.size());
}

TEST_F(HttpServerTest, StatusLinesCarryTheirReasonPhrase) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  Conn c(port());
  for (const auto& [status, reason] : cases) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(c.send(get("/status/" + std::to_string(status))));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 " + std::to_string(status) + " " + reason);
  }
}

TEST_F(HttpServerTest, HeaderOverTheLimitAnswers431AndCloses) {
  Conn c(port());
  ASSERT_TRUE(c.send(get("/health", "X-Big: " + std::string(9000, 'b') + "\r\n")));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(c.closedWithin(3s));

  // A header just under the limit is served.
  Conn ok(port());
  ASSERT_TRUE(ok.send(get("/health", "X-Big: " + std::string(7000, 'b') + "\r\n")));
  auto b = ok.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
}

// HTTP/1.1 keeps the connection unless asked to close; HTTP/1.0 closes unless asked to keep.
TEST_F(HttpServerTest, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    const char* version;
    const char* connection;  // "" for none
    bool kept;
    const char* answered;  // the Connection header of the answer
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true, ""},
      {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.1", "keep-alive", true, ""},
      {"HTTP/1.0", "", false, "close"},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"},
      {"HTTP/1.0", "close", false, "close"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + tc.connection);
    Conn c(port(), 3s);
    std::string connection =
        *tc.connection ? "Connection: " + std::string(tc.connection) + "\r\n" : "";
    std::string req =
        "GET /health " + std::string(tc.version) + "\r\nHost: t\r\n" + connection + "\r\n";
    ASSERT_TRUE(c.send(req));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Connection"), tc.answered);
    if (tc.kept) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(req));
        auto next = c.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
      }
    } else {
      EXPECT_TRUE(c.closedWithin(3s));
    }
  }
}

// Requests sent back to back in one write are answered one by one, in order.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Conn c(port());
  std::string burst = get("/status/201") +
                      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                      get("/stream") + get("/status/202");
  ASSERT_TRUE(c.send(burst));
  auto a = c.read(), b = c.read(), s = c.read(), d = c.read();
  ASSERT_TRUE(a && b && s && d);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(b->body, "hello");
  EXPECT_EQ(s->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s->body.substr(0, 14), "line 0\nline 1\n");
  EXPECT_EQ(s->body.size(), 28890u);
  EXPECT_EQ(d->status, 202);
}

// An answer larger than the socket takes at once, to a client that reads late and slowly,
// arrives whole, and the request that followed it on the connection is answered after it.
TEST(HttpServer, LargeAnswerToASlowReaderArrivesWhole) {
  auto router = testRouter();
  auto options = fastOptions();
  options.jsonMaxBytes = 16 << 20;
  LiveServer live(*router, options);
  // More than the server's socket holds (4 MiB at most by default).
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  // A small receive buffer keeps most of the answer waiting in the server.
  Conn c(live.port(), 10s, 4096);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body + get("/status/201")));
  std::this_thread::sleep_for(300ms);
  auto a = c.read(), b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->body == body) << "the answer's body differs from the request's";
  EXPECT_EQ(b->status, 201);
}

// With more requests at once than workers, every request waits its turn and gets its own
// answer, also the next request on each connection.
TEST_F(HttpServerTest, MoreRequestsThanWorkersAreAllAnswered) {
  constexpr int kClients = 24;  // six times the four workers
  std::vector<std::unique_ptr<Conn>> clients;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kClients; ++i) {
      if (round == 0) clients.push_back(std::make_unique<Conn>(port(), 10s));
      ASSERT_TRUE(clients[i]->send(get("/nap/" + std::to_string(round * 100 + i))));
    }
    for (int i = 0; i < kClients; ++i) {
      auto a = clients[i]->read();
      ASSERT_TRUE(a) << "client " << i << " got no answer";
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, std::to_string(round * 100 + i));
    }
  }
}

// A handler learns that its client closed the connection while it ran, also when the client
// had begun its next request first.
TEST_F(HttpServerTest, HandlerLearnsThatItsClientWentAway) {
  for (std::string_view before : {std::string_view(), std::string_view("GET /status/201 HTT")}) {
    SCOPED_TRACE(before.empty() ? "closed at once" : "closed after part of a next request");
    lastWatch = 0;
    {
      Conn c(port());
      ASSERT_TRUE(c.send(get("/watch")));
      std::this_thread::sleep_for(100ms);
      if (!before.empty()) {
        ASSERT_TRUE(c.send(before));
        std::this_thread::sleep_for(100ms);
      }
    }
    auto end = std::chrono::steady_clock::now() + kWatchWait - 300ms;
    while (lastWatch == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lastWatch, 1) << "the handler did not learn that its client went away";
    // The server goes on serving.
    Conn next(port());
    ASSERT_TRUE(next.send(get("/health")));
    auto a = next.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

// A client that sends its next request while the first is answered has not gone away; the
// next request is answered after the first.
TEST_F(HttpServerTest, PipelinedRequestIsNotALeavingClient) {
  lastWatch = 0;
  Conn c(port());
  ASSERT_TRUE(c.send(get("/watch") + get("/status/201")));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(get("/status/202")));
  auto a = c.read(), b = c.read(), d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "stayed");
  EXPECT_EQ(lastWatch, 2);
  EXPECT_EQ(b->status, 201);
  EXPECT_EQ(d->status, 202);
}

// A writer that sets badbit could not produce its whole body: what it wrote goes out in
// chunks, the final chunk never does, and the connection closes, so the client cannot take
// the cut body for a whole one.
TEST_F(HttpServerTest, AbandonedStreamEndsWithoutTheFinalChunk) {
  for (std::size_t bytes : {std::size_t{3000}, std::size_t{200'000}}) {
    SCOPED_TRACE(bytes);
    Conn c(port());
    ASSERT_TRUE(c.send(get("/stream-cut/" + std::to_string(bytes))));
    auto raw = c.rest();
    ASSERT_TRUE(raw) << "the connection stayed open";
    auto headEnd = raw->find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(raw->substr(0, headEnd).find("Transfer-Encoding: chunked"), std::string::npos);
    std::string_view chunks = std::string_view(*raw).substr(headEnd + 4);
    std::string body;
    while (!chunks.empty()) {
      auto crlf = chunks.find("\r\n");
      ASSERT_NE(crlf, std::string_view::npos);
      auto size = std::stoul(std::string(chunks.substr(0, crlf)), nullptr, 16);
      ASSERT_NE(size, 0u) << "the final chunk was sent";
      ASSERT_GE(chunks.size(), crlf + 2 + size + 2);
      body.append(chunks.substr(crlf + 2, size));
      EXPECT_EQ(chunks.substr(crlf + 2 + size, 2), "\r\n");
      chunks.remove_prefix(crlf + 2 + size + 2);
    }
    ASSERT_EQ(body.size(), bytes);
    for (std::size_t i = 0; i < bytes; i += 997) {
      ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << "at " << i;
    }
  }
}

TEST_F(HttpServerTest, ChunkedRequestBodiesAreReadWhole) {
  struct Case {
    const char* name;
    std::string chunks;
    std::string body;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\na\r\n0123456789\r\n0\r\n\r\n", "abcd0123456789"},
      {"chunk extension and trailer", "4;name=x\r\nwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n", "wxyz"},
      {"empty body", "0\r\n\r\n", ""},
  };
  Conn c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sent in two writes: the body arrives after the header.
    ASSERT_TRUE(c.send(req + tc.chunks.substr(0, 3)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send(tc.chunks.substr(3)));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, tc.body);
  }
}

std::int64_t residentPeakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// An upload route takes a body far over the JSON limit without holding it in memory, and the
// handler reads it back intact through the multipart reader.
TEST_F(HttpServerTest, UploadRouteSpoolsItsBodyToAFile) {
  Upload up{24 << 20};
  // Resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  auto before = residentPeakKB();
  Conn c(port(), 30s);
  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
             "boundary=" +
             std::string(Upload::kBoundary) + "\r\nContent-Length: " + std::to_string(up.length()) +
             "\r\n\r\n"));
  ASSERT_TRUE(up.sendTo(c));
  auto a = c.read();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto grown = residentPeakKB() - before;
  auto j = nlohmann::json::parse(a->body);
  EXPECT_EQ(j["size"], up.size);
  EXPECT_EQ(j["sum"], std::to_string(up.checksum()));
  EXPECT_LT(grown, 8 * 1024) << "peak resident size grew by " << grown << " kB";

  // The same body sent chunked, with Expect: 100-continue as large uploads often are.
  Conn d(port(), 30s);
  ASSERT_TRUE(
      d.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
             "boundary=" +
             std::string(Upload::kBoundary) +
             "\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto go = d.read();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->statusLine, "HTTP/1.1 100 Continue");
  Upload small{3 << 20};
  std::string body = small.head();
  for (std::size_t i = 0; i < small.size; ++i) body.push_back(Upload::byteAt(i));
  body += small.tail();
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  ASSERT_TRUE(d.send(size + body + "\r\n0\r\n\r\n"));
  auto b = d.read();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->status, 200) << b->body;
  EXPECT_EQ(nlohmann::json::parse(b->body)["sum"], std::to_string(small.checksum()));
}

// Waits up to wait for cond to hold.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds wait = 5s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string uploadHead(std::string_view target, std::size_t length) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(Upload::kBoundary) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The first n bytes of an upload's body and the rest.
std::pair<std::string, std::string> uploadBody(const Upload& up, std::size_t n) {
  std::string body = up.head();
  for (std::size_t i = 0; i < up.size; ++i) body.push_back(Upload::byteAt(i));
  body += up.tail();
  n = std::min(n, body.size());
  return {body.substr(0, n), body.substr(n)};
}

// An upload's handler reads the body while the client is still sending it, and the body
// arrives whole.
TEST_F(HttpServerTest, UploadIsReadWhileItArrives) {
  Upload up{8 << 20};
  auto [first, rest] = uploadBody(up, 4 << 20);
  uploadRead = 0;
  Conn c(port(), 10s);
  ASSERT_TRUE(c.send(uploadHead("/upload", up.length()) + first));
  EXPECT_TRUE(eventually([] { return uploadRead >= (3u << 20); }))
      << "the handler had read " << uploadRead << " bytes of the half sent";
  ASSERT_TRUE(c.send(rest));
  auto a = c.read();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(nlohmann::json::parse(a->body)["sum"], std::to_string(up.checksum()));
  // The connection goes on: the body was read to its end and no further. A request sent
  // right behind a small upload, in the same packet, is answered after it.
  Upload small{1000};
  auto [whole, none] = uploadBody(small, std::string::npos);
  ASSERT_TRUE(c.send(uploadHead("/upload", whole.size()) + whole + get("/status/204")));
  auto b = c.read();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->status, 200) << b->body;
  EXPECT_EQ(nlohmann::json::parse(b->body)["sum"], std::to_string(small.checksum()));
  auto d = c.read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
}

// An upload answered before its body is in: the answer comes while the client still sends,
// the connection closes after it, and nothing of the body is taken for a request.
TEST_F(HttpServerTest, UploadAnsweredBeforeItsBodyCloses) {
  Conn c(port(), 5s);
  ASSERT_TRUE(c.send(uploadHead("/upload-refused", 20 << 20) + std::string(64 * 1024, 'x') +
                     std::string(kSmuggled)));
  auto a = c.read();
  ASSERT_TRUE(a) << "no answer while the body is still coming";
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(5s));
}

// A client that goes away, or stops sending, in the middle of its upload: the handler's form
// reader fails (the part never passes for a whole shorter one) and the server goes on.
TEST_F(HttpServerTest, UploadCutByItsClientFailsItsReader) {
  Upload up{2 << 20};
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "client closes" : "client stalls past the body time-out");
    {
      std::lock_guard lock(uploadMutex);
      lastUpload.clear();
    }
    auto [first, rest] = uploadBody(up, 1 << 20);
    auto c = std::make_unique<Conn>(port(), 10s);
    ASSERT_TRUE(c->send(uploadHead("/upload", up.length()) + first));
    if (close) c.reset();
    ASSERT_TRUE(eventually([] { return !lastUploadResult().empty(); }, 8s));
    EXPECT_NE(lastUploadResult(), "ok");
    Conn d(port());
    ASSERT_TRUE(d.send(get("/status/204")));
    auto b = d.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 204);
  }
}

// A chunked upload that passes the limit while its handler reads it still answers 413.
TEST_F(HttpServerTest, ChunkedUploadPastTheLimitAnswers413) {
  Upload up{40 << 20};  // past the 32 MiB limit
  auto [body, none] = uploadBody(up, std::string::npos);
  Conn c(port(), 10s);
  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
             "boundary=" +
             std::string(Upload::kBoundary) + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::optional<Answer> a;
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    auto piece = body.substr(at, 1 << 20);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!c.send(size + piece + "\r\n")) break;  // the server stopped taking it
  }
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statusLine, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(a->body, R"({"error":"请求内容过大"})");
  EXPECT_EQ(a->header("Connection"), "close");
}

// Uploads whose clients send slowly hold a worker each only up to a quarter of the workers;
// the others are read whole first, and the rest of the server keeps its workers.
TEST_F(HttpServerTest, SlowUploadsLeaveWorkersToOtherRequests) {
  Upload up{1 << 20};
  auto [first, rest] = uploadBody(up, 512 * 1024);
  std::vector<std::unique_ptr<Conn>> uploads;
  for (int i = 0; i < 6; ++i) {  // more than the four workers
    uploads.push_back(std::make_unique<Conn>(port(), 10s));
    ASSERT_TRUE(uploads.back()->send(uploadHead("/upload", up.length()) + first));
  }
  std::this_thread::sleep_for(100ms);
  Conn probe(port(), 10s);
  ASSERT_TRUE(probe.send(get("/slow")));
  auto p = probe.read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // Had /slow waited for a worker held by an upload, it would have waited past the body
  // time-out, which the stalled uploads would not have survived.
  for (auto& u : uploads) ASSERT_TRUE(u->send(rest));
  for (auto& u : uploads) {
    auto a = u->read();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(nlohmann::json::parse(a->body)["sum"], std::to_string(up.checksum()));
  }
}

// The recovery layer answers handler failures; without it, the listener still answers 500
// and the connection goes on.
TEST(HttpServer, FailureOutsideTheRecoveryLayerAnswers500) {
  for (bool withRecovery : {true, false}) {
    SCOPED_TRACE(withRecovery ? "with the recovery layer" : "without it");
    auto router = testRouter(withRecovery);
    LiveServer live(*router, fastOptions());
    Conn c(live.port());
    ASSERT_TRUE(c.send(get("/boom")));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(a->body, "");
    ASSERT_TRUE(c.send(get("/health")));
    auto b = c.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
  }
}

// Many idle connections and clients that trickle their header cost no thread: /health
// answers meanwhile, and the header time-out cuts the trickling clients although each keeps
// sending.
TEST_F(HttpServerTest, SlowHeadersAreCutAndHealthAnswersMeanwhile) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  constexpr int kIdle = 1000, kSlow = 500;
  // Both ends of every connection live in this process.
  rlim_t want = 2 * (kIdle + kSlow) + 256;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < want) GTEST_SKIP() << "needs " << want << " descriptors";

  std::vector<std::unique_ptr<Conn>> idle, slow;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Conn>(port(), 5s));
    ASSERT_TRUE(idle.back()->connected());
  }
  const std::string header = get("/health", "X-Slow: " + std::string(100, 's') + "\r\n");
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(port(), 5s));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send(header.substr(0, 1)));
  }

  auto probe = [&] {
    Conn c(port(), 5s);
    if (!c.send(get("/health"))) return 0;
    auto a = c.read();
    return a ? a->status : 0;
  };
  EXPECT_EQ(probe(), 200);

  // A byte every 200 ms from each slow client for 3 s: three times the header time-out.
  std::vector<bool> cut(kSlow, false);
  std::size_t sent = 1;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    ++sent;
    for (int i = 0; i < kSlow; ++i) {
      if (cut[i]) continue;
      if (slow[i]->closedWithin(0ms) || !slow[i]->send(header.substr(sent, 1))) cut[i] = true;
    }
  }
  int stillOpen = 0;
  for (int i = 0; i < kSlow; ++i) stillOpen += !(cut[i] || slow[i]->closedWithin(0ms));
  EXPECT_EQ(stillOpen, 0) << "slow clients kept their connections past the header time-out";
  EXPECT_EQ(probe(), 200);

  // The idle connections wait under the idle time-out, not the header one.
  int idleClosed = 0;
  for (auto& c : idle) idleClosed += c->closedWithin(0ms);
  EXPECT_EQ(idleClosed, 0);
}

// Stopping lets a request that is running finish and answer, closes idle connections and
// takes no new ones.
TEST(HttpServer, StopLetsARunningRequestFinish) {
  auto router = testRouter();
  auto server = web::HttpServer::listen("127.0.0.1:0", *router, fastOptions());
  ASSERT_TRUE(server) << server.error();
  (*server)->start();
  auto port = (*server)->port();

  Conn idle(port);
  ASSERT_TRUE(idle.send(get("/health")));
  ASSERT_TRUE(idle.read());

  Conn running(port);
  ASSERT_TRUE(running.send(get("/slow")));
  std::this_thread::sleep_for(150ms);  // the handler is asleep now
  std::jthread stopper([&] { (*server)->stop(); });

  auto a = running.read();
  ASSERT_TRUE(a) << "the running request was dropped";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "slow done");
  EXPECT_EQ(a->header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(idle.closedWithin(1s));
  Conn late(port, 1s);
  EXPECT_FALSE(late.connected() && late.send(get("/health")) && late.read());
}

}  // namespace
