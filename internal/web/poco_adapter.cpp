// The only file that includes POCO's HTTP server: it turns POCO requests into web::Context
// and writes the Context's answer back.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <exception>

#include "base/log.h"
#include "web/http_server.h"

namespace web {
namespace {

// POCO's default pool stops at 16 threads; keep-alive clients each hold one, so the pool is
// sized for about a thousand concurrent connections.
constexpr int kMaxThreads = 1024;
constexpr int kMaxQueued = 256;

std::string rtrim(const std::string& s) {
  auto e = s.find_last_not_of(" \t");
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

void writeAnswer(const Context& c, Poco::Net::HTTPServerResponse& resp) {
  resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(c.status()));
  for (const auto& [name, value] : c.responseHeaders()) resp.set(name, value);
  int status = c.status();
  bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (bodiless) {
    resp.erase("Content-Length");
    resp.send();
    return;
  }
  if (c.hasStream()) {
    if (c.streamLength() >= 0) {
      resp.setContentLength64(c.streamLength());
    } else {
      resp.setChunkedTransferEncoding(true);
    }
    std::ostream& out = resp.send();
    c.streamWriter()(out);
    return;
  }
  resp.setContentLength64(static_cast<Poco::Int64>(c.responseBody().size()));
  if (c.method() == "HEAD") {
    resp.send();
    return;
  }
  resp.sendBuffer(c.responseBody().data(), c.responseBody().size());
}

class RequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RequestHandler(const Engine& engine) : engine_(engine) {}

  void handleRequest(Poco::Net::HTTPServerRequest& req,
                     Poco::Net::HTTPServerResponse& resp) override {
    try {
      Headers headers;
      for (const auto& [name, value] : req) {
        auto it = headers.find(name);
        if (it == headers.end()) headers.emplace(name, rtrim(value));
      }
      Context c(req.getMethod(), req.getURI(), std::move(headers), &req.stream());
      engine_.serve(c);
      writeAnswer(c, resp);
    } catch (const std::exception& e) {
      // Only reached when writing the answer fails (the client went away, most often):
      // the engine's recovery layer has caught every handler failure already.
      if (!resp.sent()) {
        resp.setStatus(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        resp.setContentLength(0);
        resp.send();
      }
    }
  }

 private:
  const Engine& engine_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit HandlerFactory(const Engine& engine) : engine_(engine) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new RequestHandler(engine_);
  }

 private:
  const Engine& engine_;
};

}  // namespace

struct HttpServer::Impl {
  Poco::ThreadPool pool{2, kMaxThreads, 60};
  Poco::Net::ServerSocket socket;
  std::unique_ptr<Poco::Net::HTTPServer> server;
  bool started = false;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(const std::string& addr,
                                                                           const Engine& engine) {
  auto impl = std::make_unique<Impl>();
  try {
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
    // Address reuse only: port reuse would let a second server share a taken port.
    impl->socket.bind(Poco::Net::SocketAddress(host, port), true, false);
    impl->socket.listen(1024);
  } catch (const Poco::Exception& e) {
    return std::unexpected("listen tcp " + addr + ": " + e.displayText());
  }
  auto params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(kMaxThreads);
  params->setMaxQueued(kMaxQueued);
  params->setKeepAlive(true);
  params->setMaxKeepAliveRequests(0);
  params->setKeepAliveTimeout(Poco::Timespan(75, 0));
  params->setServerName("");
  params->setSoftwareVersion("");
  impl->server = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(engine), impl->pool,
                                                         impl->socket, params);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::start() {
  impl_->server->start();
  impl_->started = true;
}

void HttpServer::stop() {
  if (impl_ && impl_->started) {
    impl_->server->stopAll(true);
    // Wait for the connection threads to let go of the dispatcher before the pool and the
    // server are destroyed.
    impl_->pool.joinAll();
    impl_->started = false;
  }
}

std::uint16_t HttpServer::port() const { return impl_->socket.address().port(); }

}  // namespace web
