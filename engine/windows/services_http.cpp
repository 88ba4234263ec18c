// The HTTP client on WinHTTP. Each transfer runs WinHTTP's synchronous calls on a worker thread
// of its own and hands what it gets (the head, each piece of the body, the end) to the UI thread.
// WinHTTP's own limits give the two phases: the connect limit bounds resolving, connecting and
// sending the request (WinHttpSendRequest), the receive limit the wait for the head
// (WinHttpReceiveResponse) and then every wait for more of the body (WinHttpQueryDataAvailable);
// which call timed out tells which text to give.
#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "services_loop.h"
#include "services_win.h"
#include "unicode_win.h"

namespace engine {
namespace {

using win::narrowToUtf8;
using win::postToUi;
using win::widenUtf8;

struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// One session for the process, opened on first use: it holds no connection of its own.
HINTERNET session() {
  static HINTERNET handle = WinHttpOpen(L"quenmark", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return handle;
}

// The most of a response's body posted to the UI thread and not yet handed over: the worker
// waits beyond it, so a download faster than the UI takes it keeps memory flat.
constexpr std::size_t kInFlightLimit = 4 << 20;
constexpr DWORD kReadSize = 256 << 10;

// A limit passing: WinHTTP's own code, or the socket's (WSAETIMEDOUT), which some WinHTTP
// implementations (wine's) pass through from a receive.
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == 10060; }

std::string winhttpErrorText(DWORD code, const std::string& host, INTERNET_PORT port) {
  std::string where = host + ":" + std::to_string(port);
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to " + where + ": connection refused or unreachable";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host not found: " + host;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to " + where + " was closed or reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid response from " + where;
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure with " + where;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect from " + where + " failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the transfer was cancelled";
    default:
      break;
  }
  // WinHTTP's own messages live in its module, not in the system's table.
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  if (text.empty()) return "HTTP error with " + where + " " + win::systemErrorText(code);
  return narrowToUtf8(text) + " (" + where + ", error " + std::to_string(code) + ")";
}

// "Name: value" lines after the status line of WinHTTP's raw head.
std::vector<std::pair<std::string, std::string>> parseHeaders(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t at = raw.find("\r\n");
  while (at != std::string::npos && at + 2 < raw.size()) {
    std::size_t start = at + 2;
    std::size_t end = raw.find("\r\n", start);
    std::string line = raw.substr(start, end == std::string::npos ? end : end - start);
    at = end;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    headers.emplace_back(line.substr(0, colon),
                         value == std::string::npos ? std::string() : line.substr(value));
  }
  return headers;
}

bool namesEncoding(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 15) continue;
    std::string lower;
    for (char c : name) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "accept-encoding") return true;
  }
  return false;
}

