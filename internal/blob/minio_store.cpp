// The S3 object-store client: path-style requests over libcurl, signed with AWS signature
// version 4 by curl itself (CURLOPT_AWS_SIGV4).
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <spanstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "blob/blob.h"

namespace blob {
namespace {

// The payload hashes that SigV4 allows in x-amz-content-sha256: the hash of no bytes, and the
// marker for a body streamed without a hash.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// A connection attempt that takes longer than this means the server is not there.
constexpr long kConnectTimeoutMs = 3000;
// A transfer slower than 1 byte/s for this long is a stalled server: the request ends.
constexpr long kLowSpeedSeconds = 30;
// Error answers are short XML documents; more than this is not kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// What curl reads from the server at a time (512 KiB is its largest).
constexpr long kBufferSize = 512 * 1024;
// Idle handles kept for reuse (each keeps its connection to the server open).
constexpr std::size_t kMaxIdleHandles = 8;

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keepSlash) as upper-case %XX: the encoding of
// SigV4's canonical URI and canonical query.
std::string percentEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '_' || ch == '.' || ch == '~' || (keepSlash && ch == '/');
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

// The key as a URL path: every byte but A-Z a-z 0-9 - _ . ~ / becomes upper-case %XX, as the
// SigV4 canonical URI wants it. A key with an empty, "." or ".." segment is refused: curl
// would remove dot segments from the URL after signing, and the server would see another key.
std::expected<std::string, std::string> encodeKey(std::string_view key) {
  std::size_t start = 0;
  while (true) {
    auto end = key.find('/', start);
    auto segment = key.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(
          fmt::format("object key \"{}\" has an empty, \".\" or \"..\" part", key));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return percentEncode(key, true);
}

// The text between <tag> and </tag> in an S3 XML error document, or "".
std::string xmlField(const std::string& body, std::string_view tag) {
  auto open = fmt::format("<{}>", tag);
  auto close = fmt::format("</{}>", tag);
  auto from = body.find(open);
  if (from == std::string::npos) return "";
  from += open.size();
  auto to = body.find(close, from);
  if (to == std::string::npos) return "";
  return body.substr(from, to - from);
}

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

// What the curl callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  Request* request = nullptr;
  Response* response = nullptr;
  std::istream::pos_type uploadStart = -1;
  std::int64_t uploaded = 0;
  bool uploadFailed = false;
  bool sinkFailed = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after "100 Continue" or a redirect) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers[name] = std::string(value);
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200 && t->request->sink) {
    if (!t->request->sink(data, n)) {
      t->sinkFailed = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  auto& body = t->response->body;
  body.append(data, std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
  return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::int64_t left = t->request->uploadSize - t->uploaded;
  auto want = static_cast<std::streamsize>(std::min<std::int64_t>(left, size * count));
  if (want <= 0) return 0;
  if (t->request->pull) {
    auto got = t->request->pull(buffer, static_cast<std::size_t>(want));
    if (got <= 0) {
      t->uploadFailed = true;
      return CURL_READFUNC_ABORT;
    }
    t->uploaded += got;
    return static_cast<std::size_t>(got);
  }
  t->request->upload->read(buffer, want);
  auto got = t->request->upload->gcount();
  if (got <= 0) {
    // The stream ended or failed before the size it promised.
    t->uploadFailed = true;
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += got;
  return static_cast<std::size_t>(got);
}

// curl rewinds the body when it must send it again (a reused connection that the server had
// closed): back to where the stream stood when the request began.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Pulled bytes are gone once taken: only a body not yet begun can start again.
  if (t->request->pull) {
    return origin == SEEK_SET && offset == 0 && t->uploaded == 0 ? CURL_SEEKFUNC_OK
                                                                  : CURL_SEEKFUNC_CANTSEEK;
  }
  if (origin != SEEK_SET || t->uploadStart == std::istream::pos_type(-1)) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  auto& in = *t->request->upload;
  in.clear();
  in.seekg(t->uploadStart + static_cast<std::streamoff>(offset));
  if (!in) return CURL_SEEKFUNC_FAIL;
  t->uploaded = offset;
  return CURL_SEEKFUNC_OK;
}

// curl calls this about once a second, and more often while data moves: a cancelled
// transfer ends here even while it waits for the server.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancel->load() ? 1 : 0;
}

// The connection settings and a few idle curl handles; shared by the store and the Objects it
// opened, which may outlive it.
class Client {
 public:
  explicit Client(MinioOptions options) : options_(std::move(options)) {
    base_ = (options_.useSSL ? "https://" : "http://") + options_.endpoint;
    bucketPath_ = "/" + options_.bucket;
  }

  const std::string& bucketPath() const { return bucketPath_; }

  // Sends the request and waits for the whole answer. An error is a transport failure (no
  // answer, a stalled or cut transfer, a failing body stream or sink); any HTTP status is a
  // Response for the caller to judge.
  std::expected<Response, std::string> perform(Request& request) {
    Easy handle = take();
    if (!handle) return std::unexpected("s3: cannot create a curl handle");
    CURL* h = handle.get();
    Response response;
    Transfer transfer{h, &request, &response};
    char errorText[CURL_ERROR_SIZE] = {0};

    std::string url = base_ + request.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.accessKey.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.secretKey.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Large blobs pass through: big pieces save a system call and a callback per 16 KiB.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);

    // Only headers with a value: curl signs every header it is given, empty ones too.
    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
    add("x-amz-content-sha256: " + request.payloadHash);
    if (!request.contentType.empty()) add("Content-Type: " + request.contentType);
    HeaderList headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    std::string method = request.method;
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT" || method == "POST") {
      // A known length: S3 refuses chunked uploads. A POST is an upload under another name, so
      // curl adds no form Content-Type of its own.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      if (method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      if (request.upload || request.pull) {
        if (request.upload) transfer.uploadStart = request.upload->tellg();
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
      }
    } else if (method == "DELETE") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (request.cancel) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    std::string what = fmt::format("s3 {} {}", method, target(request));
    if (code == CURLE_OK) {
      give(std::move(handle));
      return response;
    }
    if (transfer.uploadFailed) {
      return std::unexpected(fmt::format("{}: the data ended or failed after {} of {} bytes", what,
                                         transfer.uploaded, request.uploadSize));
    }
    if (transfer.sinkFailed) return std::unexpected(what + ": the receiver stopped taking data");
    if (request.cancel && request.cancel->load()) return std::unexpected(what + ": given up");
    return std::unexpected(
        fmt::format("{}: {}", what, errorText[0] ? errorText : curl_easy_strerror(code)));
  }

  // The error for an answer with an unexpected status: the status, and the S3 error code and
  // message when the answer carries them.
  static std::string statusError(const Request& request, const Response& response) {
    std::string text =
        fmt::format("s3 {} {}: HTTP {}", request.method, target(request), response.status);
    auto code = xmlField(response.body, "Code");
    if (!code.empty()) text += " " + code;
    auto message = xmlField(response.body, "Message");
    if (!message.empty()) text += ": " + message;
    return text;
  }

 private:
  // What a request names in errors.
  static std::string target(const Request& request) { return request.path; }

  Easy take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Easy handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return Easy(curl_easy_init());
  }

  void give(Easy handle) {
    // A reset handle keeps its open connection and forgets every option.
    curl_easy_reset(handle.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  }

  MinioOptions options_;
  std::string base_;
  std::string bucketPath_;
  std::mutex mutex_;
  std::vector<Easy> idle_;
};

// Stores size bytes of data under the object path in one PUT.
std::expected<void, std::string> putObject(Client& client, const std::string& path,
                                           std::istream& data, std::int64_t size,
                                           const std::string& contentType) {
  if (size < 0) return std::unexpected("s3 PUT " + path + ": the size is unknown");
  Request request{.method = "PUT", .path = path, .payloadHash = kUnsignedPayload};
  request.contentType = contentType;
  request.upload = &data;
  request.uploadSize = size;
  auto response = client.perform(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(Client::statusError(request, *response));
  return {};
}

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
    auto encoded = encodeKey(key);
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
  initCurlOnce();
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
