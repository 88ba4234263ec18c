// The attachment store in a bucket of an S3-compatible server, over the S3 client.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <spanstream>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "blob/blob.h"
#include "blob/s3_client.h"

namespace blob {
namespace {

using s3::Client;
using s3::kUnsignedPayload;
using s3::putObject;
using s3::Request;

// Bytes on their way from a writer to the PUT that sends them on a thread of its own. At
// most kBytes wait: the writer waits for room. Past its first `hold` bytes the pipe gives
// nothing until the writer lets the rest go, so the PUT cannot end, and the object cannot
// appear, before the writer knows that its bytes are whole.
class Pipe {
 public:
  // The ring is mapped on its own, so that its pages go back to the system with it rather
  // than stay in the allocator's pool of the thread that made it.
  explicit Pipe(std::int64_t hold) : hold_(static_cast<std::uint64_t>(hold)) {
    void* at = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) ring_ = static_cast<char*>(at);
  }
  ~Pipe() {
    if (ring_ != nullptr) ::munmap(ring_, kBytes);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // False when no memory could be had for the ring.
  bool usable() const { return ring_ != nullptr; }

  // Adds bytes at the end; false, with nothing added, once the pipe is closed.
  bool push(std::string_view bytes) {
    while (!bytes.empty()) {
      std::uint64_t at = 0;
      std::size_t n = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || pushed_ - pulled_ < kBytes; });
        if (closed_) return false;
        at = pushed_;
        n = std::min<std::size_t>(bytes.size(), kBytes - (pushed_ - pulled_));
      }
      // The room between pushed_ and pulled_ + kBytes is the writer's alone until published.
      copyIn(at, bytes.substr(0, n));
      {
        std::lock_guard lock(mutex_);
        pushed_ += n;
      }
      changed_.notify_all();
      bytes.remove_prefix(n);
    }
    return true;
  }

  // Takes up to size bytes into out, waiting for some; -1 when the pipe closes first.
  std::int64_t pull(char* out, std::size_t size) {
    std::uint64_t at = 0;
    std::size_t n = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || std::min(pushed_, hold_) > pulled_; });
      if (closed_) return -1;
      at = pulled_;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::min(pushed_, hold_) - at));
    }
    copyOut(at, out, n);
    {
      std::lock_guard lock(mutex_);
      pulled_ += n;
    }
    changed_.notify_all();
    return static_cast<std::int64_t>(n);
  }

  // Lets every byte go.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = UINT64_MAX;
    }
    changed_.notify_all();
  }

  // Ends the pipe for both sides; the bytes in it go nowhere.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kBytes = 2 << 20;

  void copyIn(std::uint64_t at, std::string_view bytes) {
    auto from = static_cast<std::size_t>(at % kBytes);
    auto first = std::min(bytes.size(), kBytes - from);
    std::memcpy(ring_ + from, bytes.data(), first);
    std::memcpy(ring_, bytes.data() + first, bytes.size() - first);
  }
  void copyOut(std::uint64_t at, char* out, std::size_t n) const {
    auto from = static_cast<std::size_t>(at % kBytes);
    auto first = std::min(n, kBytes - from);
    std::memcpy(out, ring_ + from, first);
    std::memcpy(out + first, ring_, n - first);
  }

  char* ring_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t pushed_ = 0, pulled_ = 0;
  std::uint64_t hold_;
  bool closed_ = false;
};

// A PUT of a known length fed from a pipe on a thread of its own, begun before the bytes
// are there.
class StreamedPut {
 public:
  StreamedPut(std::shared_ptr<Client> client, std::string path, std::string contentType,
              std::int64_t size)
      : client_(std::move(client)), pipe_(size - 1), size_(size) {
    request_ = Request{.method = "PUT", .path = std::move(path), .payloadHash = kUnsignedPayload};
    request_.contentType = std::move(contentType);
    request_.uploadSize = size;
    request_.pull = [this](char* out, std::size_t n) { return pipe_.pull(out, n); };
    request_.cancel = &cancel_;
  }

  StreamedPut(const StreamedPut&) = delete;
  StreamedPut& operator=(const StreamedPut&) = delete;

  ~StreamedPut() { giveUp(); }

  // Starts the request; false when no thread or memory could be had for it.
  bool start() {
    if (!pipe_.usable()) return false;
    try {
      thread_ = std::thread([this] {
        auto response = client_->perform(request_);
        if (!response) {
          result_ = std::unexpected(response.error());
        } else if (response->status != 200) {
          result_ = std::unexpected(Client::statusError(request_, *response));
        }
        // A request that ended early takes no more bytes: the writer must not wait for it.
        pipe_.close();
      });
    } catch (const std::system_error& e) {
      base::logf("s3 PUT {}: no thread to send while receiving: {}", request_.path, e.what());
      return false;
    }
    return true;
  }

  std::int64_t size() const { return size_; }

