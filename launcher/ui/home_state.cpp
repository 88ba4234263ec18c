/*
 * Turns button presses and the window's close request into script runs, health checks and update
 * checks, and keeps the log, busy and ready that the page draws. Results arrive in callbacks that
 * may outlive this object, so they carry a copy of alive_ and test it before touching members,
 * while the caller's done is called either way. The page is reached through the effects alone, and
 * an unset effect is skipped.
 */
#include "launcher/ui/home_state.h"

#include <filesystem>
#include <system_error>

#include "engine/engine.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"

namespace launcher {

HomeState::HomeState(Effects effects) : HomeState(std::move(effects), Settings{}) {}

// updates_ is built from settings_ and not from the parameter, which has been moved from by then;
// this relies on settings_ being declared before updates_.
HomeState::HomeState(Effects effects, Settings settings)
    : effects_(std::move(effects)),
      settings_(std::move(settings)),
      updates_(std::make_unique<UpdateService>(settings_.update)) {}

HomeState::~HomeState() { *alive_ = false; }

// Opening the console depends on ready alone: with the service up and a backup running, it is the
// one action still enabled.
bool HomeState::enabled(HomeAction action) const {
  return action == HomeAction::kOpenConsole ? ready_ : !busy_;
}

void HomeState::append(std::string line) {
  log_.push_back(std::move(line));
  if (log_.size() > kMaxLog) log_.pop_front();
  if (effects_.redraw) effects_.redraw();
}

void HomeState::setBusy(bool busy) {
  busy_ = busy;
  if (effects_.redraw) effects_.redraw();
}

void HomeState::refresh(std::function<void()> done) {
  engine::HttpRequest request;
  request.url = settings_.healthURL;
  request.connectTimeout = settings_.connectLimit;
  request.receiveTimeout = settings_.responseLimit;
  // A transfer runs to its end without its handle being kept.
  auto status = std::make_shared<int>(0);
  engine::HttpHandlers handlers;
  handlers.onHead = [status](const engine::HttpHead& head) { *status = head.status; };
  handlers.onData = [](std::string_view) {};  // read to its end, and dropped
  handlers.onDone = [this, alive = alive_, status,
                     done = std::move(done)](std::optional<std::string> error) {
    if (*alive) {
      ready_ = !error && *status == 200;
      if (effects_.redraw) effects_.redraw();
    }
    if (done) done();
  };
  engine::httpSend(request, std::move(handlers));
}

void HomeState::run(const std::string& verb, std::function<void()> done) {
  setBusy(true);
  auto alive = alive_;
  // Step 8 for every outcome: busy cleared, then a health check that the caller waits for.
  auto finish = [this, alive, done = std::move(done)] {
    if (!*alive) {
      if (done) done();
      return;
    }
    setBusy(false);
    refresh(done);
  };
  auto runtime = Paths::runtimeDir();
  auto script = runtime / Paths::scriptName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) {
    append("找不到 " + script.string());
    return finish();
  }
  append(Paths::scriptName() + " " + verb);
  marrowkit::runPowerShellFile(
      {verb, "-DataDir", Paths::dataDir().string()},
      [this, alive](const std::string& line) {
        if (*alive) append(line);
      },
      script, settings_.scriptTimeout, runtime,
      [this, alive, finish](std::expected<marrowkit::NativeScriptResult, std::string> result) {
        if (*alive) {
          if (!result) {
            append(result.error());
          } else if (result->exitCode != 0) {
            append("退出码 " + std::to_string(result->exitCode));
          }
        }
        finish();
      },
      settings_.timings);
}

