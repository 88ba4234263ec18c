/*
 * Wraps one synchronous hiredis connection and turns replies into text that a test can compare
 * directly. The constructor connects or throws, so an existing object has a context until its
 * destructor frees it. command() reports later failures as text instead of throwing, and ttl()
 * builds on that text.
 */
#include "support/raw_redis.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

RawRedis::RawRedis(const std::string& addr) {
  auto colon = addr.rfind(':');
  constexpr timeval kTimeout{5, 0};
  ctx_ = redisConnectWithTimeout(addr.substr(0, colon).c_str(), std::atoi(addr.c_str() + colon + 1),
                                 kTimeout);
  if (ctx_ == nullptr || ctx_->err) {
    std::string why = ctx_ ? ctx_->errstr : "out of memory";
    // The destructor does not run when the constructor throws, so the context is freed here, after
    // its message was copied.
    redisFree(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error("redis " + addr + ": " + why);
  }
  redisSetTimeout(ctx_, kTimeout);
}

RawRedis::~RawRedis() { redisFree(ctx_); }

std::string RawRedis::command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    // Lengths go along with the pointers, so arguments may contain blanks or NUL bytes.
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) return std::string("<error: ") + ctx_->errstr + ">";
  std::string out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out = std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      out = "<nil>";
      break;
    case REDIS_REPLY_ERROR:
      out = "<error: " + std::string(r->str, r->len) + ">";
      break;
    default:
      out = "<reply type " + std::to_string(r->type) + ">";
  }
  freeReplyObject(r);
  return out;
}

long long RawRedis::ttl(const std::string& key) {
  auto text = command({"TTL", key});
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number: "-2" passes through, while "<error: ...>" yields -100.
  return end != text.c_str() && *end == '\0' ? v : -100;
}

}  // namespace testsupport
