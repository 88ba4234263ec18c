/*
 * Measures, places, paints and hit-tests the launcher's widgets through the engine. Positions come
 * first: a caller sets a rectangle or runs a layout, then painting and pointer handling both work
 * from the stored geometry, so they agree on where a widget is. Pointer and scroll methods change
 * state and return whether a repaint is worthwhile, leaving the request to the caller. The
 * progress bar and the notice instead hold engine timers that request frames, and cancel them on
 * destruction.
 */
#include "launcher/ui/widgets.h"

#include <algorithm>
#include <cmath>

namespace launcher::ui {

namespace {

constexpr double kButtonHeight = 40;
constexpr double kButtonPadding = 24;
constexpr double kButtonFont = 14;

// A colour laid over another at an opacity: the state layers of hover and press.
engine::Color over(engine::Color base, engine::Color layer, double opacity) {
  // Rounds to the nearest step: base 255 under layer 0 at 0.08 gives 234.6, so 235. The result is
  // built with full alpha, whatever the inputs had.
  auto mix = [&](int b, int l) { return int(std::lround(b + (l - b) * opacity)); };
  return {0xFF000000u | std::uint32_t(mix(base.red(), layer.red())) << 16 |
          std::uint32_t(mix(base.green(), layer.green())) << 8 |
          std::uint32_t(mix(base.blue(), layer.blue()))};
}

}  // namespace

engine::TextStyle textStyle(double size, engine::Color color, int weight) {
  engine::TextStyle style;
  style.family = kTextFamily;
  style.size = size;
  style.weight = weight;
  style.color = color;
  return style;
}

engine::Size Button::measure() const {
  auto text = engine::measureText(label_, textStyle(kButtonFont, {}, 500));
  // The width is rounded up before padding, so a label 50.3 wide gives 51 + 48 = 99.
  return {std::ceil(text.width) + 2 * kButtonPadding, kButtonHeight};
}

void Button::paint(engine::Canvas& canvas, const ColorScheme& s) const {
  engine::Color fill{0}, text = s.primary, border{0};
  switch (style_) {
    case Style::kFilled:
      fill = s.primary;
      text = s.onPrimary;
      break;
    case Style::kTonal:
      fill = s.secondaryContainer;
      text = s.onSecondaryContainer;
      break;
    case Style::kOutlined:
      fill = s.surface;
      border = s.outline;
      break;
    case Style::kText:
      // Zero alpha means no container is drawn at rest; hover and press then blend over the
      // surface colour instead.
      fill = s.surfaceContainerHigh.withAlpha(0);
      break;
  }
  if (!enabled_) {
    // Disabled: the on-surface colour at 12 % for containers and 38 % for text.
    if (style_ == Style::kFilled || style_ == Style::kTonal) fill = s.onSurface.withAlpha(31);
    if (style_ == Style::kOutlined) border = s.onSurface.withAlpha(31);
    // Alpha runs to 255: 0.38 * 255 = 96.9 gives 97, and 0.12 * 255 = 30.6 gives the 31 above.
    text = s.onSurface.withAlpha(97);
  } else if (pressed_ || hovered_) {
    // Press wins over hover when both are set. The layer takes the text colour, so it must be
    // mixed after the style has chosen that colour.
    double layer = pressed_ ? 0.12 : 0.08;
    auto base = fill.alpha() == 0 ? s.surface : fill;
    fill = over(base, text, layer);
  }
  double radius = rect_.height / 2;
  if (fill.alpha() != 0) canvas.fillRoundRect(rect_, radius, fill);
  if (border.alpha() != 0) {
    engine::Rect inner{rect_.x + 0.5, rect_.y + 0.5, rect_.width - 1, rect_.height - 1};
    canvas.strokeRoundRect(inner, radius - 0.5, border, 1);
  }
  // Size and weight must match those in measure(), or the label no longer fits the padding
  // reserved for it.
  auto style = textStyle(kButtonFont, text, 500);
  auto size = engine::measureText(label_, style);
  canvas.drawText(
      label_,
      {rect_.x + (rect_.width - size.width) / 2, rect_.y + (rect_.height - size.height) / 2},
      style);
}

namespace {
constexpr double kChipPaddingX = 8;
constexpr double kChipPaddingY = 4;
engine::TextStyle chipText(const ColorScheme& s) {
  return textStyle(Chip::kFontSize, s.onSurfaceVariant, 700);
}
}  // namespace

engine::Size Chip::measure() const {
  // Must use the same size and weight as chipText(), which paint() draws with.
  auto text = engine::measureText(label_, textStyle(kFontSize, {}, 700));
  return {text.width + 2 * kChipPaddingX, text.height + 2 * kChipPaddingY};
}

void Chip::setOrigin(engine::Point origin) {
  // The size is taken from the label now, so a later setLabel() needs another setOrigin() to refit
  // the rectangle.
  auto size = measure();
  rect_ = {origin.x, origin.y, size.width, size.height};
}

void Chip::paint(engine::Canvas& canvas, const ColorScheme& s) const {
  canvas.fillRoundRect(rect_, kRadius, s.surfaceContainerLow);
  canvas.strokeRoundRect(rect_, kRadius, s.outlineVariant, 1);
  canvas.drawText(label_, {rect_.x + kChipPaddingX, rect_.y + kChipPaddingY}, chipText(s));
}

void StatusDot::paint(engine::Canvas& canvas, const ColorScheme& s) const {
  canvas.fillCircle(center_, kRadius, ready_ ? s.success : s.warning);
}

bool Button::pointer(const engine::PointerEvent& e) {
  bool inside = rect_.contains(e.position);
  // The old state is kept so the return value reports a real change, not merely that an event
  // came.
  bool hovered = hovered_, pressed = pressed_;
  switch (e.kind) {
    case engine::PointerEvent::Kind::kMove:
    case engine::PointerEvent::Kind::kEnter:
      hovered_ = inside;
      break;
    case engine::PointerEvent::Kind::kLeave:
    case engine::PointerEvent::Kind::kCancel:
      hovered_ = pressed_ = false;
      break;
    case engine::PointerEvent::Kind::kDown:
      // A press counts only if it starts inside an enabled button with bit 0 of the buttons mask
      // set.
      pressed_ = inside && enabled_ && (e.buttons & 1);
      break;
    case engine::PointerEvent::Kind::kUp: {
      // Decided before pressed_ is cleared. Press and release must both fall inside; moving out
      // without a leave event keeps the press, so returning and releasing still fires.
      bool fire = pressed_ && inside && enabled_;
      pressed_ = false;
      if (fire && onPress_) onPress_();
      break;
    }
  }
  return hovered != hovered_ || pressed != pressed_;
}

std::vector<std::string> wrapText(std::string_view text, const engine::TextStyle& style,
                                  double width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      // A break always ends a line, even an empty one: "a\n" gives "a" and "", and empty text
      // gives one empty line.
      lines.push_back(std::move(line));
      line.clear();
      ++i;
      continue;
    }
    // One character: its lead byte tells how many bytes follow.
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte 0xE6 gives 3, for instance. A stray continuation byte counts as one, so the
    // loop always advances, and substr shortens a sequence cut off at the end.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    auto ch = text.substr(i, n);
    i += n;
    // The whole candidate line is measured, not the character alone. The empty check lets a
    // character wider than the width take a line of its own without a blank line before it.
    if (!line.empty() && engine::measureText(line + std::string(ch), style).width > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    line += ch;
  }
  lines.push_back(std::move(line));
  return lines;
}

