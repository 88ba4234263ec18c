// The single-instance guard over real loopback sockets, on a free port of the test's.
#include "marrowkit/src/single_instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/harness.h"
#include "support/private_services.h"

namespace {

using namespace std::chrono_literals;
using marrowkit::SingleInstanceGuard;

// A plain client socket: connected to the port, then told what to do.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Acquired {
  bool done = false;
  std::unique_ptr<SingleInstanceGuard> guard;
};

std::unique_ptr<Acquired> acquire(engine::testing::Harness& h, std::uint16_t port,
                                  std::chrono::milliseconds idle = 2s) {
  auto a = std::make_unique<Acquired>();
  auto* raw = a.get();
  SingleInstanceGuard::acquire(
      [raw](std::unique_ptr<SingleInstanceGuard> g) {
        raw->guard = std::move(g);
        raw->done = true;
      },
      port, idle);
  EXPECT_TRUE(h.runUntil([raw] { return raw->done; }, 5s));
  return a;
}

TEST(SingleInstance, TheSecondLauncherActivatesTheFirst) {
  engine::testing::Harness h;
  auto port = std::uint16_t(testsupport::freePort());
  auto first = acquire(h, port);
  ASSERT_TRUE(first->guard) << "the first launcher owns the port";
  int activations = 0;
  first->guard->onActivate([&] { ++activations; });
  first->guard->onActivate([&] { activations += 100; });  // the first callback stays

  auto second = acquire(h, port);
  EXPECT_FALSE(second->guard) << "a second launcher gets nothing";
  EXPECT_TRUE(h.runUntil([&] { return activations == 1; }, 5s)) << activations;
}

// Whatever a connection does, it counts once its peer closes it or falls silent.
TEST(SingleInstance, ConnectionsActivateWhenClosedOrSilent) {
  engine::testing::Harness h;
  auto port = std::uint16_t(testsupport::freePort());
  auto first = acquire(h, port, 600ms);
  ASSERT_TRUE(first->guard);
  int activations = 0;
  first->guard->onActivate([&] { ++activations; });

  // Closed at once: at once.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.runUntil([&] { return activations == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Silent and open: after the idle time.
  fd = connectTo(port);
  ASSERT_GE(fd, 0);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.runUntil([&] { return activations == 2; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ::close(fd);
}

// The port held by another program: the launcher tells it and gives up.
TEST(SingleInstance, APortHeldElsewhereGetsTheMessage) {
  engine::testing::Harness h;
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  auto port = ntohs(addr.sin_port);

  auto second = acquire(h, port);
  EXPECT_FALSE(second->guard);
  int conn = ::accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "ACTIVATE\n");
  ::close(conn);
  ::close(server);
}

// A launcher started right after another ended binds although the old one's activation
// connections linger in TIME_WAIT.
TEST(SingleInstance, ALauncherRightAfterAnotherBinds) {
  engine::testing::Harness h;
  auto port = std::uint16_t(testsupport::freePort());
  {
    auto first = acquire(h, port, 200ms);
    ASSERT_TRUE(first->guard);
    int activations = 0;
    first->guard->onActivate([&] { ++activations; });
    // The server side closes first, so the TIME_WAIT is on the listener's port.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(h.runUntil([&] { return activations == 1; }, 5s));
    h.runFor(100ms);
    ::close(fd);
  }
  auto next = acquire(h, port);
  EXPECT_TRUE(next->guard) << "the port could not be bound again";
}

}  // namespace
