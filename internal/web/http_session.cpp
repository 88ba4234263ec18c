// A connection's life on its I/O thread: reading each request's header and body (into memory,
// a spool file, or a spool that a worker reads as it grows), handing it on, watching the peer
// while a worker answers, and closing.
#include "web/http_session.h"

namespace web::adapter {

Session::~Session() {
  releaseStreamingSlot();
  std::lock_guard lock(core_.sessionsMutex);
  core_.sessions.erase(this);
}

void Session::start() {
  {
    std::lock_guard lock(core_.sessionsMutex);
    core_.sessions.emplace(this, weak_from_this());
  }
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
}

// Closes the connection unless a request of it is running; that one closes after its
// answer. Called when the server stops.
void Session::closeIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_) self->closeNow();
  });
}

// Waits for the first byte of the next request (unless it came with the last one).
void Session::waitRequest() {
  if (core_.stopping) return closeNow();
  if (buffer_.size() > 0) return readHeader();
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  stream_.expires_after(core_.options.idleTimeout);
  stream_.async_read_some(buffer_.prepare(kIdleRead),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) return self->closeNow();
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

void Session::readHeader() {
  header_.emplace();
  header_->header_limit(core_.options.headerLimit);
  header_->body_limit(boost::none);  // checked against the route once the header is in
  // The whole header must arrive within the time-out, however slowly its bytes trickle.
  stream_.expires_after(core_.options.headerTimeout);
  http::async_read_header(
      stream_, buffer_, *header_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(error_code ec) {
  if (ec == http::error::header_limit) return refuseHeader(431);
  if (ec) {
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuseHeader(400);
    }
    return closeNow();
  }
  if (core_.stopping) return closeNow();
  const auto& req = header_->get();
  auto target = req.target();
  auto path = std::string_view(target.data(), target.size());
  path = path.substr(0, path.find('?'));
  auto method = std::string_view(req.method_string().data(), req.method_string().size());
  auto decoded = unescapePath(path);
  auto route = core_.router.lookup(method, decoded);
  // Requests that no route takes only run the global layers; a route marked so is known
  // not to block.
  onIOThread_ = !route.matched || route.options.ioThread;
  bool upload = route.options.body == BodyKind::kUpload;
  std::uint64_t limit = upload ? core_.options.uploadMaxBytes : core_.options.jsonMaxBytes;
  auto length = header_->content_length();
  if (length && *length > limit) return dispatch(true);

  bool hasBody = header_->chunked() || (length && *length > 0);
  if (!hasBody) return dispatch(false);

  if (upload && !header_->chunked()) {
    // The header parser stays: it holds the head, and the body bypasses it.
    int fd = makeSpoolFile();
    if (fd < 0) return refuseHeader(500);
    raw_ = std::make_unique<RawBody>(fd, *length);
  } else if (upload) {
    int fd = makeSpoolFile();
    if (fd < 0) return refuseHeader(500);
    beast::file file;
    file.native_handle(fd);
    large_.emplace(std::move(*header_));
    error_code ec;
    large_->get().body().reset(std::move(file), ec);
    if (ec) return refuseHeader(500);
    large_->body_limit(limit);
    header_.reset();
  } else {
    small_.emplace(std::move(*header_));
    small_->body_limit(limit);
    header_.reset();
  }
  auto expect = head()[http::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    outHead_ = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(core_.options.writeTimeout);
    net::async_write(stream_, net::buffer(outHead_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       self->startBody();
                     });
    return;
  }
  startBody();
}

// Starts reading the body. An upload's handler starts at once and reads the body while it
// arrives, so that the file reaches its store as fast as the client sends it, unless too
// many uploads run so already: then it starts when the body is in.
void Session::startBody() {
  if (core_.stopping) return closeNow();
  bool upload = large_ || raw_;
  if (upload && core_.streamingUploads.fetch_add(1) < core_.maxStreamingUploads()) {
    streamingSlot_ = true;
    dispatchStreaming();
  } else if (upload) {
    core_.streamingUploads.fetch_sub(1);
  }
  readBody();
}

void Session::dispatchStreaming() {
  busy_ = true;
  core_.requestStarted();
  spool_ = std::make_shared<Spool>();
  Request req;
  req.head = &head();
  req.keepAlive = keepAliveAsked();
  req.fileBody = spoolFd();
  req.spool = spool_;
  gone_ = std::make_shared<std::atomic<bool>>(false);
  req.gone = gone_;
  core_.workers.submit([self = shared_from_this(), req] { self->serve(req, true); });
}

// Makes an unnamed temporary file for an upload body; -1 when it cannot.
int Session::makeSpoolFile() {
  auto fd = base::unnamedTempFile(core_.options.tempDir);
  if (!fd) {
    base::logf("http: no file for an upload: {}", fd.error());
    return -1;
  }
  return *fd;
}

int Session::spoolFd() {
  if (raw_) return raw_->fd;
  if (large_) return large_->get().body().file().native_handle();
  return -1;
}

bool Session::keepAliveAsked() const {
  return small_ ? small_->keep_alive() : large_ ? large_->keep_alive() : header_->keep_alive();
}

const http::request_header<>& Session::head() const {
  if (small_) return small_->get().base();
  if (large_) return large_->get().base();
  return header_->get().base();
}

void Session::readBody() {
  if (raw_) return readRaw();
  stream_.expires_after(core_.options.bodyTimeout);
  auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); };
  if (small_) {
    http::async_read_some(stream_, buffer_, *small_, std::move(done));
  } else {
    http::async_read_some(stream_, buffer_, *large_, std::move(done));
  }
}

