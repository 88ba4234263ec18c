#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

class Context;
using Handler = std::function<void(Context&)>;
using Chain = std::vector<Handler>;

// Answers keep their keys in the order they were written.
using JSON = nlohmann::ordered_json;

// Case-insensitive ordering for header names.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

// Writes a streamed response body. A writer that fails part-way sets badbit on the stream
// (out.setstate(std::ios::badbit)): the body then ends without its proper end, so the client
// sees a broken transfer, and the connection is closed. Writes to a client that went away
// fail, and the stream reports it.
using BodyWriter = std::function<void(std::ostream&)>;

// One request and its response, as handlers see them. The HTTP library's own types never
// reach a handler: the adapter fills a Context, runs the router and writes the answer back.
class Context {
 public:
  // target is the request target as sent: the percent-encoded path and an optional "?query".
  Context(std::string method, std::string_view target, Headers headers, std::istream* body);

  // Request.
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }  // percent-decoded
  const std::string& rawQuery() const { return rawQuery_; }
  std::string header(std::string_view name) const;  // "" when absent
  std::string query(std::string_view key) const;    // first value, "" when absent
  std::string param(std::string_view name) const;   // route parameter, "" when absent
  void setParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }
  // The whole body, read on first use. Streaming readers use bodyStream() instead.
  const std::string& body();
  std::istream* bodyStream() { return body_; }

  // Per-request values shared along the handler chain.
  template <typename T>
  void set(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  template <typename T>
  const T* get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Handler chain.
  void run(const Chain& chain);
  void next();  // runs the rest of the chain
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // True once the client has closed its connection (or the connection broke) while this
  // request is being answered: nobody is left to read the answer. Handlers that run for long
  // (a child process, a long export) poll it and stop early. The adapter watches the
  // connection of every request it hands to a worker; data the client sends meanwhile (the
  // next request of a pipelined connection) does not count as going away. Always false for a
  // Context that nobody watches.
  bool clientGone() const { return gone_ && gone_->load(std::memory_order_relaxed); }
  // Called by the adapter with the flag it sets when the client goes away.
  void watchClient(std::shared_ptr<const std::atomic<bool>> gone) { gone_ = std::move(gone); }

  // Response. Nothing is sent until the chain has finished.
  void setStatus(int status) { status_ = status; }
  int status() const { return status_; }
  void setHeader(std::string name, std::string value) {
    responseHeaders_[std::move(name)] = std::move(value);
  }
  void removeHeader(const std::string& name) { responseHeaders_.erase(name); }
  void json(int status, const JSON& value);
  void text(int status, std::string contentType, std::string body);
  void redirect(int status, const std::string& location);
  // A body written after the chain, of a known length (or -1 to let the adapter chunk it).
  void stream(int status, std::int64_t length, BodyWriter writer);
  // Drops everything written so far (the recovery layer answers with a bare 500).
  void resetResponse();

  const Headers& responseHeaders() const { return responseHeaders_; }
  std::string responseHeader(const std::string& name) const;
  const std::string& responseBody() const { return responseBody_; }
  bool hasStream() const { return static_cast<bool>(writer_); }
  std::int64_t streamLength() const { return streamLength_; }
  const BodyWriter& streamWriter() const { return writer_; }

 private:
  void parseQuery() const;

  std::string method_;
  std::string path_;
  std::string rawQuery_;
  Headers headers_;
  std::istream* body_;
  std::optional<std::string> bodyText_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> queryValues_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unordered_map<std::string, std::any> values_;
  std::shared_ptr<const std::atomic<bool>> gone_;

  const Chain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;

  int status_ = 200;
  Headers responseHeaders_;
  std::string responseBody_;
  std::int64_t streamLength_ = -1;
  BodyWriter writer_;
};

// Percent-decoding of a URL path ('+' stays) or of a query component ('+' is a blank).
std::string unescapePath(std::string_view s);
std::string unescapeQuery(std::string_view s);

}  // namespace web
