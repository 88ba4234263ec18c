// A connection's answers: run on a worker (or the I/O thread), written back on the I/O thread,
// whole or streamed piece by piece, and the way back to the next request.
#include "web/http_session.h"

namespace web::adapter {

// Runs on a worker, or on the connection's I/O thread for requests that cannot block.
void Session::serve(Request req, bool onWorker) {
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

void Session::queueAnswer(std::string head, std::string body, bool keepAlive) {
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), head = std::move(head),
                                         body = std::move(body), keepAlive]() mutable {
    self->writeAnswer(std::move(head), std::move(body), keepAlive);
  });
}

void Session::writeAnswer(std::string head, std::string body, bool keepAlive) {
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
std::future<bool> Session::startWrite(std::string bytes) {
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
bool Session::finishWrite(std::future<bool>& result) {
  // The write's own time-out ends it; the margin covers a stopped server.
  if (result.wait_for(core_.options.writeTimeout + std::chrono::seconds(1)) !=
      std::future_status::ready) {
    return false;
  }
  return result.get();
}

// Writes bytes from a worker and waits until they went out.
bool Session::writeFromWorker(std::string bytes) {
  auto result = startWrite(std::move(bytes));
  return finishWrite(result);
}

// The answer's head and a streamed body, written piece by piece as the writer produces it.
bool Session::writeStreamed(const Context& c, unsigned version, bool& keepAlive) {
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
Spool::End Session::endBody() {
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

Spool::End Session::stopBody() {
  auto end = spool_->endState();
  if (end == Spool::End::kNone) {
    bodyStopped_ = true;
    stream_.cancel();  // the pending read completes as cancelled and starts no other
    spool_->ended(Spool::End::kCut);
    end = Spool::End::kCut;
  }
  return end;
}

void Session::releaseStreamingSlot() {
  if (streamingSlot_) core_.streamingUploads.fetch_sub(1);
  streamingSlot_ = false;
}

// Back on the I/O thread once the answer is out (or failed).
void Session::answered(bool keepAlive) {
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

}  // namespace web::adapter
