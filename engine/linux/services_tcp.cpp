// TCP on QTcpServer and QTcpSocket. The listening socket is made here rather than by
// QTcpServer::listen, which sets SO_REUSEADDR on Unix whatever the caller wants: we bind with
// or without it as asked, tell "address in use" from other failures by errno, and hand the
// listening socket to QTcpServer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "connection_end.h"
#include "engine/engine.h"
#include "services_loop.h"
#include "socket_address.h"

namespace engine {
namespace {

using qt::LaterPtr;
using qt::postToUi;

// Wraps TCP sockets so that their events reach the logic as callbacks on the event loop. tcpListen
// prepares a listening socket and hands it to a Listener, which passes its pending connections
// through adopt, as tcpConnect does with a socket that has connected. adopt builds a Connection
// and attaches it; from then on the socket's signals drive deliver, written and end. An attached
// Connection owns itself through self_ until finish, so callers may drop their handles while it is
// open. The flags ended_ and closedByUs_, shared with ConnectionEnd, decide whether a signal still
// concerns the handlers or only completes our own close.
class Connection final : public core::ConnectionEnd<Connection>,
                         public std::enable_shared_from_this<Connection> {
 public:
  static void post(std::function<void()> fn) { postToUi(std::move(fn)); }

  explicit Connection(QTcpSocket* socket) : socket_(socket), idle_(new QTimer) {
    idle_->setSingleShot(true);
    idle_->setTimerType(Qt::PreciseTimer);  // a limit never passes early
    QObject::connect(idle_.get(), &QTimer::timeout, [this] { end("idle"); });
  }
  ~Connection() override {
    idle_->stop();
    QObject::disconnect(idle_.get(), nullptr, nullptr, nullptr);
  }

  // Starts listening to the socket; an open connection keeps itself until its end.
  void attach() {
    // Needs a shared_ptr that already owns the object, so adopt calls attach after make_shared;
    // the constructor could not do this.
    self_ = shared_from_this();
    context_ = std::make_unique<QObject>();
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, context_.get(), [this] { deliver(); });
    QObject::connect(socket_.get(), &QTcpSocket::bytesWritten, context_.get(),
                     [this](qint64 count) { written(count); });
    QObject::connect(socket_.get(), &QTcpSocket::disconnected, context_.get(),
                     [this] { end(std::nullopt); });
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, context_.get(),
                     [this](QAbstractSocket::SocketError error) {
                       if (error == QAbstractSocket::RemoteHostClosedError)
                         end(std::nullopt);
                       else
                         end(socket_->errorString().toStdString());
                     });
    // A socket that dropped before the slots above were connected has already sent its signals, so
    // its end is raised by hand.
    if (socket_->state() != QAbstractSocket::ConnectedState) end(std::nullopt);
  }

  void onData(std::function<void(std::string_view)> handler) override {
    onData_ = std::move(handler);
    // Bytes that came before the handler wait in the socket's buffer, and readyRead may not fire
    // again for them.
    if (socket_->bytesAvailable() > 0) postDeliver();
  }

  void setIdleLimit(std::chrono::milliseconds limit) override {
    idleLimit_ = limit;
    if (ended_) return;
    if (limit.count() > 0)
      idle_->start(limit);
    else
      idle_->stop();
  }

  void write(std::string bytes, std::function<void(std::optional<std::string>)> done) override {
    if (ended_) {
      if (done) postToUi([done = std::move(done)] { done("the connection is closed"); });
      return;
    }
    qint64 count = socket_->write(bytes.data(), qint64(bytes.size()));
    if (count < 0) {
      if (done)
        postToUi(
            [done = std::move(done), text = socket_->errorString().toStdString()] { done(text); });
      return;
    }
    // Each write completes at a running total, not at its own size. After writes of 100 and 50
    // bytes the marks are 100 and 150: a report of 120 bytes completes the first, and 30 more
    // complete the second.
    queued_ += count;
    if (done) writes_.emplace_back(queued_, std::move(done));
  }

  // Ends the connection from our side: queued bytes still go out (their done is told), but
  // onData and onEnd are not called any more.
  void close() override {
    if (ended_) return;
    closedHere();
    idle_->stop();
    socket_->disconnectFromHost();
    // With nothing left to send, the socket can be unconnected already and no later signal would
    // finish the job. If disconnected did fire inside the call above, finish has run through end,
    // and this second run finds no writes and no context.
    if (socket_->state() == QAbstractSocket::UnconnectedState) finish("the connection is closed");
  }

 private:
  friend class core::ConnectionEnd<Connection>;

