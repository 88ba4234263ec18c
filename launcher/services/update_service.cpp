#include "launcher/services/update_service.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/channels.h"
#include "launcher/core/paths.h"
#include "launcher/services/install_handover.h"
#include "launcher/services/installer_cache.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSkippedPreference = "tarnwick_update_skipped";
constexpr const char* kCacheFolder = "tarnwick_updates";
// The check's answer is a small JSON object; anything bigger is not one.
constexpr std::size_t kMaxCheckBody = 1 << 20;

// Runs fn later as an event of the loop, unless the service has gone by then.
void later(const std::shared_ptr<bool>& alive, std::function<void()> fn) {
  engine::Runtime::get().post([alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

}  // namespace

struct UpdateService::Impl {
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Checks and downloads under way, stopped when the service goes.
  std::set<std::shared_ptr<engine::HttpTransfer>> checks;
  std::set<std::shared_ptr<InstallerDownload>> downloads;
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
};

UpdateService::UpdateService() : UpdateService(Settings{}) {}

UpdateService::UpdateService(Settings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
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
  for (const auto& transfer : std::exchange(impl_->checks, {})) transfer->cancel();
  for (const auto& download : std::exchange(impl_->downloads, {})) download->abandon();
}

void UpdateService::checkForUpdate(std::function<void(std::optional<AppUpdateInfo>)> done) {
  engine::HttpRequest request;
  request.url = updateCheckUrl(settings_.baseURL);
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
    if (state->transfer) impl->checks.erase(state->transfer);
    state->transfer.reset();
    if (error || state->tooLong) return done(std::nullopt);
    done(readUpdateAnswer(state->status, state->body));
  };
  state->transfer = engine::httpSend(request, std::move(handlers));
  impl_->checks.insert(state->transfer);
}

void UpdateService::shouldPrompt(const AppUpdateInfo& info, std::function<void(bool)> done) {
  const bool prompt = shouldPromptFor(info, getSkippedVersion());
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
  InstallerDownload::Request request{info, *dest, resolveDownloadUri(settings_.baseURL, info.url),
                                     settings_.downloadConnectLimit,
                                     settings_.downloadReceiveLimit};
  Impl* impl = impl_.get();
  const std::string key = dest->string();
  // The download as its own end sees it, to leave the service's list.
  auto itself = std::make_shared<std::weak_ptr<InstallerDownload>>();
  auto download = InstallerDownload::create(
      std::move(request), std::move(progress),
      [impl, itself, token, done = std::move(done)](Download result) {
        if (token) token->onCancel(nullptr);
        impl->downloads.erase(itself->lock());
        if (done) done(std::move(result));
      },
      [impl, key] { impl->release(key); });
  *itself = download;
  impl->downloads.insert(download);
  // The first writer of the destination starts at once (as an event of the loop); a later one
  // waits, and a cancel while it waits ends it without touching the file.
  later(impl_->alive, [impl, download, key, token] {
    if (token) {
      token->onCancel([weak = std::weak_ptr(download)] {
        if (auto running = weak.lock()) running->cancel();
      });
    }
    impl->acquire(key, [download] { download->start(); });
  });
}

void UpdateService::getCachedInstaller(const AppUpdateInfo& info,
                                       std::function<void(std::optional<fs::path>)> done) {
  auto dest = destFile(info);
  if (!dest) {
    later(impl_->alive, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  InstallerCache::find(
      info, *dest, [alive = impl_->alive, done = std::move(done)](std::optional<fs::path> file) {
        if (*alive) done(std::move(file));
      });
}

fs::path UpdateService::cacheDir() const { return settings_.tempDir / kCacheFolder; }

std::expected<fs::path, std::string> UpdateService::destFile(const AppUpdateInfo& info) const {
  return InstallerCache(cacheDir())
      .destination(info, resolveDownloadUri(settings_.baseURL, info.url));
}

void UpdateService::installAndRestart(const fs::path& installer,
                                      std::function<void(std::string error)> done) {
  if (auto started = settings_.startDetached(installerProcess(installer)); !started) {
    later(impl_->alive, [error = started.error(), done = std::move(done)] {
      if (done) done(error);
    });
    return;
  }
  // The running build's files go aside only once the installer runs; errors here change
  // nothing about the installation.
  moveVendorAside(Paths::runtimeDir());
  impl_->exitTimer = engine::Runtime::get().startTimer(
      settings_.installDelay, false, [impl = impl_.get(), alive = impl_->alive, this] {
        if (!*alive) return;
        impl->exitTimer = 0;
        settings_.exit();
      });
}

}  // namespace launcher