void Session::onBody(error_code ec) {
  if (spool_) return onStreamedBody(ec);
  if (ec == http::error::body_limit) return dispatch(true);
  if (ec) return closeNow();
  bool done = small_ ? small_->is_done() : large_->is_done();
  if (!done) return readBody();
  dispatch(false);
}

// A piece of a body that a worker reads while it arrives.
void Session::onStreamedBody(error_code ec) {
  if (bodyStopped_) return;  // the handler has answered; the rest is not read
  if (ec == http::error::body_limit) {
    spool_->ended(Spool::End::kTooLarge);
    return;
  }
  if (ec) return bodyCut();
  error_code pe;
  auto written = large_->get().body().file().pos(pe);
  if (pe) {
    base::logf("http: position in an upload's spool file: {}", pe.message());
    spool_->ended(Spool::End::kCut);
    return;
  }
  spool_->wrote(written);
  if (!large_->is_done()) return readBody();
  bodyDone();
}

// The next piece of an upload body of known length: first what came with the header, then
// straight from the socket.
void Session::readRaw() {
  if (buffer_.size() > 0) {
    auto n = std::min<std::uint64_t>(buffer_.size(), raw_->remaining);
    auto held = buffer_.data();
    if (!appendRaw(static_cast<const char*>(held.data()), static_cast<std::size_t>(n))) return;
    buffer_.consume(static_cast<std::size_t>(n));
    if (raw_->remaining == 0) return spool_ ? bodyDone() : dispatch(false);
  }
  if (!raw_->piece) raw_->piece = std::make_unique<char[]>(kUploadPiece);
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, raw_->remaining));
  stream_.expires_after(core_.options.bodyTimeout);
  stream_.async_read_some(
      net::buffer(raw_->piece.get(), want),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onRaw(ec, n); });
}

void Session::onRaw(error_code ec, std::size_t n) {
  if (bodyStopped_) return;  // the handler has answered; the rest is not read
  if (ec) return spool_ ? bodyCut() : closeNow();
  if (!appendRaw(raw_->piece.get(), n)) return;
  if (raw_->remaining == 0) return spool_ ? bodyDone() : dispatch(false);
  readRaw();
}

