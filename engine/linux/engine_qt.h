// One engine on Qt: the view that shows the logic's surface, the loop's timers and posts, and
// the channels between the logic and the plug-ins. The host's controller and the test harness
// each own one; Runtime::get() answers the one alive (one per process at a time).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_core.h"

namespace engine::qt {
class EngineQt;
}

namespace engine::qt {

// The view: paints the current surface and hands it the input, in logical pixels (Qt scales
// the backing store by the device pixel ratio).
class EngineView final : public QWidget {
 public:
  explicit EngineView(EngineQt& engine);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void keyReleaseEvent(QKeyEvent*) override;

 private:
  void deliver(const PointerEvent& event);

  EngineQt& engine_;
  Point lastPosition_;
  double lastRatio_ = 0;
};

class EngineQt final : public QObject, public core::EngineCore {
 public:
  explicit EngineQt(Size logicalViewSize);
  ~EngineQt() override;
  EngineQt(const EngineQt&) = delete;
  EngineQt& operator=(const EngineQt&) = delete;

  // The view while it lives; a host may have destroyed it with its window.
  EngineView* view() const { return view_; }
  // Ends what runs the logic's code (see EngineCore::quiesce). Called before the logic
  // library's end and again on destruction.
  void quiesce() { EngineCore::quiesce(); }

  void forceRedraw() override;

  // For the view.
  void paintFrame(QPainter& painter);
  void* nativeView() const override { return static_cast<QWidget*>(view_.data()); }

  // Runtime.
  void setSurface(Surface* surface) override;
  Size viewSize() const override;
  double devicePixelRatio() const override;
  void requestFrame() override;
  Image render(double devicePixelRatio) override;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void schedule(Callback fn) override;
  std::intptr_t startNativeTimer(std::chrono::milliseconds delay) override;
  void stopNativeTimer(std::intptr_t nativeId) override;

  QPointer<EngineView> view_;
  Size lastSize_;
};

// The engine Runtime::get() answers.
EngineQt* currentEngine();

// Makes the application object when there is none (the harness; the host makes its own).
void ensureApplication();

}  // namespace engine::qt
