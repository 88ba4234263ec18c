/*
 * Sends Redis commands over a pool of reusable hiredis connections. Each public operation builds
 * an argument list for command(), which gets a connection from take(), sends the list, copies the
 * reply and hands the connection back through give(). The idle list and the closed flag are shared
 * between threads under one mutex, which is not held during network calls. Failures come back as
 * error strings.
 */
#include "redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cstdlib>

namespace redis {

namespace {
// Connections kept for reuse; above this, a burst of concurrent commands would reconnect for
// every command it adds.
constexpr std::size_t kMaxIdle = 256;
// Five seconds and zero microseconds, used for connecting and again as the limit for socket reads
// and writes.
constexpr timeval kTimeout{5, 0};

// Redis sends nothing unasked on a command connection, so an idle one that reads as ready
// (end of file or an error) was closed by the server, as a restart does: it is dropped
// instead of failing the next command.
bool closedByServer(redisContext* c) {
  // The zero timeout makes poll return at once. A result of 0 means nothing is pending; a poll
  // failure (-1) also counts as closed.
  pollfd p{c->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}
}  // namespace

struct Client::Reply {
  int type = 0;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;  // of an array reply

  // Makes a deep copy, recursing into arrays, so the hiredis reply can be freed right after.
  // Strings are copied by length and may hold zero bytes.
  static Reply from(const redisReply* r) {
    Reply out;
    out.type = r->type;
    if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
        r->type == REDIS_REPLY_ERROR) {
      out.str.assign(r->str, r->len);
    }
    out.integer = r->integer;
    if (r->type == REDIS_REPLY_ARRAY) {
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(from(r->element[i]));
    }
    return out;
  }
};

void Client::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

Client::Client(std::string addr, std::string password) : password_(std::move(password)) {
  // Splits at the last colon: "cache:6380" gives host "cache" and port 6380, "cache" keeps the
  // default port, and ":6380" falls back to the loopback host.
  auto colon = addr.rfind(':');
  host_ = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (colon != std::string::npos) port_ = std::atoi(addr.c_str() + colon + 1);
  if (host_.empty()) host_ = "127.0.0.1";
}

Client::~Client() { close(); }

// Frees only the idle connections. One in use by a running command is freed when give() sees the
// closed flag.
void Client::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  idle_.clear();
}

std::expected<Client::Conn, std::string> Client::take() {
  while (true) {
    Conn c;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected("redis: client is closed");
      // The most recently returned connection is tried first. A stale one is freed at the end of
      // its loop turn, and the next is tried until the list is empty.
      if (idle_.empty()) break;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked outside the lock: the check is a system call.
    if (!closedByServer(c.get())) return c;
  }
  Conn c(redisConnectWithTimeout(host_.c_str(), port_, kTimeout));
  if (!c) return std::unexpected("cannot allocate redis context");
  // On a failed connect hiredis still returns a context that holds the error text; the smart
  // pointer frees it after the text is copied.
  if (c->err)
    return std::unexpected(std::string("dial tcp ") + host_ + ":" + std::to_string(port_) + ": " +
                           c->errstr);
  redisSetTimeout(c.get(), kTimeout);
  if (!password_.empty()) {
    // %b takes a pointer and a length, so a password with spaces or zero bytes stays one argument.
    auto* r = static_cast<redisReply*>(
        redisCommand(c.get(), "AUTH %b", password_.data(), password_.size()));
    if (r == nullptr) return std::unexpected(std::string(c->errstr));
    std::string err = r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    if (!err.empty()) return std::unexpected(err);
  }
  return c;
}

void Client::give(Conn c) {
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

std::expected<Client::Reply, std::string> Client::command(const std::vector<std::string>& args) {
  auto conn = take();
  if (!conn) return std::unexpected(conn.error());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  // argv points into the strings of args, which must stay alive and unchanged until the command is
  // sent.
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(conn->get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    // The connection is unusable after an I/O error: drop it, the next command reconnects.
    return std::unexpected(std::string((*conn)->errstr));
  }
  // An error reply leaves the connection usable, so it is returned to the pool before the reply
  // type is examined.
  Reply out = Reply::from(r);
  freeReplyObject(r);
  give(std::move(*conn));
  if (out.type == REDIS_REPLY_ERROR) return std::unexpected(out.str);
  return out;
}

std::expected<void, std::string> Client::ping() {
  auto r = command({"PING"});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> Client::get(const std::string& key) {
  auto r = command({"GET", key});
  if (!r) return std::unexpected(r.error());
  // A nil reply means the key is absent; a stored empty string comes back as an engaged optional.
  if (r->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

std::expected<void, std::string> Client::set(const std::string& key, const std::string& value,
                                             std::chrono::seconds ttl) {
  // The expiry is sent in whole seconds and must be positive, since Redis refuses EX 0.
  auto r = command({"SET", key, value, "EX", std::to_string(ttl.count())});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Client::del(const std::string& key) {
  auto r = command({"DEL", key});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Client::del(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = command(args);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Client::delMatching(const std::string& pattern) {
  std::string cursor = "0";
  do {
    auto r = command({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"});
    if (!r) return std::unexpected(r.error());
    if (r->elements.size() != 2 || r->elements[1].type != REDIS_REPLY_ARRAY) {
      return std::unexpected("redis: unexpected SCAN reply");
    }
    // The walk ends when the server returns cursor "0". A batch may be empty before that, so the
    // batch size says nothing about the end. If a later step fails, batches already deleted stay
    // deleted.
    cursor = r->elements[0].str;
    std::vector<std::string> keys;
    for (const auto& key : r->elements[1].elements) keys.push_back(key.str);
    if (auto d = del(keys); !d) return d;
  } while (cursor != "0");
  return {};
}

}  // namespace redis
