// The adapter over the HTTP library: with its connection (http_session.*) the only place that sees
// its types (http_wire.cpp reads just its table of reason phrases). I/O threads own every
// connection: they read a request's header within the header limit and time-out, choose the body's
// limit and kind from the route, read the body in whole (into memory, or into a temporary file for
// upload routes), and only then hand the request to a worker thread, which runs the router and
// gives the answer back to the connection's I/O thread to write. An upload is the exception: its
// worker starts with the header and reads the temporary file as it grows (a few uploads at a time),
// so a file is stored while it is still being sent. A connection never has more than one request in
// flight, so what follows a request on the wire is always parsed as the next request, after the
// answer. While a worker answers, the I/O thread keeps watching the connection, so that a handler
// can learn that its client went away (Context::clientGone).
#include "web/http_server.h"

#include "web/http_session.h"

namespace web {
namespace {

using adapter::Core;
using adapter::Session;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::beast::error_code;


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
