// The launcher's self-update: asks the update server whether a newer build exists, decides
// whether to offer it, downloads the installer into a private per-user cache (one download at
// a time per file, and one background prefetch), and hands over to the installer. What an offer
// says is read in update_offer.h, one download runs in installer_download.h, and the start of
// the installer is install_handover.h. Everything runs on the UI thread as asynchronous work;
// callbacks come later, as events of the engine's loop, never from inside the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "launcher/services/installer_download.h"
#include "launcher/services/update_offer.h"

namespace launcher {

class UpdateService {
 public:
  using Progress = InstallerDownload::Progress;
  using Download = InstallerResult;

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
