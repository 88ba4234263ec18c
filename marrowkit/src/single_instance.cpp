#include "marrowkit/src/single_instance.h"

namespace marrowkit {

namespace {
constexpr auto kConnectLimit = std::chrono::seconds(2);
}

void SingleInstanceGuard::acquire(std::function<void(std::unique_ptr<SingleInstanceGuard>)> done,
                                  std::uint16_t port, std::chrono::milliseconds idle) {
  auto& rt = engine::Runtime::get();
  // Old activation connections of an earlier launcher may still linger on the port: the
  // address may be reused, while a second live listener is still refused.
  auto listener = engine::tcpListen("127.0.0.1", port, true);
  if (listener) {
    auto guard = std::make_shared<std::unique_ptr<SingleInstanceGuard>>(
        new SingleInstanceGuard(*listener, idle));
    rt.post([done = std::move(done), guard] { done(std::move(*guard)); });
    return;
  }
  // The port is taken: tell whoever holds it, and end. Every failure here is swallowed.
  engine::tcpConnect(
      "127.0.0.1", port, kConnectLimit,
      [done = std::move(done)](
          std::expected<std::shared_ptr<engine::TcpConnection>, std::string> connected) mutable {
        if (!connected) return done(nullptr);
        auto conn = *connected;
        conn->write("ACTIVATE\n", [conn, done = std::move(done)](auto) mutable {
          conn->close();
          done(nullptr);
        });
      });
}

void SingleInstanceGuard::onActivate(std::function<void()> callback) {
  if (subscribed_) return;
  subscribed_ = true;
  auto idle = idle_;
  listener_->onAccept(
      [idle, callback = std::move(callback)](std::shared_ptr<engine::TcpConnection> conn) {
        // Whatever comes is read and dropped: any connection counts as an activation once its
        // peer closes it or falls silent.
        conn->setIdleLimit(idle);
        conn->onData([](std::string_view) {});
        conn->onEnd([conn, callback](std::optional<std::string>) {
          // The engine lets go of a connection's handlers at its end, and with them of conn.
          conn->close();
          callback();
        });
      });
}

}  // namespace marrowkit