class Transfer final : public HttpTransfer, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(HttpRequest request, HttpHandlers handlers)
      : request_(std::move(request)), handlers_(std::move(handlers)) {}

  void launch() {
    self_ = shared_from_this();
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // UI thread. WinHTTP ends a synchronous call in progress when its request handle is closed;
  // between calls the worker sees the flag and closes the handle itself.
  void cancel() override {
    if (ended_) return;
    ended_ = true;
    handlers_ = {};
    auto keep = std::move(self_);
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (inCall_ && requestHandle_) {
      WinHttpCloseHandle(requestHandle_);
      requestHandle_ = nullptr;
    }
    flow_.notify_all();
  }

 private:
  // ---- The worker thread ----

  void run() {
    auto error = transfer();
    {
      std::lock_guard lock(mutex_);
      if (requestHandle_) WinHttpCloseHandle(requestHandle_);
      requestHandle_ = nullptr;
    }
    connection_.reset();
    postToUi([self = shared_from_this(), error = std::move(error)]() mutable {
      self->end(std::move(error));
    });
  }

  // Marks a blocking call on the request: true when the transfer may go on.
  bool enterCall() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    inCall_ = true;
    return true;
  }
  void leaveCall() {
    std::lock_guard lock(mutex_);
    inCall_ = false;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  std::optional<std::string> transfer() {
    std::wstring url = widenUtf8(request_.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = DWORD(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0 ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
      return "invalid URL: " + request_.url;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    host_ = narrowToUtf8(host);
    port_ = parts.nPort;

    if (!session()) return "WinHTTP is not available: " + win::systemErrorText(GetLastError());
    connection_.reset(WinHttpConnect(session(), host.c_str(), parts.nPort, 0));
    if (!connection_) return failure(GetLastError());
    HINTERNET request =
        WinHttpOpenRequest(connection_.get(), widenUtf8(request_.method).c_str(), target.c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return failure(GetLastError());
    {
      std::lock_guard lock(mutex_);
      requestHandle_ = request;
    }

    int connectLimit = int(request_.connectTimeout.count());
    int receiveLimit = int(request_.receiveTimeout.count());
    // Zero is no limit for WinHTTP's timeouts as for us; the wait for the head has an option of
    // its own (90 s unless set), where no limit is INFINITE.
    WinHttpSetTimeouts(request, connectLimit, connectLimit, connectLimit, receiveLimit);
    DWORD responseLimit = receiveLimit > 0 ? DWORD(receiveLimit) : INFINITE;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                     sizeof responseLimit);
    DWORD policy = request_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                            : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (!request_.followRedirects) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    // WinHTTP decompresses only when asked (WINHTTP_OPTION_DECOMPRESSION), which we never do:
    // the body arrives as the server sent it, and identity keeps Range and Content-Length
    // counting those bytes.
    std::wstring headers;
    for (const auto& [name, value] : request_.headers)
      headers += widenUtf8(name) + L": " + widenUtf8(value) + L"\r\n";
    if (!namesEncoding(request_)) headers += L"Accept-Encoding: identity\r\n";
    if (!WinHttpAddRequestHeaders(request, headers.c_str(), DWORD(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return failure(GetLastError());

    if (!enterCall()) return std::nullopt;
    BOOL sent = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                   WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    DWORD code = GetLastError();
    leaveCall();
    if (!sent) {
      if (isTimeout(code))
        return "connect timeout: the request was not sent within " + std::to_string(connectLimit) +
               " ms";
      return failure(code);
    }

    if (!enterCall()) return std::nullopt;
    BOOL received = WinHttpReceiveResponse(request, nullptr);
    code = GetLastError();
    leaveCall();
    if (!received) {
      if (isTimeout(code))
        return "receive timeout: no response head within " + std::to_string(receiveLimit) + " ms";
      return failure(code);
    }
    if (cancelled()) return std::nullopt;

    HttpHead head;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    head.status = int(status);
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
      std::wstring raw(size / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        head.headers = parseHeaders(narrowToUtf8(raw));
      }
    }
    postToUi([self = shared_from_this(), head = std::move(head)] { self->deliverHead(head); });

    std::string buffer;
    for (;;) {
      if (!waitForRoom()) return std::nullopt;
      if (!enterCall()) return std::nullopt;
      DWORD available = 0;
      BOOL more = WinHttpQueryDataAvailable(request, &available);
      code = GetLastError();
      leaveCall();
      if (!more) {
        if (isTimeout(code))
          return "receive timeout: no more of the body within " + std::to_string(receiveLimit) +
                 " ms";
        return failure(code);
      }
      if (available == 0) return std::nullopt;  // the whole body arrived
      buffer.resize(std::min<DWORD>(available, kReadSize));
      DWORD count = 0;
      if (!enterCall()) return std::nullopt;
      BOOL read = WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &count);
      code = GetLastError();
      leaveCall();
      if (!read) return failure(code);
      if (count == 0) return std::nullopt;
      buffer.resize(count);
      {
        std::lock_guard lock(mutex_);
        inFlight_ += count;
      }
      postToUi(
          [self = shared_from_this(), chunk = std::move(buffer)] { self->deliverData(chunk); });
      buffer = {};
    }
  }

  // Waits while too much of the body waits for the UI thread; false once cancelled.
  bool waitForRoom() {
    std::unique_lock lock(mutex_);
    flow_.wait(lock, [this] { return cancelled_ || inFlight_ < kInFlightLimit; });
    return !cancelled_;
  }

  std::string failure(DWORD code) { return winhttpErrorText(code, host_, port_); }

  // ---- The UI thread ----

  void deliverHead(const HttpHead& head) {
    if (ended_) return;
    auto keep = shared_from_this();  // a handler may cancel and drop the last handle
    if (handlers_.onHead) handlers_.onHead(head);
  }

  void deliverData(const std::string& chunk) {
    {
      std::lock_guard lock(mutex_);
      inFlight_ -= chunk.size();
    }
    flow_.notify_all();
    if (ended_) return;
    auto keep = shared_from_this();
    if (handlers_.onData) handlers_.onData(chunk);
  }

  void end(std::optional<std::string> error) {
    if (ended_) return;
    ended_ = true;
    auto done = std::move(handlers_.onDone);
    handlers_ = {};
    auto keep = std::move(self_);
    if (done) done(std::move(error));
  }

  const HttpRequest request_;
  // UI thread only.
  HttpHandlers handlers_;
  bool ended_ = false;
  std::shared_ptr<Transfer> self_;  // a running transfer keeps itself until its end
  // Worker thread only.
  InternetHandle connection_;
  std::string host_;
  INTERNET_PORT port_ = 0;
  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable flow_;
  HINTERNET requestHandle_ = nullptr;
  bool inCall_ = false, cancelled_ = false;
  std::size_t inFlight_ = 0;
};

}  // namespace

std::shared_ptr<HttpTransfer> httpSend(const HttpRequest& request, HttpHandlers handlers) {
  auto transfer = std::make_shared<Transfer>(request, std::move(handlers));
  transfer->launch();
  return transfer;
}

}  // namespace engine
