/*
 * Joins the drawing of the launcher's page to HomeState, which holds the log and the busy and
 * ready flags and decides what an action does. The constructor gives the state effects that call
 * back into the page, then builds the buttons, whose presses go to the state. Each paint lays the
 * page out again and reads the state, so a change needs only a requested frame to show. Both
 * dialogs are dropped in posted events, outside their own input handling.
 */
#include "launcher/ui/home_page.h"

#include <nlohmann/json.hpp>

#include "engine/channels.h"
#include "launcher/core/config.h"
#include "launcher/ui/brand_mark.h"

namespace launcher::ui {

namespace {
constexpr double kTitleBarHeight = 64;
constexpr const char* kHint = "管理端在浏览器中打开。教师、学生和管理员都从那里进入。";
}  // namespace

HomePage::HomePage(HomeState::Settings settings) {
  HomeState::Effects effects;
  effects.redraw = [] { engine::Runtime::get().requestFrame(); };
  effects.destroyWindow = [this] { invokeWindow("destroy"); };
  effects.askClose = [this](std::function<void(CloseChoice)> answer) {
    askClose(std::move(answer));
  };
  effects.openURL = [](const std::string& url) {
    engine::Runtime::get().invoke(engine::channels::kUrlLauncher, "launch",
                                  nlohmann::json{{"url", url}}.dump(),
                                  [](engine::ChannelResult) {});
  };
  effects.showUpdateDialog = [this](const AppUpdateInfo& info, std::function<void()> closed) {
    showUpdateDialog(info, std::move(closed));
  };
  effects.showNotice = [this](const std::string& text) { notice_.show(text); };
  state_ = std::make_unique<HomeState>(std::move(effects), std::move(settings));
  using S = Button::Style;
  // The position in buttons_ is the HomeAction value: paint turns an index back into an action,
  // and button() looks one up by it. The calls below must therefore follow the enum's order;
  // kBackup, for instance, has the value 3 and is the fourth call.
  auto add = [this](const char* label, S style, HomeAction which) {
    buttons_.push_back(std::make_unique<Button>(label, style, [this, which] {
      state_->press(which);
      engine::Runtime::get().requestFrame();
    }));
  };
  add("启动/重启", S::kFilled, HomeAction::kStart);
  add("停止", S::kOutlined, HomeAction::kStop);
  add("打开管理端", S::kTonal, HomeAction::kOpenConsole);
  add("备份数据库", S::kOutlined, HomeAction::kBackup);
  add("升级程序", S::kOutlined, HomeAction::kUpgrade);
  add("刷新", S::kOutlined, HomeAction::kRefresh);
}

HomePage::~HomePage() {
  // The listener captures this, so it has to go with the page. Zero means that start has not
  // subscribed.
  if (closeListener_ != 0) engine::Runtime::get().unlisten(closeListener_);
}

void HomePage::start() {
  closeListener_ = engine::Runtime::get().listen(
      engine::channels::kWindowManager, [this](const std::string& method, const std::string&) {
        if (method == "close") state_->onWindowClose();
      });
  state_->refresh();
  state_->checkUpdateSilent();
}

void HomePage::showUpdateDialog(const AppUpdateInfo& info, std::function<void()> closed) {
  if (updateDialog_) {
    // An offer is already shown: the second one ends at once.
    engine::Runtime::get().post([closed = std::move(closed)] {
      // A refused offer has to report its end too: a manual check passes the function that clears
      // busy here, and without the call the page would stay busy.
      if (closed) closed();
    });
    return;
  }
  updateDialog_ = std::make_unique<UpdateDialog>(
      info, state_->updates(),
      [this](std::function<void()> done) { state_->stopQuietly(std::move(done)); },
      [this, closed = std::move(closed)] {
        // The dialog runs a copy of this function held by the posted event, so the reset does not
        // destroy the function being run, and closed can still be called after it.
        updateDialog_.reset();
        engine::Runtime::get().requestFrame();
        if (closed) closed();
      });
  engine::Runtime::get().requestFrame();
}

void HomePage::invokeWindow(const char* method) {
  engine::Runtime::get().invoke(engine::channels::kWindowManager, method, "null",
                                [](engine::ChannelResult) {});
}

void HomePage::askClose(std::function<void(CloseChoice)> answer) {
  // answer is captured by value, as it is used in a later event, after askClose has returned.
  // Dismissing the dialog takes the same path as its cancel button.
  auto choose = [this, answer](CloseChoice choice) {
    // The dialog goes after the event that chose, not inside its own handling.
    engine::Runtime::get().post([this, answer, choice] {
      dialog_.reset();
      engine::Runtime::get().requestFrame();
      answer(choice);
    });
  };
  using S = Button::Style;
  std::vector<Button> buttons;
  buttons.emplace_back("取消", S::kText, [choose] { choose(CloseChoice::kCancel); });
  buttons.emplace_back("仅退出壳", S::kText, [choose] { choose(CloseChoice::kShellOnly); });
  buttons.emplace_back("停止服务并退出", S::kFilled,
                       [choose] { choose(CloseChoice::kStopAndQuit); });
  dialog_.emplace("服务仍在运行", "关闭窗口时要如何处理本机标本服务？", std::move(buttons),
                  [choose] { choose(CloseChoice::kCancel); });
  dialog_->layout(engine::Runtime::get().viewSize());
  engine::Runtime::get().requestFrame();
}

// Works downward from the title bar: y starts at 64 + 20 = 84, the dot's centre lies at 94 and the
// buttons begin at 84 + 20 + 16 = 120. paint needs this done first, since it places its texts from
// the dot and the last button.
void HomePage::layout(engine::Size size) {
  double y = kTitleBarHeight + kMargin;
  dot_.setCenter({kMargin + StatusDot::kRadius, y + 10});
  y += 20 + 16;
  std::vector<Button*> row;
  for (auto& b : buttons_) row.push_back(b.get());
  y += wrapRow(row, {kMargin, y}, size.width - 2 * kMargin, 8) + 16;
  // The hint, then the log's label.
  y += 20 + 12 + 20 + 8;
  // The 60 added above must match paint: with the buttons ending at b, the label is drawn at b +
  // 16 + 32 = b + 48 and the log starts at b + 16 + 60 = b + 76. The list keeps a height of at
  // least 40 even where a short window leaves less.
  log_.setRect({kMargin, y, size.width - 2 * kMargin, std::max(40.0, size.height - y - kMargin)});
  if (dialog_) dialog_->layout(size);
  laidOut_ = size;
}

void HomePage::paint(engine::Canvas& canvas, engine::Size size) {
  layout(size);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i]->setEnabled(state_->enabled(HomeAction(i)));
  }
  const auto& s = scheme_;
  canvas.fillRect({0, 0, size.width, size.height}, s.surface);

  // Title bar: the mark, the title and the version chip.
  canvas.fillRect({0, 0, size.width, kTitleBarHeight}, s.surfaceContainer);
  LeafMark::paint(canvas, {kMargin, (kTitleBarHeight - 28) / 2}, 28);
  auto title = textStyle(20, s.onSurface, 600);
  auto titleSize = engine::measureText("Quenmark", title);
  double tx = kMargin + 28 + 12;
  canvas.drawText("Quenmark", {tx, (kTitleBarHeight - titleSize.height) / 2}, title);
  version_.setLabel("v" + AppConfig::version());
  version_.setOrigin(
      {tx + titleSize.width + 12, (kTitleBarHeight - version_.measure().height) / 2});
  version_.paint(canvas, s);

  // Status row.
  const bool ready = state_->ready();
  dot_.setReady(ready);
  dot_.paint(canvas, s);
  const double rowY = dot_.center().y;
  auto statusStyle = textStyle(16, s.onSurface, 500);
  auto status = ready ? "服务已就绪" : "服务未启动";
  auto statusSize = engine::measureText(status, statusStyle);
  canvas.drawText(status, {kMargin + 2 * StatusDot::kRadius + 10, rowY - statusSize.height / 2},
                  statusStyle);
  auto addrStyle = textStyle(13, s.onSurfaceVariant);
  auto addrSize = engine::measureText(kConsoleURL, addrStyle);
  canvas.drawText(kConsoleURL, {size.width - kMargin - addrSize.width, rowY - addrSize.height / 2},
                  addrStyle);

  for (auto& b : buttons_) b->paint(canvas, s);
  double y = buttons_.back()->rect().bottom() + 16;
  canvas.drawText(kHint, {kMargin, y}, textStyle(13, s.onSurfaceVariant));
  canvas.drawText("日志", {kMargin, y + 32}, textStyle(14, s.onSurface, 600));
  log_.paint(canvas, state_->log());

  // Drawn from back to front: the close dialog covers the update dialog, matching the order in
  // which pointer offers them events, and a notice lies over both.
  if (updateDialog_) updateDialog_->paint(canvas, s, size);
  if (dialog_) dialog_->paint(canvas, s, size);
  notice_.paint(canvas, s, size);
}

void HomePage::pointer(const engine::PointerEvent& e) {
  bool changed = false;
  if (dialog_) {
    changed = dialog_->pointer(e);
  } else if (updateDialog_) {
    changed = updateDialog_->pointer(e);
  } else {
    // The button's call stands left of the ||, so each button sees the event; the other way round,
    // the first change would keep it from the buttons that follow.
    for (auto& b : buttons_) changed = b->pointer(e) || changed;
  }
  if (changed) engine::Runtime::get().requestFrame();
}

void HomePage::key(const engine::KeyEvent& e) {
  if (dialog_ || !updateDialog_) return;
  updateDialog_->key(e);
  engine::Runtime::get().requestFrame();
}

void HomePage::wheel(const engine::WheelEvent& e) {
  if (dialog_ || updateDialog_ || !log_.rect().contains(e.position)) return;
  if (log_.scroll(e.dy, state_->log().size())) engine::Runtime::get().requestFrame();
}

}  // namespace launcher::ui
