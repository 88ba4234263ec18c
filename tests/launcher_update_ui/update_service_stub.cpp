// A small update service for these tests while the launcher's own is not in the tree: the
// check, the skipped version, and a plain download with its progress and digest check. No
// cache, resume or shared prefetch.
#include <algorithm>
#include <cctype>

#include "launcher/core/config.h"
#include "launcher/services/update_service.h"

namespace launcher {

// An environment variable that is set but empty counts as unset, so the result is never an empty
// base address.
std::string updateBaseURL() {
  auto url = engine::environment("TARNWICK_UPDATE_URL");
  return url && !url->empty() ? *url : "http://127.0.0.1:9";
}

AppUpdateInfo AppUpdateInfo::fromJson(const nlohmann::json& o) {
  // Missing and null keys both come back as nullopt, and a value that isn't a string becomes its
  // JSON text, so a bare 5 reads as "5".
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!o.contains(key) || o[key].is_null()) return std::nullopt;
    return o[key].is_string() ? o[key].get<std::string>() : o[key].dump();
  };
  AppUpdateInfo info;
  // Only a JSON true counts; the string "true" or the number 1 leaves the flag off, as it does for
  // force below.
  info.updateAvailable = o.value("update_available", nlohmann::json()) == true;
  info.latest = text("latest").value_or("");
  info.current = text("current");
  info.url = text("url").value_or("");
  // The digest is lowercased because downloadInstaller compares it as an exact string. An empty
  // one stays unset, which makes the download skip the comparison.
  if (auto sha = text("sha256"); sha && !sha->empty()) {
    std::transform(sha->begin(), sha->end(), sha->begin(), ::tolower);
    info.sha256 = sha;
  }
  info.force = o.value("force", nlohmann::json()) == true;
  info.minSupported = text("min_supported");
  info.notes = text("notes").value_or("");
  return info;
}

// Either the server's flag or a too-old current version forces the update. With current 1.4.0 and
// minSupported 1.5.0, compareSemver gives -1 and the result is true. The app's own version stands
// in when the reply carries no current, and an empty version on either side rules out the minimum
// check.
bool AppUpdateInfo::isForced() const {
  if (force) return true;
  auto cur = current.value_or(AppConfig::version());
  return minSupported && !minSupported->empty() && !cur.empty() &&
         compareSemver(cur, *minSupported) < 0;
}

