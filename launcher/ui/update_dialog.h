// The offer of a newer build of the launcher, shown over the page as a modal dialog: the
// versions, the release notes, a warning when the offer is forced, and while the installer
// downloads its progress; errors stay in the dialog so that the install can be tried again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "launcher/services/update_service.h"
#include "launcher/ui/color_scheme.h"
#include "launcher/ui/widgets.h"

namespace launcher::ui {

class UpdateDialog {
 public:
  static constexpr engine::Color kWarning{0xFFB91C1C};
  static constexpr const char* kTitle = "发现新版本";
  static constexpr const char* kForced = "此版本为强制更新，请安装后再继续使用。";
  static constexpr const char* kLater = "稍后";
  static constexpr const char* kInstall = "立即更新";
  static constexpr const char* kDigestFailed = "安装包校验失败";
  static constexpr const char* kDownloadFailed = "下载失败，请检查网络后重试";

  // beforeInstall runs once the installer is downloaded and verified, before it starts (the
  // page stops the service stack), and calls its argument when done. onClose is called once,
  // as an event of its own after the one that closed the dialog, so the owner may drop it.
  UpdateDialog(AppUpdateInfo info, UpdateService& service,
               std::function<void(std::function<void()> done)> beforeInstall,
               std::function<void()> onClose);
  UpdateDialog(const UpdateDialog&) = delete;
  UpdateDialog& operator=(const UpdateDialog&) = delete;
  // Work still under way finds the dialog gone and drops its results.
  ~UpdateDialog();

  const AppUpdateInfo& info() const { return info_; }
  bool forced() const { return forced_; }
  bool downloading() const { return downloading_; }
  // The share downloaded, or nothing while the size to expect is unknown.
  const std::optional<double>& progress() const { return progress_; }
  const std::optional<std::string>& error() const { return error_; }
  // The line below the progress bar: "正在下载…" or "已下载 N%".
  std::string progressText() const;

  // Where things were laid out at the last paint, for tests. "稍后" is shown only when the
  // offer can be put off and nothing downloads.
  const engine::Rect& box() const { return box_; }
  bool laterShown() const { return !forced_ && !downloading_; }
  const Button& laterButton() const { return later_; }
  const Button& installButton() const { return install_; }
  const ProgressBar& progressBar() const { return bar_; }

  // Lays the dialog out for a view of this size; paint does it first.
  void layout(engine::Size view, const ColorScheme& scheme);
  void paint(engine::Canvas& canvas, const ColorScheme& scheme, engine::Size view);
  // Takes every pointer event while shown; true when a repaint is needed.
  bool pointer(const engine::PointerEvent& e);
  // Return or Enter presses "立即更新" (when it is enabled); Escape dismisses the dialog as a
  // press beside it does.
  void key(const engine::KeyEvent& e);

  // What the buttons do.
  void later();
  void install();

 private:
  struct Line {
    std::string text;
    engine::TextStyle style;
    double y;
  };
  void fail(const std::string& error);
  void close();
  void redraw() const;

  AppUpdateInfo info_;
  UpdateService& service_;
  std::function<void(std::function<void()>)> beforeInstall_;
  std::function<void()> onClose_;
  bool forced_;
  bool downloading_ = false;
  bool closed_ = false;
  std::optional<double> progress_;
  std::optional<std::string> error_;

  engine::Rect box_;
  std::vector<Line> lines_;
  ProgressBar bar_;
  Button later_, install_;
  // Shared with the work under way; false once the dialog is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace launcher::ui
