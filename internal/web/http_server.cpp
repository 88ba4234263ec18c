// The adapter over the HTTP library, and the only place that sees its types (http_wire.cpp
// reads just its table of reason phrases). I/O threads own every connection: they read a
// request's header within the header limit and time-out, choose the body's limit and kind from
// the route, read the body in whole (into memory, or into a temporary file for upload routes),
// and only then hand the request to a worker thread, which runs the router and gives the answer
// back to the connection's I/O thread to write. An upload is the exception: its worker starts
// with the header and reads the temporary file as it grows (a few uploads at a time), so a file
// is stored while it is still being sent. A connection never has more than one request in
// flight, so what follows a request on the wire is always parsed as the next request, after the
// answer. While a worker answers, the I/O thread keeps watching the connection, so that a
// handler can learn that its client went away (Context::clientGone).
#include "web/http_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "web/http_wire.h"
#include "web/spool.h"
#include "web/worker_pool.h"

namespace web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

constexpr auto kJSONType = "application/json; charset=utf-8";
constexpr auto kTooLarge = "请求内容过大";
// What a connection may read from its socket while it waits for a request.
constexpr std::size_t kIdleRead = 1024;
// A buffer grown past this by a large header is given back between requests.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// An upload body of known length is read from the socket in pieces of up to this size.
constexpr std::size_t kUploadPiece = 512 * 1024;
// Streamed answers go out in pieces of this size.
constexpr std::size_t kStreamPiece = 256 * 1024;
// After a refused or final answer the connection reads and drops what the client still sends
// for this long before closing, so that a close with unread data (which resets the
// connection) does not destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(2);

class Session;

// What the I/O threads and the workers share. Destroying it destroys the I/O contexts first,
// and with them every connection still queued there.
struct Core {
  Core(const Router& e, ServerOptions o) : router(e), options(std::move(o)) {
    int n = options.ioThreads > 0
                ? options.ioThreads
                : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // One context per I/O thread: a connection's handlers all run on its context's thread,
    // so they need no strand, and the threads share no scheduler lock.
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    acceptor.emplace(*contexts.front());
    acceptRetry.emplace(*contexts.front());
  }
  ~Core() {
    // The acceptor and its timer belong to the first context: they go before it.
    acceptRetry.reset();
    acceptor.reset();
  }

  const Router& router;
  ServerOptions options;
  std::atomic<bool> stopping{false};

  std::mutex sessionsMutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // Upload requests whose handlers read their bodies while they arrive. Each holds a worker for
  // as long as its client takes to send, so only a few may: the others are read in whole first.
  std::atomic<int> streamingUploads{0};
  int maxStreamingUploads() const { return std::max(1, options.workers / 4); }

  // Requests handed to the workers and not yet answered.
  std::mutex busyMutex;
  std::condition_variable busyChanged;
  int busy = 0;

  WorkerPool workers;

  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::size_t nextContext = 0;  // the context of the next accepted connection

  void requestStarted() {
    std::lock_guard lock(busyMutex);
    ++busy;
  }
  void requestEnded() {
    {
      std::lock_guard lock(busyMutex);
      --busy;
    }
    busyChanged.notify_all();
  }
};

// One request as the worker sees it: the parsed header and a reader of its body.
struct Request {
  const http::request_header<>* head = nullptr;
  std::string* memoryBody = nullptr;
  int fileBody = -1;
  // Set when the body is still arriving in fileBody.
  std::shared_ptr<Spool> spool;
  bool keepAlive = false;
  bool refused = false;  // the body is over its limit: answer 413 without any route
  // Set by the I/O thread when the client goes away while a worker answers; null when the
  // request is answered on the I/O thread, where nothing watches.
  std::shared_ptr<const std::atomic<bool>> gone;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

  ~Session() {
    releaseStreamingSlot();
    std::lock_guard lock(core_.sessionsMutex);
    core_.sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(core_.sessionsMutex);
      core_.sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }

