// TCP on Winsock. Every socket is served by a thread of its own that waits on the socket's
// network events (WSAEventSelect) and on a wake-up event of ours: a connection's thread reads,
// writes what the UI thread queued, keeps the idle limit and closes; a listener's thread
// accepts. What they see is handed to the UI thread with postToUi, in order. The UI thread
// never touches a socket after handing it to its thread.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "connection_end.h"
#include "engine/engine.h"
#include "services_loop.h"
#include "services_win.h"
#include "socket_address.h"
#include "unicode_win.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;
using win::postToUi;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string socketErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by the peer";
    case WSAECONNABORTED:
      return "connection aborted";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEHOSTUNREACH:
      return "host unreachable";
    case WSAENETUNREACH:
      return "network unreachable";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEACCES:
      return "the address is taken exclusively or access is denied";
    case WSAEADDRNOTAVAIL:
      return "the address is not available here";
    default:
      return win::systemErrorText(DWORD(code));
  }
}

// A socket handle of our own: not inherited by child processes (a child holding a listening
// socket would keep the port taken after we closed it).
SOCKET openSocket(int family) {
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// ---- A connection ----

class Connection;

// What a connection's thread and the UI thread share.
struct ConnectionIo {
  SOCKET socket = INVALID_SOCKET;
  win::UniqueHandle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::string>> writes;  // queued by the UI thread
  bool closeWanted = false;
  std::chrono::milliseconds idleLimit{0};
  bool idleRestart = false;

  void tell() { SetEvent(wake.get()); }
};

class Connection final : public core::ConnectionEnd<Connection>,
                         public std::enable_shared_from_this<Connection> {
 public:
  static void post(std::function<void()> fn) { postToUi(std::move(fn)); }

  explicit Connection(SOCKET socket) : io_(std::make_shared<ConnectionIo>()) {
    io_->socket = socket;
  }

  // Starts the socket's thread; an open connection keeps itself until its end. Called before
  // the connection is handed to anyone.
  void attach() {
    self_ = shared_from_this();
    std::thread([io = io_, weak = weak_from_this()] { serve(io, weak); }).detach();
  }

  void onData(std::function<void(std::string_view)> handler) override {
    onData_ = std::move(handler);
    if (!pending_.empty())
      postToUi([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
      });
  }

  void setIdleLimit(std::chrono::milliseconds limit) override {
    if (ended_) return;
    {
      std::lock_guard lock(io_->mutex);
      io_->idleLimit = limit;
      io_->idleRestart = true;
    }
    io_->tell();
  }

  void write(std::string bytes, std::function<void(std::optional<std::string>)> done) override {
    if (ended_) {
      if (done) postToUi([done = std::move(done)] { done("the connection is closed"); });
      return;
    }
    std::uint64_t id = ++lastWrite_;
    writes_.emplace_back(id, std::move(done));
    {
      std::lock_guard lock(io_->mutex);
      io_->writes.emplace_back(id, std::move(bytes));
    }
    io_->tell();
  }

  void close() override {
    if (ended_) return;
    closedHere();
    {
      std::lock_guard lock(io_->mutex);
      io_->closeWanted = true;
    }
    io_->tell();
  }

 private:
  friend class core::ConnectionEnd<Connection>;

  // ---- The socket's thread ----

  static void serve(std::shared_ptr<ConnectionIo> io, std::weak_ptr<Connection> weak) {
    auto post = [&weak](auto fn) {
      postToUi([weak, fn = std::move(fn)]() mutable {
        if (auto self = weak.lock()) fn(*self);
      });
    };
    win::UniqueHandle events(WSACreateEvent());
    WSAEventSelect(io->socket, events.get(), FD_READ | FD_WRITE | FD_CLOSE);
    std::deque<std::pair<std::uint64_t, std::string>> outgoing;
    std::size_t sentOfFirst = 0;
    std::chrono::milliseconds idleLimit{0};
    Clock::time_point lastActivity = Clock::now();
    bool closing = false;
    std::optional<std::string> endError;
    bool ended = false;
    std::string buffer(64 << 10, '\0');

    while (!ended) {
      {
        std::lock_guard lock(io->mutex);
        while (!io->writes.empty()) {
          outgoing.push_back(std::move(io->writes.front()));
          io->writes.pop_front();
        }
        closing = io->closeWanted;
        idleLimit = io->idleLimit;
        if (io->idleRestart) lastActivity = Clock::now();
        io->idleRestart = false;
      }
      // Hands queued bytes to the system as far as it takes them now.
      while (!outgoing.empty()) {
        auto& [id, bytes] = outgoing.front();
        int count = 0;
        if (sentOfFirst < bytes.size()) {
          count = send(io->socket, bytes.data() + sentOfFirst,
                       int(std::min<std::size_t>(bytes.size() - sentOfFirst, 1 << 20)), 0);
          if (count == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) break;
            endError = socketErrorText(code);
            ended = true;
            break;
          }
        }
        sentOfFirst += std::size_t(count);
        if (sentOfFirst < bytes.size()) continue;
        post([id = id](Connection& c) { c.written(id); });
        outgoing.pop_front();
        sentOfFirst = 0;
      }
      if (ended) break;
      if (closing && outgoing.empty()) {
        shutdown(io->socket, SD_SEND);
        break;
      }

      DWORD wait = INFINITE;
      if (idleLimit.count() > 0 && !closing) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastActivity + idleLimit -
                                                                          Clock::now());
        if (left.count() <= 0) {
          endError = "idle";
          break;
        }
        wait = DWORD(left.count());
      }
      HANDLE handles[] = {events.get(), io->wake.get()};
      DWORD which = WaitForMultipleObjects(2, handles, FALSE, wait);
      if (which != WAIT_OBJECT_0) continue;  // woken by the UI thread, or a limit to look at

      WSANETWORKEVENTS happened{};
      WSAEnumNetworkEvents(io->socket, events.get(), &happened);
      if (!(happened.lNetworkEvents & (FD_READ | FD_CLOSE))) continue;
      // Reads what is there; at the peer's close, to the end.
      for (;;) {
        int count = recv(io->socket, buffer.data(), int(buffer.size()), 0);
        if (count > 0) {
          lastActivity = Clock::now();
          if (!closing)
            post([bytes = std::string(buffer.data(), std::size_t(count))](Connection& c) {
              c.arrived(bytes);
            });
          continue;
        }
        if (count == 0) {
          ended = true;  // the peer closed
          break;
        }
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) break;
        ended = true;
        // A reset after we asked to close, or by a peer that closed on unread bytes: the end.
        if (code != WSAECONNRESET || !closing) endError = socketErrorText(code);
        break;
      }
      if (!ended && (happened.lNetworkEvents & FD_CLOSE)) {
        ended = true;
        int code = happened.iErrorCode[FD_CLOSE_BIT];
        if (code != 0 && code != WSAECONNRESET) endError = socketErrorText(code);
      }
    }
    if (endError) {
      // Aborted, not closed gracefully: the peer hears of it at once.
      linger abort{1, 0};
      setsockopt(io->socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort);
    }
    closesocket(io->socket);
    io->socket = INVALID_SOCKET;
    post([endError](Connection& c) { c.ended(endError); });
  }

  // ---- The UI thread ----

  void arrived(const std::string& bytes) {
    if (closedByUs_) return;
    pending_ += bytes;
    deliver();
  }

  void deliver() {
    if (closedByUs_ || !onData_ || pending_.empty()) return;
    auto keep = shared_from_this();  // a handler may close and drop the last handle
    std::string bytes = std::move(pending_);
    pending_.clear();
    onData_(bytes);
  }

  // The writes up to id were handed to the system.
  void written(std::uint64_t id) {
    auto keep = shared_from_this();
    while (!writes_.empty() && writes_.front().first <= id) {
      auto done = std::move(writes_.front().second);
      writes_.pop_front();
      if (done) done(std::nullopt);
    }
  }

  // The socket's thread ended: the peer closed, the socket failed, the idle limit passed, or our
  // close completed.
  void ended(std::optional<std::string> error) {
    auto keep = shared_from_this();
    if (!closedByUs_) {
      endArrived(error);
      reportEnd();
    }
    std::string writeError = error.value_or("the connection is closed");
    while (!writes_.empty()) {
      auto done = std::move(writes_.front().second);
      writes_.pop_front();
      if (done) done(writeError);
    }
    auto release = std::move(self_);
  }

  std::shared_ptr<ConnectionIo> io_;
  std::string pending_;  // arrived while nobody listened
  std::deque<std::pair<std::uint64_t, std::function<void(std::optional<std::string>)>>> writes_;
  std::uint64_t lastWrite_ = 0;
  std::shared_ptr<Connection> self_;
};