// Compares number by number, with missing pieces counted as 0, so 1.2 equals 1.2.0. For "v1.10.0"
// against "1.9" the pieces are {1,10,0} and {1,9}; 10 beats 9 at the second, giving 1, where a
// text comparison would order them the other way.
int compareSemver(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    // Starting with one zero keeps out.back() valid before any separator is seen, and makes an
    // empty version compare as 0.
    std::vector<long> out{0};
    for (char c : v) {
      if (c == '.' || c == '+' || c == '-') {
        out.push_back(0);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        out.back() = out.back() * 10 + (c - '0');
      }
    }
    return out;
  };
  auto pa = pieces(a), pb = pieces(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

void CancelToken::cancel() {
  // Set before the callback runs, so a handler registered from inside it fires at once instead of
  // being stored.
  cancelled_ = true;
  if (auto fn = std::move(onCancel_)) fn();
}
// A token already cancelled runs the handler immediately. Otherwise the token holds one handler,
// and a later call replaces the earlier one.
void CancelToken::onCancel(std::function<void()> fn) {
  if (cancelled_) return fn();
  onCancel_ = std::move(fn);
}

struct UpdateService::Impl {
  // Callbacks hold their own copy of this pointer, so they can still read the flag after the
  // service and its Impl are gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::vector<std::shared_ptr<engine::HttpTransfer>> transfers;
};

UpdateService::UpdateService() : UpdateService(Settings{}) {}
UpdateService::UpdateService(Settings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {}
// The flag drops before the transfers are cancelled, so an onDone that arrives during or after
// cancellation returns without calling into its owner.
UpdateService::~UpdateService() {
  *impl_->alive = false;
  for (auto& t : impl_->transfers) t->cancel();
}

void UpdateService::checkForUpdate(std::function<void(std::optional<AppUpdateInfo>)> done) {
  engine::HttpRequest request;
  request.url = settings_.baseURL + "/api/v1/app/update?product=tarnwick&platform=" +
                std::string(engine::platformName()) + "&current=" + AppConfig::version();
  request.headers = {{"Accept", "application/json"}};
  request.connectTimeout = settings_.checkConnectLimit;
  request.receiveTimeout = settings_.checkReceiveLimit;
  auto status = std::make_shared<int>(0);
  auto body = std::make_shared<std::string>();
  engine::HttpHandlers h;
  h.onHead = [status](const engine::HttpHead& head) { *status = head.status; };
  h.onData = [body](std::string_view chunk) { *body += chunk; };
  h.onDone = [alive = impl_->alive, status, body,
              done = std::move(done)](std::optional<std::string> error) {
    if (!*alive) return;
    // Parsing with exceptions off turns a malformed or empty body into a discarded value, which
    // then fails the is_object test.
    auto o = nlohmann::json::parse(*body, nullptr, false);
    // Transport errors, statuses outside 200-299 and bad bodies all end as nullopt. A reply
    // without "ok" still passes, since null does not equal false; only an explicit false rejects
    // it.
    if (error || *status < 200 || *status > 299 || !o.is_object() ||
        o.value("ok", nlohmann::json()) == false) {
      return done(std::nullopt);
    }
    done(AppUpdateInfo::fromJson(o));
  };
  impl_->transfers.push_back(engine::httpSend(request, std::move(h)));
}

void UpdateService::shouldPrompt(const AppUpdateInfo& info, std::function<void(bool)> done) {
  // A forced update ignores the skipped version. Otherwise the prompt is held back only when the
  // stored version equals latest exactly, so a newer release prompts again.
  bool prompt = info.updateAvailable && !info.latest.empty() && !info.url.empty() &&
                (info.isForced() || getSkippedVersion() != info.latest);
  engine::Runtime::get().post([done = std::move(done), prompt] { done(prompt); });
}

void UpdateService::skipVersion(const std::string& version) {
  engine::setPreference("tarnwick_update_skipped", version);
}
std::optional<std::string> UpdateService::getSkippedVersion() const {
  return engine::preference("tarnwick_update_skipped");
}

void UpdateService::prefetch(const AppUpdateInfo&,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
  // The answer is posted rather than called inline, so the caller's code finishes before done
  // runs.
  engine::Runtime::get().post([done = std::move(done)] {
    if (done) done(std::nullopt);
  });
}

void UpdateService::getCachedInstaller(
    const AppUpdateInfo&, std::function<void(std::optional<std::filesystem::path>)> done) {
  engine::Runtime::get().post([done = std::move(done)] { done(std::nullopt); });
}

std::string UpdateService::resolveDownloadUri(const std::string& url) const {
  // Absolute addresses pass through unchanged; anything else is joined to baseURL with one slash
  // added if needed, so "files/a.exe" becomes baseURL + "/files/a.exe".
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return settings_.baseURL + (url.starts_with("/") ? "" : "/") + url;
}

std::filesystem::path UpdateService::cacheDir() const {
  return settings_.tempDir / "tarnwick_updates";
}

// Always holds a value here, which is what lets downloadInstaller dereference it unchecked.
// Version 1.5.0 maps to 1.5.0_setup.exe inside cacheDir().
std::expected<std::filesystem::path, std::string> UpdateService::destFile(
    const AppUpdateInfo& info) const {
  return cacheDir() / (info.latest + "_setup.exe");
}

void UpdateService::downloadInstaller(const AppUpdateInfo& info, Progress progress,
                                      std::function<void(Download)> done,
                                      std::shared_ptr<CancelToken>) {
  auto dest = *destFile(info);
  std::filesystem::create_directories(dest.parent_path());
  auto file = engine::openOutputFile(dest, false);
  if (!file) {
    engine::Runtime::get().post([done, e = file.error()] { done(std::unexpected(e)); });
    return;
  }
  // Shared because onData writes to the file and onDone closes it.
  auto out = std::shared_ptr<engine::OutputFile>(std::move(*file));
  engine::HttpRequest request;
  request.url = resolveDownloadUri(info.url);
  request.connectTimeout = settings_.downloadConnectLimit;
  request.receiveTimeout = settings_.downloadReceiveLimit;
  auto status = std::make_shared<int>(0);
  // Stays 0 when the reply has no content-length, and onData then reports no progress.
  auto total = std::make_shared<std::int64_t>(0);
  auto received = std::make_shared<std::int64_t>(0);
  engine::HttpHandlers h;
  h.onHead = [status, total](const engine::HttpHead& head) {
    *status = head.status;
    if (auto n = head.header("content-length")) *total = std::stoll(*n);
  };
  h.onData = [out, total, received, progress](std::string_view chunk) {
    (void)out->write(chunk);
    *received += std::int64_t(chunk.size());
    if (*total > 0) progress(*received, *total);
  };
  h.onDone = [alive = impl_->alive, out, status, dest, sha = info.sha256,
              done](std::optional<std::string> error) {
    if (!*alive) return;
    (void)out->close();
    if (error) return done(std::unexpected(*error));
    if (*status != 200 && *status != 206)
      return done(std::unexpected("status " + std::to_string(*status)));
    if (!sha) return done(dest);
    // The file is closed before this point, so the hash covers what was written. The result
    // arrives in a later callback, hence the second alive check.
    engine::sha256File(dest, [alive, dest, sha, done](std::expected<std::string, std::string> d) {
      if (!*alive) return;
      // A file that can't be hashed is reported the same way as a wrong digest.
      if (!d || *d != *sha) return done(std::unexpected(std::string("sha256_mismatch")));
      done(dest);
    });
  };
  impl_->transfers.push_back(engine::httpSend(request, std::move(h)));
}

// done is called only when the installer fails to start; on success the exit hook follows after
// installDelay.
void UpdateService::installAndRestart(const std::filesystem::path& installer,
                                      std::function<void(std::string error)> done) {
  engine::ProcessOptions options{installer.string(), {"/VERYSILENT"}, {}};
  auto started =
      settings_.startDetached ? settings_.startDetached(options) : engine::startDetached(options);
  if (!started) {
    engine::Runtime::get().post([done, e = started.error()] { done(e); });
    return;
  }
  // The timer captures the flag and the exit hook by value, not the service, so it does nothing if
  // the service is destroyed first or no hook was set.
  engine::Runtime::get().startTimer(settings_.installDelay, false,
                                    [alive = impl_->alive, exit = settings_.exit] {
                                      if (*alive && exit) exit();
                                    });
}

}  // namespace launcher
