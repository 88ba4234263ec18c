// TCP listeners and connections over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>

#include "engine/engine.h"
#include "loop.h"

using namespace std::chrono_literals;
using services_test::runFor;
using services_test::runUntil;

namespace {

using Connection = std::shared_ptr<engine::TcpConnection>;

// Tests engine::tcpListen and engine::tcpConnect with both ends in this process on loopback.
// listen() and connect() unwrap the engine's results, Seen records what one end receives, and Pair
// joins a listener with one accepted connection. Both ends share a single Qt loop, so data, ends
// and confirmations move only while runUntil or runFor turns it. Handlers refer to local state,
// which has to outlive the connection or see it closed first. Raw sockets serve where a peer must
// not answer.
std::shared_ptr<engine::TcpListener> listen(std::uint16_t port = 0, bool reuse = true) {
  auto listener = engine::tcpListen("127.0.0.1", port, reuse);
  EXPECT_TRUE(listener) << (listener ? "" : listener.error().second);
  return listener ? *listener : nullptr;
}

// Blocks the test, not the loop, until the callback came. The wait of 10 s is longer than the
// default timeout, so the callback has run before the result it refers to goes away. A failure is
// recorded and gives a null pointer.
Connection connect(std::uint16_t port, std::chrono::milliseconds timeout = 2s) {
  std::optional<std::expected<Connection, std::string>> result;
  engine::tcpConnect("127.0.0.1", port, timeout, [&](auto r) { result = std::move(r); });
  EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result && *result) << (result && !*result ? result->error() : "");
  return result && *result ? **result : nullptr;
}

// One end of a connection with what it saw.
struct Seen {
  std::string bytes;
  // Separate from error, because a regular end by the peer carries none.
  bool ended = false;
  std::optional<std::string> error;
  // The handlers hold a pointer to this object, so it must neither move nor die while the
  // connection can still report.
  void watch(const Connection& connection) {
    connection->onData([this](std::string_view b) { bytes += b; });
    connection->onEnd([this](std::optional<std::string> e) {
      ended = true;
      error = std::move(e);
    });
  }
};

// A listener and one accepted connection, its handlers set at acceptance.
struct Pair {
  std::shared_ptr<engine::TcpListener> listener = listen();
  Connection server, client;
  Seen serverSeen, clientSeen;
  Pair() {
    // Set before connecting, so the server's handlers are in place before its first bytes are
    // handled.
    listener->onAccept([this](Connection c) {
      server = c;
      serverSeen.watch(c);
    });
    client = connect(listener->port());
    clientSeen.watch(client);
    // The kernel completes the client's connect on its own, so the client can be ready before
    // onAccept has run; this wait covers the gap.
    EXPECT_TRUE(runUntil([this] { return server != nullptr; }));
  }
  // Open connections keep themselves: close them before the handlers' state goes.
  ~Pair() {
    if (server) server->close();
    if (client) client->close();
  }
};

