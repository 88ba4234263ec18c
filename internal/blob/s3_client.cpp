#include "blob/s3_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace blob::s3 {
namespace {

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

}  // namespace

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

Client::Client(MinioOptions options) : options_(std::move(options)) {
  initCurlOnce();
  base_ = (options_.useSSL ? "https://" : "http://") + options_.endpoint;
  bucketPath_ = "/" + options_.bucket;
}

std::expected<Response, std::string> Client::perform(Request& request) {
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

std::string Client::statusError(const Request& request, const Response& response) {
  std::string text =
      fmt::format("s3 {} {}: HTTP {}", request.method, target(request), response.status);
  auto code = xmlField(response.body, "Code");
  if (!code.empty()) text += " " + code;
  auto message = xmlField(response.body, "Message");
  if (!message.empty()) text += ": " + message;
  return text;
}

Client::Easy Client::take() {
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

void Client::give(Easy handle) {
  // A reset handle keeps its open connection and forgets every option.
  curl_easy_reset(handle.get());
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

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

}  // namespace blob::s3