  // Hands bytes on; false once the request has ended or been given up.
  bool feed(std::string_view bytes) { return pipe_.push(bytes); }

  // With all size() bytes fed: lets the request end and waits for its answer.
  std::expected<void, std::string> finish() {
    pipe_.release();
    thread_.join();
    return result_;
  }

  // Ends the request unfinished (the store keeps nothing of a body cut short) and waits for
  // its thread.
  void giveUp() {
    if (!thread_.joinable()) return;
    cancel_ = true;
    pipe_.close();
    thread_.join();
  }

 private:
  std::shared_ptr<Client> client_;
  Pipe pipe_;
  const std::int64_t size_;
  std::atomic<bool> cancel_{false};
  Request request_;
  std::expected<void, std::string> result_;
  std::thread thread_;
};

// A streamed blob. S3 takes an object's length before its bytes, and a streamed blob's length
// shows only at its end, so the bytes wait: up to kInMemory of them in memory, a larger blob in
// an unnamed temporary file. Commit sends them in one PUT of known length. (A multipart upload
// would send them while they come, but the store then joins the parts into the object, which
// measured slower than one PUT for a whole upload.) Nothing reaches the store before commit,
// so a writer dropped uncommitted leaves nothing there.
//
// When the blob's size is known beforehand (a hint of more than kInMemory), a PUT of that
// size begins at once and takes the bytes as they come, their last byte held back until
// commit finds the blob to be exactly that long. The bytes still wait as above: a blob of
// another size, or a PUT that failed, is sent again from there at commit.
class MinioWriter final : public Writer {
 public:
  MinioWriter(std::shared_ptr<Client> client, std::string path, std::string contentType,
              std::filesystem::path tempDir, std::int64_t sizeHint)
      : client_(std::move(client)),
        path_(std::move(path)),
        contentType_(std::move(contentType)),
        tempDir_(std::move(tempDir)) {
    if (sizeHint > static_cast<std::int64_t>(kInMemory)) {
      stream_ = std::make_unique<StreamedPut>(client_, path_, contentType_, sizeHint);
      if (!stream_->start()) stream_.reset();
    }
  }

  MinioWriter(const MinioWriter&) = delete;
  MinioWriter& operator=(const MinioWriter&) = delete;

  ~MinioWriter() override {
    stream_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (state_ != State::kOpen) return std::unexpected(closedError("write"));
    if (stream_ && streaming_) {
      // Past the expected size the PUT would store the wrong object: it is given up.
      auto total = size_ + static_cast<std::int64_t>(bytes.size());
      streaming_ = total <= stream_->size() && stream_->feed(bytes);
      if (!streaming_) stream_->giveUp();
    }
    if (fd_ < 0 && memory_.size() + bytes.size() <= kInMemory) {
      memory_.append(bytes);
      size_ += static_cast<std::int64_t>(bytes.size());
      return {};
    }
    if (fd_ < 0) {
      auto fd = base::unnamedTempFile(tempDir_);
      if (!fd) return fail("s3 PUT " + path_ + ": " + fd.error());
      fd_ = *fd;
      if (auto r = base::writeAll(fd_, memory_); !r)
        return fail("s3 PUT " + path_ + ": " + r.error());
      memory_ = std::string();
    }
    if (auto r = base::writeAll(fd_, bytes); !r) return fail("s3 PUT " + path_ + ": " + r.error());
    size_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }

  std::expected<void, std::string> commit() override {
    if (state_ != State::kOpen) return std::unexpected(closedError("commit"));
    if (stream_) {
      if (streaming_ && size_ == stream_->size()) {
        auto sent = stream_->finish();
        if (sent) {
          state_ = State::kCommitted;
          release();
          return {};
        }
        base::logf("{}; sending the blob again", sent.error());
      }
      stream_.reset();
    }
    std::expected<void, std::string> done;
    if (fd_ < 0) {
      std::ispanstream body(std::span<const char>(memory_.data(), memory_.size()));
      done = putObject(*client_, path_, body, size_, contentType_);
    } else {
      base::FdReadBuf file(fd_);
      std::istream body(&file);
      done = putObject(*client_, path_, body, size_, contentType_);
    }
    if (!done) return fail(done.error());
    state_ = State::kCommitted;
    release();
    return {};
  }

 private:
  enum class State { kOpen, kFailed, kCommitted };
  static constexpr std::size_t kInMemory = 1 << 20;

  std::string closedError(std::string_view what) const {
    return fmt::format("s3 {} {}: the writer is {}", what, path_,
                       state_ == State::kFailed ? "failed" : "committed");
  }

  std::unexpected<std::string> fail(std::string error) {
    state_ = State::kFailed;
    release();
    return std::unexpected(std::move(error));
  }

