#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace redis {

// A small pool of hiredis connections to one server. Every command takes a connection for
// its own duration; a connection that failed is dropped and replaced at the next command.
// Arguments are always sent as separate bulk strings, never formatted into command text.
class Client {
 public:
  Client(std::string addr, std::string password);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<void, std::string> ping();
  // nullopt when the key does not exist.
  std::expected<std::optional<std::string>, std::string> get(const std::string& key);
  std::expected<void, std::string> set(const std::string& key, const std::string& value,
                                       std::chrono::seconds ttl);
  std::expected<void, std::string> del(const std::string& key);
  // Deletes every key in one command; nothing is sent for an empty list.
  std::expected<void, std::string> del(const std::vector<std::string>& keys);
  // Deletes every key that matches the glob pattern, walking the key space with SCAN (which,
  // unlike KEYS, never blocks the server for long) and deleting each batch found. Keys written
  // while the walk runs may be missed.
  std::expected<void, std::string> delMatching(const std::string& pattern);
  void close();

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;
  struct Reply;

  std::expected<Conn, std::string> take();
  void give(Conn c);
  std::expected<Reply, std::string> command(const std::vector<std::string>& args);

  std::string host_;
  int port_ = 6379;
  std::string password_;
  std::mutex mu_;
  std::vector<Conn> idle_;
  bool closed_ = false;
};

}  // namespace redis
