// The launcher's widgets, drawn through the engine's canvas in the colours of the scheme:
// buttons in four styles, a chip, a status dot, a row that wraps, a scrollable log, a modal
// dialog, a progress bar and a transient notice. Each keeps the rectangle it was laid out at,
// for hit tests.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "launcher/ui/color_scheme.h"

namespace launcher::ui {

// The families the launcher's texts ask for; a missing one falls back.
inline constexpr const char* kTextFamily = "Noto Sans CJK SC";
inline constexpr const char* kLogFamily = "Consolas";

engine::TextStyle textStyle(double size, engine::Color color, int weight = 400);

class Button {
 public:
  enum class Style { kFilled, kTonal, kOutlined, kText };
  Button(std::string label, Style style, std::function<void()> onPress)
      : label_(std::move(label)), style_(style), onPress_(std::move(onPress)) {}

  engine::Size measure() const;
  void setRect(engine::Rect r) { rect_ = r; }
  const engine::Rect& rect() const { return rect_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  const std::string& label() const { return label_; }
  void paint(engine::Canvas& canvas, const ColorScheme& scheme) const;
  // Pointer handling: true when the button's look changed.
  bool pointer(const engine::PointerEvent& e);

 private:
  std::string label_;
  Style style_;
  std::function<void()> onPress_;
  engine::Rect rect_;
  bool enabled_ = true;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A small rounded label on a light container, as the version beside the title.
class Chip {
 public:
  static constexpr double kRadius = 8;
  static constexpr double kFontSize = 12;

  explicit Chip(std::string label = {}) : label_(std::move(label)) {}

  void setLabel(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  // The size of the chip around its label.
  engine::Size measure() const;
  // Places the chip with its top left corner at origin, at the size measure() gives.
  void setOrigin(engine::Point origin);
  const engine::Rect& rect() const { return rect_; }
  void paint(engine::Canvas& canvas, const ColorScheme& scheme) const;

 private:
  std::string label_;
  engine::Rect rect_;
};

// A round dot that says whether something is ready: the scheme's success colour when it is,
// its warning colour when not.
class StatusDot {
 public:
  static constexpr double kRadius = 7;

  void setCenter(engine::Point center) { center_ = center; }
  engine::Point center() const { return center_; }
  void setReady(bool ready) { ready_ = ready; }
  bool ready() const { return ready_; }
  void paint(engine::Canvas& canvas, const ColorScheme& scheme) const;

 private:
  engine::Point center_;
  bool ready_ = false;
};

// Splits text into lines no wider than width in style: at its line breaks, and between
// characters where a line would pass the width (Chinese text has no spaces to break at).
std::vector<std::string> wrapText(std::string_view text, const engine::TextStyle& style,
                                  double width);

// Places items left to right with gap between them, starting a new row when the next one
// would pass width; gives the height used.
double wrapRow(std::vector<Button*>& items, engine::Point origin, double width, double gap);

// A dark panel of monospace lines, oldest at the top, scrolled by hand.
class LogList {
 public:
  static constexpr engine::Color kPanel{0xFF0F172A};
  static constexpr engine::Color kText{0xFFE2E8F0};
  static constexpr double kRadius = 8;
  static constexpr double kFontSize = 12;

  void setRect(engine::Rect r) { rect_ = r; }
  const engine::Rect& rect() const { return rect_; }
  void paint(engine::Canvas& canvas, const std::deque<std::string>& lines) const;
  // Scrolls by dy logical pixels within the lines' height; true when it moved.
  bool scroll(double dy, std::size_t lineCount);
  double lineHeight() const;

 private:
  engine::Rect rect_;
  double offset_ = 0;  // pixels scrolled from the top
};

// A modal dialog over a scrim: a title, a text and buttons at its bottom right.
class Dialog {
 public:
  Dialog(std::string title, std::string text, std::vector<Button> buttons,
         std::function<void()> onDismiss)
      : title_(std::move(title)),
        text_(std::move(text)),
        buttons_(std::move(buttons)),
        onDismiss_(std::move(onDismiss)) {}

  void layout(engine::Size view);
  void paint(engine::Canvas& canvas, const ColorScheme& scheme, engine::Size view) const;
  // Takes every pointer event while shown; true when a repaint is needed.
  bool pointer(const engine::PointerEvent& e);
  const std::vector<Button>& buttons() const { return buttons_; }

 private:
  std::string title_, text_;
  std::vector<Button> buttons_;
  std::function<void()> onDismiss_;
  engine::Rect box_;
};

// The scrim over the whole view and the dialog's surface at box.
void paintDialogFrame(engine::Canvas& canvas, const ColorScheme& scheme, engine::Size view,
                      const engine::Rect& box);

// A linear progress indicator: a track with the part done, or, while the fraction is unknown,
// a segment that keeps moving along it. The moving segment asks the engine for frames by a
// timer, only while it is indeterminate and painted: the timer stops once a few of its frames
// went by without painting the bar (a slow frame alone does not stop it).
class ProgressBar {
 public:
  static constexpr double kHeight = 4;
  static constexpr std::chrono::milliseconds kFrame{16};
  // One pass of the segment along the track.
  static constexpr std::chrono::milliseconds kPeriod{1'600};
  // Ticks without a paint of the bar before the timer stops.
  static constexpr int kMissedFrames = 3;

  ProgressBar() = default;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  // A fraction from 0 to 1 (clamped), or nothing while it is unknown.
  void setFraction(std::optional<double> fraction);
  const std::optional<double>& fraction() const { return fraction_; }
  void setRect(engine::Rect r) { rect_ = r; }
  const engine::Rect& rect() const { return rect_; }
  // The indicator's extent along the track, in the rectangle's coordinates.
  std::pair<double, double> indicator() const;
  void paint(engine::Canvas& canvas, const ColorScheme& scheme) const;
  bool animating() const { return timer_ != 0; }

 private:
  void stopTimer() const;

  std::optional<double> fraction_;
  engine::Rect rect_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // The animation's timer, whether a paint came since its last tick, and how many ticks in a
  // row came without one.
  mutable engine::TimerId timer_ = 0;
  mutable bool painted_ = false;
  mutable int missed_ = 0;
};

// A short message at the bottom of the page that goes by itself after a while; a new message
// takes the place of the one shown.
class Notice {
 public:
  static constexpr std::chrono::milliseconds kShown{4'000};

  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;
  ~Notice();

  void show(std::string text, std::chrono::milliseconds shown = kShown);
  bool shown() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  // Where it was painted last, for tests.
  const engine::Rect& rect() const { return rect_; }
  // Paints it near the bottom of a view of this size, when shown.
  void paint(engine::Canvas& canvas, const ColorScheme& scheme, engine::Size view);

 private:
  std::string text_;
  engine::Rect rect_;
  engine::TimerId timer_ = 0;
};

}  // namespace launcher::ui
