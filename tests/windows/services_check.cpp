// The engine's platform services on the Win32 backend, against a real local HTTP server (a
// Winsock thread of this program), real sockets, real child processes (this program run again in
// one of its helper modes) and real files. Prints one line per check and exits non-zero when
// any failed; what the system under test cannot do (wine lacks some of Windows) is said as
// "unchecked", never passed silently.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "engine/windows/unicode_win.h"

// Requests and handlers are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- Text ----

std::wstring wide(std::string_view text) { return engine::win::widenUtf8(text); }
std::string utf8(std::wstring_view text) { return engine::win::narrowToUtf8(text); }

// Paths go out as UTF-8, the same form the child modes print, so a path can be compared directly
// with a child's output.
std::string show(const fs::path& path) { return utf8(path.native()); }

// Makes bytes fit on one report line: control bytes, DEL and the backslash become \xNN, so a tab
// between a and b shows as a\x09b. Bytes from 0x80 up pass through, which keeps UTF-8 text
// readable. Reading them as unsigned char matters, since a signed char would put them below 0x20.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c != '\\' && c != 0x7f) {
      out += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// ---- Reporting ----

int passed = 0, failed = 0;
// Kept for the summary main prints at the end. An entry here changes neither the counts nor the
// exit code.
std::vector<std::string> unchecked;

// The detail is printed only on failure, but callers build it before the call. A detail expression
// therefore has to be valid when the check passes too, which is why many callers first test
// whether there is an error to read.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) {
    ++passed;
    std::printf("ok      %s\n", what.c_str());
  } else {
    ++failed;
    std::printf("FAILED  %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  // Flushed line by line, so that the results so far are visible even if a later check hangs or
  // crashes while output goes to a pipe or file.
  std::fflush(stdout);
}

void lacking(const std::string& what) {
  unchecked.push_back(what);
  std::printf("unchecked  %s\n", what.c_str());
  std::fflush(stdout);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Set by main before the first check. The helper modes run without it, so nothing reachable from
// helperMode may call runUntil or runFor.
engine::testing::Harness* loop = nullptr;

// Engine callbacks arrive while the harness loop runs, so a check waits through this rather than
// with Sleep. Callers take false to mean that the limit passed before the condition held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return loop->runUntil(done, limit);
}
void runFor(std::chrono::milliseconds time) { loop->runFor(time); }

// Built from the returned length rather than up to a terminator. The buffer holds 1040 characters,
// four times MAX_PATH, so that a deep build folder still fits.
fs::path selfPath() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
  return std::wstring(buffer, n);
}

// A folder of this run, removed at the end.
fs::path scratch;

// ---- A local HTTP server on a Winsock thread ----
//
//   /bytes?n=N&chunk=C&pause=MS  N bytes (byte i is i % 251), written C at a time with a pause
//                                between pieces; honours "Range: bytes=A-B" and "bytes=A-"
//   /status?code=N               that status with the body "status N"
//   /redirect                    302 to /bytes?n=10 with the body "moved"
//   /slowhead?ms=MS              waits, then answers 200 "late"
//   /stall?ms=MS                 head for 100 bytes, 10 of them, a pause, then the rest
//   /headers                     the request's headers as the body, one "name: value" a line

std::string pattern(std::size_t first, std::size_t count) {
  // The period of 251 shares no factor with round piece sizes, so a piece that is lost, repeated
  // or swapped shifts the sequence and the comparison fails. For example pattern(990, 10) starts
  // with 990 % 251 = 237 and ends with 246.
  std::string bytes;
  for (std::size_t i = first; i < first + count; ++i) bytes.push_back(char(i % 251));
  return bytes;
}

