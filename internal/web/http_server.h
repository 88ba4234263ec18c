#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "web/router.h"

namespace web {

// Limits and time-outs of the listener. The defaults suit the server; tests shorten them.
struct ServerOptions {
  // Threads that own the sockets and parse requests; 0 means one per core.
  int ioThreads = 0;
  // Threads that run the handlers (which block on the database).
  int workers = 32;
  // The request line and header fields together; larger headers answer 431.
  std::uint32_t headerLimit = 16 * 1024;
  // Bodies of JSON routes (and of requests no route takes) are read into memory up to this.
  std::uint64_t jsonMaxBytes = 1 << 20;
  // Bodies of upload routes are spooled to a file in tempDir up to this.
  std::uint64_t uploadMaxBytes = 256ULL << 20;
  // Where upload bodies are spooled; empty means the system's temporary folder.
  std::filesystem::path tempDir;
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds headerTimeout{10'000};
  // The longest wait for the next piece of a body.
  std::chrono::milliseconds bodyTimeout{30'000};
  // How long a connection may wait for its next request (or its first one).
  std::chrono::milliseconds idleTimeout{75'000};
  // The longest wait for the client to take the next piece of an answer.
  std::chrono::milliseconds writeTimeout{30'000};
  // How long stop() lets running requests finish.
  std::chrono::milliseconds stopTimeout{5'000};
};

// The HTTP/1.1 listener. A few I/O threads own every connection and read each request in
// whole, within the limits above, before the next one is parsed; complete requests run on a
// pool of worker threads and their answers are written back by the I/O threads. Uploads
// start on a worker as soon as their header is in (up to a quarter of the workers at once)
// and read their spooled bodies as they arrive. Keep-alive
// connections cost no thread while they wait.
class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds addr ("host:port", ":port" for every interface; port 0 picks a free one). The
  // router must outlive the server.
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(const std::string& addr,
                                                                        const Router& router,
                                                                        ServerOptions options = {});
  void start();
  // Stops accepting, closes the connections that wait for a request, lets the running
  // requests finish and answer (up to stopTimeout), then closes the rest and joins the
  // threads. A handler still running after that keeps its worker thread, which ends with it.
  void stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