  void postDeliver() {
    postToUi([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliver();
    });
  }

  void deliver() {
    if (closedByUs_) return;
    auto keep = shared_from_this();  // a handler may close and drop the last handle
    // Only incoming data restarts the limit; writing does not. The limit counts from the latest
    // delivery, or from setIdleLimit if nothing came since.
    if (!ended_ && idleLimit_.count() > 0) idle_->start(idleLimit_);
    while (onData_ && socket_->bytesAvailable() > 0) {
      QByteArray bytes = socket_->readAll();
      onData_(std::string_view(bytes.constData(), bytes.size()));
    }
  }

  void written(qint64 count) {
    auto keep = shared_from_this();
    written_ += count;
    while (!writes_.empty() && writes_.front().first <= written_) {
      auto done = std::move(writes_.front().second);
      // The entry leaves the queue before its callback runs, so a callback that writes or closes
      // finds the queue consistent.
      writes_.pop_front();
      done(std::nullopt);
    }
  }

  // The peer closed, the socket failed or the idle limit passed.
  void end(std::optional<std::string> error) {
    auto keep = shared_from_this();
    if (closedByUs_) {  // our close() completed, or failed
      finish(error.value_or("the connection is closed"));
      return;
    }
    // One end can raise several signals, such as errorOccurred followed by disconnected; the first
    // one decides the outcome.
    if (ended_) return;
    endArrived(std::move(error));
    // Must follow endArrived: its deliver runs while ended_ is still false and so starts the timer
    // again.
    idle_->stop();
    // The disconnected signal that abort can emit comes back into end and stops at the ended_
    // check.
    if (endError_) socket_->abort();
    // onEnd hears of the end before the waiting writes fail. If no handler is set yet, the end
    // stays unreported and a later onEnd call posts it.
    reportEnd();
    finish(endError_.value_or("the connection is closed"));
  }

  // Fails the writes still waiting and lets go of the socket's signals and of itself.
  void finish(const std::string& writeError) {
    while (!writes_.empty()) {
      auto done = std::move(writes_.front().second);
      writes_.pop_front();
      done(writeError);
    }
    if (context_) {
      QObject::disconnect(socket_.get(), nullptr, context_.get(), nullptr);
      // finish may be running inside a slot that has this object as its context, so its deletion
      // waits for the loop.
      context_.release()->deleteLater();
    }
    // Must stay last: the moved reference may be the final one, and then the connection is
    // destroyed as this function returns.
    auto keep = std::move(self_);
  }

  LaterPtr<QTcpSocket> socket_;
  std::unique_ptr<QObject> context_;
  LaterPtr<QTimer> idle_;
  std::chrono::milliseconds idleLimit_{0};
  std::deque<std::pair<qint64, std::function<void(std::optional<std::string>)>>> writes_;
  qint64 queued_ = 0, written_ = 0;
  std::shared_ptr<Connection> self_;
};

std::shared_ptr<Connection> adopt(QTcpSocket* socket) {
  // QTcpServer makes accepted sockets its children; without this, deleting the server would delete
  // them under their open connections.
  socket->setParent(nullptr);
  auto connection = std::make_shared<Connection>(socket);
  connection->attach();
  return connection;
}

class Listener final : public TcpListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener() : server_(new QTcpServer) {
    QObject::connect(server_.get(), &QTcpServer::newConnection, [this] { accept(); });
  }
  ~Listener() override {
    QObject::disconnect(server_.get(), nullptr, nullptr, nullptr);
    server_->close();
  }

  bool adoptSocket(int fd) { return server_->setSocketDescriptor(fd); }

  void onAccept(std::function<void(std::shared_ptr<TcpConnection>)> handler) override {
    onAccept_ = std::move(handler);
    // Connections that arrived before the handler was set have already been signalled, so they are
    // fetched by a posted accept.
    if (server_->hasPendingConnections())
      postToUi([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->accept();
      });
  }

  // When tcpListen was asked for port 0, this is the port the system chose.
  std::uint16_t port() const override { return server_->serverPort(); }

 private:
  void accept() {
    auto keep = shared_from_this();
    while (onAccept_ && server_->hasPendingConnections())
      onAccept_(adopt(server_->nextPendingConnection()));
  }

  LaterPtr<QTcpServer> server_;
  std::function<void(std::shared_ptr<TcpConnection>)> onAccept_;
};

