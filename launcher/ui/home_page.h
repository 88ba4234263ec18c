// The launcher's only screen: the title bar with the brand mark and the version, the service's
// status, the action buttons, a hint and the log; over it the update dialog, the close dialog
// and transient notices.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "launcher/ui/color_scheme.h"
#include "launcher/ui/home_state.h"
#include "launcher/ui/update_dialog.h"
#include "launcher/ui/widgets.h"

namespace launcher::ui {

class HomePage : public engine::Surface {
 public:
  static constexpr double kMargin = 20;

  explicit HomePage(HomeState::Settings settings = {});
  ~HomePage() override;

  // Subscribes to the window's close requests and starts the first health check and the
  // silent update check.
  void start();

  HomeState& state() { return *state_; }
  bool dialogShown() const { return dialog_.has_value(); }
  // Where things were laid out at the last paint, for tests.
  const Button& button(HomeAction which) const { return *buttons_[int(which)]; }
  const StatusDot& statusDot() const { return dot_; }
  const Chip& versionChip() const { return version_; }
  const ColorScheme& scheme() const { return scheme_; }
  const Dialog* dialog() const { return dialog_ ? &*dialog_ : nullptr; }
  UpdateDialog* updateDialog() { return updateDialog_.get(); }
  const Notice& notice() const { return notice_; }

  void paint(engine::Canvas& canvas, engine::Size size) override;
  void pointer(const engine::PointerEvent& e) override;
  void wheel(const engine::WheelEvent& e) override;
  void key(const engine::KeyEvent& e) override;

 private:
  void layout(engine::Size size);
  void askClose(std::function<void(CloseChoice)> answer);
  void showUpdateDialog(const AppUpdateInfo& info, std::function<void()> closed);
  void invokeWindow(const char* method);

  ColorScheme scheme_ = ColorScheme::light(kSeedColor);
  std::unique_ptr<HomeState> state_;
  // After the state: it goes first, as it uses the state's update service.
  std::unique_ptr<UpdateDialog> updateDialog_;
  Notice notice_;
  std::vector<std::unique_ptr<Button>> buttons_;
  LogList log_;
  std::optional<Dialog> dialog_;
  Chip version_;
  StatusDot dot_;
  engine::Size laidOut_{-1, -1};
  int closeListener_ = 0;
};

}  // namespace launcher::ui