TEST(TcpTest, AcceptedConnectionEchoesAndWritesAreConfirmed) {
  auto listener = listen();
  listener->onAccept([](Connection c) {
    // The view is turned into a string of its own before it is written back.
    c->onData([c](std::string_view bytes) { c->write(std::string(bytes)); });
  });
  auto client = connect(listener->port());
  Seen seen;
  seen.watch(client);
  std::vector<std::optional<std::string>> confirmations;
  client->write("hello ", [&](auto e) { confirmations.push_back(e); });
  client->write("world", [&](auto e) { confirmations.push_back(e); });
  // Compared as one string, because TCP may join or split the two writes.
  ASSERT_TRUE(runUntil([&] { return seen.bytes == "hello world"; })) << seen.bytes;
  // An empty optional confirms a write without error; one is expected for each of the two.
  EXPECT_EQ(confirmations, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  client->close();
  runFor(50ms);  // the echoing side sees the close and ends
}

TEST(TcpTest, PeerCloseDeliversTheLastBytesThenEndsWithoutError) {
  Pair pair;
  pair.client->write("bye");
  // Closing right after the write must not discard bytes that are still on their way out.
  pair.client->close();
  ASSERT_TRUE(runUntil([&] { return pair.serverSeen.ended; }));
  EXPECT_EQ(pair.serverSeen.bytes, "bye");
  EXPECT_FALSE(pair.serverSeen.error);
  runFor(100ms);
  EXPECT_FALSE(pair.clientSeen.ended) << "no onEnd after our own close";
}

TEST(TcpTest, IdleLimitEndsOnlyASilentConnection) {
  Pair pair;
  // The limit is set on the server's end only; the client's end later just sees the connection
  // close.
  pair.server->setIdleLimit(300ms);
  // Bytes every 100 ms keep it open past the limit.
  for (int i = 0; i < 6; ++i) {
    pair.client->write("x");
    runFor(100ms);
  }
  // Six rounds of 100 ms make 600 ms, twice the limit, so a limit counted from the start would
  // have ended the connection by now.
  EXPECT_FALSE(pair.serverSeen.ended);
  EXPECT_EQ(pair.serverSeen.bytes, "xxxxxx");
  ASSERT_TRUE(runUntil([&] { return pair.serverSeen.ended; }, 2s));
  EXPECT_EQ(pair.serverSeen.error, "idle");
  ASSERT_TRUE(runUntil([&] { return pair.clientSeen.ended; }, 2s));
}

TEST(TcpTest, HandlersSetLateStillGetWhatArrived) {
  auto listener = listen();
  auto client = connect(listener->port());
  client->write("early");
  client->close();
  runFor(200ms);  // connection and bytes wait in the listener, then the peer closed
  Connection server;
  // The connection was made before this handler existed, so the listener has to hold it back and
  // hand it over now.
  listener->onAccept([&](Connection c) { server = c; });
  ASSERT_TRUE(runUntil([&] { return server != nullptr; }));
  // Accepted but still without handlers: the bytes and the end both have to be kept.
  runFor(100ms);
  // onEnd before onData: the bytes still come first.
  Seen seen;
  server->onEnd([&](std::optional<std::string> e) {
    seen.ended = true;
    seen.error = std::move(e);
  });
  server->onData([&](std::string_view b) {
    EXPECT_FALSE(seen.ended);
    seen.bytes += b;
  });
  ASSERT_TRUE(runUntil([&] { return seen.ended; }));
  EXPECT_EQ(seen.bytes, "early");
  EXPECT_FALSE(seen.error);
}

TEST(TcpTest, WriteAfterCloseReportsAnError) {
  Pair pair;
  pair.client->close();
  // The outer optional tells that the callback ran, the inner one holds its error.
  std::optional<std::optional<std::string>> outcome;
  pair.client->write("late", [&](auto e) { outcome = e; });
  EXPECT_FALSE(outcome) << "done is not called from inside write";
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
  // Being called is not enough: the inner optional must hold an error.
  EXPECT_TRUE(*outcome);
}

TEST(TcpTest, ConnectFailures) {
  const std::uint16_t closedPort = services_test::closedPort();

  // Backlog 0 and a full queue: a further connect gets no answer.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(full, 0);
  // getsockname reads and writes the length, so it needs a variable.
  socklen_t length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, as the attempts beyond the queue would otherwise hang the test.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ::usleep(100'000);

  struct Case {
    std::string name;
    std::uint16_t port;
    std::string errorPart;
  };
  for (const auto& c : std::vector<Case>{{"refused", closedPort, "refused"},
                                         {"no answer", ntohs(address.sin_port), "timeout"}}) {
    SCOPED_TRACE(c.name);
    std::optional<std::expected<Connection, std::string>> result;
    // The 400 ms limit ends the unanswered attempt well within the 3 s wait; the refused one fails
    // without needing it.
    engine::tcpConnect("127.0.0.1", c.port, 400ms, [&](auto r) { result = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 3s));
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().find(c.errorPart), std::string::npos) << result->error();
  }
  // Closed only after the loop, since the "no answer" case depends on the queue staying full.
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST(TcpTest, BindErrorsAreTold) {
  // Has to stay alive through the loop, or its port would be free again.
  auto first = listen();
  struct Case {
    std::string name, host;
    std::uint16_t port;
    bool reuse;
    engine::BindError kind;
  };
  // Reuse does not let two live listeners share a port on Linux, so the first two cases expect the
  // same error.
  std::vector<Case> cases = {
      {"second live listener, reuse", "127.0.0.1", first->port(), true,
       engine::BindError::kAddressInUse},
      {"second live listener, no reuse", "127.0.0.1", first->port(), false,
       engine::BindError::kAddressInUse},
      {"an address of no interface here", "203.0.113.7", 0, true, engine::BindError::kOther},
      {"not an address", "no such host", 0, true, engine::BindError::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = engine::tcpListen(c.host, c.port, c.reuse);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().first, c.kind) << second.error().second;
  }
}

// After the listener ended, its port still has a connection in TIME_WAIT (the listening side
// closed first). Binding then works with reuse and only with it; Qt's own listen sets the
// option itself on Unix, which is why the engine binds the socket on its own.
TEST(TcpTest, RebindingWhileAnOldConnectionLingers) {
  std::uint16_t port = 0;
  {
    // The block ends the listener too, so that afterwards only the lingering connection can stand
    // in the way of a bind.
    Pair pair;
    port = pair.listener->port();
    // The side that closes first is the one that ends up in TIME_WAIT, so this must be the server,
    // whose local port is the listener's.
    pair.server->close();
    ASSERT_TRUE(runUntil([&] { return pair.clientSeen.ended; }));
    runFor(100ms);  // the client's FIN went back: the server's side sits in TIME_WAIT
  }
  runFor(50ms);

  auto noReuse = engine::tcpListen("127.0.0.1", port, false);
  // If this bind succeeds, the lingering connection is missing and the later binds would prove
  // nothing.
  ASSERT_FALSE(noReuse) << "no TIME_WAIT connection to test with";
  EXPECT_EQ(noReuse.error().first, engine::BindError::kAddressInUse);

  {
    // In a block of its own, so that the port is released before the engine binds it below.
    QTcpServer qtServer;
    EXPECT_TRUE(qtServer.listen(QHostAddress::LocalHost, port)) << "Qt sets SO_REUSEADDR";
  }
  auto reuse = engine::tcpListen("127.0.0.1", port, true);
  ASSERT_TRUE(reuse) << reuse.error().second;
  // And the rebound listener works.
  Seen seen;
  (*reuse)->onAccept([&](Connection c) { seen.watch(c); });
  auto client = connect(port);
  client->write("again");
  ASSERT_TRUE(runUntil([&] { return seen.bytes == "again"; }));
  client->close();
  // Waits for the end so that no handler can still refer to seen when it goes out of scope.
  ASSERT_TRUE(runUntil([&] { return seen.ended; }));
}

}  // namespace