std::shared_ptr<Connection> adopt(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on);
  auto connection = std::make_shared<Connection>(socket);
  connection->attach();
  return connection;
}

// ---- A listener ----

struct ListenerIo {
  SOCKET socket = INVALID_SOCKET;
  win::UniqueHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

class Listener final : public TcpListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(SOCKET socket, std::uint16_t port) : io_(std::make_shared<ListenerIo>()), port_(port) {
    io_->socket = socket;
  }
  // The thread closes the socket when it sees the stop; connections nobody took go with it.
  ~Listener() override {
    SetEvent(io_->stop.get());
    for (auto& connection : pending_) connection->close();
  }

  void start() {
    std::thread([io = io_, weak = weak_from_this()] { serve(io, weak); }).detach();
  }

  void onAccept(std::function<void(std::shared_ptr<TcpConnection>)> handler) override {
    onAccept_ = std::move(handler);
    if (!pending_.empty())
      postToUi([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->accepted(nullptr);
      });
  }

  std::uint16_t port() const override { return port_; }

 private:
  static void serve(std::shared_ptr<ListenerIo> io, std::weak_ptr<Listener> weak) {
    win::UniqueHandle events(WSACreateEvent());
    WSAEventSelect(io->socket, events.get(), FD_ACCEPT);
    HANDLE handles[] = {io->stop.get(), events.get()};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      WSANETWORKEVENTS happened{};
      WSAEnumNetworkEvents(io->socket, events.get(), &happened);
      for (;;) {
        SOCKET accepted = accept(io->socket, nullptr, nullptr);
        if (accepted == INVALID_SOCKET) break;
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        // An accepted socket takes the listener's event selection: the connection's thread
        // makes its own.
        WSAEventSelect(accepted, nullptr, 0);
        auto connection = adopt(accepted);
        postToUi([weak, connection] {
          if (auto self = weak.lock()) self->accepted(connection);
        });
      }
    }
    closesocket(io->socket);
  }

  // UI thread: hands over the accepted connections once someone takes them.
  void accepted(std::shared_ptr<Connection> connection) {
    auto keep = shared_from_this();
    if (connection) pending_.push_back(std::move(connection));
    while (onAccept_ && !pending_.empty()) {
      auto next = std::move(pending_.front());
      pending_.pop_front();
      onAccept_(std::move(next));
    }
  }

  std::shared_ptr<ListenerIo> io_;
  std::uint16_t port_;
  std::function<void(std::shared_ptr<TcpConnection>)> onAccept_;
  std::deque<std::shared_ptr<Connection>> pending_;
};