  // Closes the connection unless a request of it is running; that one closes after its
  // answer. Called when the server stops.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->closeNow();
    });
  }

  // Runs on a worker, or on the connection's I/O thread for requests that cannot block.
  void serve(Request req, bool onWorker) {
    bool keepAlive = req.keepAlive && !req.refused;
    bool sent = false;  // some of the answer has gone to the I/O thread
    bool ok = false;
    try {
      std::string empty;
      StringBuf memory(req.memoryBody ? *req.memoryBody : empty);
      base::FdReadBuf file(req.fileBody);
      SpoolReadBuf growing(req.fileBody, req.spool, core_.options.bodyTimeout);
      std::istream body(req.spool           ? static_cast<std::streambuf*>(&growing)
                        : req.fileBody >= 0 ? static_cast<std::streambuf*>(&file)
                                            : &memory);

      const auto& h = *req.head;
      Headers headers;
      for (const auto& field : h) {
        auto name = field.name_string();
        std::string key(name.data(), name.size());
        if (headers.find(key) == headers.end()) {
          auto value = field.value();
          headers.emplace(std::move(key), std::string(trimOWS({value.data(), value.size()})));
        }
      }
      auto method = h.method_string();
      auto target = h.target();
      std::optional<Headers> kept;  // for a second answer to a body that passed its limit
      if (req.spool) kept = headers;
      Context c(std::string(method.data(), method.size()), {target.data(), target.size()},
                std::move(headers), &body);
      if (req.gone) c.watchClient(req.gone);
      if (req.refused) {
        core_.router.refuse(c, 413, JSON{{"error", kTooLarge}});
      } else {
        core_.router.serve(c);
      }
      std::optional<Context> tooLarge;
      if (req.spool) {
        // The handler is done with the body: stop reading what is left of it. A connection
        // whose body was not read to its end cannot carry another request.
        auto end = endBody();
        keepAlive = keepAlive && end == Spool::End::kDone;
        if (end == Spool::End::kTooLarge) {
          tooLarge.emplace(c.method(), std::string(target.data(), target.size()), std::move(*kept),
                           &body);
          core_.router.refuse(*tooLarge, 413, JSON{{"error", kTooLarge}});
        }
      }
      keepAlive = keepAlive && !core_.stopping;
      const Context& a = tooLarge ? *tooLarge : c;
      if (a.hasStream() && onWorker) {
        sent = true;
        ok = writeStreamed(a, h.version(), keepAlive);
      } else {
        std::string text = a.responseBody();
        // A streamed answer made on the I/O thread is small by the rule for such routes.
        if (a.hasStream() && a.method() != "HEAD" && !bodiless(a.status())) {
          std::ostringstream out;
          a.streamWriter()(out);
          text = std::move(out).str();
        }
        auto head = answerHead(a, h.version(), keepAlive, text.size());
        sent = true;
        queueAnswer(std::move(head), a.method() == "HEAD" ? std::string() : std::move(text),
                    keepAlive);
        return;
      }
    } catch (const std::exception& e) {
      base::logf("http: request failed outside the handlers: {}", e.what());
    } catch (...) {
      base::logLine("http: request failed outside the handlers");
    }
    if (!sent) {
      // Nothing went out yet: a bare 500 keeps the connection in step when the request was
      // read in whole.
      if (req.spool && endBody() != Spool::End::kDone) keepAlive = false;
      keepAlive = keepAlive && !core_.stopping;
      std::string head = "HTTP/1.1 500 Internal Server Error\r\nDate: " + httpDate() +
                         "\r\nContent-Length: 0\r\n" + (keepAlive ? "" : "Connection: close\r\n") +
                         "\r\n";
      queueAnswer(std::move(head), {}, keepAlive);
      return;
    }
    net::post(stream_.get_executor(),
              [self = shared_from_this(), keep = ok && keepAlive] { self->answered(keep); });
  }

 private:
  void queueAnswer(std::string head, std::string body, bool keepAlive) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), head = std::move(head),
                                           body = std::move(body), keepAlive]() mutable {
      self->writeAnswer(std::move(head), std::move(body), keepAlive);
    });
  }

  void writeAnswer(std::string head, std::string body, bool keepAlive) {
    outHead_ = std::move(head);
    outBody_ = std::move(body);
    // An answer most often fits in the socket's send buffer: one send without waiting puts it
    // out whole, and the connection goes on at once, without arming the write time-out and
    // running a write operation to its completion. What does not fit goes out that way.
    // Not after a body's reading was stopped: the cancelled read completes only later, and the
    // next request's read must not start before it has (the stream allows one read at a time).
    std::size_t sent = 0;
    if (!bodyStopped_) {
      std::array<iovec, 2> parts{iovec{outHead_.data(), outHead_.size()},
                                 iovec{outBody_.data(), outBody_.size()}};
      msghdr msg{};
      msg.msg_iov = parts.data();
      msg.msg_iovlen = outBody_.empty() ? 1 : 2;
      ssize_t n;
      do {
        n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return answered(false);
      sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      if (sent == outHead_.size() + outBody_.size()) return answered(keepAlive);
    }
    std::array<net::const_buffer, 2> rest{
        net::buffer(outHead_) + sent,
        net::buffer(outBody_) + (sent > outHead_.size() ? sent - outHead_.size() : 0)};
    stream_.expires_after(core_.options.writeTimeout);
    net::async_write(stream_, rest,
                     [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                       self->answered(keepAlive && !ec);
                     });
  }

  // Starts writing bytes from a worker: the write runs on the I/O thread, and the future tells
  // whether it went out. Only one such write may be under way at a time.
  std::future<bool> startWrite(std::string bytes) {
    struct Pending {
      std::string bytes;
      std::promise<bool> done;
    };
    auto pending = std::make_shared<Pending>();
    pending->bytes = std::move(bytes);
    auto result = pending->done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), pending] {
      self->stream_.expires_after(self->core_.options.writeTimeout);
      net::async_write(self->stream_, net::buffer(pending->bytes),
                       [pending](error_code ec, std::size_t) { pending->done.set_value(!ec); });
    });
    return result;
  }

  // Waits for a write that startWrite began.
  bool finishWrite(std::future<bool>& result) {
    // The write's own time-out ends it; the margin covers a stopped server.
    if (result.wait_for(core_.options.writeTimeout + std::chrono::seconds(1)) !=
        std::future_status::ready) {
      return false;
    }
    return result.get();
  }

  // Writes bytes from a worker and waits until they went out.
  bool writeFromWorker(std::string bytes) {
    auto result = startWrite(std::move(bytes));
    return finishWrite(result);
  }

  // The answer's head and a streamed body, written piece by piece as the writer produces it.
  bool writeStreamed(const Context& c, unsigned version, bool& keepAlive) {
    std::int64_t length = c.streamLength();
    bool chunked = length < 0 && version >= 11;
    if (length < 0 && !chunked) keepAlive = false;
    bool head = c.method() == "HEAD" || bodiless(c.status());
    std::string out = answerHead(c, version, keepAlive, length);
    if (head) return writeFromWorker(std::move(out));

    // One piece goes out on the I/O thread while the writer makes the next, so reading the
    // body's source and sending it to the client overlap; at most two pieces are held.
    class Pieces : public std::streambuf {
     public:
      Pieces(Session& s, std::string head, bool chunked)
          : session_(s), pending_(std::move(head)), chunked_(chunked) {}
      Pieces(const Pieces&) = delete;
      Pieces& operator=(const Pieces&) = delete;
      // Nothing of this answer may still be on its way when the connection moves on.
      ~Pieces() override { (void)settle(); }
      // Sends what the writer produced, but not the end of the body: the client sees a cut
      // transfer, never a complete-looking short one. The connection is closed after it.
      bool abandon() {
        (void)flushPiece();
        (void)settle();
        return false;
      }
      bool finish() {
        if (!flushPiece() || !settle()) return false;
        std::string last = std::move(pending_);
        if (chunked_) last.append("0\r\n\r\n");
        return last.empty() || (ok_ = session_.writeFromWorker(std::move(last)));
      }

     protected:
      int_type overflow(int_type ch) override {
        if (!ok_) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
          piece_.push_back(traits_type::to_char_type(ch));
        }
        if (piece_.size() >= kStreamPiece && !flushPiece()) return traits_type::eof();
        return traits_type::not_eof(ch);
      }
      std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!ok_) return 0;
        piece_.append(s, static_cast<std::size_t>(n));
        if (piece_.size() >= kStreamPiece && !flushPiece()) return 0;
        return n;
      }
      int sync() override { return ok_ ? 0 : -1; }

     private:
      bool flushPiece() {
        if (!ok_) return false;
        if (piece_.empty()) return true;
        if (chunked_) {
          char size[32];
          auto n = std::snprintf(size, sizeof size, "%zx\r\n", piece_.size());
          pending_.append(size, static_cast<std::size_t>(n));
          pending_.append(piece_);
          pending_.append("\r\n");
          piece_.clear();
        } else if (pending_.empty()) {
          // The piece itself goes: a large body is not copied once more on its way.
          pending_.swap(piece_);
        } else {
          pending_.append(piece_);
          piece_.clear();
        }
        // The piece before this one must have gone out first.
        if (!settle()) return false;
        inFlight_ = session_.startWrite(std::move(pending_));
        pending_.clear();
        return true;
      }

      // Waits for the piece on its way, if any; false once any write failed.
      bool settle() {
        if (inFlight_.valid() && !session_.finishWrite(inFlight_)) ok_ = false;
        inFlight_ = {};
        return ok_;
      }

      Session& session_;
      std::string pending_;
      std::string piece_;
      std::future<bool> inFlight_;
      bool chunked_;
      bool ok_ = true;
    };

    Pieces pieces(*this, std::move(out), chunked);
    std::ostream stream(&pieces);
    c.streamWriter()(stream);
    // A writer that could not produce its whole body sets badbit on the stream.
    if (stream.bad()) {
      keepAlive = false;
      return pieces.abandon();
    }
    return pieces.finish();
  }

  // From the worker once its handler is done: stops the reading of a body that is still
  // arriving (the rest of it is never read) and tells how the body ended.
  Spool::End endBody() {
    auto done = std::make_shared<std::promise<Spool::End>>();
    auto result = done->get_future();
    net::post(stream_.get_executor(),
              [self = shared_from_this(), done] { done->set_value(self->stopBody()); });
    // The I/O thread is gone only when the server stops.
    if (result.wait_for(core_.options.writeTimeout) != std::future_status::ready) {
      return Spool::End::kCut;
    }
    return result.get();
  }

  Spool::End stopBody() {
    auto end = spool_->endState();
    if (end == Spool::End::kNone) {
      bodyStopped_ = true;
      stream_.cancel();  // the pending read completes as cancelled and starts no other
      spool_->ended(Spool::End::kCut);
      end = Spool::End::kCut;
    }
    return end;
  }

  void releaseStreamingSlot() {
    if (streamingSlot_) core_.streamingUploads.fetch_sub(1);
    streamingSlot_ = false;
  }

  // Back on the I/O thread once the answer is out (or failed).
  void answered(bool keepAlive) {
    stopWatching();
    releaseStreamingSlot();
    spool_.reset();
    bodyStopped_ = false;
    busy_ = false;
    core_.requestEnded();
    small_.reset();
    large_.reset();
    raw_.reset();
    header_.reset();
    if (keepAlive && !core_.stopping) {
      waitRequest();
    } else {
      closeGracefully();
    }
  }

  // Waits for the first byte of the next request (unless it came with the last one).
  void waitRequest() {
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

  void readHeader() {
    header_.emplace();
    header_->header_limit(core_.options.headerLimit);
    header_->body_limit(boost::none);  // checked against the route once the header is in
    // The whole header must arrive within the time-out, however slowly its bytes trickle.
    stream_.expires_after(core_.options.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *header_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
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
  void startBody() {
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

  void dispatchStreaming() {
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
  int makeSpoolFile() {
    auto fd = base::unnamedTempFile(core_.options.tempDir);
    if (!fd) {
      base::logf("http: no file for an upload: {}", fd.error());
      return -1;
    }
    return *fd;
  }

  int spoolFd() {
    if (raw_) return raw_->fd;
    if (large_) return large_->get().body().file().native_handle();
    return -1;
  }

  bool keepAliveAsked() const {
    return small_ ? small_->keep_alive() : large_ ? large_->keep_alive() : header_->keep_alive();
  }

  const http::request_header<>& head() const {
    if (small_) return small_->get().base();
    if (large_) return large_->get().base();
    return header_->get().base();
  }

  void readBody() {
    if (raw_) return readRaw();
    stream_.expires_after(core_.options.bodyTimeout);
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); };
    if (small_) {
      http::async_read_some(stream_, buffer_, *small_, std::move(done));
    } else {
      http::async_read_some(stream_, buffer_, *large_, std::move(done));
    }
  }

  void onBody(error_code ec) {
    if (spool_) return onStreamedBody(ec);
    if (ec == http::error::body_limit) return dispatch(true);
    if (ec) return closeNow();
    bool done = small_ ? small_->is_done() : large_->is_done();
    if (!done) return readBody();
    dispatch(false);
  }

  // A piece of a body that a worker reads while it arrives.
  void onStreamedBody(error_code ec) {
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
  void readRaw() {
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

  void onRaw(error_code ec, std::size_t n) {
    if (bodyStopped_) return;  // the handler has answered; the rest is not read
    if (ec) return spool_ ? bodyCut() : closeNow();
    if (!appendRaw(raw_->piece.get(), n)) return;
    if (raw_->remaining == 0) return spool_ ? bodyDone() : dispatch(false);
    readRaw();
  }

  // Writes bytes of the body to the spool file; false (the request ended) when it fails.
  bool appendRaw(const char* data, std::size_t n) {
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
  void bodyDone() {
    spool_->ended(Spool::End::kDone);
    stream_.expires_never();
    watchPeer();
  }

  // The client went away or stalled mid-body: the handler's reads fail, and its answer, if
  // the connection still takes one, closes it.
  void bodyCut() {
    gone_->store(true, std::memory_order_relaxed);
    spool_->ended(Spool::End::kCut);
  }

  // Hands the request to a worker, or answers it here on the I/O thread when it cannot block:
  // handing over and back costs more than such an answer itself.
  void dispatch(bool refused) {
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
  void watchPeer() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), watch = watch_](error_code ec) {
                                  if (ec || !self->watching_ || watch != self->watch_) return;
                                  self->readWhileBusy();
                                });
  }

  void readWhileBusy() {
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
  void stopWatching() {
    ++watch_;
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // Answers a request whose header could not be taken, then closes.
  void refuseHeader(int status) {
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
  void closeGracefully() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kIdleRead),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> small_;
  std::optional<http::request_parser<http::file_body>> large_;
  // An upload body of known length, read past the parser into its spool file.
  struct RawBody {
    RawBody(int f, std::uint64_t length) : fd(f), remaining(length) {}
    ~RawBody() { ::close(fd); }
    int fd;
    std::uint64_t remaining;
    std::uint64_t written = 0;
    std::unique_ptr<char[]> piece;  // made when the body does not fit what came with the header
  };
  std::unique_ptr<RawBody> raw_;
  std::string outHead_;
  std::string outBody_;
  bool busy_ = false;  // a request of this connection is being answered
  // The client-gone flag of the request a worker answers, and its watch: watch_ counts the
  // watches so that a wait completing after its request was answered does nothing.
  std::shared_ptr<std::atomic<bool>> gone_;
  bool watching_ = false;
  std::uint64_t watch_ = 0;
  bool onIOThread_ = false;  // the current request is answered on the I/O thread
  // The upload body that a worker reads while it arrives, whether the worker has stopped its
  // reading, and whether the request counts in Core::streamingUploads.
  std::shared_ptr<Spool> spool_;
  bool bodyStopped_ = false;
  bool streamingSlot_ = false;
};

// The accept handlers live in the I/O context, which the core owns, so they hold it by a
// plain pointer.
void accept(Core* core) {
  auto& ctx = *core->contexts[core->nextContext++ % core->contexts.size()];
  core->acceptor->async_accept(ctx, [core](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !core->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most often: wait a moment instead of spinning.
      base::logf("http: accept: {}", ec.message());
      core->acceptRetry->expires_after(std::chrono::milliseconds(100));
      core->acceptRetry->async_wait([core](error_code e) {
        if (!e) accept(core);
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(*core, std::move(socket))->start();
    accept(core);
  });
}

void runIO(net::io_context& ctx) {
  // Nothing that escapes a completion handler may end the thread that owns the sockets.
  while (true) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      base::logf("http: I/O thread caught: {}", e.what());
    } catch (...) {
      base::logLine("http: I/O thread caught an unknown exception");
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Core> core;
  std::vector<std::thread> io;
  std::uint16_t port = 0;
  bool started = false;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(const std::string& addr,
                                                                           const Router& router,
                                                                           ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<Core>(router, std::move(options));
  auto& core = *impl->core;
  std::string host = "0.0.0.0";
  std::string port = addr;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.empty()) host = "0.0.0.0";
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  error_code ec;
  tcp::resolver resolver(*core.contexts.front());
  auto found = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    return std::unexpected("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
  }
  tcp::endpoint endpoint = found.begin()->endpoint();
  auto fail = [&](const char* step) {
    return std::unexpected("listen tcp " + addr + ": " + step + ": " + ec.message());
  };
  if (core.acceptor->open(endpoint.protocol(), ec)) return fail("socket");
  // Address reuse only: port reuse would let a second server share a taken port.
  if (core.acceptor->set_option(net::socket_base::reuse_address(true), ec)) return fail("option");
  if (core.acceptor->bind(endpoint, ec)) return fail("bind");
  if (core.acceptor->listen(net::socket_base::max_listen_connections, ec)) return fail("listen");
  impl->port = core.acceptor->local_endpoint(ec).port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::start() {
  auto& core = impl_->core;
  for (auto& ctx : core->contexts) core->guards.push_back(net::make_work_guard(*ctx));
  core->workers.start(core->options.workers, core);
  accept(core.get());
  for (auto& ctx : core->contexts) {
    // The thread shares ownership of the core, as the workers do.
    impl_->io.emplace_back([core, c = ctx.get()] { runIO(*c); });
  }
  impl_->started = true;
}

void HttpServer::stop() {
  if (!impl_ || !impl_->started) return;
  impl_->started = false;
  auto core = impl_->core;
  core->stopping = true;
  // A plain pointer: the handler may stay queued in a context the core owns.
  net::post(*core->contexts.front(), [c = core.get()] {
    error_code ignored;
    c->acceptor->close(ignored);
    c->acceptRetry->cancel();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->sessionsMutex);
    for (auto& [ptr, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->closeIfIdle();
  open.clear();
  {
    std::unique_lock lock(core->busyMutex);
    core->busyChanged.wait_for(lock, core->options.stopTimeout, [&] { return core->busy == 0; });
  }
  core->guards.clear();
  for (auto& ctx : core->contexts) ctx->stop();
  for (auto& t : impl_->io) t.join();
  impl_->io.clear();

  core->workers.stop(std::chrono::seconds(1));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace web