// With width 200, gap 8 and buttons 90, 90 and 50 wide, all 40 high, the third would end at 246,
// so it starts a row at y + 48 and the result is 88. No items give 0.
double wrapRow(std::vector<Button*>& items, engine::Point origin, double width, double gap) {
  double x = origin.x, y = origin.y, rowHeight = 0;
  for (auto* item : items) {
    auto size = item->measure();
    // The first test keeps an item wider than the row at the row's start instead of wrapping it
    // again.
    if (x > origin.x && x + size.width > origin.x + width) {
      x = origin.x;
      y += rowHeight + gap;
      rowHeight = 0;
    }
    item->setRect({x, y, size.width, size.height});
    x += size.width + gap;
    rowHeight = std::max(rowHeight, size.height);
  }
  return y + rowHeight - origin.y;
}

double LogList::lineHeight() const {
  engine::TextStyle style;
  style.family = kLogFamily;
  style.size = kFontSize;
  style.monospace = true;
  // The sample mixes a capital, a descender and a CJK character, so the height allows for both
  // scripts.
  return std::ceil(engine::measureText("Mg日", style).height);
}

bool LogList::scroll(double dy, std::size_t lineCount) {
  // The 24 is 12 above and 12 below the lines, matching where paint() starts. At 100 lines of 15
  // in a panel 300 high, the offset can reach 1524 - 300 = 1224.
  double content = double(lineCount) * lineHeight() + 24;
  double most = std::max(0.0, content - rect_.height);
  double next = std::clamp(offset_ + dy, 0.0, most);
  bool moved = next != offset_;
  offset_ = next;
  return moved;
}

