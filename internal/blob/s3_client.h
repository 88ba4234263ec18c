#pragma once

// The S3 client under the object store: path-style requests over libcurl, signed with AWS
// signature version 4 by curl itself (CURLOPT_AWS_SIGV4), on a few reused curl handles.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob.h"

namespace blob::s3 {

// The payload hashes that SigV4 allows in x-amz-content-sha256: the hash of no bytes, and the
// marker for a body streamed without a hash.
inline constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The key as a URL path: every byte but A-Z a-z 0-9 - _ . ~ / becomes upper-case %XX, as the
// SigV4 canonical URI wants it. A key with an empty, "." or ".." segment is refused: curl
// would remove dot segments from the URL after signing, and the server would see another key.
std::expected<std::string, std::string> encodeKey(std::string_view key);

struct Request {
  const char* method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string path;            // "/bucket" or "/bucket/encoded-key"
  std::string payloadHash = kEmptyPayloadHash;
  std::string contentType{};  // sent only when not empty
  // PUT and POST: the body, uploadSize bytes read from upload (none when it is null), or
  // from pull when that is set: it fills a buffer of at most the size given and returns how
  // many bytes it put there, or -1 to end the transfer as failed.
  std::istream* upload = nullptr;
  std::function<std::int64_t(char*, std::size_t)> pull{};
  std::int64_t uploadSize = 0;
  // When set, the transfer ends, failed, soon after it turns true.
  const std::atomic<bool>* cancel = nullptr;
  // GET: receives a 200 answer's body chunk by chunk; false stops the transfer.
  std::function<bool(const char*, std::size_t)> sink{};
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, of the final answer
  std::string body;                            // an answer's body that no sink took (capped)
};

// The connection settings and a few idle curl handles; shared by the store and the Objects it
// opened, which may outlive it.
class Client {
 public:
  explicit Client(MinioOptions options);

  const std::string& bucketPath() const { return bucketPath_; }

  // Sends the request and waits for the whole answer. An error is a transport failure (no
  // answer, a stalled or cut transfer, a failing body stream or sink); any HTTP status is a
  // Response for the caller to judge.
  std::expected<Response, std::string> perform(Request& request);

  // The error for an answer with an unexpected status: the status, and the S3 error code and
  // message when the answer carries them.
  static std::string statusError(const Request& request, const Response& response);

 private:
  struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;

  // What a request names in errors.
  static std::string target(const Request& request) { return request.path; }

  Easy take();
  void give(Easy handle);

  MinioOptions options_;
  std::string base_;
  std::string bucketPath_;
  std::mutex mutex_;
  std::vector<Easy> idle_;
};

// Stores size bytes of data under the object path in one PUT.
std::expected<void, std::string> putObject(Client& client, const std::string& path,
                                           std::istream& data, std::int64_t size,
                                           const std::string& contentType);

}  // namespace blob::s3
