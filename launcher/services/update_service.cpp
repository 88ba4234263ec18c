#include "launcher/services/update_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "engine/channels.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"

#ifndef QUENMARK_UPDATE_URL
#define QUENMARK_UPDATE_URL "https://updates.tarnwick.example"
#endif

namespace launcher {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSkippedPreference = "tarnwick_update_skipped";
constexpr const char* kCacheMetaPreference = "tarnwick_update_cache_meta";
constexpr const char* kCacheFolder = "tarnwick_updates";
constexpr const char* kFallbackName = "tarnwick-update.exe";
constexpr const char* kCancelled = "cancelled";
constexpr const char* kShaMismatch = "sha256_mismatch";
// The check's answer is a small JSON object; anything bigger is not one.
constexpr std::size_t kMaxCheckBody = 1 << 20;

std::string trim(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A JSON value as text: a string as it is, anything else as its JSON spelling.
std::string asText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The value of key as text; nothing when the key is missing or null.
std::optional<std::string> textAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return asText(*it);
}

// RFC 3986 query values: unreserved characters stay, every other byte is %XX.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A name that stays one entry of the folder it is put in, on every platform: not empty, not
// "." or "..", without separators, drive colons or control characters.
bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::none_of(name, [](unsigned char c) {
    return c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f;
  });
}

// The last segment of the address's path, decoded; empty when there is none.
std::string lastPathSegment(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto pathStart = url.find_first_of("/?#");
    url = pathStart == std::string_view::npos ? std::string_view{} : url.substr(pathStart);
  }
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return percentDecode(url);
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::string trimmed = trim(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty())
    return std::nullopt;
  return value;
}

