// The launcher's self-update: asks the update server whether a newer build exists, decides
// whether to offer it, downloads the installer into a private per-user cache (resumed, and
// verified with SHA-256 when the offer carries a digest), and hands over to the installer.
// Everything runs on the UI thread as asynchronous work; callbacks come later, as events of
// the engine's loop, never from inside the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace launcher {

// The update server's base URL: TARNWICK_UPDATE_URL when it is set and not blank, else the
// build's setting.
std::string updateBaseURL();

// One answer of the update server.
struct AppUpdateInfo {
  bool updateAvailable = false;
  std::string latest;
  std::optional<std::string> current;
  std::string url;
  std::optional<std::string> sha256;  // trimmed, lower case; absent when missing or blank
  bool force = false;
  std::optional<std::string> minSupported;
  std::string notes;
  std::optional<std::string> platform, product;

  // Reads the fields at the top level of a JSON object; any value present becomes text.
  static AppUpdateInfo fromJson(const nlohmann::json& object);
  // The offer must be installed: forced, or the current version is below the minimum.
  bool isForced() const;
};

// 1 when a is newer than b, -1 when older, 0 when equal ("v1.2" == "1.2.0", "1.0.3-beta" ==
// "1.0.3", "1.10" > "1.9"); pieces of any length are compared as numbers.
int compareSemver(std::string_view a, std::string_view b);

// Ends a download from outside; shared between who starts it and who may stop it.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Called once at cancel() (or at once when already cancelled); for the running transfer.
  void onCancel(std::function<void()> fn);

 private:
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

class UpdateService {
 public:
  using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;
  using Download = std::expected<std::filesystem::path, std::string>;

  // Limits, the server and the ways out of the process; tests shorten and replace them.
  struct Settings {
    std::string baseURL = updateBaseURL();
    std::chrono::milliseconds checkConnectLimit{12'000}, checkReceiveLimit{12'000};
    std::chrono::milliseconds downloadConnectLimit{30'000};
    std::chrono::milliseconds downloadReceiveLimit{3'600'000};
    std::chrono::milliseconds installDelay{400};
    // The user's temporary folder (the cache folder "tarnwick_updates" is made inside it).
    std::filesystem::path tempDir = engine::tempDirectory();
    // Starts the installer detached (engine::startDetached).
    std::function<std::expected<void, std::string>(const engine::ProcessOptions&)> startDetached;
    // Ends the launcher with exit code 0 (the window is destroyed).
    std::function<void()> exit;
  };

  UpdateService();
  explicit UpdateService(Settings settings);
  // Transfers under way are cancelled; their callbacks are not called.
  ~UpdateService();

  const Settings& settings() const { return settings_; }

  // The check; nothing on any failure.
  void checkForUpdate(std::function<void(std::optional<AppUpdateInfo>)> done);
  void shouldPrompt(const AppUpdateInfo& info, std::function<void(bool)> done);
  void skipVersion(const std::string& version);
  std::optional<std::string> getSkippedVersion() const;

  // Starts or joins a background download of the offer; nothing on any failure.
  void prefetch(const AppUpdateInfo& info,
                std::function<void(std::optional<std::filesystem::path>)> done = {});
  // The verified installer: from the cache, resumed or downloaded. Waits for a pending
  // prefetch of the same file to end before it writes that file.
  void downloadInstaller(const AppUpdateInfo& info, Progress progress,
                         std::function<void(Download)> done,
                         std::shared_ptr<CancelToken> token = nullptr);
  void getCachedInstaller(const AppUpdateInfo& info,
                          std::function<void(std::optional<std::filesystem::path>)> done);

  std::string resolveDownloadUri(const std::string& url) const;
  std::filesystem::path cacheDir() const;
  // The destination of the offer's download, or an error for an offer whose name would leave
  // the cache folder.
  std::expected<std::filesystem::path, std::string> destFile(const AppUpdateInfo& info) const;

  // Moves the runtime's "vendor" folder aside once the installer has started, waits, and ends
  // the launcher. done gets the error when the installer could not be started (and "vendor"
  // is where it was).
  void installAndRestart(const std::filesystem::path& installer,
                         std::function<void(std::string error)> done);

 private:
  struct Impl;
  Settings settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher
