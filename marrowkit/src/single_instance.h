// Keeps one launcher per machine: the first one listens on a loopback port, a later one tells
// it to come to the front and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/engine.h"

namespace marrowkit {

class SingleInstanceGuard {
 public:
  static constexpr std::uint16_t kPort = 39284;

  // Yields a guard when this process is the first launcher, or nothing (after telling the
  // running one, with "ACTIVATE\n", to come to the front; failures there are swallowed) when
  // the port is taken. port and idle are for tests.
  static void acquire(std::function<void(std::unique_ptr<SingleInstanceGuard>)> done,
                      std::uint16_t port = kPort,
                      std::chrono::milliseconds idle = std::chrono::seconds(2));

  // Starts answering activations: every accepted connection is read until its peer closes it
  // or nothing came for the idle time, then closed, then callback runs. A second call keeps
  // the first callback.
  void onActivate(std::function<void()> callback);

  std::uint16_t port() const { return listener_->port(); }

 private:
  SingleInstanceGuard(std::shared_ptr<engine::TcpListener> listener, std::chrono::milliseconds idle)
      : listener_(std::move(listener)), idle_(idle) {}

  std::shared_ptr<engine::TcpListener> listener_;
  std::chrono::milliseconds idle_;
  bool subscribed_ = false;
};

}  // namespace marrowkit
