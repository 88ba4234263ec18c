// How a TCP connection's end reaches the logic, the same over every backend's sockets: onEnd
// hears of it once (nothing when the peer closed, else the error's text), after what arrived
// before it went to onData; after the connection's own close() neither handler is called
// again; a handler set only after the end still hears of it, as a later event.
//
// A backend's connection derives from it (as Connection) and supplies deliver(), which hands
// what arrived to onData_, and a static post(fn), which runs fn as a later event of the UI
// thread; it is a std::enable_shared_from_this of itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"

namespace engine::core {

template <class Connection>
class ConnectionEnd : public TcpConnection {
 public:
  void onEnd(std::function<void(std::optional<std::string>)> handler) override {
    onEnd_ = std::move(handler);
    if (ended_ && !closedByUs_ && !endReported_)
      Connection::post([weak = self().weak_from_this()] {
        if (auto connection = weak.lock()) connection->reportEnd();
      });
  }

 protected:
  // The peer closed, the socket failed or the idle limit passed: what arrived before the end
  // is handed over first, then the data handler goes (handlers often hold the connection).
  // The caller reports the end with reportEnd once its socket is settled.
  void endArrived(std::optional<std::string> error) {
    self().deliver();
    ended_ = true;
    onData_ = {};
    endError_ = std::move(error);
  }

  // Tells onEnd of the end, once, when it is set; bytes still waiting for a late onData come
  // first.
  void reportEnd() {
    if (endReported_ || !onEnd_) return;
    endReported_ = true;
    self().deliver();
    auto handler = std::move(onEnd_);
    onData_ = {};
    handler(endError_);
  }

  // Our own close(): neither handler is called any more.
  void closedHere() {
    closedByUs_ = true;
    ended_ = true;
    onData_ = {};
    onEnd_ = {};
  }

  std::function<void(std::string_view)> onData_;
  std::function<void(std::optional<std::string>)> onEnd_;
  bool ended_ = false, closedByUs_ = false, endReported_ = false;
  std::optional<std::string> endError_;

 private:
  Connection& self() { return static_cast<Connection&>(*this); }
};

}  // namespace engine::core