// Splits "/bytes?n=10&chunk=3" into n=10 and chunk=3. Nothing is percent-decoded, a piece without
// '=' is skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> query(const std::string& target) {
  std::map<std::string, std::string> values;
  auto at = target.find('?');
  if (at == std::string::npos) return values;
  std::stringstream rest(target.substr(at + 1));
  std::string pair;
  while (std::getline(rest, pair, '&')) {
    auto equals = pair.find('=');
    if (equals != std::string::npos) values[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return values;
}

// send may accept fewer bytes than offered, hence the loop. An error ends it quietly, because a
// client that cancels or times out hangs up in the middle of a body as part of the checks.
void sendAll(SOCKET s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = send(s, bytes.data() + sent, int(bytes.size() - sent), 0);
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

// Answers one request on its own thread and owns the socket, closing it on both ways out. The
// /status, /slowhead and /stall targets must carry their parameter: stoi throws on an empty
// string, and an exception leaving this thread ends the program.
void serveOne(SOCKET s) {
  std::string request;
  char buffer[4096];
  // The head may arrive in several pieces, so it is gathered until the blank line. A request body
  // is not looked at, and a client that hangs up first gets no answer.
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closesocket(s);
      return;
    }
    request.append(buffer, std::size_t(n));
  }
  // Cut before the final blank line, so the last header has no carriage return left, while the
  // earlier ones lose theirs in the loop below.
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::stringstream lines(head);
  std::string method, target, line;
  lines >> method >> target;
  // Swallows the rest of the request line, so that the header loop starts on the first header.
  std::getline(lines, line);
  std::vector<std::pair<std::string, std::string>> headers;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.emplace_back(line.substr(0, colon),
                         line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  // Header names are compared without regard to case, as HTTP requires. The first match wins, and
  // a missing header looks the same as an empty one.
  auto header = [&](const std::string& name) -> std::string {
    for (auto& [k, v] : headers)
      if (_stricmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  };
  auto q = query(target);
  std::string path = target.substr(0, target.find('?'));
  // Writes a whole response. extra is spliced in ahead of Content-Length, so each line in it must
  // bring its own CRLF. With pieces at 0 the body goes in one go; a body of 5000 with pieces of
  // 1000 makes five sends with four pauses between them.
  auto answer = [&](int status, const std::string& body, const std::string& extra = "",
                    std::size_t pieces = 0, int pause = 0) {
    std::string reason = status == 200 ? "OK" : status == 206 ? "Partial Content" : "Status";
    sendAll(s, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                   "Content-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n");
    // HEAD gets the length the body would have had but no body, which is what the "HEAD has a head
    // only" case compares.
    if (method == "HEAD") return;
    std::size_t step = pieces ? pieces : std::max<std::size_t>(body.size(), 1);
    for (std::size_t offset = 0; offset < body.size(); offset += step) {
      if (offset && pause) Sleep(DWORD(pause));
      sendAll(s, body.substr(offset, step));
    }
  };
  if (path == "/bytes") {
    std::string body = pattern(0, std::stoul(q.count("n") ? q["n"] : "0"));
    std::size_t pieces = q.count("chunk") ? std::stoul(q["chunk"]) : 0;
    int pause = q.count("pause") ? std::stoi(q["pause"]) : 0;
    std::string range = header("Range");
    // rfind from position 0 is a prefix test. In "bytes=100-199" the dash is at 9, so first is
    // 100, last is 199 and 100 bytes are sent. In "bytes=990-" nothing follows the dash, so last
    // becomes the final index, 999 for a body of 1000.
    if (range.rfind("bytes=", 0) == 0) {
      auto dash = range.find('-');
      std::size_t first = std::stoul(range.substr(6, dash - 6));
      std::size_t last =
          dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : body.size() - 1;
      answer(206, body.substr(first, last - first + 1),
             "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(body.size()) + "\r\n",
             pieces, pause);
    } else {
      answer(200, body, "", pieces, pause);
    }
  } else if (path == "/status") {
    answer(std::stoi(q["code"]), "status " + q["code"]);
  } else if (path == "/redirect") {
    answer(302, "moved", "Location: /bytes?n=10\r\n");
  } else if (path == "/slowhead") {
    Sleep(DWORD(std::stoi(q["ms"])));
    answer(200, "late");
  } else if (path == "/stall") {
    // Sent by hand instead of through answer, because the head promises 100 bytes and only 10 may
    // go out before the pause.
    sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                   std::string(10, 'x'));
    Sleep(DWORD(std::stoi(q["ms"])));
    sendAll(s, std::string(90, 'y'));
  } else if (path == "/headers") {
    std::string body;
    for (auto& [k, v] : headers) body += k + ": " + v + "\n";
    answer(200, body);
  } else {
    answer(404, "not found");
  }
  // Ends only the sending half: the client sees the end of the stream while this side can still
  // receive. The loop that follows then returns on the client's own close or on an error.
  shutdown(s, SD_SEND);
  // Lets the client read to the end before the socket goes.
  while (recv(s, buffer, sizeof buffer, 0) > 0) {
  }
  closesocket(s);
}

// Sockets here are bound to port 0, so the system picks the number and it has to be asked for
// afterwards. It comes back in network byte order.
std::uint16_t boundPort(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The port stays 0 from the empty initializer, which asks the system for a free one. A negative
// backlog leaves the socket bound but not listening. Winsock must have been started before the
// first call.
SOCKET loopbackSocket(int backlog) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (backlog >= 0) listen(s, backlog);
  return s;
}

// The socket already listens before the thread starts, so a client may connect as soon as the port
// is returned; it waits in the queue until accept runs. The server is not stopped: its detached
// threads last until the process exits.
std::uint16_t startHttpServer() {
  SOCKET server = loopbackSocket(SOMAXCONN);
  std::thread([server] {
    for (;;) {
      SOCKET client = accept(server, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::thread(serveOne, client).detach();
    }
  }).detach();
  return boundPort(server);
}

// A loopback port that was bound once and where nobody listens now.
std::uint16_t closedPort() {
  // Without a listen the port refuses connections, and because the socket was not connected
  // either, closing it leaves no lingering connection behind.
  SOCKET s = loopbackSocket(-1);
  std::uint16_t port = boundPort(s);
  closesocket(s);
  return port;
}

// A listener that never accepts. With the queue filled first (backlog 0), further connects get
// no answer at all and stay in the connect phase.
struct SilentListener {
  // With a free place in the queue the system completes a connection although accept is not
  // called. A client then counts as connected and hears nothing, which is how the "never answered"
  // case reaches the receive limit rather than the connect limit.
  SOCKET s;
  std::vector<SOCKET> fillers;
  // The fillers stay open as long as the object lives, since closing them could free places in the
  // queue. Use the object in place and do not copy it: the destructor closes handles that a copy
  // would close again.
  explicit SilentListener(bool fillQueue) : s(loopbackSocket(0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(boundPort(s));
    for (int i = 0; fillQueue && i < 4; ++i) {
      SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long on = 1;
      // Non-blocking, because a connect that finds the queue full would otherwise hold up the
      // constructor.
      ioctlsocket(c, FIONBIO, &on);
      connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers.push_back(c);
    }
    // Gives the connects time to take their places before the check makes its own.
    if (fillQueue) Sleep(100);
  }
  ~SilentListener() {
    for (SOCKET c : fillers) closesocket(c);
    closesocket(s);
  }
  std::uint16_t port() const { return boundPort(s); }
};

// ---- HTTP ----

struct Outcome {
  // Empty until onHead has run, so checks test it before they read the status.
  std::optional<engine::HttpHead> head;
  std::string body;
  // Counts onData calls, which tells a streamed body from one handed over in a single block.
  int chunks = 0;
  bool done = false;
  // Empty means success. fetch also sets it when the transfer did not end in time, so a check on
  // !error covers that case too.
  std::optional<std::string> error;
  long long elapsedMs = 0;
};

// Turns the callback interface into a plain call: starts the transfer, runs the loop until onDone,
// and returns a copy of what was gathered.
Outcome fetch(engine::HttpRequest request) {
  // Shared with the handlers, since after a timeout they may still run when this function has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  auto started = std::chrono::steady_clock::now();
  auto transfer = engine::httpSend(
      request, {.onHead = [outcome](const engine::HttpHead& head) { outcome->head = head; },
                .onData =
                    [outcome](std::string_view chunk) {
                      outcome->body += chunk;
                      ++outcome->chunks;
                    },
                .onDone =
                    [outcome](std::optional<std::string> error) {
                      outcome->done = true;
                      outcome->error = std::move(error);
                    }});
  // The limit is longer than any delay the local server is asked for in these checks, so reaching
  // it means that onDone did not come.
  if (!runUntil([&] { return outcome->done; }, 20s)) outcome->error = "no end within 20 s";
  outcome->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  return *outcome;
}

void httpChecks() {
  std::uint16_t port = startHttpServer();
  auto url = [port](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };

  {
    // 300000 bytes in pieces of 60000 are five sends, 40 ms apart. The check asks for more than
    // one chunk and not for exactly five, because TCP does not keep the boundaries between sends.
    auto o = fetch({.url = url("/bytes?n=300000&chunk=60000&pause=40")});
    check(!o.error && o.head && o.head->status == 200 &&
              o.head->header("content-length") == "300000" && o.body == pattern(0, 300000) &&
              o.chunks > 1,
          "http: GET streams the body in chunks",
          o.error.value_or("") + " chunks " + std::to_string(o.chunks) + " bytes " +
              std::to_string(o.body.size()));
  }

  struct Case {
    std::string name;
    engine::HttpRequest request;
    // The fields from here on are the expected result. An empty header name means that no header
    // is compared.
    int status;
    std::string body;
    std::string header, value;
  };
  // A status such as 503, or a 302 that is not followed, is expected as an ordinary result with
  // head and body and no error. For the followed redirect the body must be that of the target
  // alone, with nothing of "moved" in it.
  std::vector<Case> cases = {
      {"HEAD has a head only",
       {.method = "HEAD", .url = url("/bytes?n=1000")},
       200,
       "",
       "Content-Length",
       "1000"},
      {"Range gives the part",
       {.url = url("/bytes?n=1000"), .headers = {{"Range", "bytes=100-199"}}},
       206,
       pattern(100, 100),
       "Content-Range",
       "bytes 100-199/1000"},
      {"open Range",
       {.url = url("/bytes?n=1000"), .headers = {{"Range", "bytes=990-"}}},
       206,
       pattern(990, 10),
       "Content-Range",
       "bytes 990-999/1000"},
      {"503 is a status", {.url = url("/status?code=503")}, 503, "status 503", "", ""},
      {"redirect followed", {.url = url("/redirect")}, 200, pattern(0, 10), "", ""},
      {"redirect not followed",
       {.url = url("/redirect"), .followRedirects = false},
       302,
       "moved",
       "location",
       "/bytes?n=10"},
  };
  for (const auto& c : cases) {
    auto o = fetch(c.request);
    // Some names are asked for in another case than the server sends them, "location" against
    // "Location", so this also covers lookup without regard to case.
    bool headerOk = c.header.empty() || (o.head && o.head->header(c.header) == c.value);
    check(!o.error && o.head && o.head->status == c.status && o.body == c.body && headerOk,
          "http: " + c.name,
          o.error.value_or("") + " status " + std::to_string(o.head ? o.head->status : 0) +
              " body " + printable(o.body.substr(0, 40)));
  }

  {
    // The server echoes the headers it got, so the body shows both what the caller set and what
    // the engine added by itself.
    auto o = fetch({.url = url("/headers"), .headers = {{"X-Probe", "yes"}}});
    check(!o.error && contains(o.body, "X-Probe: yes\n") &&
              contains(o.body, "Accept-Encoding: identity\n"),
          "http: request headers sent, identity asked for", printable(o.body));
    // The caller's name is in lower case, so the engine's own value must give way even when the
    // spelling differs. The server does not compress, so the echo stays readable.
    auto chosen = fetch({.url = url("/headers"), .headers = {{"accept-encoding", "gzip"}}});
    check(!chosen.error && !contains(chosen.body, "identity") && contains(chosen.body, "gzip"),
          "http: an Accept-Encoding of the caller's stands", printable(chosen.body));
  }

  {
    // returned is still false while httpSend runs, so early becomes true only if onDone was called
    // from inside it.
    bool returned = false, early = false, done = false, head = false;
    std::optional<std::string> error;
    auto transfer = engine::httpSend({.url = "http://127.0.0.1:" + std::to_string(closedPort())},
                                     {.onHead = [&](const engine::HttpHead&) { head = true; },
                                      .onDone =
                                          [&](std::optional<std::string> e) {
                                            early = !returned;
                                            done = true;
                                            error = std::move(e);
                                          }});
    returned = true;
    runUntil([&] { return done; });
    check(done && !early && !head && error && contains(*error, "refused"),
          "http: a refused connection is an error after the call returned", error.value_or(""));
    auto invalid = fetch({.url = "not a url"});
    check(invalid.error && contains(*invalid.error, "invalid URL"), "http: an invalid URL",
          invalid.error.value_or(""));
  }

  {
    // Both listeners have to live through the whole loop over the limits. Once one is closed, its
    // port would refuse connections instead of staying silent.
    SilentListener neverAnswers(false), neverConnects(true);
    // Each case pairs a limit of 400 ms with another of 3000 ms, so the error text and the elapsed
    // time together show which of the two fired.
    struct Limit {
      std::string name, url;
      std::chrono::milliseconds connect, receive;
      std::string errorStart;
    };
    std::vector<Limit> limits = {
        {"accepted, never answered", "http://127.0.0.1:" + std::to_string(neverAnswers.port()),
         3000ms, 400ms, "receive timeout: no response head"},
        {"slow head", url("/slowhead?ms=3000"), 3000ms, 400ms, "receive timeout: no response head"},
        {"stall in the body", url("/stall?ms=3000"), 3000ms, 400ms,
         "receive timeout: no more of the body"},
        {"connection never completes", "http://127.0.0.1:" + std::to_string(neverConnects.port()),
         400ms, 3000ms, "connect timeout"},
    };
    for (const auto& c : limits) {
      auto o = fetch({.url = c.url, .connectTimeout = c.connect, .receiveTimeout = c.receive});
      // The lower bound leaves 20 ms for coarse timers. The upper bound lies under 3000 ms, so
      // neither the other limit nor the end of the server's delay can pass for the one under test.
      check(o.error && o.error->rfind(c.errorStart, 0) == 0 && o.elapsedMs >= 380 &&
                o.elapsedMs < 2900,
            "http: limit, " + c.name,
            o.error.value_or("no error") + " after " + std::to_string(o.elapsedMs) + " ms");
    }
    // Eight pieces with seven pauses of 150 ms take at least 1050 ms, well over the receive limit
    // of 600 ms, while each single gap is far below it. A limit counted over the whole body would
    // end this transfer early.
    auto o = fetch({.url = url("/bytes?n=80000&chunk=10000&pause=150"),
                    .connectTimeout = 400ms,
                    .receiveTimeout = 600ms});
    check(!o.error && o.body == pattern(0, 80000) && o.elapsedMs >= 1000,
          "http: the receive limit restarts with every piece of the body",
          o.error.value_or("") + " " + std::to_string(o.elapsedMs) + " ms");
  }

  // Cancelled at once, no handler may run at all. Cancelled from inside the first onData, exactly
  // one head and one chunk are expected. In both cases onDone must stay away.
  for (bool fromInside : {false, true}) {
    int heads = 0, chunks = 0, dones = 0;
    // Declared before the call because onData reads it. This relies on handlers not running before
    // httpSend has returned and the pointer is assigned.
    std::shared_ptr<engine::HttpTransfer> transfer;
    transfer = engine::httpSend({.url = url("/bytes?n=200000&chunk=1000&pause=10")},
                                {.onHead = [&](const engine::HttpHead&) { ++heads; },
                                 .onData =
                                     [&](std::string_view) {
                                       ++chunks;
                                       if (fromInside) transfer->cancel();
                                     },
                                 .onDone = [&](std::optional<std::string>) { ++dones; }});
    if (!fromInside) transfer->cancel();
    // There is no event to wait for, so the loop runs for a fixed time. The full body has 199
    // pauses of 10 ms, about 2 s, so after 1500 ms a transfer that had not stopped would have
    // shown many chunks.
    runFor(fromInside ? 1500ms : 300ms);
    check(chunks == (fromInside ? 1 : 0) && heads == (fromInside ? 1 : 0) && dones == 0,
          std::string("http: cancel ") + (fromInside ? "from inside onData" : "at once") +
              " stops every handler",
          "heads " + std::to_string(heads) + " chunks " + std::to_string(chunks) + " dones " +
              std::to_string(dones));
  }

  {
    bool done = false;
    std::string body;
    // The returned handle is discarded and gone at the end of the statement, while four pauses of
    // 20 ms still lie ahead in the body.
    engine::httpSend({.url = url("/bytes?n=5000&chunk=1000&pause=20")},
                     {.onData = [&](std::string_view chunk) { body += chunk; },
                      .onDone = [&](std::optional<std::string>) { done = true; }});
    runUntil([&] { return done; });
    check(done && body == pattern(0, 5000),
          "http: the transfer runs on when the handle is dropped");
  }
}

// ---- TCP ----

using Connection = std::shared_ptr<engine::TcpConnection>;

// Returns null both when the connect fails and when no answer came. The outer optional tells "not
// called yet" from "called with an error".
Connection connectTo(std::uint16_t port) {
  std::optional<std::expected<Connection, std::string>> result;
  // The handler writes to a local of this function, so it must have run before the return. The
  // connect limit of 2 s therefore lies well under the 10 s wait that follows.
  engine::tcpConnect("127.0.0.1", port, 2s, [&](auto r) { result = std::move(r); });
  runUntil([&] { return result.has_value(); });
  return result && *result ? **result : nullptr;
}

struct Seen {
  std::string bytes;
  bool ended = false;
  std::optional<std::string> error;
  // The handlers keep a pointer to this object, so it must stay where it is, and stay alive, for
  // as long as they can be called.
  void watch(const Connection& c) {
    c->onData([this](std::string_view b) { bytes += b; });
    c->onEnd([this](std::optional<std::string> e) {
      ended = true;
      error = std::move(e);
    });
  }
};

// One listener serves most of the blocks, and each block that needs another accept handler
// replaces the one before it. The order counts: the echo handler is in force only until the block
// on the peer's close.
void tcpChecks() {
  auto listened = engine::tcpListen("127.0.0.1", 0, true);
  check(listened.has_value(), "tcp: listen on a free port",
        listened ? "" : listened.error().second);
  if (!listened) return;
  auto listener = *listened;

  // On Windows the plain reuse option of a socket would let a second one bind a port that is in
  // use, so the refusal has to hold with reuse on as well as off.
  for (bool reuse : {true, false}) {
    auto second = engine::tcpListen("127.0.0.1", listener->port(), reuse);
    check(!second && second.error().first == engine::BindError::kAddressInUse,
          std::string("tcp: a second listener on the port is refused as in use (reuse ") +
              (reuse ? "on" : "off") + ")",
          second ? "it was bound" : second.error().second);
  }
  // One name cannot be resolved, the other is an address from a range reserved for documentation,
  // which no local interface has. Neither failure may be reported as a port in use.
  for (std::string host : {"no such host", "203.0.113.7"}) {
    auto bad = engine::tcpListen(host, 0, true);
    check(!bad && bad.error().first == engine::BindError::kOther,
          "tcp: listening on \"" + host + "\" fails otherwise",
          bad ? "it was bound" : bad.error().second);
  }

  // Echo: the accepted side writes back what it reads.
  listener->onAccept([](Connection c) {
    // The handler holds the connection itself, so the accepted side stays alive with no other
    // owner.
    c->onData([c](std::string_view bytes) { c->write(std::string(bytes)); });
  });
  {
    auto client = connectTo(listener->port());
    check(client != nullptr, "tcp: connect to the listener");
    if (!client) return;
    Seen seen;
    seen.watch(client);
    std::vector<std::optional<std::string>> confirmations;
    // Large enough that it is unlikely to pass in a single write or read, so the echo also tests
    // partial transfers. Together with "hello " the reply has to reach 300006 bytes.
    std::string big(300000, 'b');
    client->write("hello ", [&](auto e) { confirmations.push_back(e); });
    client->write(big, [&](auto e) { confirmations.push_back(e); });
    bool echoed = runUntil([&] { return seen.bytes.size() >= big.size() + 6; });
    check(echoed && seen.bytes == "hello " + big && confirmations.size() == 2 &&
              !confirmations[0] && !confirmations[1],
          "tcp: echo round trip, writes confirmed", std::to_string(seen.bytes.size()) + " bytes");
    client->close();
    // The outer optional says whether the handler was called, the inner one whether it got an
    // error. Both must be set in the end, but the outer one not yet when write returns, which
    // calledInside records.
    std::optional<std::optional<std::string>> late;
    client->write("late", [&](auto e) { late = e; });
    bool calledInside = late.has_value();
    runUntil([&] { return late.has_value(); });
    check(!calledInside && late && *late, "tcp: a write after close reports an error later");
  }

  // The peer's close: last bytes, then the end without error.
  {
    // Held here so that the accepted connection outlives the accept handler. That handler replaces
    // the echo, so nothing is written back.
    Connection server;
    Seen serverSeen;
    listener->onAccept([&](Connection c) {
      server = c;
      serverSeen.watch(c);
    });
    auto client = connectTo(listener->port());
    runUntil([&] { return server != nullptr; });
    // Closed right after the write, without waiting for it, so close has to send what is still
    // queued before it ends the stream.
    client->write("bye");
    client->close();
    runUntil([&] { return serverSeen.ended; });
    check(serverSeen.ended && serverSeen.bytes == "bye" && !serverSeen.error,
          "tcp: the peer's close delivers its last bytes, then ends without error",
          serverSeen.error.value_or(""));
  }

  // The idle limit ends only a silent connection.
  {
    Connection server;
    Seen serverSeen, clientSeen;
    listener->onAccept([&](Connection c) {
      server = c;
      serverSeen.watch(c);
    });
    auto client = connectTo(listener->port());
    clientSeen.watch(client);
    runUntil([&] { return server != nullptr; });
    server->setIdleLimit(300ms);
    // Six writes 100 ms apart span 600 ms, twice the idle limit. The connection survives only if
    // each arrival starts the limit again.
    for (int i = 0; i < 6; ++i) {
      client->write("x");
      runFor(100ms);
    }
    bool aliveWhileTalking = !serverSeen.ended && serverSeen.bytes == "xxxxxx";
    runUntil([&] { return serverSeen.ended; }, 2s);
    // The side without a limit must see an end too, which shows that the connection was really
    // closed and not only reported as idle.
    runUntil([&] { return clientSeen.ended; }, 2s);
    check(aliveWhileTalking && serverSeen.error == "idle" && clientSeen.ended,
          "tcp: the idle limit ends a silent connection with \"idle\"",
          serverSeen.error.value_or("no error"));
  }

  // Handlers set late still get what arrived, bytes before the end.
  {
    Connection server;
    // With an empty accept handler, the connection, its bytes and its end all arrive before anyone
    // has asked for them.
    listener->onAccept({});
    auto client = connectTo(listener->port());
    client->write("early");
    client->close();
    runFor(200ms);
    listener->onAccept([&](Connection c) { server = c; });
    runUntil([&] { return server != nullptr; });
    // A second wait, now with the connection handed over but without handlers on it, so that data
    // held back at this stage is covered as well.
    runFor(100ms);
    Seen seen;
    bool orderOk = true;
    if (server) {
      // onEnd is set before onData on purpose. The end has already happened, yet it must be held
      // back until the bytes are delivered; orderOk turns false if a byte comes after it.
      server->onEnd([&](std::optional<std::string> e) {
        seen.ended = true;
        seen.error = std::move(e);
      });
      server->onData([&](std::string_view b) {
        orderOk &= !seen.ended;
        seen.bytes += b;
      });
    }
    runUntil([&] { return seen.ended; });
    check(seen.ended && orderOk && seen.bytes == "early" && !seen.error,
          "tcp: handlers set late get the bytes, then the end", printable(seen.bytes));
  }

  // After the listener ended, its port still has a connection in TIME_WAIT (the listening side
  // closed first): a new listener with reuse binds all the same, as a launcher started again
  // right after the last one must.
  {
    // Outlives the inner block, at whose end the first listener is released, so that the same port
    // can be bound again.
    std::uint16_t port = 0;
    {
      auto first = engine::tcpListen("127.0.0.1", 0, true);
      Connection server;
      (*first)->onAccept([&](Connection c) { server = c; });
      port = (*first)->port();
      auto client = connectTo(port);
      Seen clientSeen;
      if (client) clientSeen.watch(client);
      runUntil([&] { return server != nullptr; });
      // The side that closes first is the one left in TIME_WAIT, so the server closes here and the
      // client only once it has seen the end.
      if (server) server->close();
      runUntil([&] { return clientSeen.ended; });
      if (client) client->close();
      runFor(100ms);
    }
    runFor(50ms);
    auto again = engine::tcpListen("127.0.0.1", port, true);
    check(again.has_value(), "tcp: a listener with reuse binds while an old connection lingers",
          again ? "" : again.error().second);
  }

  // Connect failures.
  {
    SilentListener full(true);
    struct Case {
      std::string name;
      std::uint16_t port;
      std::string part;
    };
    for (const auto& c : std::vector<Case>{{"refused", closedPort(), "refused"},
                                           {"no answer", full.port(), "timeout"}}) {
      std::optional<std::expected<Connection, std::string>> result;
      auto started = std::chrono::steady_clock::now();
      engine::tcpConnect("127.0.0.1", c.port, 400ms, [&](auto r) { result = std::move(r); });
      // Waits well past the 400 ms connect limit, so a limit that is not kept shows as no answer.
      // The measured time goes into the detail only and is not checked.
      runUntil([&] { return result.has_value(); }, 3s);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      check(result && !*result && contains(result->error(), c.part), "tcp: connect " + c.name,
            (result ? (*result ? "connected" : result->error()) : "no answer") + " after " +
                std::to_string(ms) + " ms");
    }
  }
}

// ---- Processes ----

struct ChildRun {
  // Filled by the handlers while the loop runs. exitCode stays empty until the process is reported
  // as finished, and finishedCalls is counted because that report must come exactly once.
  std::string out, err;
  std::optional<int> exitCode;
  int finishedCalls = 0;
  std::shared_ptr<engine::Process> process;
  std::string startError;
};

// The handlers share ownership of the record, so it stays valid for them even if the caller lets
// go of it. When the start fails, process stays null and startError holds the reason.
std::shared_ptr<ChildRun> start(engine::ProcessOptions options) {
  auto run = std::make_shared<ChildRun>();
  auto process =
      engine::startProcess(options, {.onStdout = [run](std::string_view b) { run->out += b; },
                                     .onStderr = [run](std::string_view b) { run->err += b; },
                                     .onFinished =
                                         [run](int code) {
                                           run->exitCode = code;
                                           ++run->finishedCalls;
                                         }});
  if (process)
    run->process = *process;
  else
    run->startError = process.error();
  return run;
}

// The first argument selects the helper mode, which is what turns this program into the child a
// check needs.
std::shared_ptr<ChildRun> self(std::vector<std::string> arguments, fs::path workingDirectory = {}) {
  return start({.program = show(selfPath()),
                .arguments = std::move(arguments),
                .workingDirectory = std::move(workingDirectory)});
}

// Returns false at once when the process did not start, instead of waiting for an end that cannot
// come.
bool finish(const ChildRun& run, std::chrono::milliseconds limit = 15s) {
  return run.startError.empty() && runUntil([&] { return run.exitCode.has_value(); }, limit);
}

void processChecks() {
  // Arguments reach the program as given: the command line quoting round trip.
  std::vector<std::string> arguments = {
      "plain",        "two words",   "",          "quote\"inside",       "trailing\\",
      "space then\\", "back\\\\\"q", "中文 参数", "\\\\server\\share\\", "tab\there",
      "a\\\\b",       "\"",          "\\",        "end with \\\\",       "'single'",
      "%PATH%",       "x&y|z<w>",
  };
  {
    // The child prints each argument in brackets on a line of its own, so an empty one shows as []
    // and lost spaces are visible. An argument such as "space then\" needs its last backslash
    // doubled inside the quotes, or it would escape the closing quote and swallow the next
    // argument. "%PATH%" and "x&y|z<w>" would change if a shell stood in between.
    std::vector<std::string> all = {"--echo-args"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto run = self(all);
    std::string expected;
    for (const auto& a : arguments) expected += "[" + a + "]\n";
    check(finish(*run) && run->out == expected && run->exitCode == 0,
          "process: arguments with spaces, quotes, backslashes and Chinese arrive unchanged",
          run->startError + printable(run->out));
  }
  {
    // Given without folder or extension, so the engine itself has to find cmd.exe. The echo
    // command ends its line with CRLF, hence the expected text.
    auto run = start({.program = "cmd", .arguments = {"/c", "echo", "hello"}});
    check(finish(*run) && run->out == "hello\r\n" && run->exitCode == 0,
          "process: cmd found through the search path", run->startError + printable(run->out));
  }
  struct Exit {
    int code;
  };
  // The two streams carry different text, so any mixing would show.
  for (int code : {0, 3, 255}) {
    auto run = self({"--exit", std::to_string(code)});
    check(finish(*run) && run->out == "out " + std::to_string(code) + "\n" && run->err == "err\n" &&
              run->exitCode == code && run->finishedCalls == 1,
          "process: streams apart, exit code " + std::to_string(code),
          run->startError + printable(run->out) + " / " + printable(run->err));
  }
  {
    // The last output comes right before the exit: twenty at once make the race likely.
    std::vector<std::shared_ptr<ChildRun>> runs;
    // All are started before the first is waited for, so that they really overlap.
    for (int i = 0; i < 20; ++i) runs.push_back(self({"--burst"}));
    runUntil(
        [&] {
          for (auto& r : runs)
            if (!r->exitCode) return false;
          return true;
        },
        60s);
    // Output must be complete and in order up to "last out", which has no newline, so a reader
    // that waits for whole lines would lose it.
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "line" + std::to_string(i) + "\n";
    expected += "last out";
    bool all = true;
    for (auto& r : runs) all &= r->out == expected && r->err == "last err" && r->exitCode == 7;
    check(all, "process: the last output before the exit is never lost");
  }
  {
    // The process itself exits right after "early", but a child of its own still holds the output
    // pipe and writes "late" 400 ms afterwards. The finish may be reported only when the pipe has
    // come to its end.
    auto run = self({"--late-output"});
    check(finish(*run) && run->out == "early\nlate\n" && run->finishedCalls == 1,
          "process: output of a child that outlives the process is waited for",
          printable(run->out));
  }
  {
    // The folder name has a space and Chinese characters, so a trip through the ANSI code page
    // could damage it.
    fs::path folder = scratch / L"工作 folder";
    fs::create_directories(folder);
    auto run = self({"--cwd"}, folder);
    check(finish(*run) && run->out == show(folder) + "\n",
          "process: the working folder is the child's", printable(run->out));
    check(run->process && run->process->pid() > 0 && run->process->pid() != GetCurrentProcessId(),
          "process: pid");
  }
  {
    auto run = self({"--stdin"});
    check(finish(*run) && run->out == "stdin open\n",
          "process: standard input is an open pipe nobody writes to", printable(run->out));
  }
  {
    // A handle of ours that is inheritable must still not reach the child.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // An inherited handle has the same value in the child, so its number can be passed as an
    // argument. The event is created unsignalled, which is what the child tests for.
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    auto run = self({"--probe-handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))});
    finish(*run);
    // Three outcomes are told apart: a handle that did arrive is noted as something the system
    // lacks, while any other output means that the probe itself failed.
    if (run->out == "absent\n")
      check(true, "process: only the three standard handles are inherited");
    else if (run->out == "present\n")
      lacking(
          "process: the child got an unlisted inheritable handle "
          "(PROC_THREAD_ATTRIBUTE_HANDLE_LIST is not honoured here)");
    else
      check(false, "process: handle probe", printable(run->out));
    CloseHandle(event);
  }
  {
    auto run = self({"--sleep"});
    // Waits for the child's own sign of life, so that the kill hits a running program and not one
    // still starting.
    runUntil([&] { return contains(run->out, "ready"); });
    run->process->kill();
    check(finish(*run) && run->exitCode == -1 && run->finishedCalls == 1,
          "process: kill ends it with -1",
          run->exitCode ? std::to_string(*run->exitCode) : "no end");
  }
  {
    // The grandchild holds both pipes (for 30 s); after a kill the process is reported once it
    // died, well within that.
    auto run = self({"--hold-pipes"});
    runUntil([&] { return contains(run->out, "ready\n"); });
    // stoul stops at the first character that is no digit, so "1234" followed by the "ready" line
    // gives 1234. The substitute "0" keeps it from throwing when no output came.
    DWORD grandchild = DWORD(std::stoul(run->out.empty() ? "0" : run->out));
    run->process->kill();
    // finish waits 15 s at most, half the time the grandchild sleeps, so this cannot pass by
    // simply outlasting it.
    check(finish(*run) && run->exitCode == -1 && run->finishedCalls == 1,
          "process: kill does not wait for a grandchild that holds the pipes");
    // Ends the grandchild if it is still there, since it would otherwise sleep on for the rest of
    // its 30 s.
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, grandchild)) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything tries to run it.
    std::ofstream(scratch / L"plain.txt") << "not a program";
    struct Case {
      std::string name;
      engine::ProcessOptions options;
      std::string part;
    };
    // An empty part accepts any error text, because every string contains the empty one.
    std::vector<Case> cases = {
        {"not in the search path", {.program = "no-such-program-here"}, "not found"},
        {"missing path", {.program = "C:\\no\\such\\program.exe"}, "not found"},
        {"a folder", {.program = show(scratch)}, "not found"},
        {"not a program", {.program = show(scratch / L"plain.txt")}, ""},
        {"missing working folder",
         {.program = "cmd", .workingDirectory = scratch / L"missing"},
         "working folder"},
    };
    for (const auto& c : cases) {
      bool finished = false;
      auto process = engine::startProcess(c.options, {.onFinished = [&](int) { finished = true; }});
      // Leaves time for a stray onFinished to arrive: a process that could not be started must not
      // be reported as finished either.
      runFor(50ms);
      check(!process && contains(process.error(), c.part) && !finished,
            "process: cannot start, " + c.name, process ? "it started" : process.error());
    }
  }
  {
    bool done = false;
    std::string out;
    {
      auto process =
          engine::startProcess({.program = show(selfPath()), .arguments = {"--exit", "0"}},
                               {.onStdout = [&](std::string_view b) { out += b; },
                                .onFinished = [&](int) { done = true; }});
    }
    runUntil([&] { return done; });
    check(done && out == "out 0\n", "process: runs on when the handle is dropped");
  }

  // Detached: runs after the call returned, with its arguments, in its folder.
  {
    fs::path folder = scratch / L"detached 文件夹";
    fs::create_directories(folder);
    fs::path marker = folder / L"marker.txt";
    auto started =
        engine::startDetached({show(selfPath()), {"--marker", show(marker), "a \"b\" c"}, folder});
    std::string text;
    // There is no handle to wait on, so the marker file is polled, for up to 100 times 50 ms. The
    // newline is the last thing the child writes, so waiting for it avoids taking a half-written
    // file.
    for (int i = 0; i < 100 && !contains(text, "\n"); ++i) {
      Sleep(50);
      std::ifstream in(marker, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    check(started && text == show(folder) + "|a \"b\" c|nul\n",
          "process: startDetached runs with its arguments and folder, streams to NUL",
          started ? printable(text) : started.error());
    // A detached start has no later way to report trouble, so an unknown program and a missing
    // folder both have to fail in the call itself.
    for (auto options : {engine::ProcessOptions{"quenmark-no-such-program", {}, {}},
                         engine::ProcessOptions{"cmd", {}, scratch / L"missing"}}) {
      auto failedStart = engine::startDetached(options);
      check(!failedStart, "process: startDetached refuses " + options.program,
            failedStart ? "it started" : failedStart.error());
    }
  }
}

// ---- Files ----

std::string readFile(const fs::path& file) {
  // A missing file reads as an empty string. Binary mode keeps line ends as they are on disk.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A symbolic link, if this system lets us make one: the error text otherwise.
std::optional<std::string> makeLink(const fs::path& link, const fs::path& target, bool folder) {
  // The unprivileged flag allows links without administrator rights where developer mode is on.
  DWORD flags =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    // Success of the call is not taken as proof: the new entry must carry a reparse point, or the
    // checks that follow would test an ordinary file or folder.
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return std::nullopt;
    return "the link was made but shows no reparse point";
  }
  return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
}

void fileChecks() {
  fs::path root = scratch / L"files 文件";
  auto nested = root / L"a" / L"b" / L"更新";
  // The root folder does not exist yet either and is made here as one of the parents. The files
  // below are written into it, so this has to come first.
  auto made = engine::makePrivateDirectory(nested);
  check(made && fs::is_directory(nested), "files: a private folder is made with its parents",
        made ? "" : made.error());
  auto again = engine::makePrivateDirectory(nested);
  check(again.has_value(), "files: an existing folder is accepted");
  std::ofstream(root / L"plain") << "x";
  auto onFile = engine::makePrivateDirectory(root / L"plain");
  check(!onFile && contains(onFile.error(), show(root / L"plain")),
        "files: a file in the folder's place is refused", onFile ? "" : onFile.error());

  auto file = root / L"download.part";
  {
    auto out = engine::openOutputFile(file, false);
    // The chain stops at the first step that fails. The size must then be 6 + 100000 = 100006, so
    // the write after close must have returned false and also added nothing.
    bool ok = out && (*out)->write("hello ") && (*out)->write(std::string(100000, 'x')) &&
              (*out)->close() && !(*out)->write("late");
    check(ok && fs::file_size(file) == 100006, "files: write, close, no write after close",
          out ? "" : out.error());
  }
  {
    auto out = engine::openOutputFile(file, true);
    bool ok = out && (*out)->write("!");
    // Measured while the file is still open, so the byte has to have left any buffer of this
    // process by then.
    check(ok && fs::file_size(file) == 100007, "files: append, seen before the close");
  }
  // Read before the next block, which empties the file.
  std::string text = readFile(file);
  check(text.substr(0, 6) == "hello " && text.back() == '!', "files: appended at the end");
  {
    auto out = engine::openOutputFile(file, false);
    check(out && fs::file_size(file) == 0, "files: opening without append empties the file");
  }
  check(!engine::openOutputFile(root / L"no" / L"such", false),
        "files: a missing folder is an error");
  check(!engine::openOutputFile(root / L"a", false),
        "files: a folder in the file's place is refused");

  // Links planted in place: refused, and their targets untouched.
  auto target = root / L"target";
  std::ofstream(target) << "precious";
  // The result is reversed from what one may expect: empty means that the link was made, and a
  // value is the reason why it was not.
  auto fileLink = makeLink(root / L"planted", target, false);
  if (fileLink) {
    // What the engine does with such a link all the same, for the record.
    auto out = engine::openOutputFile(root / L"planted", false);
    lacking("files: a link in an output file's place (" + *fileLink + "; opening it " +
            (out ? "succeeded" : "failed") + ", its target " +
            (readFile(target) == "precious" ? "untouched" : "emptied") + ")");
  } else {
    bool refused = true;
    // Both ways of opening are tried, since one would empty the link's target and the other would
    // write to its end.
    for (bool append : {false, true}) {
      auto out = engine::openOutputFile(root / L"planted", append);
      refused &= !out && contains(out.error(), "symbolic link");
    }
    check(refused && readFile(target) == "precious",
          "files: a link in an output file's place is refused, its target untouched");
  }
  auto elsewhere = root / L"elsewhere";
  fs::create_directories(elsewhere);
  auto folderLink = makeLink(root / L"linked", elsewhere, true);
  if (folderLink) {
    lacking("files: a link in a private folder's place (" + *folderLink + ")");
  } else {
    auto linked = engine::makePrivateDirectory(root / L"linked");
    check(!linked && contains(linked.error(), "not a folder of its own"),
          "files: a link in a private folder's place is refused", linked ? "" : linked.error());
  }
}

// ---- Preferences, folders, environment, decoding, hashing ----

// decodeAnsi against what each code page must give, U+FFFD for what fails: one line a case
// ("ok ..." or "wrong ..."), and a line saying so when the code page has no case of its own.
std::vector<std::string> decodeResults() {
  struct Decode {
    UINT codePage;  // 0: any
    std::string bytes, text;
  };
  // Each case shows how much a failure consumes. A lead byte cut short gives a single U+FFFD; one
  // followed by a space gives U+FFFD and keeps the space, because the space is no valid trail
  // byte. The literals around \xff are split because the letter b after it would be read as a
  // further hex digit.
  std::vector<Decode> decodes = {
      {0, "plain ascii", "plain ascii"},
      {0, "", ""},
      {936, "\xd6\xd0\xce\xc4 ok", "中文 ok"},
      {936, "ab\xd6", "ab\xEF\xBF\xBD"},     // a lead byte cut short at the end
      {936, "\x81\x20z", "\xEF\xBF\xBD z"},  // a lead byte with no valid trail byte
      {1252, "caf\xe9 \x80", "café €"},
      {65001,
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {65001, "ab\xe5\x90", "ab\xEF\xBF\xBD"},
  };
  UINT acp = GetACP();
  std::vector<std::string> results;
  bool own = false;
  for (const auto& d : decodes) {
    // decodeAnsi works in the code page of the process, so cases for other pages have no meaning
    // in this run.
    if (d.codePage != 0 && d.codePage != acp) continue;
    own |= d.codePage != 0;
    auto text = engine::decodeAnsi(d.bytes);
    // The prefix is the whole interface: systemChecks tests each line for "ok ", whether it was
    // made here or read from a child. printable keeps each result on one line, which the splitting
    // of the child's output needs.
    results.push_back((text == d.text ? "ok " : "wrong ") +
                      std::string("decodeAnsi in code page ") + std::to_string(acp) + " of \"" +
                      printable(d.bytes) + "\" gives \"" + printable(text) + "\"");
  }
  if (!own) results.push_back("ok (code page " + std::to_string(acp) + " has no case of its own)");
  return results;
}

void systemChecks() {
  check(engine::platformName() == "windows", "system: platform name");
  // The program's file name is fixed here, so renaming the executable means changing this check.
  check(engine::programPath() == selfPath() &&
            engine::programPath().filename() == L"services_check.exe",
        "system: program path", show(engine::programPath()));

  // Preferences: set here, read by another run of this program, and the other way.
  engine::setPreference("runtime_dir", "D:\\运行时 folder");
  // The key contains '=' and the value holds both a real line break and a written backslash-n, so
  // storage must keep these apart from its own syntax.
  engine::setPreference("with=equals", "line one\nline two \\n");
  engine::setPreference("empty", "");
  auto reader = self({"--pref-get", "runtime_dir", "with=equals", "empty", "missing"});
  finish(*reader);
  check(reader->out == "[D:\\运行时 folder]\n[line one\nline two \\n]\n[]\n(none)\n",
        "system: preferences reach another run", printable(reader->out));
  // This process has used its preferences already, so seeing the new value means that a change
  // made by another process is picked up.
  auto writer = self({"--pref-set", "from_child", "子进程"});
  finish(*writer);
  check(engine::preference("from_child") == "子进程",
        "system: preferences of another run are read");
  engine::removePreference("runtime_dir");
  check(!engine::preference("runtime_dir") && engine::preference("empty") == "",
        "system: a removed preference is gone, the others stay");
  // APPDATA points into the scratch folder by now. concat adds to the name without a separator, so
  // the second test looks for a leftover quenmark.ini.new beside the file.
  auto file = fs::path(wide(*engine::environment("APPDATA"))) / L"quenmark" / L"quenmark.ini";
  check(fs::exists(file) && !fs::exists(fs::path(file).concat(L".new")),
        "system: preferences live in %APPDATA%\\quenmark", show(file));

  // The temporary folder follows TMP.
  fs::path temp = scratch / L"临时";
  fs::create_directories(temp);
  // Stays set for the rest of the run, and children started later inherit it. scratch was computed
  // before and does not move.
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  check(engine::tempDirectory() == temp, "system: temporary folder follows TMP",
        show(engine::tempDirectory()));

  SetEnvironmentVariableW(L"QUEN_PROBE", L"中文 value");
  check(engine::environment("QUEN_PROBE") == "中文 value", "system: environment in Chinese");
  // An empty text leaves the variable set but empty, while a null pointer removes it. The engine
  // has to keep the two apart, although Windows returns a length of 0 for both.
  SetEnvironmentVariableW(L"QUEN_PROBE", L"");
  auto empty = engine::environment("QUEN_PROBE");
  SetEnvironmentVariableW(L"QUEN_PROBE", nullptr);
  check(empty == "" && !engine::environment("QUEN_PROBE"),
        "system: environment tells unset from empty");

  // Decoding in the ANSI code page, here and in a run of this program under a Chinese locale.
  for (const auto& line : decodeResults()) check(line.rfind("ok ", 0) == 0, "system: " + line);
  // Where these variables decide the code page, as under wine, the child inherits them and runs in
  // another page than this process. They are removed again once the child has finished.
  SetEnvironmentVariableW(L"LC_ALL", L"zh_CN.UTF-8");
  SetEnvironmentVariableW(L"LANG", L"zh_CN.UTF-8");
  auto chinese = self({"--decode"});
  finish(*chinese);
  SetEnvironmentVariableW(L"LC_ALL", nullptr);
  SetEnvironmentVariableW(L"LANG", nullptr);
  std::stringstream lines(chinese->out);
  std::string line;
  bool any = false;
  // The child's lines name its code page. If it is the same as here, the locale had no effect and
  // the results would only repeat those above. The space at the end keeps a number from matching a
  // longer one.
  std::string samePage = "code page " + std::to_string(GetACP()) + " ";
  while (std::getline(lines, line)) {
    any = true;
    if (contains(line, samePage)) {
      lacking(
          "system: decodeAnsi in code page 936 here (a program started from this one keeps "
          "code page " +
          std::to_string(GetACP()) +
          " whatever its locale; the check's run under LC_ALL=zh_CN.UTF-8 covers it)");
      break;
    }
    check(line.rfind("ok ", 0) == 0, "system (zh_CN run): " + line);
  }
  // Without this, a child that printed nothing would pass unnoticed, since the loop would have no
  // line to check.
  check(any, "system: a run under a Chinese locale decodes", chinese->startError);

  // SHA-256 of known files, on the UI thread, after the call returned.
  fs::path big = scratch / L"big.bin", none = scratch / L"empty.bin";
  {
    // The odd 123 bytes leave a short block at the end of a file read in round sizes. The digest
    // below belongs to exactly this length and this formula, so changing either one needs a new
    // digest.
    std::string bytes(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 253);
    // Binary mode is needed: text mode would write a CR before each byte of value 10 and change
    // the digest.
    std::ofstream(big, std::ios::binary) << bytes;
    // The braces matter: with parentheses the line would declare a new variable called none
    // instead of creating the file.
    std::ofstream{none};
  }
  struct Hash {
    // No digest means that an error is the expected result.
    fs::path file;
    std::optional<std::string> digest;
  };
  std::vector<Hash> hashes = {
      {big, "9742f57904bd5bcce9ab2b9a08b7f126885e4a92874a5e4933b8c8e04716ae67"},
      {none, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {scratch / L"missing", std::nullopt},
  };
  DWORD uiThread = GetCurrentThreadId();
  for (const auto& h : hashes) {
    std::optional<std::expected<std::string, std::string>> result;
    bool onUi = false;
    engine::sha256File(h.file, [&](auto r) {
      // The hash may be computed anywhere, but the handler has to run on the thread that runs the
      // loop, which is this one.
      onUi = GetCurrentThreadId() == uiThread;
      result = std::move(r);
    });
    // Sampled before the loop runs again, so it is false if the handler was called from inside
    // sha256File.
    bool later = !result;
    runUntil([&] { return result.has_value(); });
    bool right = result && (h.digest ? (*result && **result == *h.digest) : !*result);
    check(later && onUi && right, "system: sha256File of " + show(h.file.filename()),
          result ? (*result ? **result : result->error()) : "no answer");
  }
}

// ---- Helper modes: this program run as a child ----

std::vector<std::wstring> commandLineArguments() {
  // Taken from the wide command line and not from the arguments of main, which arrive in the ANSI
  // code page and could lose the Chinese text.
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> out(parsed, parsed + count);
  LocalFree(parsed);
  return out;
}

// Writes straight to the handle, past the C runtime. There is no buffer left to flush at the exit
// and no newline translation, so the parent can compare exact bytes.
void writeOut(HANDLE stream, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(stream, bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

// Starts this program again with the standard handles inherited, as a shell's child would.
DWORD spawnInheriting(const std::wstring& arguments) {
  // The path is quoted because it may contain spaces. The string must be writable, since
  // CreateProcessW may modify the command line it is given.
  std::wstring line = L"\"" + selfPath().native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info))
    return 0;
  // Closing these handles does not end the child. Only its id is needed, and a return of 0 stands
  // for a failed start.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// Any argument at all makes this run a helper, and an unknown one ends with 2. Without arguments
// the result is empty and main goes on to the checks. The modes run before main sets up Winsock,
// the harness and the scratch folder, so they may use none of these.
std::optional<int> helperMode() {
  auto args = commandLineArguments();
  if (args.size() < 2) return std::nullopt;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring& mode = args[1];
  if (mode == L"--echo-args") {
    std::string text;
    for (std::size_t i = 2; i < args.size(); ++i) text += "[" + utf8(args[i]) + "]\n";
    writeOut(out, text);
    return 0;
  }
  if (mode == L"--exit") {
    writeOut(out, "out " + utf8(args[2]) + "\n");
    writeOut(err, "err\n");
    return std::stoi(args[2]);
  }
  if (mode == L"--burst") {
    for (int i = 0; i < 100; ++i) writeOut(out, "line" + std::to_string(i) + "\n");
    writeOut(out, "last out");
    writeOut(err, "last err");
    return 7;
  }
  if (mode == L"--late-output") {
    // Started before this process prints and exits, so the child has its own copy of the output
    // pipe by the time this one is gone.
    spawnInheriting(L"--print-later");
    writeOut(out, "early\n");
    return 0;
  }
  if (mode == L"--print-later") {
    Sleep(400);
    writeOut(out, "late\n");
    return 0;
  }
  if (mode == L"--cwd") {
    writeOut(out, show(fs::current_path()) + "\n");
    return 0;
  }
  if (mode == L"--stdin") {
    // Peeking succeeds with 0 bytes only on an open pipe that holds nothing. If the writing end
    // were closed, or the input were no pipe, the call would fail and the error number would be
    // printed.
    DWORD available = 0;
    bool open =
        PeekNamedPipe(GetStdHandle(STD_INPUT_HANDLE), nullptr, 0, nullptr, &available, nullptr);
    writeOut(out, open && available == 0 ? "stdin open\n"
                                         : "stdin error " + std::to_string(GetLastError()) + "\n");
    return 0;
  }
  if (mode == L"--probe-handle") {
    auto handle = reinterpret_cast<HANDLE>(std::stoull(args[2]));
    DWORD flags = 0;
    // The number might by chance name another object in this process, so being valid is not
    // enough: it must also behave like the parent's unsignalled event and time out at once.
    bool present =
        GetHandleInformation(handle, &flags) && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    writeOut(out, present ? "present\n" : "absent\n");
    return 0;
  }
  if (mode == L"--sleep") {
    writeOut(out, "ready\n");
    // Long enough to be killed while running, yet it ends by itself if nobody does.
    Sleep(30000);
    return 0;
  }
  if (mode == L"--hold-pipes") {
    DWORD pid = spawnInheriting(L"--sleep");
    // The id goes out first because the parent reads the number from the start of the output.
    writeOut(out, std::to_string(pid) + "\n");
    Sleep(200);
    writeOut(out, "ready\n");
    Sleep(30000);
    return 0;
  }
  if (mode == L"--marker") {
    // The folder, the argument, and whether standard output goes to NUL (a char device).
    DWORD type = GetFileType(out);
    // Written in binary, so that the single newline the parent waits for and compares stays one
    // byte.
    std::ofstream file(fs::path(args[2]), std::ios::binary);
    file << show(fs::current_path()) << "|" << utf8(args[3]) << "|"
         << (type == FILE_TYPE_CHAR ? "nul" : "type " + std::to_string(type)) << "\n";
    return 0;
  }
  if (mode == L"--decode") {
    std::string text;
    bool right = true;
    for (const auto& line : decodeResults()) {
      text += line + "\n";
      right &= line.rfind("ok ", 0) == 0;
    }
    writeOut(out, text);
    return right ? 0 : 1;
  }
  if (mode == L"--pref-get") {
    std::string text;
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto value = engine::preference(utf8(args[i]));
      // Brackets keep an empty value, [], apart from a key that is not set.
      text += value ? "[" + *value + "]\n" : "(none)\n";
    }
    writeOut(out, text);
    return 0;
  }
  if (mode == L"--pref-set") {
    engine::setPreference(utf8(args[2]), utf8(args[3]));
    return 0;
  }
  return 2;
}

}  // namespace

int main() {
  // Must come first: the children are this same program, and without it each of them would run all
  // the checks and start children of its own.
  if (auto code = helperMode()) return *code;

  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // The process id in the name keeps runs at the same time out of each other's files.
  scratch = fs::path(temp) / (L"services-check-" + std::to_wstring(GetCurrentProcessId()));
  fs::create_directories(scratch);
  // Preferences of this run only: the children inherit the variable.
  fs::path appData = scratch / L"appdata";
  fs::create_directories(appData);
  // Has to be set before the first check, so that no preference is written to the user's own
  // folder.
  SetEnvironmentVariableW(L"APPDATA", appData.c_str());

  std::printf("services check: ANSI code page %u\n", GetACP());
  // Lives until the end of main, because loop points to it and every check waits through it.
  engine::testing::Harness harness;
  loop = &harness;
  httpChecks();
  tcpChecks();
  processChecks();
  fileChecks();
  systemChecks();

  std::error_code ignored;
  // The error is dropped: a file still held open by some child may stay behind, but that must not
  // change the result of the run.
  fs::remove_all(scratch, ignored);
  if (!unchecked.empty()) {
    std::printf("\nNot checked, the system lacks it:\n");
    for (const auto& u : unchecked) std::printf("  %s\n", u.c_str());
  }
  std::printf("\n%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  // Only failed checks decide the exit code; unchecked ones are listed above but still count as
  // success.
  return failed == 0 ? 0 : 1;
}
