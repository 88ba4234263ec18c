// The HTTP client against a local server (http_server.py) and against sockets that never
// answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>

#include "engine/engine.h"
#include "loop.h"

using namespace std::chrono_literals;
using services_test::runFor;
using services_test::runUntil;

namespace {

// Exercises engine::httpSend over loopback and compares received bodies with a byte pattern
// computed here, where the byte at offset i is i % 251. Most tests go through send(), which starts
// a transfer, drives the Qt loop until onDone and returns what the handlers recorded. Tests about
// callback timing, cancelling or dropping the handle call httpSend with handlers of their own. One
// server process, started before the first test, serves the whole suite, while SilentListener
// stands in for peers that never answer. Handlers run from the event loop, so every test has to
// keep it turning.
std::string pattern(std::size_t first, std::size_t count) {
  std::string bytes;
  // The index is the offset in the whole body, so a range can be checked alone: pattern(990, 10)
  // starts at 990 % 251 = 237 and ends at 246. As 251 is prime, the repeat does not line up with
  // pieces of 1000 or 10000 bytes, and a lost or swapped piece shows.
  for (std::size_t i = first; i < first + count; ++i) bytes.push_back(char(i % 251));
  return bytes;
}

// Everything a transfer reported.
struct Outcome {
  // Stays empty when the transfer ended before any response head.
  std::optional<engine::HttpHead> head;
  std::string body;
  int chunks = 0;
  bool done = false;
  // Empty both while the transfer runs and after a success, so it means something only once done
  // is set.
  std::optional<std::string> error;
  // Measured from just before httpSend until the loop noticed the end, which makes it fit for
  // lower bounds only.
  qint64 elapsedMs = 0;
};

// A listening socket that never accepts: connections complete in the kernel and then nothing
// answers. With a backlog of 0 and the queue filled first, further connects get no answer at
// all and stay in the connect phase.
class SilentListener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back.
  explicit SilentListener(bool fillQueue) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Linux still queues one connection at backlog 0, so four attempts are more than enough to
    // fill the queue.
    for (int i = 0; fillQueue && i < 4; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor.
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(client);
    }
    if (fillQueue) ::usleep(100'000);  // the handshakes that can complete have completed
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Held open until the destructor; empty when the queue was not filled.
  std::vector<int> fillers_;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new QProcess;
    server_->start(PYTHON3, {SERVICES_TEST_DIR "/http_server.py"});
    ASSERT_TRUE(server_->waitForReadyRead(10000)) << "the test HTTP server did not start";
    // The server's first output line is its port. toInt gives 0 for anything that is not a number,
    // which the next check catches.
    port_ = server_->readLine().trimmed().toInt();
    ASSERT_GT(port_, 0);
  }
  static void TearDownTestSuite() {
    server_->kill();
    // Reaps the killed child before the QProcess is deleted.
    server_->waitForFinished();
    delete server_;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Sends the request and runs the loop until its end.
  static Outcome send(engine::HttpRequest request) {
    // Shared with the handlers: if the wait below times out, the transfer may still report after
    // this function has returned, and then needs a live Outcome.
    auto outcome = std::make_shared<Outcome>();
    QElapsedTimer clock;
    clock.start();
    auto transfer = engine::httpSend(
        request, {.onHead = [outcome](const engine::HttpHead& head) { outcome->head = head; },
                  .onData =
                      [outcome](std::string_view chunk) {
                        // The chunk is only a view, so its bytes are copied during the call.
                        outcome->body += chunk;
                        ++outcome->chunks;
                      },
                  .onDone =
                      [outcome](std::optional<std::string> error) {
                        outcome->done = true;
                        outcome->error = std::move(error);
                      }});
    // ASSERT cannot be used in a function that returns a value. After a timeout the caller gets an
    // Outcome with done false and no error.
    EXPECT_TRUE(runUntil([&] { return outcome->done; }, 20s)) << request.url;
    outcome->elapsedMs = clock.elapsed();
    return *outcome;
  }

  static inline QProcess* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(HttpTest, GetStreamsTheBodyInChunksAsItArrives) {
  auto outcome = send({.url = url("/bytes?n=300000&chunk=60000&pause=40")});
  ASSERT_FALSE(outcome.error) << *outcome.error;
  ASSERT_TRUE(outcome.head);
  EXPECT_EQ(outcome.head->status, 200);
  EXPECT_EQ(outcome.head->header("content-length"), "300000");
  EXPECT_EQ(outcome.body, pattern(0, 300000));
  // Five pieces are asked for, but TCP keeps no write boundaries: they may arrive joined or split,
  // so only "more than one" can be relied on.
  EXPECT_GT(outcome.chunks, 1);
}

TEST_F(HttpTest, AnswersThatAreNotPlainBodies) {
  struct Case {
    std::string name;
    engine::HttpRequest request;
    int status;
    std::string body;
    // Both are empty in cases that check no header.
    std::optional<std::string> header, headerValue;
  };
  // Range ends are inclusive: bytes=100-199 is 100 bytes, hence pattern(100, 100), and the open
  // range 990- of 1000 bytes leaves 10. A 503 or 404 counts as a completed transfer with a status,
  // not as an error. The redirect leads to /bytes?n=10, so following it yields pattern(0, 10).
  std::vector<Case> cases = {
      {"HEAD has a head only",
       {.method = "HEAD", .url = url("/bytes?n=1000")},
       200,
       "",
       "Content-Length",
       "1000"},
      {"Range gives the part",
       {.url = url("/bytes?n=1000"), .headers = {{"Range", "bytes=100-199"}}},
       206,
       pattern(100, 100),
       "Content-Range",
       "bytes 100-199/1000"},
      {"open Range",
       {.url = url("/bytes?n=1000"), .headers = {{"Range", "bytes=990-"}}},
       206,
       pattern(990, 10),
       "Content-Range",
       "bytes 990-999/1000"},
      {"503 is a status", {.url = url("/status?code=503")}, 503, "status 503", {}, {}},
      {"404 is a status", {.url = url("/status?code=404")}, 404, "status 404", {}, {}},
      {"redirect followed", {.url = url("/redirect")}, 200, pattern(0, 10), {}, {}},
      {"redirect not followed",
       {.url = url("/redirect"), .followRedirects = false},
       302,
       "moved",
       "location",
       "/bytes?n=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = send(c.request);
    EXPECT_FALSE(outcome.error) << outcome.error.value_or("");
    // Has to be fatal, since the lines below dereference the head.
    ASSERT_TRUE(outcome.head);
    EXPECT_EQ(outcome.head->status, c.status);
    EXPECT_EQ(outcome.body, c.body);
    if (c.header) {
      EXPECT_EQ(outcome.head->header(*c.header), c.headerValue);
    }
  }
}

TEST_F(HttpTest, SendsTheRequestHeadersAndAsksForUnencodedBytes) {
  auto outcome = send({.url = url("/headers"), .headers = {{"X-Probe", "yes"}}});
  ASSERT_FALSE(outcome.error);
  EXPECT_NE(outcome.body.find("X-Probe: yes\n"), std::string::npos) << outcome.body;
  // The request above does not set this header, so it must come from the engine.
  EXPECT_NE(outcome.body.find("Accept-Encoding: identity\n"), std::string::npos) << outcome.body;
}

TEST_F(HttpTest, RefusedConnectionIsAnErrorReportedAfterTheCallReturned) {
  const std::uint16_t port = services_test::closedPort();
  bool returned = false, calledEarly = false, done = false, head = false;
  std::optional<std::string> error;
  auto transfer = engine::httpSend({.url = "http://127.0.0.1:" + std::to_string(port) + "/"},
                                   {.onHead = [&](const engine::HttpHead&) { head = true; },
                                    .onDone =
                                        [&](std::optional<std::string> e) {
                                          // True only if onDone runs inside httpSend, before the
                                          // line after the call has set returned.
                                          calledEarly = !returned;
                                          done = true;
                                          error = std::move(e);
                                        }});
  returned = true;
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(calledEarly);
  EXPECT_FALSE(head);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("refused"), std::string::npos) << *error;
}

TEST_F(HttpTest, EachLimitEndsItsOwnPhase) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> silentPort;  // else the test server
    bool fillQueue;
    std::string path;
    std::chrono::milliseconds connect, receive;
    std::string errorStart;
    // Lower bound on the elapsed time, which catches a limit that fires too early.
    std::chrono::milliseconds atLeast;
  };
  // Both must stay alive through the loop below, as their ports are used there.
  SilentListener neverAnswers(false), neverConnects(true);
  std::vector<Case> cases = {
      {"accepted, never answered: the receive limit, not the connect limit", neverAnswers.port(),
       false, "/", 3000ms, 400ms, "receive timeout: no response head", 400ms},
      {"slow head",
       {},
       false,
       "/slowhead?ms=3000",
       3000ms,
       400ms,
       "receive timeout: no response head",
       400ms},
      {"stall in the body",
       {},
       false,
       "/stall?ms=3000",
       3000ms,
       400ms,
       "receive timeout: no more of the body",
       400ms},
      {"the connection never completes: the connect limit", neverConnects.port(), true, "/", 400ms,
       3000ms, "connect timeout", 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address =
        c.silentPort ? "http://127.0.0.1:" + std::to_string(*c.silentPort) + c.path : url(c.path);
    // In each case one limit is 400 ms and the other 3000 ms; the error text tells which of them
    // ended the transfer.
    auto outcome = send({.url = address, .connectTimeout = c.connect, .receiveTimeout = c.receive});
    ASSERT_TRUE(outcome.error);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(outcome.error->rfind(c.errorStart, 0), 0u) << *outcome.error;
    EXPECT_GE(outcome.elapsedMs, c.atLeast.count());
  }
}

TEST_F(HttpTest, ReceiveLimitRestartsWithEveryPieceOfTheBody) {
  // Eight pieces 150 ms apart take over a second in all, each wait well under the limit.
  auto outcome = send({.url = url("/bytes?n=80000&chunk=10000&pause=150"),
                       .connectTimeout = 400ms,
                       .receiveTimeout = 600ms});
  EXPECT_FALSE(outcome.error) << outcome.error.value_or("");
  EXPECT_EQ(outcome.body, pattern(0, 80000));
  // Eight pieces have seven gaps, 7 * 150 = 1050 ms, which is beyond both the 600 ms receive limit
  // and the 400 ms connect limit.
  EXPECT_GE(outcome.elapsedMs, 1000);
}

TEST_F(HttpTest, CancelStopsEveryHandler) {
  struct Case {
    std::string name;
    bool afterFirstChunk;
  };
  for (const auto& c : std::vector<Case>{{"at once", false}, {"from inside onData", true}}) {
    SCOPED_TRACE(c.name);
    int heads = 0, chunks = 0, dones = 0;
    // Declared before the call because onData cancels through it. That works only as handlers run
    // after httpSend has returned and the handle is assigned.
    std::shared_ptr<engine::HttpTransfer> transfer;
    transfer = engine::httpSend({.url = url("/bytes?n=200000&chunk=1000&pause=10")},
                                {.onHead = [&](const engine::HttpHead&) { ++heads; },
                                 .onData =
                                     [&](std::string_view) {
                                       ++chunks;
                                       if (c.afterFirstChunk) transfer->cancel();
                                     },
                                 .onDone = [&](std::optional<std::string>) { ++dones; }});
    if (!c.afterFirstChunk) transfer->cancel();
    // The body is 200 pieces 10 ms apart, about 2 s, so plenty more would arrive within 1500 ms if
    // cancelling from onData did not stop it.
    runFor(c.afterFirstChunk ? 1500ms : 300ms);
    EXPECT_EQ(chunks, c.afterFirstChunk ? 1 : 0);
    EXPECT_EQ(heads, c.afterFirstChunk ? 1 : 0);
    // Cancelling is not reported as an end, neither as success nor as an error.
    EXPECT_EQ(dones, 0);
  }
}

TEST_F(HttpTest, TransferRunsOnWhenTheHandleIsDropped) {
  bool done = false;
  std::string body;
  // The returned handle is discarded at once, so the transfer has to keep itself and its handlers
  // alive until onDone.
  engine::httpSend({.url = url("/bytes?n=5000&chunk=1000&pause=20")},
                   {.onData = [&](std::string_view chunk) { body += chunk; },
                    .onDone = [&](std::optional<std::string>) { done = true; }});
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(body, pattern(0, 5000));
}

}  // namespace
