/*
 * Decodes a request target, looks up its values, runs the handler chain and collects the answer in
 * memory. The constructor splits and decodes the path at once, while the query and the body are
 * read on first use and then kept. run() starts the chain and next() advances it through one
 * shared index, so a handler may wrap the ones after it. The response methods overwrite each
 * other's state, and a stream's writer is only stored here.
 */
#include "web/context.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace web {
namespace {

constexpr auto kJSONType = "application/json; charset=utf-8";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: a cut-off "%4" at the end, or a bad pair such as
    // "%zz", is kept as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Multi-byte UTF-8 characters are rebuilt byte by
        // byte.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter: tolower is undefined for a negative char other than EOF.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string unescapePath(std::string_view s) { return unescape(s, false); }
std::string unescapeQuery(std::string_view s) { return unescape(s, true); }

Context::Context(std::string method, std::string_view target, Headers headers, std::istream* body)
    : method_(std::move(method)), headers_(std::move(headers)), body_(body) {
  // Splitting comes before decoding, so an encoded "?" stays in the path: "/a%3Fb?x=1" gives path
  // "/a?b" and query "x=1".
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) rawQuery_ = std::string(target.substr(q + 1));
  path_ = unescapePath(rawPath);
  if (path_.empty()) path_ = "/";
}

std::string Context::header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? std::string() : it->second;
}

void Context::parseQuery() const {
  // Set even for an empty query, so that query() does not parse again. This const method fills a
  // mutable cache without a lock.
  queryValues_.emplace();
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives "b=c"; a key without one gets an empty value.
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
    queryValues_->emplace_back(std::move(key), std::move(value));
  }
}

std::string Context::query(std::string_view key) const {
  if (!queryValues_) parseQuery();
  for (const auto& [k, v] : *queryValues_) {
    if (k == key) return v;
  }
  return {};
}

std::string Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::string& Context::body() {
  if (!bodyText_) {
    // Marks the body as read even when it is empty or there is no stream, since a stream can be
    // consumed only once.
    bodyText_.emplace();
    if (body_ != nullptr) {
      bodyText_->assign(std::istreambuf_iterator<char>(*body_), std::istreambuf_iterator<char>());
    }
  }
  return *bodyText_;
}

void Context::run(const Chain& chain) {
  chain_ = &chain;
  // The largest index wraps to 0 at the first increment in next(). The chain is held by pointer
  // and must outlive the run.
  index_ = static_cast<std::size_t>(-1);
  next();
}

void Context::next() {
  // A handler that calls next() runs the later ones inside its own call. With three handlers the
  // inner loop leaves the index at 3, so the outer loop ends and none runs twice. A handler that
  // does not call next() is simply followed by the next one, unless it aborted.
  for (++index_; index_ < chain_->size(); ++index_) {
    if (aborted_) return;
    (*chain_)[index_](*this);
  }
}

void Context::json(int status, const JSON& value) {
  status_ = status;
  responseHeaders_["Content-Type"] = kJSONType;
  // Invalid UTF-8 is replaced; the default error handler would throw instead.
  responseBody_ = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
  // Drops an earlier stream, so hasStream() is false and the text body counts.
  writer_ = nullptr;
}

void Context::text(int status, std::string contentType, std::string body) {
  status_ = status;
  responseHeaders_["Content-Type"] = std::move(contentType);
  responseBody_ = std::move(body);
  writer_ = nullptr;
}

void Context::redirect(int status, const std::string& location) {
  status_ = status;
  responseHeaders_["Location"] = location;
  if (method_ == "GET" || method_ == "HEAD") {
    responseHeaders_["Content-Type"] = "text/html; charset=utf-8";
    responseBody_ = "<a href=\"" + location + "\">" +
                    (status == 301 ? "Moved Permanently" : status == 302 ? "Found" : "Redirect") +
                    "</a>.\n\n";
  }
}

void Context::stream(int status, std::int64_t length, BodyWriter writer) {
  status_ = status;
  responseBody_.clear();
  streamLength_ = length;
  // The writer runs after the chain, so what it captures must live until then.
  writer_ = std::move(writer);
}

void Context::resetResponse() {
  status_ = 200;
  // Only the headers that describe the body go; others set earlier stay.
  responseHeaders_.erase("Content-Type");
  responseHeaders_.erase("Content-Length");
  responseHeaders_.erase("Content-Disposition");
  responseBody_.clear();
  writer_ = nullptr;
  streamLength_ = -1;
}

std::string Context::responseHeader(const std::string& name) const {
  // Case is ignored, as the map is ordered by HeaderLess.
  auto it = responseHeaders_.find(name);
  return it == responseHeaders_.end() ? std::string() : it->second;
}

}  // namespace web