// "bytes START-END/TOTAL": START, and TOTAL when it is a number.
struct ContentRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view text) {
  std::string value = trim(text);
  if (lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  std::string_view rest = std::string_view(value).substr(6);
  auto dash = rest.find('-');
  auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto start = parseInt(rest.substr(0, dash));
  if (!start) return std::nullopt;
  return ContentRange{*start, parseInt(rest.substr(slash + 1))};
}

// The length of a plain file at path (a link is not followed); nothing when there is none.
std::optional<std::int64_t> plainFileSize(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return std::int64_t(size);
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Runs fn later as an event of the loop, unless the service has gone by then.
void later(const std::shared_ptr<bool>& alive, std::function<void()> fn) {
  engine::Runtime::get().post([alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

}  // namespace

std::string updateBaseURL() {
  if (auto value = engine::environment("TARNWICK_UPDATE_URL"); value && !trim(*value).empty())
    return trim(*value);
  return QUENMARK_UPDATE_URL;
}

// ---- The offer ----

AppUpdateInfo AppUpdateInfo::fromJson(const json& object) {
  AppUpdateInfo info;
  if (!object.is_object()) return info;
  auto isTrue = [&](const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  info.updateAvailable = isTrue("update_available");
  info.force = isTrue("force");
  info.latest = textAt(object, "latest").value_or("");
  info.current = textAt(object, "current");
  info.url = textAt(object, "url").value_or("");
  if (auto sha = textAt(object, "sha256"); sha && !trim(*sha).empty())
    info.sha256 = lower(trim(*sha));
  info.minSupported = textAt(object, "min_supported");
  info.notes = textAt(object, "notes").value_or("");
  info.platform = textAt(object, "platform");
  info.product = textAt(object, "product");
  return info;
}

bool AppUpdateInfo::isForced() const {
  if (force) return true;
  std::string minimum = trim(minSupported.value_or(""));
  std::string running = trim(current.value_or(AppConfig::version()));
  return !minimum.empty() && !running.empty() && compareSemver(running, minimum) < 0;
}

int compareSemver(std::string_view a, std::string_view b) {
  // The numeric pieces as digit strings without leading zeros ("0" for a piece that is not a
  // number), so that pieces of any length compare as numbers without being converted.
  auto pieces = [](std::string_view version) {
    std::string text = trim(version);
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    std::vector<std::string> out;
    while (true) {
      auto end = rest.find_first_of(".+-");
      std::string piece = trim(rest.substr(0, end));
      bool numeric = !piece.empty() &&
                     std::ranges::all_of(piece, [](unsigned char c) { return std::isdigit(c); });
      if (!numeric) piece = "0";
      piece.erase(0, std::min(piece.find_first_not_of('0'), piece.size() - 1));
      out.push_back(std::move(piece));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return out;
  };
  auto left = pieces(a), right = pieces(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::string& x = i < left.size() ? left[i] : "0";
    const std::string& y = i < right.size() ? right[i] : "0";
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
    if (int order = x.compare(y); order != 0) return order > 0 ? 1 : -1;
  }
  return 0;
}

void CancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (auto fn = std::exchange(onCancel_, nullptr)) fn();
}

void CancelToken::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    if (fn) fn();
    return;
  }
  onCancel_ = std::move(fn);
}

// ---- The service's state ----

struct UpdateService::Impl {
  UpdateService* self;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Transfers under way, cancelled when the service goes.
  std::set<std::shared_ptr<engine::HttpTransfer>> transfers;
  // Files being written, closed when the service goes.
  std::set<std::shared_ptr<std::unique_ptr<engine::OutputFile>>> files;
  engine::TimerId exitTimer = 0;

  // One writer per destination: the download that holds a destination first, then those that
  // wait for it.
  std::map<std::string, std::vector<std::function<void()>>> writers;

  // The running prefetch.
  struct Pending {
    bool ended = false;
    std::vector<std::function<void(std::optional<fs::path>)>> waiters;
  };
  std::shared_ptr<CancelToken> prefetchToken;
  std::optional<AppUpdateInfo> prefetchInfo;
  std::shared_ptr<Pending> pending;

  // Registers a transfer for the service's end; it unregisters itself through forget.
  std::shared_ptr<engine::HttpTransfer> send(const engine::HttpRequest& request,
                                             engine::HttpHandlers handlers) {
    auto transfer = engine::httpSend(request, std::move(handlers));
    transfers.insert(transfer);
    return transfer;
  }
  void forget(const std::shared_ptr<engine::HttpTransfer>& transfer) {
    if (transfer) transfers.erase(transfer);
  }

  // Takes the destination for a writer: start runs now when it is free, else when the writers
  // before it have released it.
  void acquire(const std::string& key, std::function<void()> start) {
    auto& queue = writers[key];
    queue.push_back(std::move(start));
    // A copy runs: a start may release the destination, and with it this very entry.
    if (queue.size() == 1) std::function<void()>(queue.front())();
  }
  void release(const std::string& key) {
    auto it = writers.find(key);
    if (it == writers.end()) return;
    auto& queue = it->second;
    if (!queue.empty()) queue.erase(queue.begin());
    if (queue.empty()) {
      writers.erase(it);
      return;
    }
    // The next writer starts as an event of its own, not inside the previous one's end.
    later(alive, [this, next = queue.front()] { next(); });
  }

  struct Job;

  std::optional<json> readCacheMeta() const;
  void writeCacheMeta(const AppUpdateInfo& info, const fs::path& file, std::int64_t size) const;
  void shaOk(const fs::path& file, const std::optional<std::string>& expected,
             std::function<void(bool)> done) const;
};

std::optional<json> UpdateService::Impl::readCacheMeta() const {
  auto text = engine::preference(kCacheMetaPreference);
  if (!text || text->empty()) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

void UpdateService::Impl::writeCacheMeta(const AppUpdateInfo& info, const fs::path& file,
                                         std::int64_t size) const {
  json record = {{"version", info.latest},
                 {"url", info.url},
                 {"sha256", info.sha256 ? json(*info.sha256) : json(nullptr)},
                 {"path", file.string()},
                 {"size", size}};
  engine::setPreference(kCacheMetaPreference, record.dump());
}

void UpdateService::Impl::shaOk(const fs::path& file, const std::optional<std::string>& expected,
                                std::function<void(bool)> done) const {
  if (!expected || expected->empty()) {
    later(alive, [done = std::move(done)] { done(true); });
    return;
  }
  engine::sha256File(file, [alive = alive, want = lower(*expected), done = std::move(done)](
                               std::expected<std::string, std::string> digest) {
    if (*alive) done(digest && *digest == want);
  });
}

// ---- One download ----

// The steps of a download of one offer to its destination, while it holds the destination.
// It lives as long as a transfer, a digest or an event of the loop refers to it. A transfer is
// never cancelled inside one of its own handlers (that would pull the handler from under
// itself): it is cancelled as an event of its own, and a generation number makes the handlers
// of a transfer that was given up ignore what still arrives.
struct UpdateService::Impl::Job : std::enable_shared_from_this<Job> {
  Impl* impl = nullptr;
  std::shared_ptr<bool> alive;
  const Settings* settings = nullptr;
  AppUpdateInfo info;
  fs::path dest;
  std::string url;
  Progress progress;
  std::function<void(UpdateService::Download)> done;
  std::shared_ptr<CancelToken> token;

  std::shared_ptr<engine::HttpTransfer> transfer;
  int generation = 0;
  std::shared_ptr<std::unique_ptr<engine::OutputFile>> file =
      std::make_shared<std::unique_ptr<engine::OutputFile>>();
  std::int64_t existing = 0;
  std::optional<std::int64_t> remote;
  std::optional<std::int64_t> expected;
  std::int64_t received = 0;
  bool rangeAsked = false;
  bool retried = false;
  bool started = false;
  bool finished = false;

  bool gone() const { return !*alive || finished; }
  bool current(int gen) const { return !gone() && gen == generation; }

  void report(std::int64_t got, std::int64_t total) {
    if (progress) progress(got, total);
  }

  // The end: the transfer stopped, the file closed, the destination handed to the next
  // writer, done told.
  void finish(UpdateService::Download result) {
    if (gone()) return;
    finished = true;
    stopTransfer();
    (void)closeFile();
    if (token) token->onCancel(nullptr);
    impl->release(dest.string());
    if (done) done(std::move(result));
  }
  void fail(std::string error) { finish(std::unexpected(std::move(error))); }

  void stopTransfer() {
    ++generation;
    if (!transfer) return;
    auto running = std::move(transfer);
    impl->forget(running);
    later(alive, [running] { running->cancel(); });
  }
  std::expected<void, std::string> closeFile() {
    impl->files.erase(file);
    if (!*file) return {};
    auto result = (*file)->close();
    file->reset();
    return result;
  }

  engine::HttpRequest request(const char* method) const {
    engine::HttpRequest r;
    r.method = method;
    r.url = url;
    r.connectTimeout = settings->downloadConnectLimit;
    r.receiveTimeout = settings->downloadReceiveLimit;
    r.followRedirects = true;
    return r;
  }

  // Runs when the destination is this download's. A cancel from then on stops the transfer
  // and ends the download with "cancelled".
  void start() {
    if (finished) {  // cancelled while it waited
      impl->release(dest.string());
      return;
    }
    started = true;
    if (token) {
      token->onCancel([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->gone()) return;
        self->stopTransfer();
        // Told as an event of the loop, not inside the caller's cancel().
        later(self->alive, [self] { self->fail(kCancelled); });
      });
      if (gone()) return;
    }
    auto self = shared_from_this();
    impl->self->getCachedInstaller(info, [self](std::optional<fs::path> cached) {
      if (self->gone()) return;
      if (cached) {
        self->report(1, 1);
        return self->finish(*cached);
      }
      self->prepare();
    });
  }

  void prepare() {
    if (auto made = engine::makePrivateDirectory(dest.parent_path()); !made)
      return fail(made.error());
    // Whatever is in the destination's place that is not a plain file (a link among them) is
    // taken away; a link goes, what it points to stays.
    std::error_code ec;
    auto status = fs::symlink_status(dest, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
      if (fs::is_directory(status)) return fail(dest.string() + " is a folder");
      removeQuietly(dest);
    }
    existing = plainFileSize(dest).value_or(0);
    head();
  }

  void head() {
    auto self = shared_from_this();
    int gen = ++generation;
    auto length = std::make_shared<std::optional<std::int64_t>>();
    engine::HttpHandlers handlers;
    handlers.onHead = [length](const engine::HttpHead& h) {
      if (h.status < 200 || h.status > 299) return;
      if (auto value = h.header("content-length")) *length = parseInt(*value);
    };
    handlers.onData = [](std::string_view) {};
    handlers.onDone = [self, gen, length](std::optional<std::string> error) {
      if (!self->current(gen)) return;
      self->impl->forget(self->transfer);
      self->transfer.reset();
      if (!error && *length && **length >= 0) self->remote = *length;
      self->afterHead();
    };
    transfer = impl->send(request("HEAD"), std::move(handlers));
  }

  void afterHead() {
    // A file longer than the server's is not a part of it.
    if (remote && existing > *remote) {
      removeQuietly(dest);
      existing = 0;
    }
    if (existing > 0 && remote && existing == *remote) {
      auto self = shared_from_this();
      impl->shaOk(dest, info.sha256, [self](bool ok) {
        if (self->gone()) return;
        if (ok) {
          self->impl->writeCacheMeta(self->info, self->dest, self->existing);
          self->report(self->existing, *self->remote);
          return self->finish(self->dest);
        }
        removeQuietly(self->dest);
        self->existing = 0;
        self->get(/*mayResume=*/false);
      });
      return;
    }
    get(/*mayResume=*/true);
  }

  void get(bool mayResume) {
    rangeAsked = mayResume && existing > 0;
    if (!rangeAsked) existing = 0;
    received = existing;
    expected.reset();
    auto self = shared_from_this();
    int gen = ++generation;
    auto r = request("GET");
    if (rangeAsked) r.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
    engine::HttpHandlers handlers;
    handlers.onHead = [self, gen](const engine::HttpHead& h) {
      if (self->current(gen)) self->onHead(h);
    };
    handlers.onData = [self, gen](std::string_view chunk) {
      if (self->current(gen)) self->onData(chunk);
    };
    handlers.onDone = [self, gen](std::optional<std::string> error) {
      if (!self->current(gen)) return;
      self->impl->forget(self->transfer);
      self->transfer.reset();
      self->onDone(std::move(error));
    };
    transfer = impl->send(r, std::move(handlers));
  }

  void onHead(const engine::HttpHead& h) {
    if (h.status != 200 && h.status != 206)
      return fail("the download answered HTTP " + std::to_string(h.status));
    std::optional<ContentRange> range;
    if (h.status == 206) {
      range = h.header("content-range").and_then(parseContentRange);
      // Bytes from elsewhere than the file's end would corrupt it: once, start again from
      // byte 0 without a range.
      if (!range || range->start != existing) {
        if (retried || !rangeAsked)
          return fail("the download's Content-Range does not start at byte " +
                      std::to_string(existing));
        retried = true;
        stopTransfer();
        removeQuietly(dest);
        existing = 0;
        later(alive, [self = shared_from_this(), gen = generation] {
          if (self->current(gen)) self->get(/*mayResume=*/false);
        });
        return;
      }
    } else if (rangeAsked) {
      // The server ignored the range: the whole file comes again.
      removeQuietly(dest);
      existing = 0;
      received = 0;
    }
    auto opened = engine::openOutputFile(dest, /*append=*/existing > 0);
    if (!opened) return fail(opened.error());
    *file = std::move(*opened);
    impl->files.insert(file);

    auto length = h.header("content-length").and_then(parseInt);
    if (remote)
      expected = remote;
    else if (length && *length >= 1)
      expected = existing + *length;
    else if (range && range->total)
      expected = range->total;
  }

  void onData(std::string_view chunk) {
    if (!*file) return;
    received += std::int64_t(chunk.size());
    // More than announced is not the file: nothing of it is kept.
    if (expected && received > *expected) {
      (void)closeFile();
      removeQuietly(dest);
      return fail("the download is longer than the announced " + std::to_string(*expected) +
                  " bytes");
    }
    if (auto written = (*file)->write(chunk); !written) return fail(written.error());
    if (expected) report(received, *expected);
  }

  void onDone(std::optional<std::string> error) {
    if (error) return fail(*error);  // the partial file stays for a later resume
    if (!*file) return fail("the download ended without a body");
    if (auto closed = closeFile(); !closed) return fail(closed.error());
    // A short file is kept for a resume, never recorded as complete.
    if (expected && received != *expected)
      return fail("the download ended after " + std::to_string(received) + " of " +
                  std::to_string(*expected) + " bytes");
    auto self = shared_from_this();
    impl->shaOk(dest, info.sha256, [self](bool ok) {
      if (self->gone()) return;
      if (!ok) {
        removeQuietly(self->dest);
        return self->fail(kShaMismatch);
      }
      auto size = plainFileSize(self->dest);
      if (!size) return self->fail(self->dest.string() + " went away");
      self->impl->writeCacheMeta(self->info, self->dest, *size);
      self->finish(self->dest);
    });
  }
};

// ---- The service ----

UpdateService::UpdateService() : UpdateService(Settings{}) {}

UpdateService::UpdateService(Settings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  if (!settings_.startDetached) settings_.startDetached = engine::startDetached;
  if (!settings_.exit) {
    settings_.exit = [] {
      engine::Runtime::get().invoke(engine::channels::kWindowManager, "destroy", "null",
                                    [](engine::ChannelResult) {});
    };
  }
}

UpdateService::~UpdateService() {
  *impl_->alive = false;
  if (impl_->exitTimer) engine::Runtime::get().cancelTimer(impl_->exitTimer);
  for (const auto& transfer : impl_->transfers) transfer->cancel();
  for (const auto& file : impl_->files)
    if (*file) (void)(*file)->close();
}

void UpdateService::checkForUpdate(std::function<void(std::optional<AppUpdateInfo>)> done) {
  engine::HttpRequest request;
  request.url = withoutTrailingSlashes(settings_.baseURL) +
                "/api/v1/app/update?product=" + percentEncode("tarnwick") +
                "&platform=" + percentEncode(engine::platformName()) +
                "&current=" + percentEncode(AppConfig::version());
  request.headers = {{"Accept", "application/json"}};
  request.connectTimeout = settings_.checkConnectLimit;
  request.receiveTimeout = settings_.checkReceiveLimit;

  struct State {
    int status = 0;
    std::string body;
    bool tooLong = false;
    std::shared_ptr<engine::HttpTransfer> transfer;
  };
  auto state = std::make_shared<State>();
  engine::HttpHandlers handlers;
  handlers.onHead = [state](const engine::HttpHead& head) { state->status = head.status; };
  handlers.onData = [state](std::string_view chunk) {
    if (state->body.size() + chunk.size() > kMaxCheckBody)
      state->tooLong = true;
    else
      state->body.append(chunk);
  };
  handlers.onDone = [impl = impl_.get(), alive = impl_->alive, state,
                     done = std::move(done)](std::optional<std::string> error) {
    if (!*alive) return;
    impl->forget(state->transfer);
    state->transfer.reset();
    if (error || state->tooLong || state->status < 200 || state->status > 299)
      return done(std::nullopt);
    auto parsed = json::parse(state->body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return done(std::nullopt);
    if (auto ok = parsed.find("ok"); ok != parsed.end() && *ok == false) return done(std::nullopt);
    done(AppUpdateInfo::fromJson(parsed));
  };
  state->transfer = impl_->send(request, std::move(handlers));
}

void UpdateService::shouldPrompt(const AppUpdateInfo& info, std::function<void(bool)> done) {
  bool prompt = false;
  if (info.updateAvailable && !info.latest.empty() && !info.url.empty())
    prompt = info.isForced() || getSkippedVersion() != info.latest;
  later(impl_->alive, [prompt, done = std::move(done)] { done(prompt); });
}

void UpdateService::skipVersion(const std::string& version) {
  engine::setPreference(kSkippedPreference, version);
}

std::optional<std::string> UpdateService::getSkippedVersion() const {
  return engine::preference(kSkippedPreference);
}

void UpdateService::prefetch(const AppUpdateInfo& info,
                             std::function<void(std::optional<fs::path>)> done) {
  if (!done) done = [](std::optional<fs::path>) {};
  if (!info.updateAvailable || info.latest.empty() || info.url.empty()) {
    later(impl_->alive, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  if (impl_->pending && !impl_->pending->ended && impl_->prefetchInfo &&
      impl_->prefetchInfo->latest == info.latest && impl_->prefetchInfo->url == info.url) {
    impl_->pending->waiters.push_back(std::move(done));
    return;
  }
  // Another offer supersedes the running prefetch.
  if (impl_->prefetchToken) impl_->prefetchToken->cancel();
  auto token = std::make_shared<CancelToken>();
  auto pending = std::make_shared<Impl::Pending>();
  pending->waiters.push_back(std::move(done));
  impl_->prefetchToken = token;
  impl_->prefetchInfo = info;
  impl_->pending = pending;
  downloadInstaller(
      info, {},
      [impl = impl_.get(), pending](Download result) {
        pending->ended = true;
        if (impl->pending == pending) {
          impl->pending.reset();
          impl->prefetchToken.reset();
        }
        std::optional<fs::path> file;
        if (result) file = *result;
        for (auto& waiter : std::exchange(pending->waiters, {})) waiter(file);
      },
      token);
}

void UpdateService::downloadInstaller(const AppUpdateInfo& info, Progress progress,
                                      std::function<void(Download)> done,
                                      std::shared_ptr<CancelToken> token) {
  auto dest = destFile(info);
  if (!dest) {
    later(impl_->alive,
          [error = dest.error(), done = std::move(done)] { done(std::unexpected(error)); });
    return;
  }
  auto job = std::make_shared<Impl::Job>();
  job->impl = impl_.get();
  job->alive = impl_->alive;
  job->settings = &settings_;
  job->info = info;
  job->dest = *dest;
  job->url = resolveDownloadUri(info.url);
  job->progress = std::move(progress);
  job->done = std::move(done);
  job->token = std::move(token);
  // The first writer of the destination starts at once (as an event of the loop); a later one
  // waits, and a cancel while it waits ends it without touching the file.
  later(impl_->alive, [impl = impl_.get(), job] {
    if (job->token) {
      job->token->onCancel([job] {
        if (job->started || job->finished) return;
        job->finished = true;
        later(job->alive, [job] {
          if (job->done) job->done(std::unexpected(std::string(kCancelled)));
        });
      });
    }
    impl->acquire(job->dest.string(), [job] { job->start(); });
  });
}

void UpdateService::getCachedInstaller(const AppUpdateInfo& info,
                                       std::function<void(std::optional<fs::path>)> done) {
  auto nothing = [this, &done] {
    later(impl_->alive, [done = std::move(done)] { done(std::nullopt); });
  };
  auto record = impl_->readCacheMeta();
  auto dest = destFile(info);
  if (!record || !dest) return nothing();
  auto version = textAt(*record, "version");
  auto url = textAt(*record, "url");
  auto path = textAt(*record, "path");
  // A record only ever names this offer's destination; one naming any other file is foreign,
  // and that file is neither used nor deleted.
  if (version != info.latest || url != info.url || !path || path->empty() ||
      engine::pathFromUtf8(*path) != *dest)
    return nothing();
  // The record was written for a complete file: a file of another length in its place (a part
  // of a later attempt) is not that file, and stays to be resumed.
  auto size = plainFileSize(*dest);
  auto recorded = record->find("size");
  if (!size || (recorded != record->end() && recorded->is_number_integer() &&
                recorded->get<std::int64_t>() != *size))
    return nothing();
  impl_->shaOk(*dest, info.sha256, [file = *dest, done = std::move(done)](bool ok) {
    if (ok) return done(file);
    removeQuietly(file);
    done(std::nullopt);
  });
}

std::string UpdateService::resolveDownloadUri(const std::string& url) const {
  std::string text = trim(url);
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  std::string base = withoutTrailingSlashes(settings_.baseURL);
  return text.starts_with("/") ? base + text : base + "/" + text;
}

fs::path UpdateService::cacheDir() const { return settings_.tempDir / kCacheFolder; }

std::expected<fs::path, std::string> UpdateService::destFile(const AppUpdateInfo& info) const {
  // The version becomes part of a file name: one that could name another folder is refused.
  if (!isPlainName(info.latest))
    return std::unexpected("the offered version \"" + info.latest +
                           "\" cannot be part of a file name");
  std::string segment = lastPathSegment(resolveDownloadUri(info.url));
  if (!isPlainName(segment) || segment.find('.') == std::string::npos) segment = kFallbackName;
  return cacheDir() / (info.latest + "_" + segment);
}

void UpdateService::installAndRestart(const fs::path& installer,
                                      std::function<void(std::string error)> done) {
  engine::ProcessOptions options;
  if (lower(installer.extension().string()) == ".exe") {
    options.program = installer.string();
    options.arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                         "/FORCECLOSEAPPLICATIONS"};
  } else if (engine::platformName() == "windows") {
    options.program = "cmd";
    options.arguments = {"/c", "start", "", installer.string()};
  } else {
    options.program = "xdg-open";
    options.arguments = {installer.string()};
  }
  if (auto started = settings_.startDetached(options); !started) {
    later(impl_->alive, [error = started.error(), done = std::move(done)] {
      if (done) done(error);
    });
    return;
  }
  // The running build's files go aside only once the installer runs; errors here change
  // nothing about the installation.
  auto runtime = Paths::runtimeDir();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(runtime / "vendor", ec))) {
    fs::remove_all(runtime / "vendor_backup", ec);
    fs::rename(runtime / "vendor", runtime / "vendor_backup", ec);
  }
  impl_->exitTimer = engine::Runtime::get().startTimer(
      settings_.installDelay, false, [impl = impl_.get(), alive = impl_->alive, this] {
        if (!*alive) return;
        impl->exitTimer = 0;
        settings_.exit();
      });
}

}  // namespace launcher
