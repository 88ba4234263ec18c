// The HTTP adapter's connection, seen only by the adapter's own files (http_server.cpp,
// http_session.cpp, http_session_answer.cpp): what the I/O threads and the workers share,
// one request as a worker sees it, and the connection that reads requests and writes answers.
#pragma once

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
#include "web/http_server.h"
#include "web/http_wire.h"
#include "web/spool.h"
#include "web/worker_pool.h"

namespace web::adapter {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

inline constexpr auto kTooLarge = "请求内容过大";
// What a connection may read from its socket while it waits for a request.
inline constexpr std::size_t kIdleRead = 1024;
// A buffer grown past this by a large header is given back between requests.
inline constexpr std::size_t kKeptBuffer = 16 * 1024;
// An upload body of known length is read from the socket in pieces of up to this size.
inline constexpr std::size_t kUploadPiece = 512 * 1024;
// Streamed answers go out in pieces of this size.
inline constexpr std::size_t kStreamPiece = 256 * 1024;
// After a refused or final answer the connection reads and drops what the client still sends
// for this long before closing, so that a close with unread data (which resets the
// connection) does not destroy the answer before the client has read it.
inline constexpr auto kLinger = std::chrono::seconds(2);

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
  ~Session();
  void start();

  // Closes the connection unless a request of it is running; that one closes after its
  // answer. Called when the server stops.
  void closeIfIdle();

  // Runs on a worker, or on the connection's I/O thread for requests that cannot block.
  void serve(Request req, bool onWorker);

 private:
  void queueAnswer(std::string head, std::string body, bool keepAlive);
  void writeAnswer(std::string head, std::string body, bool keepAlive);

  // Starts writing bytes from a worker: the write runs on the I/O thread, and the future tells
  // whether it went out. Only one such write may be under way at a time.
  std::future<bool> startWrite(std::string bytes);

  // Waits for a write that startWrite began.
  bool finishWrite(std::future<bool>& result);

  // Writes bytes from a worker and waits until they went out.
  bool writeFromWorker(std::string bytes);

  // The answer's head and a streamed body, written piece by piece as the writer produces it.
  bool writeStreamed(const Context& c, unsigned version, bool& keepAlive);

  // From the worker once its handler is done: stops the reading of a body that is still
  // arriving (the rest of it is never read) and tells how the body ended.
  Spool::End endBody();
  Spool::End stopBody();
  void releaseStreamingSlot();

  // Back on the I/O thread once the answer is out (or failed).
  void answered(bool keepAlive);

  // Waits for the first byte of the next request (unless it came with the last one).
  void waitRequest();
  void readHeader();
  void onHeader(error_code ec);

  // Starts reading the body. An upload's handler starts at once and reads the body while it
  // arrives, so that the file reaches its store as fast as the client sends it, unless too
  // many uploads run so already: then it starts when the body is in.
  void startBody();
  void dispatchStreaming();

  // Makes an unnamed temporary file for an upload body; -1 when it cannot.
  int makeSpoolFile();
  int spoolFd();
  bool keepAliveAsked() const;
  const http::request_header<>& head() const;
  void readBody();
  void onBody(error_code ec);

  // A piece of a body that a worker reads while it arrives.
  void onStreamedBody(error_code ec);

  // The next piece of an upload body of known length: first what came with the header, then
  // straight from the socket.
  void readRaw();
  void onRaw(error_code ec, std::size_t n);

  // Writes bytes of the body to the spool file; false (the request ended) when it fails.
  bool appendRaw(const char* data, std::size_t n);

  // The body a worker reads while it arrives is in whole: from now on the connection is
  // watched for the client going away, as for any request a worker answers.
  void bodyDone();

  // The client went away or stalled mid-body: the handler's reads fail, and its answer, if
  // the connection still takes one, closes it.
  void bodyCut();

  // Hands the request to a worker, or answers it here on the I/O thread when it cannot block:
  // handing over and back costs more than such an answer itself.
  void dispatch(bool refused);

  // While a worker answers, waits for the connection to become readable: the end of the
  // stream or an error means the client went away, and the worker's request is told so.
  // Bytes that arrive are the client's next request (pipelining); they are kept in the buffer,
  // where the next request is parsed from once this one is answered, and the watch goes on
  // until the buffer holds a whole header's worth. Waiting for readability alone would not
  // do: pipelined bytes left unread keep the socket readable for ever.
  void watchPeer();
  void readWhileBusy();

  // Ends the watch of the answered request; its pending wait completes as cancelled.
  void stopWatching();

  // Answers a request whose header could not be taken, then closes.
  void refuseHeader(int status);

  // Ends the sending side, then reads and drops what the client still sends (a refused
  // body, most often) for a little while, so the answer reaches it before the close.
  void closeGracefully();
  void drain();
  void closeNow();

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

}  // namespace web::adapter