void LogList::paint(engine::Canvas& canvas, const std::deque<std::string>& lines) const {
  canvas.fillRoundRect(rect_, kRadius, kPanel);
  canvas.save();
  canvas.clipRect({rect_.x + 4, rect_.y + 4, rect_.width - 8, rect_.height - 8});
  engine::TextStyle style;
  style.family = kLogFamily;
  style.size = kFontSize;
  style.monospace = true;
  style.color = kText;
  double h = lineHeight();
  double y = rect_.y + 12 - offset_;
  for (const auto& line : lines) {
    // Lines outside the panel are skipped, but y still advances so the later ones keep their
    // places.
    if (y + h >= rect_.y && y <= rect_.bottom()) canvas.drawText(line, {rect_.x + 12, y}, style);
    y += h;
  }
  canvas.restore();
}

// Must run before paint() and pointer(), which use the box and button rectangles set here. A view
// 400 wide gives a box of 352, with 24 left on each side.
void Dialog::layout(engine::Size view) {
  double width = std::min(420.0, view.width - 48);
  double height = 200;
  box_ = {(view.width - width) / 2, (view.height - height) / 2, width, height};
  double x = box_.right() - 24;
  // Goes backwards from the right edge, so the last button ends up rightmost and the order still
  // reads left to right.
  for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
    auto size = it->measure();
    x -= size.width;
    it->setRect({x, box_.bottom() - 24 - size.height, size.width, size.height});
    x -= 8;
  }
}

void paintDialogFrame(engine::Canvas& canvas, const ColorScheme& s, engine::Size view,
                      const engine::Rect& box) {
  canvas.fillRect({0, 0, view.width, view.height}, s.scrim.withAlpha(82));
  canvas.fillRoundRect(box, 28, s.surfaceContainerHigh);
}

void Dialog::paint(engine::Canvas& canvas, const ColorScheme& s, engine::Size view) const {
  paintDialogFrame(canvas, s, view, box_);
  canvas.drawText(title_, {box_.x + 24, box_.y + 24}, textStyle(22, s.onSurface));
  canvas.drawText(text_, {box_.x + 24, box_.y + 72}, textStyle(14, s.onSurfaceVariant));
  for (const auto& b : buttons_) b.paint(canvas, s);
}

bool Dialog::pointer(const engine::PointerEvent& e) {
  // A press beside the dialog dismisses it.
  if (e.kind == engine::PointerEvent::Kind::kDown && !box_.contains(e.position)) {
    if (onDismiss_) onDismiss_();
    return true;
  }
  bool changed = false;
  // The button is called before the "or", so short-circuiting cannot keep later buttons from
  // seeing the event and dropping their hover.
  for (auto& b : buttons_) changed = b.pointer(e) || changed;
  return changed;
}

