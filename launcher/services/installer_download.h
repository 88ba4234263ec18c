// One download of an offer's installer into the cache: resumed from a part an earlier attempt
// left, restarted when the server sends other bytes than asked for, checked against the
// announced length and the offer's SHA-256, and recorded once complete. Everything runs on the
// UI thread; callbacks come as events of the engine's loop, never from inside a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "launcher/services/installer_cache.h"
#include "launcher/services/update_offer.h"

namespace launcher {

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

// What a download ends with: the verified installer, or why there is none ("cancelled" when
// it was cancelled, "sha256_mismatch" when the file was not the offer's).
using InstallerResult = std::expected<std::filesystem::path, std::string>;

class InstallerDownload : public std::enable_shared_from_this<InstallerDownload> {
 public:
  using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

  struct Request {
    AppUpdateInfo info;
    std::filesystem::path dest;  // in the cache folder
    std::string url;             // resolved
    std::chrono::milliseconds connectLimit{30'000}, receiveLimit{3'600'000};
  };

  // release is called once the download has stopped writing dest (before done), so that the
  // next writer of dest may start.
  static std::shared_ptr<InstallerDownload> create(Request request, Progress progress,
                                                   std::function<void(InstallerResult)> done,
                                                   std::function<void()> release);
  ~InstallerDownload();

  // Runs when dest is this download's to write: the installer from the cache, resumed or
  // downloaded. A download cancelled before it calls release at once and nothing else.
  void start();
  // Ends the download with "cancelled" as an event of the loop: before start, without touching
  // the file; after, with the transfer stopped and the part left for a later resume.
  void cancel();
  // Stops at once without telling anyone: the transfer cancelled, the file closed. For the
  // owner's end.
  void abandon();

 private:
  InstallerDownload(Request request, Progress progress, std::function<void(InstallerResult)> done,
                    std::function<void()> release);

  bool gone() const { return abandoned_ || finished_; }
  bool current(int gen) const { return !gone() && gen == generation_; }
  void report(std::int64_t got, std::int64_t total);
  void finish(InstallerResult result);
  void fail(std::string error) { finish(std::unexpected(std::move(error))); }
  void stopTransfer();
  std::expected<void, std::string> closeFile();
  engine::HttpRequest request(const char* method) const;
  void prepare();
  void head();
  void afterHead();
  void get(bool mayResume);
  void onHead(const engine::HttpHead& h);
  void onData(std::string_view chunk);
  void onDone(std::optional<std::string> error);

  Request req_;
  Progress progress_;
  std::function<void(InstallerResult)> done_;
  std::function<void()> release_;

  std::shared_ptr<engine::HttpTransfer> transfer_;
  // Bumped whenever a transfer is given up: handlers of an older generation ignore what still
  // arrives.
  int generation_ = 0;
  std::unique_ptr<engine::OutputFile> file_;
  std::int64_t existing_ = 0;
  std::optional<std::int64_t> remote_;
  std::optional<std::int64_t> expected_;
  std::int64_t received_ = 0;
  bool rangeAsked_ = false;
  bool retried_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace launcher
