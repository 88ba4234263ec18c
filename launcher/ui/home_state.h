// What the home page knows and does, apart from how it is drawn: the log, whether a script
// action runs (busy), whether the service answered its last health check (ready), and the
// actions of its buttons and of the window's close button.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "launcher/services/update_service.h"
#include "marrowkit/src/native_script_runner.h"

namespace launcher {

// The addresses of the local service.
inline constexpr const char* kHealthURL = "http://127.0.0.1:8090/health";
inline constexpr const char* kConsoleURL = "http://127.0.0.1:8090/admin/";

// What the home page's buttons do, in the order they are shown.
enum class HomeAction { kStart, kStop, kOpenConsole, kBackup, kUpgrade, kRefresh };
enum class CloseChoice { kCancel, kShellOnly, kStopAndQuit };

class HomeState {
 public:
  static constexpr std::size_t kMaxLog = 200;

  // What the state asks of the page around it.
  struct Effects {
    std::function<void()> redraw;
    std::function<void()> destroyWindow;
    // Shows the close dialog; the choice comes back (kCancel when it is dismissed).
    std::function<void(std::function<void(CloseChoice)>)> askClose;
    std::function<void(const std::string& url)> openURL;
    // Shows the update dialog for an offer; closed is called when it closes.
    std::function<void(const AppUpdateInfo& info, std::function<void()> closed)> showUpdateDialog;
    // Shows a transient notice at the bottom of the page.
    std::function<void(const std::string& text)> showNotice;
  };
  // Limits and addresses, shortened by tests.
  struct Settings {
    std::string healthURL = kHealthURL;
    std::chrono::milliseconds connectLimit{3'000};
    std::chrono::milliseconds responseLimit{3'000};
    std::chrono::seconds scriptTimeout{480};
    std::chrono::seconds quietStopTimeout{120};
    marrowkit::ScriptTimings timings{};
    // The update server and the update service's limits.
    UpdateService::Settings update{};
  };

  explicit HomeState(Effects effects);
  HomeState(Effects effects, Settings settings);
  // The page goes: callbacks still under way find it gone and drop what they bring.
  ~HomeState();

  bool busy() const { return busy_; }
  bool ready() const { return ready_; }
  const std::deque<std::string>& log() const { return log_; }
  bool enabled(HomeAction action) const;
  UpdateService& updates() { return *updates_; }

  // Adds a line to the log (dropping the oldest past kMaxLog) and redraws.
  void append(std::string line);
  // Asks the service's health address; ready follows the answer (200 only).
  void refresh(std::function<void()> done = {});
  // Runs the deployment script with "start", "stop" or "backup", then refreshes.
  void run(const std::string& verb, std::function<void()> done = {});
  // Stops the service without touching busy or ready (before an update is installed).
  void stopQuietly(std::function<void()> done = {});
  // At start: asks the update server and, when the offer is to be shown (not put off, or
  // forced) and the page is still there, starts its download in the background and shows the
  // dialog. Nothing is logged. done comes when the check ended, before the dialog closes.
  void checkUpdateSilent(std::function<void()> done = {});
  // "升级程序": asks the update server with the page busy, logs the outcome and shows the
  // dialog for any offer (put off or not), or a notice; done comes once busy is cleared.
  void checkUpdateManual(std::function<void()> done = {});
  // What a button does.
  void press(HomeAction action);
  // The window's close button.
  void onWindowClose();

 private:
  void setBusy(bool busy);

  Effects effects_;
  Settings settings_;
  std::deque<std::string> log_;
  bool busy_ = false;
  bool ready_ = false;
  std::unique_ptr<UpdateService> updates_;
  // Shared with the callbacks under way; false once the page is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace launcher