  void release() {
    stream_.reset();
    memory_ = std::string();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::shared_ptr<Client> client_;
  const std::string path_;
  const std::string contentType_;
  const std::filesystem::path tempDir_;
  State state_ = State::kOpen;
  std::string memory_;
  int fd_ = -1;  // the temporary file, once the blob outgrew memory
  std::int64_t size_ = 0;
  std::unique_ptr<StreamedPut> stream_;  // the PUT begun before the bytes, while it may succeed
  bool streaming_ = true;
};

class MinioStore final : public Store {
 public:
  MinioStore(std::shared_ptr<Client> client, std::filesystem::path tempDir)
      : client_(std::move(client)), tempDir_(std::move(tempDir)) {}

  std::expected<void, std::string> Put(const std::string& key, std::istream& data,
                                       std::int64_t size, const std::string& contentType) override {
    auto path = objectPath(key);
    if (!path) return std::unexpected(path.error());
    return putObject(*client_, *path, data, size, contentType);
  }

  std::expected<std::unique_ptr<Writer>, std::string> Create(const std::string& key,
                                                             const std::string& contentType,
                                                             std::int64_t sizeHint) override {
    auto path = objectPath(key);
    if (!path) return std::unexpected(path.error());
    return std::make_unique<MinioWriter>(client_, std::move(*path), contentType, tempDir_,
                                         sizeHint);
  }

  std::expected<Object, std::string> Open(const std::string& key) override {
    auto path = objectPath(key);
    if (!path) return std::unexpected(path.error());
    Request head{.method = "HEAD", .path = *path};
    auto response = client_->perform(head);
    if (!response) return std::unexpected(response.error());
    if (response->status == 404) return std::unexpected("s3 object " + *path + " does not exist");
    if (response->status != 200) return std::unexpected(Client::statusError(head, *response));

    Object object;
    object.contentType = response->headers["content-type"];
    if (auto it = response->headers.find("content-length"); it != response->headers.end()) {
      try {
        object.size = std::stoll(it->second);
      } catch (const std::exception&) {
        object.size = -1;
      }
    }
    object.writeTo = [client = client_,
                      path = *path](std::ostream& out) -> std::expected<void, std::string> {
      Request get{.method = "GET", .path = path};
      get.sink = [&out](const char* data, std::size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        return out.good();
      };
      auto answer = client->perform(get);
      if (!answer) return std::unexpected(answer.error());
      if (answer->status != 200) return std::unexpected(Client::statusError(get, *answer));
      out.flush();
      if (!out) return std::unexpected("s3 GET " + path + ": the receiver stopped taking data");
      return {};
    };
    return object;
  }

  std::expected<void, std::string> Remove(const std::string& key) override {
    auto path = objectPath(key);
    if (!path) return std::unexpected(path.error());
    Request request{.method = "DELETE", .path = *path};
    auto response = client_->perform(request);
    if (!response) return std::unexpected(response.error());
    if (response->status != 204 && response->status != 404 && response->status != 200) {
      return std::unexpected(Client::statusError(request, *response));
    }
    return {};
  }

 private:
  std::expected<std::string, std::string> objectPath(const std::string& key) const {
    auto encoded = s3::encodeKey(key);
    if (!encoded) return std::unexpected(encoded.error());
    return client_->bucketPath() + "/" + *encoded;
  }

  std::shared_ptr<Client> client_;
  const std::filesystem::path tempDir_;
};

// A bucket name is one path segment of plain characters (S3's rules are stricter still).
bool plainBucketName(const std::string& bucket) {
  if (bucket.empty() || bucket == "." || bucket == "..") return false;
  return std::all_of(bucket.begin(), bucket.end(), [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
  });
}

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> NewMinio(const MinioOptions& options) {
  if (options.endpoint.empty()) return std::unexpected("s3: no endpoint");
  if (options.accessKey.empty()) return std::unexpected("s3: no access key");
  if (!plainBucketName(options.bucket)) {
    return std::unexpected(fmt::format("s3: bucket name \"{}\" is not valid", options.bucket));
  }
  auto client = std::make_shared<Client>(options);

  Request head{.method = "HEAD", .path = client->bucketPath()};
  auto found = client->perform(head);
  if (!found) return std::unexpected(found.error());
  if (found->status == 403) {
    // A HEAD answer has no body to say why: a refused signature and a bucket that belongs to
    // someone else look the same.
    return std::unexpected(fmt::format("s3 HEAD {}: HTTP 403, access refused (wrong credentials?)",
                                       client->bucketPath()));
  }
  if (found->status == 404) {
    Request create{.method = "PUT", .path = client->bucketPath()};
    auto made = client->perform(create);
    if (!made) return std::unexpected(made.error());
    if (made->status != 200) return std::unexpected(Client::statusError(create, *made));
  } else if (found->status != 200) {
    return std::unexpected(Client::statusError(head, *found));
  }
  return std::make_shared<MinioStore>(std::move(client), options.tempDir);
}

}  // namespace blob