// The timer's callback holds this object's address, so it must not outlive the bar.
ProgressBar::~ProgressBar() { stopTimer(); }

void ProgressBar::stopTimer() const {
  if (timer_ != 0) engine::Runtime::get().cancelTimer(timer_);
  timer_ = 0;
}

void ProgressBar::setFraction(std::optional<double> fraction) {
  if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
  fraction_ = fraction;
  if (fraction_) stopTimer();
}

std::pair<double, double> ProgressBar::indicator() const {
  if (fraction_) return {0, rect_.width * *fraction_};
  // A segment of a third of the track that enters on the left and leaves on the right.
  using namespace std::chrono;
  auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start_) % kPeriod;
  double phase = double(elapsed.count()) / double(kPeriod.count());
  double segment = rect_.width / 3;
  // The head travels the track plus one segment so the tail can leave too. On a track of 300 the
  // segment is 100: phase 0.1 gives 0 to 40, phase 0.5 gives 100 to 200, phase 0.9 gives 260 to
  // 300.
  double head = phase * (rect_.width + segment);
  return {std::max(0.0, head - segment), std::min(rect_.width, head)};
}

void ProgressBar::paint(engine::Canvas& canvas, const ColorScheme& s) const {
  double radius = rect_.height / 2;
  canvas.fillRoundRect(rect_, radius, s.secondaryContainer);
  auto [from, to] = indicator();
  if (to > from) {
    canvas.fillRoundRect({rect_.x + from, rect_.y, to - from, rect_.height}, radius, s.primary);
  }
  if (fraction_) return;
  // Each paint tells the next tick that the bar is still shown; the tick requests a frame, which
  // leads back here. An already running timer is reused.
  painted_ = true;
  if (timer_ != 0) return;
  missed_ = 0;
  timer_ = engine::Runtime::get().startTimer(kFrame, true, [this] {
    // Any paint since the last tick resets the count; the third tick in a row without one stops
    // the timer.
    missed_ = painted_ ? 0 : missed_ + 1;
    painted_ = false;
    // Frames went by without the bar: it is no longer shown.
    if (fraction_ || missed_ >= kMissedFrames) return stopTimer();
    engine::Runtime::get().requestFrame();
  });
}

Notice::~Notice() {
  if (timer_ != 0) engine::Runtime::get().cancelTimer(timer_);
}

void Notice::show(std::string text, std::chrono::milliseconds shown) {
  auto& runtime = engine::Runtime::get();
  // Without this, the earlier message's timer would clear the new text too soon.
  if (timer_ != 0) runtime.cancelTimer(timer_);
  text_ = std::move(text);
  timer_ = runtime.startTimer(shown, false, [this] {
    // The one-shot timer has fired, so its id is dropped before show() or the destructor could
    // cancel it.
    timer_ = 0;
    text_.clear();
    engine::Runtime::get().requestFrame();
  });
  runtime.requestFrame();
}

void Notice::paint(engine::Canvas& canvas, const ColorScheme& s, engine::Size view) {
  if (text_.empty()) return;
  auto style = textStyle(14, s.inverseOnSurface);
  auto size = engine::measureText(text_, style);
  // Text 100.2 wide gives 101 + 32 = 133. In a view of 360 the width stops at 312, and the clip
  // below cuts off longer text.
  double width = std::min(view.width - 48, std::ceil(size.width) + 32);
  double height = 48;
  rect_ = {(view.width - width) / 2, view.height - 24 - height, width, height};
  canvas.fillRoundRect(rect_, 4, s.inverseSurface);
  canvas.save();
  canvas.clipRect(rect_);
  canvas.drawText(text_, {rect_.x + 16, rect_.y + (height - size.height) / 2}, style);
  canvas.restore();
}

}  // namespace launcher::ui
