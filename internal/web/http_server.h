#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "web/router.h"

namespace web {

// The HTTP listener: plain HTTP/1.1 with keep-alive, each connection served on a thread of
// its own pool, every request handed to the engine.
class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds addr ("host:port", ":port" for every interface; port 0 picks a free one).
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(const std::string& addr,
                                                                        const Engine& engine);
  void start();
  void stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