// Unlike run, this ends at once and without a log line when the script is missing, logs an error
// but not a non-zero exit code, and makes no health check. done follows in each case, so it says
// that the attempt has ended, not that the service has stopped.
void HomeState::stopQuietly(std::function<void()> done) {
  auto runtime = Paths::runtimeDir();
  auto script = runtime / Paths::scriptName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) {
    if (done) done();
    return;
  }
  auto alive = alive_;
  marrowkit::runPowerShellFile(
      {"stop", "-DataDir", Paths::dataDir().string()},
      [this, alive](const std::string& line) {
        if (*alive) append(line);
      },
      script, settings_.quietStopTimeout, runtime,
      [this, alive,
       done = std::move(done)](std::expected<marrowkit::NativeScriptResult, std::string> result) {
        if (*alive && !result) append("停止服务失败: " + result.error());
        if (done) done();
      },
      settings_.timings);
}

void HomeState::checkUpdateSilent(std::function<void()> done) {
  auto alive = alive_;
  updates_->checkForUpdate(
      [this, alive, done = std::move(done)](std::optional<AppUpdateInfo> info) {
        if (!*alive || !info) {
          if (done) done();
          return;
        }
        updates_->shouldPrompt(*info, [this, alive, info = *info, done](bool prompt) {
          if (*alive && prompt && info.updateAvailable) {
            // The download starts while the offer is read; the dialog's own download joins it.
            updates_->prefetch(info);
            // Nothing waits for this dialog to close, hence the empty function; busy is not
            // involved.
            if (effects_.showUpdateDialog) effects_.showUpdateDialog(info, [] {});
          }
          if (done) done();
        });
      });
}

void HomeState::checkUpdateManual(std::function<void()> done) {
  setBusy(true);
  const auto base = updates_->settings().baseURL;
  append("检查更新… " + base);
  auto alive = alive_;
  auto finish = [this, alive, done = std::move(done)] {
    if (*alive) setBusy(false);
    if (done) done();
  };
  updates_->checkForUpdate([this, alive, base, finish](std::optional<AppUpdateInfo> info) {
    if (!*alive) return finish();
    if (!info) {
      append("暂时无法检查更新，请确认能访问 " + base);
      if (effects_.showNotice) effects_.showNotice("暂时无法检查更新（" + base + "）");
      return finish();
    }
    if (info->updateAvailable) {
      // Asked for by hand: an offer put off before is shown again, and nothing downloads
      // until the user says so.
      append("发现新版本 " + info->latest);
      if (!effects_.showUpdateDialog) return finish();
      // finish becomes the dialog's closed callback, so busy lasts until the dialog is closed, not
      // just until the server has answered.
      return effects_.showUpdateDialog(*info, finish);
    }
    auto upToDate = "已是最新版本 " + AppConfig::version();
    append(upToDate);
    if (effects_.showNotice) effects_.showNotice(upToDate);
    finish();
  });
}

void HomeState::press(HomeAction action) {
  if (!enabled(action)) return;
  switch (action) {
    case HomeAction::kStart:
      return run("start");
    case HomeAction::kStop:
      return run("stop");
    case HomeAction::kBackup:
      return run("backup");
    case HomeAction::kRefresh:
      return refresh();
    case HomeAction::kOpenConsole:
      if (effects_.openURL) effects_.openURL(kConsoleURL);
      return;
    case HomeAction::kUpgrade:
      return checkUpdateManual();
  }
}

// The question is put only if the last health check found the service up; otherwise the window is
// destroyed directly.
void HomeState::onWindowClose() {
  if (!ready_) {
    if (effects_.destroyWindow) effects_.destroyWindow();
    return;
  }
  if (!effects_.askClose) return;
  auto alive = alive_;
  effects_.askClose([this, alive](CloseChoice choice) {
    if (!*alive) return;
    switch (choice) {
      case CloseChoice::kCancel:
        return;
      case CloseChoice::kShellOnly:
        if (effects_.destroyWindow) effects_.destroyWindow();
        return;
      case CloseChoice::kStopAndQuit:
        // The window goes once the script and the health check after it have ended. run passes no
        // result to this callback, so it does not depend on the script's exit code.
        run("stop", [this, alive] {
          if (*alive && effects_.destroyWindow) effects_.destroyWindow();
        });
        return;
    }
  });
}

}  // namespace launcher