// Owns a descriptor and closes it on every early return of tcpListen. Copying is deleted because
// two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<std::shared_ptr<TcpListener>, std::pair<BindError, std::string>> tcpListen(
    const std::string& host, std::uint16_t port, bool reuseAddress) {
  auto failure = [](BindError kind, std::string text) {
    return std::unexpected(std::pair{kind, std::move(text)});
  };
  auto address = numericAddress(host, port);
  if (!address) return failure(BindError::kOther, "not an IP address: " + host);

  FileDescriptor fd(
      ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failure(BindError::kOther, std::strerror(errno));
  int on = 1;
  if (reuseAddress && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failure(BindError::kOther, std::strerror(errno));
  if (::bind(fd.get(), address->get(), static_cast<socklen_t>(address->length)) != 0) {
    // Saved first, because building the message may itself change errno.
    int code = errno;
    return failure(code == EADDRINUSE ? BindError::kAddressInUse : BindError::kOther,
                   "bind " + host + ":" + std::to_string(port) + ": " + std::strerror(code));
  }
  // This can report an address in use even after bind succeeded: with SO_REUSEADDR two sockets may
  // bind the same port, and the second to listen fails.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int code = errno;
    return failure(code == EADDRINUSE ? BindError::kAddressInUse : BindError::kOther,
                   "listen " + host + ":" + std::to_string(port) + ": " + std::strerror(code));
  }
  auto listener = std::make_shared<Listener>();
  if (!listener->adoptSocket(fd.get()))
    return failure(BindError::kOther, "the listening socket was refused by the event loop");
  // Only after the server has taken the descriptor; until then a refusal leaves it with fd, which
  // closes it.
  fd.release();
  return listener;
}

void tcpConnect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    std::function<void(std::expected<std::shared_ptr<TcpConnection>, std::string>)> done) {
  // Started as an event of the loop, so even an error Qt reports at once reaches done later.
  postToUi([host, port, timeout, done = std::move(done)]() mutable {
    // The slots below share the attempt and keep it alive, so it lasts until settle disconnects
    // them. The timer is a child of context and goes with it.
    struct Attempt {
      QPointer<QTcpSocket> socket;
      std::unique_ptr<QObject> context = std::make_unique<QObject>();
      QTimer* timer = new QTimer(context.get());
      std::function<void(std::expected<std::shared_ptr<TcpConnection>, std::string>)> done;
      // Reports once and drops the socket's signals (and with them this attempt).
      void settle(std::expected<std::shared_ptr<TcpConnection>, std::string> result) {
        auto handler = std::move(done);
        timer->stop();
        QObject::disconnect(socket, nullptr, context.get(), nullptr);
        QObject::disconnect(timer, nullptr, context.get(), nullptr);
        // Deferred, since settle runs inside a slot of this context, perhaps during the timeout of
        // the timer it owns.
        context.release()->deleteLater();
        if (handler) handler(std::move(result));
      }
    };
    auto attempt = std::make_shared<Attempt>();
    attempt->socket = new QTcpSocket;
    attempt->done = std::move(done);
    QObject::connect(attempt->socket, &QTcpSocket::connected, attempt->context.get(), [attempt] {
      auto keep = attempt;
      // adopt runs before settle, so the Connection's slots are in place before the attempt's are
      // removed. settle disconnects only its own context and leaves those new slots alone.
      keep->settle(adopt(keep->socket));
    });
    QObject::connect(attempt->socket, &QTcpSocket::errorOccurred, attempt->context.get(),
                     [attempt](QAbstractSocket::SocketError) {
                       auto keep = attempt;
                       std::string text = keep->socket->errorString().toStdString();
                       keep->socket->deleteLater();
                       keep->settle(std::unexpected(std::move(text)));
                     });
    if (timeout.count() > 0) {
      attempt->timer->setSingleShot(true);
      // A coarse timer may be off by 5 percent, so a limit of 10000 ms could pass at 9500.
      attempt->timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(attempt->timer, &QTimer::timeout, attempt->context.get(),
                       [attempt, timeout] {
                         auto keep = attempt;
                         // Comes before abort, so that no signal from it can settle the attempt a
                         // second time.
                         QObject::disconnect(keep->socket, nullptr, keep->context.get(), nullptr);
                         keep->socket->abort();
                         keep->socket->deleteLater();
                         keep->settle(std::unexpected("connect timeout after " +
                                                      std::to_string(timeout.count()) + " ms"));
                       });
      attempt->timer->start(timeout);
    }
    // Last, because a failure may be signalled at once and the slots must already be there. Unlike
    // tcpListen this accepts host names, and the running timeout covers their lookup too.
    attempt->socket->connectToHost(QString::fromStdString(host), port);
  });
}

}  // namespace engine