class SocketOwner {
 public:
  explicit SocketOwner(SOCKET s) : s_(s) {}
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  ~SocketOwner() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

}  // namespace

std::expected<std::shared_ptr<TcpListener>, std::pair<BindError, std::string>> tcpListen(
    const std::string& host, std::uint16_t port, bool reuseAddress) {
  startWinsock();
  auto failure = [](BindError kind, std::string text) {
    return std::unexpected(std::pair{kind, std::move(text)});
  };
  auto address = numericAddress(host, port);
  if (!address) return failure(BindError::kOther, "not an IP address: " + host);

  SocketOwner s(openSocket(address->storage.ss_family));
  if (s.get() == INVALID_SOCKET)
    return failure(BindError::kOther, socketErrorText(WSAGetLastError()));
  // Windows lets a bind go through while old connections of the port linger in any case; what
  // it must not allow is a second listener, of ours or of anyone who asks with SO_REUSEADDR:
  // the port is taken exclusively.
  BOOL on = TRUE;
  if (reuseAddress && setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<char*>(&on), sizeof on) != 0)
    return failure(BindError::kOther, socketErrorText(WSAGetLastError()));
  auto refused = [&](const char* step, int code) {
    return failure(
        code == WSAEADDRINUSE || code == WSAEACCES ? BindError::kAddressInUse : BindError::kOther,
        std::string(step) + " " + host + ":" + std::to_string(port) + ": " + socketErrorText(code));
  };
  if (bind(s.get(), address->get(), address->length) != 0)
    return refused("bind", WSAGetLastError());
  if (listen(s.get(), SOMAXCONN) != 0) return refused("listen", WSAGetLastError());
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  std::uint16_t boundPort =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto listener = std::make_shared<Listener>(s.release(), boundPort);
  listener->start();
  return listener;
}

void tcpConnect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    std::function<void(std::expected<std::shared_ptr<TcpConnection>, std::string>)> done) {
  startWinsock();
  // Resolving and connecting block: a thread of their own; the result reaches done as an event
  // of the loop.
  std::thread([host, port, timeout, done = std::move(done)]() mutable {
    auto report = [&done](std::expected<std::shared_ptr<TcpConnection>, std::string> result) {
      postToUi([done = std::move(done), result = std::move(result)]() mutable {
        if (done) done(std::move(result));
      });
    };
    std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        code != 0)
      return report(std::unexpected("connect to " + where + ": " + socketErrorText(code)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    SocketOwner s(openSocket(found->ai_family));
    if (s.get() == INVALID_SOCKET)
      return report(std::unexpected(socketErrorText(WSAGetLastError())));
    u_long nonBlocking = 1;
    ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    if (connect(s.get(), found->ai_addr, int(found->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
      return report(
          std::unexpected("connect to " + where + ": " + socketErrorText(WSAGetLastError())));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    timeval limit{long(timeout.count() / 1000), long(timeout.count() % 1000 * 1000)};
    int ready = select(0, nullptr, &writable, &failed, timeout.count() > 0 ? &limit : nullptr);
    if (ready == 0)
      return report(
          std::unexpected("connect timeout after " + std::to_string(timeout.count()) + " ms"));
    int code = 0;
    int size = sizeof code;
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
    if (ready < 0) code = WSAGetLastError();
    if (code != 0 || FD_ISSET(s.get(), &failed))
      return report(std::unexpected("connect to " + where + ": " +
                                    socketErrorText(code != 0 ? code : WSAECONNREFUSED)));
    report(adopt(s.release()));
  }).detach();
}

}  // namespace engine