// Writes bytes of the body to the spool file; false (the request ended) when it fails.
bool Session::appendRaw(const char* data, std::size_t n) {
  if (auto w = base::writeAll(raw_->fd, {data, n}); !w) {
    base::logf("http: upload spool file: {}", w.error());
    if (spool_) {
      spool_->ended(Spool::End::kCut);
    } else {
      refuseHeader(500);
    }
    return false;
  }
  raw_->remaining -= n;
  raw_->written += n;
  if (spool_) spool_->wrote(raw_->written);
  return true;
}

// The body a worker reads while it arrives is in whole: from now on the connection is
// watched for the client going away, as for any request a worker answers.
void Session::bodyDone() {
  spool_->ended(Spool::End::kDone);
  stream_.expires_never();
  watchPeer();
}

// The client went away or stalled mid-body: the handler's reads fail, and its answer, if
// the connection still takes one, closes it.
void Session::bodyCut() {
  gone_->store(true, std::memory_order_relaxed);
  spool_->ended(Spool::End::kCut);
}

// Hands the request to a worker, or answers it here on the I/O thread when it cannot block:
// handing over and back costs more than such an answer itself.
void Session::dispatch(bool refused) {
  if (core_.stopping) return closeNow();
  busy_ = true;
  core_.requestStarted();
  stream_.expires_never();
  Request req;
  req.head = &head();
  req.refused = refused;
  req.keepAlive = !refused && keepAliveAsked();
  if (small_) req.memoryBody = &small_->get().body();
  req.fileBody = spoolFd();
  if (onIOThread_ && !refused) return serve(req, false);
  if (!refused) {
    // What a refused request's client still sends is its body, not a sign of leaving.
    gone_ = std::make_shared<std::atomic<bool>>(false);
    req.gone = gone_;
    watchPeer();
  }
  core_.workers.submit([self = shared_from_this(), req] { self->serve(req, true); });
}

// While a worker answers, waits for the connection to become readable: the end of the
// stream or an error means the client went away, and the worker's request is told so.
// Bytes that arrive are the client's next request (pipelining); they are kept in the buffer,
// where the next request is parsed from once this one is answered, and the watch goes on
// until the buffer holds a whole header's worth. Waiting for readability alone would not
// do: pipelined bytes left unread keep the socket readable for ever.
void Session::watchPeer() {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this(), watch = watch_](error_code ec) {
                                if (ec || !self->watching_ || watch != self->watch_) return;
                                self->readWhileBusy();
                              });
}

void Session::readWhileBusy() {
  if (buffer_.size() >= core_.options.headerLimit) {
    watching_ = false;  // enough of the next request: it waits for its turn
    return;
  }
  auto room = buffer_.prepare(kIdleRead);
  ssize_t n;
  do {
    n = ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    buffer_.commit(static_cast<std::size_t>(n));
    return watchPeer();
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watchPeer();
  watching_ = false;
  gone_->store(true, std::memory_order_relaxed);
}

// Ends the watch of the answered request; its pending wait completes as cancelled.
void Session::stopWatching() {
  ++watch_;
  if (!watching_) return;
  watching_ = false;
  error_code ignored;
  stream_.socket().cancel(ignored);
}

// Answers a request whose header could not be taken, then closes.
void Session::refuseHeader(int status) {
  std::string body = status == 431   ? "431 Request Header Fields Too Large"
                     : status == 400 ? "400 Bad Request"
                                     : "500 Internal Server Error";
  outHead_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
             "\r\nDate: " + httpDate() +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  stream_.expires_after(core_.options.writeTimeout);
  net::async_write(
      stream_, net::buffer(outHead_),
      [self = shared_from_this()](error_code, std::size_t) { self->closeGracefully(); });
}

// Ends the sending side, then reads and drops what the client still sends (a refused
// body, most often) for a little while, so the answer reaches it before the close.
void Session::closeGracefully() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  stream_.expires_after(kLinger);
  drain();
}

void Session::drain() {
  stream_.async_read_some(buffer_.prepare(kIdleRead),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return self->closeNow();
                            self->drain();
                          });
}

void Session::closeNow() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace web::adapter
