/*
 * Drives an engine from a test without a host: it owns one engine, feeds it input and turns the Qt
 * event loop while the test waits. Pointer, wheel and key input is rebuilt as Qt events and sent
 * synchronously to the engine's view, so the view's handlers have run when a send returns. Timers
 * and queued posts run only while a loop turns, which is what runUntil and runFor provide. The
 * view can be gone before the engine, so input meant for it is then dropped.
 */
#include <QEnterEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>

#include "engine/harness.h"
#include "engine_qt.h"

namespace engine::testing {

struct Harness::Impl {
  std::unique_ptr<qt::EngineQt> engine;
};

namespace {

// Maps bit by bit, so 5 gives left and middle together.
Qt::MouseButtons qtButtons(int buttons) {
  Qt::MouseButtons out;
  if (buttons & 1) out |= Qt::LeftButton;
  if (buttons & 2) out |= Qt::RightButton;
  if (buttons & 4) out |= Qt::MiddleButton;
  return out;
}

Qt::KeyboardModifiers qtModifiers(int modifiers) {
  Qt::KeyboardModifiers out;
  if (modifiers & 1) out |= Qt::ShiftModifier;
  if (modifiers & 2) out |= Qt::ControlModifier;
  if (modifiers & 4) out |= Qt::AltModifier;
  return out;
}

}  // namespace

Harness::Harness(Size viewSize) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::make_unique<qt::EngineQt>(viewSize);
  // Only the offscreen platform shows the view without a window on someone's screen.
  if (QGuiApplication::platformName() == "offscreen") impl_->engine->view()->show();
}

// Defined here because deleting the Impl needs its full type.
Harness::~Harness() = default;

Runtime& Harness::runtime() { return *impl_->engine; }

EnginePluginRegistrar* Harness::registrar(const char* pluginName) {
  return impl_->engine->registrar(pluginName);
}

bool Harness::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  QEventLoop loop;
  // Remembers a success seen by a poll, so a condition that holds only briefly still counts after
  // the loop ends.
  bool held = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (pred()) {
      held = true;
      loop.quit();
    }
  });
  poll.start(2);
  // With the loop as its context, the limit's timer does nothing if the loop is gone before it
  // passes.
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  // The last call catches a condition that became true after the final 2 ms poll.
  return held || pred();
}

void Harness::runFor(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  loop.exec();
}

void Harness::resize(Size logical) {
  if (auto* view = impl_->engine->view())
    view->resize(int(std::lround(logical.width)), int(std::lround(logical.height)));
}

// Down, up and move go through the view's Qt event handling, as a real pointer's would;
// entering, leaving and cancelling have no event to forge and go straight to the surface.
void Harness::sendPointer(const PointerEvent& event) {
  auto* view = impl_->engine->view();
  const QPointF at(event.position.x, event.position.y);
  const QPointF global = view != nullptr ? view->mapToGlobal(at) : at;
  switch (event.kind) {
    case PointerEvent::Kind::kDown:
    case PointerEvent::Kind::kUp:
    case PointerEvent::Kind::kMove: {
      if (view == nullptr) return;
      const auto type = event.kind == PointerEvent::Kind::kDown ? QEvent::MouseButtonPress
                        : event.kind == PointerEvent::Kind::kUp ? QEvent::MouseButtonRelease
                                                                : QEvent::MouseMove;
      const Qt::MouseButtons buttons = qtButtons(event.buttons);
      // Qt names the one button that changed apart from those held. With several bits set, left
      // wins over right and right over middle: 6 gives right.
      Qt::MouseButton button = Qt::NoButton;
      if (type != QEvent::MouseMove)
        button = buttons & Qt::LeftButton     ? Qt::LeftButton
                 : buttons & Qt::RightButton  ? Qt::RightButton
                 : buttons & Qt::MiddleButton ? Qt::MiddleButton
                                              : Qt::NoButton;
      // A release reports no buttons as still held, so an up with buttons 1 arrives as the left
      // button with an empty held set.
      QMouseEvent e(type, at, at, global, button,
                    type == QEvent::MouseButtonRelease ? Qt::MouseButtons{} : buttons,
                    Qt::NoModifier);
      QCoreApplication::sendEvent(view, &e);
      return;
    }
    default:
      if (auto* s = impl_->engine->surface()) s->pointer(event);
  }
}

// Amounts are rounded to whole pixels: a dy of 30.4 arrives as a pixel delta of -30.
void Harness::sendWheel(const WheelEvent& event) {
  auto* view = impl_->engine->view();
  if (view == nullptr) return;
  const QPointF at(event.position.x, event.position.y);
  // Pixel deltas carry the exact amounts; Qt's sign is the opposite of scrolling down.
  QWheelEvent e(at, view->mapToGlobal(at),
                QPoint(-int(std::lround(event.dx)), -int(std::lround(event.dy))), QPoint(0, 0),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view, &e);
}

void Harness::sendKey(const KeyEvent& event) {
  auto* view = impl_->engine->view();
  if (view == nullptr) return;
  QKeyEvent e(event.down ? QEvent::KeyPress : QEvent::KeyRelease, event.key,
              qtModifiers(event.modifiers), QString::fromStdString(event.text));
  QCoreApplication::sendEvent(view, &e);
}

// The up carries 1 as well, since the released button is taken from it.
void Harness::click(Point at) {
  sendPointer({PointerEvent::Kind::kDown, at, 1});
  sendPointer({PointerEvent::Kind::kUp, at, 1});
}

}  // namespace engine::testing
