/*
 * Draws an update offer and carries it through the download, the owner's preparation and the start
 * of the installer. install begins that chain and fail ends it with a message, after which install
 * can be pressed again. downloading_ covers the whole chain, not the download alone, and decides
 * what is laid out and which buttons respond. The chain's callbacks test alive_ first, so it goes
 * no further once the owner has dropped the dialog.
 */
#include "launcher/ui/update_dialog.h"

#include <algorithm>
#include <cmath>

namespace launcher::ui {

namespace {
constexpr double kPadding = 24;
constexpr double kGap = 12;
}  // namespace

UpdateDialog::UpdateDialog(AppUpdateInfo info, UpdateService& service,
                           std::function<void(std::function<void()> done)> beforeInstall,
                           std::function<void()> onClose)
    : info_(std::move(info)),
      service_(service),
      beforeInstall_(std::move(beforeInstall)),
      onClose_(std::move(onClose)),
      forced_(info_.isForced()),
      later_(kLater, Button::Style::kText, [this] { later(); }),
      install_(kInstall, Button::Style::kFilled, [this] { install(); }) {}

UpdateDialog::~UpdateDialog() { *alive_ = false; }

std::string UpdateDialog::progressText() const {
  if (!progress_) return "正在下载…";
  // The clamp holds a count beyond the expected size at 100%; a share of 0.456 reads as 46%.
  return "已下载 " + std::to_string(std::lround(std::clamp(*progress_, 0.0, 1.0) * 100)) + "%";
}

void UpdateDialog::redraw() const { engine::Runtime::get().requestFrame(); }

void UpdateDialog::close() {
  if (closed_) return;
  closed_ = true;
  // The owner drops the dialog: not inside the event that closed it.
  engine::Runtime::get().post([alive = alive_, onClose = onClose_] {
    if (*alive && onClose) onClose();
  });
}

void UpdateDialog::later() {
  if (!laterShown()) return;
  // Only this way out records the version as skipped; Escape and a press beside the box call close
  // alone.
  service_.skipVersion(info_.latest);
  close();
}

void UpdateDialog::install() {
  if (downloading_ || closed_) return;
  downloading_ = true;
  error_.reset();
  progress_.reset();
  bar_.setFraction(std::nullopt);
  redraw();
  auto alive = alive_;
  auto progress = [this, alive](std::int64_t received, std::int64_t expected) {
    // Without a known size there is nothing to divide by, so progress_ stays empty; 30 of 120
    // bytes gives 0.25.
    if (!*alive || expected <= 0) return;
    progress_ = double(received) / double(expected);
    bar_.setFraction(progress_);
    redraw();
  };
  // No cancellation token: the download runs to its end, and a failed one leaves its partial
  // file for the next press to resume.
  service_.downloadInstaller(info_, progress, [this, alive](UpdateService::Download file) {
    if (!*alive) return;
    if (!file) return fail(file.error());
    beforeInstall_([this, alive, installer = *file] {
      if (!*alive) return;
      service_.installAndRestart(installer, [this, alive](std::string error) {
        // On success the launcher ends; only a failure comes back.
        if (*alive && !error.empty()) fail(error);
      });
    });
  });
}

void UpdateDialog::fail(const std::string& error) {
  downloading_ = false;
  // The cause is told from the message's text, so a digest error must contain the word sha256 to
  // be shown as one.
  error_ = error.find("sha256") != std::string::npos ? kDigestFailed : kDownloadFailed;
  redraw();
}

// Line positions first count from the top of the box, which can be centred only once the text has
// given its height, and are shifted afterwards. A view 800 wide gives a box of 460 with 412 for
// text; one of 400 gives 352 and 304.
void UpdateDialog::layout(engine::Size view, const ColorScheme& s) {
  double width = std::min(460.0, view.width - 48);
  double inner = width - 2 * kPadding;
  lines_.clear();
  double y = kPadding;
  auto add = [&](const std::string& text, const engine::TextStyle& style) {
    for (auto& line : wrapText(text, style, inner)) {
      // An empty line is measured as a space, so that a blank line in the notes keeps its height.
      double height = std::ceil(engine::measureText(line.empty() ? " " : line, style).height);
      lines_.push_back({std::move(line), style, y});
      y += height;
    }
    y += kGap;
  };
  add(kTitle, textStyle(22, s.onSurface));
  y += 4;
  add("当前 " + info_.current.value_or("?") + " → 最新 " + info_.latest,
      textStyle(14, s.onSurfaceVariant, 500));
  if (!info_.notes.empty()) add(info_.notes, textStyle(14, s.onSurface));
  if (forced_) add(kForced, textStyle(14, kWarning, 500));
  double barY = y;
  if (downloading_) {
    y += ProgressBar::kHeight + 8;
    add(progressText(), textStyle(13, s.onSurfaceVariant));
  }
  if (error_) add(*error_, textStyle(14, kWarning, 500));
  // Takes back the gap that add left after the last text, so that only the padding separates it
  // from the buttons.
  double height = y - kGap + kPadding + install_.measure().height + kPadding;
  box_ = {(view.width - width) / 2, std::max(0.0, (view.height - height) / 2), width, height};
  for (auto& line : lines_) line.y += box_.y;
  bar_.setRect({box_.x + kPadding, box_.y + barY, inner, ProgressBar::kHeight});

  auto size = install_.measure();
  double x = box_.right() - kPadding - size.width;
  double by = box_.bottom() - kPadding - size.height;
  install_.setRect({x, by, size.width, size.height});
  auto laterSize = later_.measure();
  later_.setRect({x - 8 - laterSize.width, by, laterSize.width, laterSize.height});
}

void UpdateDialog::paint(engine::Canvas& canvas, const ColorScheme& s, engine::Size view) {
  layout(view, s);
  install_.setEnabled(!downloading_);
  paintDialogFrame(canvas, s, view, box_);
  for (const auto& line : lines_)
    canvas.drawText(line.text, {box_.x + kPadding, line.y}, line.style);
  if (downloading_) bar_.paint(canvas, s);
  if (laterShown()) later_.paint(canvas, s);
  install_.paint(canvas, s);
}

bool UpdateDialog::pointer(const engine::PointerEvent& e) {
  if (e.kind == engine::PointerEvent::Kind::kDown && !box_.contains(e.position)) {
    // A press beside the dialog dismisses it, skipping nothing; a forced offer stays.
    if (!forced_) close();
    // No repaint is asked for here even when the dialog closes, as it is still there until the
    // posted event reaches the owner.
    return false;
  }
  install_.setEnabled(!downloading_);
  bool changed = install_.pointer(e);
  if (laterShown()) changed = later_.pointer(e) || changed;
  return changed;
}

void UpdateDialog::key(const engine::KeyEvent& e) {
  if (!e.down) return;
  if ((e.key == engine::KeyEvent::kReturn || e.key == engine::KeyEvent::kEnter) && !downloading_) {
    install();
  } else if (e.key == engine::KeyEvent::kEscape && !forced_) {
    close();
  }
}

}  // namespace launcher::ui
