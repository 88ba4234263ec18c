#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace blob {

// A stored blob opened for reading. writeTo copies its bytes to out and reports the first
// error of the store or of out (a client that went away). It may be called once.
struct Object {
  std::string contentType;  // may be empty
  std::int64_t size = -1;   // -1 when the store does not know it
  std::function<std::expected<void, std::string>(std::ostream& out)> writeTo;
};

// A blob written piece by piece, for bytes whose size shows only at their end. Nothing
// appears under the key before commit succeeds; a writer destroyed uncommitted, or whose
// write or commit failed, leaves nothing behind (and what it stored so far is dropped).
// One thread uses a writer at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // Adds bytes to the end of the blob.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Makes the blob, with all the bytes written, the one under the key, replacing any blob
  // there. Called at most once; no write may follow.
  virtual std::expected<void, std::string> commit() = 0;
};

// Where attachments live: a bucket of an S3-compatible object store or a folder on disk.
// Implementations are safe for concurrent use by request threads.
class Store {
 public:
  virtual ~Store() = default;
  // Stores size bytes read from data under key, replacing any blob there.
  virtual std::expected<void, std::string> Put(const std::string& key, std::istream& data,
                                               std::int64_t size,
                                               const std::string& contentType) = 0;
  // Begins a blob under key whose bytes the returned writer takes. sizeHint is the size the
  // blob will probably have, or -1: a store that must know a blob's size before its bytes may
  // then send them while they come. A wrong hint costs time, never the blob's bytes.
  virtual std::expected<std::unique_ptr<Writer>, std::string> Create(
      const std::string& key, const std::string& contentType, std::int64_t sizeHint) = 0;
  // Opens the blob under key; an error when there is none or the store cannot be reached.
  virtual std::expected<Object, std::string> Open(const std::string& key) = 0;
  // Deletes the blob under key; deleting a missing blob succeeds.
  virtual std::expected<void, std::string> Remove(const std::string& key) = 0;
};

// A store in the folder root, created (0755, with its parents) when missing. Keys are paths
// below root; a key that would lead outside it is refused.
std::expected<std::shared_ptr<Store>, std::string> NewDisk(const std::filesystem::path& root);

// The object store's address and credentials. endpoint is "host:port"; useSSL picks https.
struct MinioOptions {
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string bucket;
  bool useSSL = false;
  // Where a streamed blob larger than a little waits for its commit; empty: the system's
  // temporary folder.
  std::filesystem::path tempDir{};
};

// A store in a bucket of an S3-compatible server, requests signed with AWS signature
// version 4. Checks that the bucket exists and creates it when it does not; any error
// (unreachable, refused credentials, creation refused) is returned and no store is made.
std::expected<std::shared_ptr<Store>, std::string> NewMinio(const MinioOptions& options);

// The content type that a key's ending names: ".png", ".jpg"/".jpeg", ".pdf", ".webp" (in
// any case), else "application/octet-stream".
std::string contentTypeByName(std::string_view key);

}  // namespace blob
